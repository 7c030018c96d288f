/*
 * Derives what front ends show about an image from the states, analysis and trim report stored in
 * its item, and gives the states their text names. Two predicates steer the answers: IsTrimmed
 * decides whether sizes come from the trim report, and TrimFailed decides whether the reason shown
 * is the trim's or the analysis's. SetAnalysis and SetTrimReport swap in new results and keep the
 * old ones alive. The free functions evaluate planned targets and turn names into absolute paths.
 */
#include "engine/trim/jobs.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

namespace pelmor {

namespace {

// These tables are indexed by enum value, so each must keep the order of its enum in jobs.h.
// NameOf turns a value outside its table into "unknown"; a negative one becomes a huge index and
// ends there too.
constexpr std::array<std::string_view, 5> AnalysisStateNames = {"queued", "analysing", "ready",
                                                                 "declined", "failed"};
constexpr std::array<std::string_view, 9> TrimStateNames = {
    "none", "waiting", "trimming", "verifying", "finishing", "saved", "stopped", "declined", "failed"};
constexpr std::array<std::string_view, 3> OutcomeNames = {"ok", "declined", "failed"};

template <size_t N, typename E>
std::string_view NameOf(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<size_t>(value);
  return index < N ? names[index] : std::string_view("unknown");
}

}  // namespace

std::string_view AnalysisStateName(TAnalysisState state) { return NameOf(AnalysisStateNames, state); }
std::string_view TrimStateName(TTrimState state) { return NameOf(TrimStateNames, state); }
std::string_view OutcomeName(TOutcome outcome) { return NameOf(OutcomeNames, outcome); }

TImageItem::TImageItem(std::string fileName, TContainerFormat format)
    : FileName(std::move(fileName)), Format(format) {}

TImageItem::~TImageItem() = default;

bool TImageItem::CanTrim() const { return AnalysisState == TAnalysisState::asReady && !Pending; }

// Both parts are needed: callers dereference TrimReport on the strength of this answer.
bool TImageItem::IsTrimmed() const { return TrimState == TTrimState::tsSaved && TrimReport; }

// From the report: an image reached through a symbolic link is replaced where the link
// points, so the report's name differs from the item's.
bool TImageItem::TrimmedInPlace() const { return IsTrimmed() && TrimReport->InPlace; }

// A declined or failed analysis takes precedence, so ReasonText and ReasonKind then give its
// reason even while an older trim failure is still recorded.
bool TImageItem::TrimFailed() const {
  return (TrimState == TTrimState::tsDeclined || TrimState == TTrimState::tsFailed) &&
         AnalysisState != TAnalysisState::asDeclined && AnalysisState != TAnalysisState::asFailed;
}

const std::string& TImageItem::ReasonText() const {
  return TrimFailed() ? TrimReason : AnalysisReason;
}

TReasonKind TImageItem::ReasonKind() const {
  return TrimFailed() ? TrimReasonKind : AnalysisReasonKind;
}

TOutcome TImageItem::Outcome() const {
  if (AnalysisState == TAnalysisState::asDeclined) return TOutcome::ocDeclined;
  // Queued and analysing items count as failed too, so the outcome means something only once the
  // analysis has ended.
  if (AnalysisState != TAnalysisState::asReady) return TOutcome::ocFailed;
  if (TrimState == TTrimState::tsDeclined) return TOutcome::ocDeclined;
  if (TrimState == TTrimState::tsStopped || TrimState == TTrimState::tsFailed)
    return TOutcome::ocFailed;
  return TOutcome::ocOk;
}

int64_t TImageItem::OriginalSize() const {
  if (IsTrimmed() && TrimReport->Analysis) return TrimReport->Analysis->SizeOnDisk;
  return Analysis ? Analysis->SizeOnDisk : 0;
}

int64_t TImageItem::SavedOrReclaimable(const TDiscardSelection& discards) const {
  if (IsTrimmed()) return SavedBytes(*TrimReport);
  return Analysis ? Analysis->Reclaimable(discards) : 0;
}

void TImageItem::SetAnalysis(std::unique_ptr<TAnalysis> analysis) {
  // The old analysis is moved aside, not destroyed, so the retired list grows with each
  // replacement.
  if (Analysis) Retired.Analyses.push_back(std::move(Analysis));
  Analysis = std::move(analysis);
  ++AnalysisSerial;
}

void TImageItem::SetTrimReport(std::unique_ptr<TTrimReport> report) {
  if (TrimReport) Retired.Reports.push_back(std::move(TrimReport));
  TrimReport = std::move(report);
}

int32_t CountTargetsWithStatus(const TTrimTargetArray& targets, TTargetStatus status) {
  int32_t count = 0;
  for (const auto& target : targets)
    if (target.Status == status) ++count;
  return count;
}

const std::string& TargetConflictName(const TTrimTarget& target) {
  return target.Status == TTargetStatus::tgInTheWay ? target.Blocker : target.Output;
}

// With the current folder /data, "a/./b//../c/" becomes "/data/a/c/". A ".." at the root has
// nothing to remove, so "/.." becomes "/".
std::string ExpandFileName(const std::string& name) {
  std::string path = name;
  if (path.empty() || path[0] != '/') {
    std::string cwd;
    std::vector<char> buffer(PATH_MAX);
    // getcwd reports ERANGE when the buffer is too small, so the buffer doubles until the folder
    // fits; another error ends the loop.
    while (!::getcwd(buffer.data(), buffer.size())) {
      if (errno != ERANGE) break;
      buffer.resize(buffer.size() * 2);
    }
    cwd = buffer.data();
    path = path.empty() ? cwd : cwd + "/" + path;
  }
  // Resolve "." and ".." and collapse delimiters, by text only.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = next + 1;
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  if (result.empty()) result = "/";
  // A trailing delimiter names a folder; keep it so callers can tell.
  if (path.size() > 1 && path.back() == '/' && result != "/") result += "/";
  return result;
}

}  // namespace pelmor
