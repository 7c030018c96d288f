#pragma once
// What the front ends see of the engine's work: one item per listed image, one job per
// queued unit of work, their states, the current activity, planned trim targets and the
// totals over the list. The job runner (runner.h) is the only writer; readers hold its lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"
#include "engine/trim/replace.h"
#include "engine/trim/trim.h"

namespace pelmor {

enum class TAnalysisState : int32_t { asQueued, asAnalysing, asReady, asDeclined, asFailed };
enum class TTrimState : int32_t {
  tsNone,
  tsWaiting,
  tsTrimming,
  tsVerifying,
  tsFinishing,
  tsSaved,
  tsStopped,
  tsDeclined,
  tsFailed,
};
enum class TOutcome : int32_t { ocOk, ocDeclined, ocFailed };
enum class TJobKind : int32_t { jkNone, jkScan, jkAnalyse, jkTrim };
enum class TTargetStatus : int32_t {
  tgOk,
  tgOutputExists,
  tgSameOutput,
  tgOutputIsImage,
  tgInTheWay,
  tgNoSpace,
};

// The names reports use: "queued" ..., "none" ..., "ok" ... (LeftoverName of replace.h
// names a TLeftover).
std::string_view AnalysisStateName(TAnalysisState state);
std::string_view TrimStateName(TTrimState state);
std::string_view OutcomeName(TOutcome outcome);

// One listed image. Its analyses and trim reports are replaced, never freed, while the item
// lives, so a pointer taken under the runner's lock stays valid until the item is removed.
class TImageItem {
 public:
  TImageItem(std::string fileName, TContainerFormat format);
  ~TImageItem();
  TImageItem(const TImageItem&) = delete;
  TImageItem& operator=(const TImageItem&) = delete;

  // Superseded analyses and reports, freed with the item.
  struct TRetired {
    std::vector<std::unique_ptr<TAnalysis>> Analyses;
    std::vector<std::unique_ptr<TTrimReport>> Reports;
  };
  TRetired Retired;
  std::string FileName;  // full path; the key by which the runner finds the item
  TContainerFormat Format = TContainerFormat::cfAuto;
  TAnalysisState AnalysisState = TAnalysisState::asQueued;
  std::string AnalysisReason;
  TReasonKind AnalysisReasonKind = TReasonKind::rkOther;
  std::unique_ptr<TAnalysis> Analysis;
  TTrimState TrimState = TTrimState::tsNone;
  std::string TrimReason;
  TReasonKind TrimReasonKind = TReasonKind::rkOther;
  std::unique_ptr<TTrimReport> TrimReport;
  TLeftover Leftover = TLeftover::loNone;
  int32_t AnalysisSerial = 0;  // moves with every new analysis
  bool Pending = false;        // a job for the item is queued or running

  bool CanTrim() const;
  bool IsTrimmed() const;
  bool TrimmedInPlace() const;
  bool TrimFailed() const;
  const std::string& ReasonText() const;
  TReasonKind ReasonKind() const;
  TOutcome Outcome() const;
  int64_t OriginalSize() const;
  int64_t SavedOrReclaimable(const TDiscardSelection& discards) const;

  // Only the runner calls these, under its lock.
  void SetAnalysis(std::unique_ptr<TAnalysis> analysis);
  void SetTrimReport(std::unique_ptr<TTrimReport> report);
};

using TImageItemList = std::vector<TImageItem*>;

// One queued unit of work.
class TJob {
 public:
  TJob(TJobKind kind, TImageItem* item) : Kind(kind), Item(item) {}

  TJobKind Kind;
  TImageItem* Item;  // not owned; null for a scan
  std::string Path;  // folder of a scan
  bool RecoverFirst = false;
  bool InPlace = false;
  std::string Output;  // empty for an in-place trim
  std::vector<std::string> OutputFiles;
  bool Overwrite = false;
  TTrimOptions Options;
  TTrimState PreviousTrimState = TTrimState::tsNone;
};

// What the worker does right now.
struct TActivity {
  TJobKind Kind = TJobKind::jkNone;
  TImageItem* Item = nullptr;
  std::string Path;
  int32_t Phase = 0;  // 0 scan, 1 writing, 2 verifying
  int64_t Done = 0;
  int64_t Total = 0;
};

// One image of a planned batch.
struct TTrimTarget {
  TImageItem* Item = nullptr;
  std::string Output;  // empty when trimming in place
  TTargetStatus Status = TTargetStatus::tgOk;
  std::string Blocker;  // with tgInTheWay: the file in the way
  int64_t Need = 0;     // with tgNoSpace
  TVolumeSpace Space;   // with tgNoSpace: the volume that lacks space
};
using TTrimTargetArray = std::vector<TTrimTarget>;

struct TJobTotals {
  uint32_t Images = 0;
  int32_t Analysed = 0;
  int32_t Trimmed = 0;
  int64_t OriginalBytes = 0;
  int64_t SizeOnDisk = 0;
  int64_t SavedBytes = 0;
  int64_t SavedInPlace = 0;
  int64_t ReclaimableLeft = 0;
  int64_t Reclaimable = 0;
  TDiscardKinds DiscardKinds;
};

int32_t CountTargetsWithStatus(const TTrimTargetArray& targets, TTargetStatus status);
// Blocker for tgInTheWay, else Output.
const std::string& TargetConflictName(const TTrimTarget& target);

// The full path of a name: relative names are taken from the current folder, "." and ".."
// components and repeated delimiters are resolved by text (links are not followed).
std::string ExpandFileName(const std::string& name);

}  // namespace pelmor
