#pragma once
// The trim driver: one request (trim this image into that output with these options) into
// a finished, verified output and a report. The in-place modes call TrimImage with a work
// name (the image plus ".pelmor-tmp", or a file inside such a folder) and the final name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/progress.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"
#include "engine/trim/rebuild.h"
#include "engine/trim/swap.h"

namespace pelmor {

class TOutputNames;

// Fault injection for tests, empty in the product; carried by the options so that a hook
// reaches only the run it was given to.
struct TTrimHooks {
  // Called between the rebuild and the verification with the finished output's files.
  std::function<void(const TRebuildResult& rebuild)> AfterRebuild;
  // Consulted before every swap step (swap.h).
  TSwapStepHook SwapStep;
  // Free space and limits of the output's volume; empty: DefaultVolumeSpace.
  TVolumeSpaceQuery VolumeSpace;
};

// What the user chose for a trim.
struct TTrimOptions {
  TContainerFormat Format = TContainerFormat::cfAuto;  // cfAuto: by extension, else source's
  TOutputLayout Layout = TOutputLayout::olKeep;
  int64_t BlockSize = 0;  // 0: the output writer's default
  TDiscardSelection Discards = NoDiscards;
  bool ZeroFree = false;
  bool Verify = true;
  // Declines a disk that stores no data (rkNothingToFree) before anything is written: an
  // in-place trim of it could free only the container's own tables, and a copy of a disk
  // of thousands of pieces takes minutes to find that out.
  bool DeclineWithoutData = false;
  // The trim replaces the image in place: its format and folder are fixed, so a refusal
  // for a file-size limit advises nothing that would change them.
  bool InPlace = false;
  // The run cannot choose the output's format or layout per image (a batch): a refusal for
  // a file-size limit advises the trim command that writes this one image in a form that
  // fits, rather than a form the run cannot make.
  bool FormatFixed = false;
  // The batch's names, shared by its trims: the output such a command names is one that no
  // trim of the batch writes, no other advice names and nothing on disk takes. Null outside
  // a batch (then only the disk is asked).
  std::shared_ptr<TOutputNames> BatchNames;
  TTrimHooks Hooks;
  // Called once every check has passed, just before the output (or its work folder) is
  // made: nothing of the run is made earlier, so a refused trim leaves nothing behind.
  std::function<void()> BeforeOutput;
  // Called once the output's work file or folder exists, before data goes into it (the
  // run record names it then); empty for a plain trim.
  std::function<void()> OutputCreated;
};

TTrimOptions DefaultTrimOptions();

// "Nothing to free: the trimmed image would be no smaller; left as it is".
extern const char NothingToFreeText[];

// The outcome of one trim.
class TTrimReport {
 public:
  virtual ~TTrimReport() = default;

  std::unique_ptr<TAnalysis> Analysis;  // the source as analysed during the trim
  std::string Output;                   // the image's own name after an in-place trim
  TContainerFormat OutputFormat = TContainerFormat::cfAuto;
  TContainerLayout OutputLayout = TContainerLayout::clSingle;
  int64_t BlockSize = 0;
  int64_t BlocksTotal = 0;
  int64_t DiscardedBytes = 0;
  TRebuildResult Rebuild;
  bool Verified = false;
  int64_t BytesCompared = 0;
  int64_t BytesZeroChecked = 0;
  std::string LeftBehind;  // a work path of an in-place swap whose removal failed
  bool InPlace = false;
};

// The analysis's SizeOnDisk less the output's size on disk (may be negative).
int64_t SavedBytes(const TTrimReport& report);

// Trims an open image into outputName; finalName is the name the output finally bears
// (empty: outputName). Every refusal leaves no output behind; a failed rebuild or
// verification deletes every output file. The caller keeps and frees the container.
std::unique_ptr<TTrimReport> TrimImage(const TContainer& container, const std::string& outputName,
                                       const TTrimOptions& options,
                                       const std::string& finalName, TProgressSink* sink);

// Copy mode: opens the image, refuses an output that is one of its files, then TrimImage.
std::unique_ptr<TTrimReport> TrimToFile(const std::string& imageName,
                                        const std::string& outputName,
                                        const TTrimOptions& options,
                                        const std::string& finalName, TProgressSink* sink);

// Format: options, else the output's extension, else the source's. Layout: through
// ResolveOutputLayout.
void ResolveFormatLayout(const std::string& outputName, const TTrimOptions& options,
                         TContainerFormat sourceFormat, TContainerLayout sourceLayout,
                         TContainerFormat& format, TContainerLayout& layout);

// Every file the output will occupy (just outputName without an analysis or a writer).
std::vector<std::string> ExpectedOutputFiles(const std::string& outputName,
                                             const TAnalysis* analysis,
                                             const TTrimOptions& options);

// The first file of the container that is the same file (device and inode) as one of the
// paths; empty and missing paths are skipped; empty when none.
std::string FindSourceFileAt(const TContainer& container, const std::vector<std::string>& paths);

// Deletes every file of the list; failures are ignored.
void DeleteOutputFiles(const std::vector<std::string>& files);

}  // namespace pelmor
