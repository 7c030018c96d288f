/*
 * Turns engine results into the strings, fractions and icon numbers of the image list, the volume
 * rows and the progress line. The size, percent and duration formatters near the top feed the row
 * texts further down. StatusText and StatusIconIndex both settle the analysis state first and look
 * at the trim state only for a ready image, so a new state has to be handled in both. UpdateRate
 * carries its measurements from call to call in the caller's TRateState, and ProgressLine takes
 * figures of that kind. The decimal separator is the only thing remembered here between calls.
 */
#include "gui/texts.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <optional>

#include "engine/core/paths.h"
#include "engine/trim/analyse.h"
#include "gui/lang.h"

namespace pelmor::gui {
namespace {

// Set by SetDecimalSeparator; else the user's locale decides, read once.
std::optional<std::string> gDecimalSeparator;

const std::string& DecimalSeparator() {
  // Unset and empty are treated alike: the locale's separator is fetched and stored, so later
  // calls return the stored text without loading a locale again.
  if (!gDecimalSeparator || gDecimalSeparator->empty()) gDecimalSeparator = LocaleDecimalSeparator();
  return *gDecimalSeparator;
}

std::string FileNameOf(const std::string& path) { return LastComponent(path); }

}  // namespace

// An empty separator is stored as it is; the next size formatted then replaces it with the
// locale's.
void SetDecimalSeparator(std::string separator) { gDecimalSeparator = std::move(separator); }

std::string LocaleDecimalSeparator() {
  // The environment's numeric locale (LC_ALL, LC_NUMERIC, LANG), whatever the process's
  // global locale is: GTK may or may not have set that yet.
  locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return ".";
  const char* radix = nl_langinfo_l(RADIXCHAR, locale);
  // Copied into a string before freelocale, because the radix pointer belongs to the locale object
  // and must not be used after it is freed.
  std::string separator = radix && *radix ? radix : ".";
  freelocale(locale);
  return separator;
}

// SplitByteSize fills in the unit and the value. Plain bytes are shown whole; from KB up the value
// counts tenths, so value 15 with unit 1 gives "1.5 KB" where the separator is a point.
std::string FormatSize(int64_t bytes) {
  int64_t value = 0;
  int32_t unit = 0;
  SplitByteSize(bytes, value, unit);
  if (unit == 0) return Format("%d %s", {value, Tr("B")});
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // A unit beyond the table is held at the last entry, so the index cannot run past the end.
  return Format("%d%s%d %s", {value / 10, DecimalSeparator(), value % 10, Tr(kUnits[unit < 5 ? unit : 4])});
}

// PercentOf answers -1 when it has no percentage to give, and that becomes an empty string, not
// "-1%". Callers that put the result inside a longer text have to allow for the empty case.
std::string FormatPercent(int64_t part, int64_t whole) {
  const int32_t percent = PercentOf(part, whole);
  return percent == -1 ? std::string() : Format("%d%%", {percent});
}

// Minutes are not padded below an hour, and from 3600 seconds on an hour part appears: 75 gives
// "1:15", 3599 gives "59:59" and 3725 gives "1:02:05".
std::string FormatDuration(int64_t seconds) {
  char text[64];
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lld:%.2lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%.2lld:%.2lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
  return text;
}

// Only an ASCII small letter is changed. A text that starts with a multi-byte UTF-8 letter comes
// back unaltered, since changing its first byte alone would break the character.
std::string CapitaliseFirst(const std::string& text, bool flag) {
  if (!flag || text.empty()) return text;
  std::string out = text;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

// The singular is a text of its own for the translators; 0 takes the plural form.
std::string CountText(int64_t count) { return count == 1 ? Tr("1 image") : Format(Tr("%d images"), {count}); }

std::string ImagesLabel(const TImageItemList& items) {
  // A list holding a single null entry has no name to show and falls through to the count.
  if (items.size() == 1 && items[0]) return FileNameOf(items[0]->FileName);
  return CountText(static_cast<int64_t>(items.size()));
}

// The short label for a kind of reason, shared by the image rows and the volume rows. A kind
// without a case here gets the general text at the end.
std::string ReasonLabel(TReasonKind kind) {
  switch (kind) {
    case TReasonKind::rkInUse: return Tr("In use");
    case TReasonKind::rkUnclean: return Tr("Not shut down cleanly");
    case TReasonKind::rkBusy: return Tr("Busy in the guest");
    case TReasonKind::rkSnapshot: return Tr("Snapshot or differencing disk");
    case TReasonKind::rkEncrypted: return Tr("Encrypted");
    case TReasonKind::rkUnsupported: return Tr("Format not supported");
    case TReasonKind::rkIncomplete: return Tr("Part of the disk is missing");
    case TReasonKind::rkNotImage: return Tr("Not a disk image");
    case TReasonKind::rkDamaged: return Tr("Damaged or inconsistent");
    case TReasonKind::rkNothingToFree: return Tr("Nothing to free");
    case TReasonKind::rkNoSpace: return Tr("Not enough space");
    case TReasonKind::rkCannotSave: return Tr("Cannot be saved this way");
    case TReasonKind::rkInTheWay: return Tr("A file is in the way");
    case TReasonKind::rkIo: return Tr("Cannot read or write");
    case TReasonKind::rkVerifyFailed: return Tr("Verification failed");
    case TReasonKind::rkUnrecognised: return Tr("File system not recognised");
    case TReasonKind::rkKeptAsIs: return Tr("Kept as it is");
    default: return Tr("Cannot be trimmed");
  }
}

// Empty until there is an analysis. A format without a case reads "Auto".
std::string TypeText(const TImageItem& item) {
  if (!item.Analysis) return {};
  switch (item.Analysis->Format) {
    case TContainerFormat::cfRaw: return "Raw";
    case TContainerFormat::cfVhdx: return "VHDX";
    case TContainerFormat::cfVhd: return "VHD";
    case TContainerFormat::cfVdi: return "VDI";
    case TContainerFormat::cfVmdk: return "VMDK";
    case TContainerFormat::cfQcow2: return "QCOW2";
    default: return "Auto";
  }
}

std::string SizeText(const TImageItem& item) {
  return item.Analysis ? FormatSize(item.Analysis->SizeOnDisk) : std::string();
}

// Blank unless the analysis is ready, and blank too when an untrimmed image has nothing to give. A
// trimmed image that saved nothing still shows its figure, so that its row differs from one never
// trimmed.
std::string SavingsText(const TImageItem& item, const TDiscardSelection& discards) {
  if (item.AnalysisState != TAnalysisState::asReady) return {};
  const int64_t saved = item.SavedOrReclaimable(discards);
  if (saved == 0 && !item.IsTrimmed()) return {};
  std::string text = FormatSize(saved);
  // The share is measured against the size before the trim: 30 GB saved of an original 120 GB adds
  // "(25%)". IsTrimmed is tested before TrimReport is dereferenced.
  if (item.IsTrimmed() && item.OriginalSize() > 0)
    text = Format("%s (%s)", {text, FormatPercent(SavedBytes(*item.TrimReport), item.OriginalSize())});
  return text;
}

// The fraction done, or -1 for no progress to show. The activity describes one image, so the other
// rows are told apart by comparing addresses. 30 done of 120 gives 0.25; a total of 0 gives -1 and
// is never divided by.
double StatusProgress(const TImageItem& item, const TActivity& activity) {
  if (activity.Item != &item) return -1;
  if (item.TrimState != TTrimState::tsTrimming && item.TrimState != TTrimState::tsVerifying) return -1;
  if (activity.Total <= 0) return -1;
  return static_cast<double>(activity.Done) / static_cast<double>(activity.Total);
}

// The first switch returns for an image that is not ready, so the trim state counts only after a
// finished analysis. A ready image with no trim state drops through both switches to the last
// line, which depends on the discards chosen.
std::string StatusText(const TImageItem& item, const TActivity& activity, const TDiscardSelection& discards) {
  switch (item.AnalysisState) {
    case TAnalysisState::asQueued: return Tr(item.Pending ? "Waiting" : "Not analysed");
    case TAnalysisState::asAnalysing: return Tr("Analysing");
    case TAnalysisState::asDeclined:
    case TAnalysisState::asFailed: return ReasonLabel(item.ReasonKind());
    case TAnalysisState::asReady: break;
  }
  switch (item.TrimState) {
    case TTrimState::tsWaiting: return Tr("Queued");
    case TTrimState::tsTrimming:
    case TTrimState::tsVerifying: {
      std::string text = Tr(item.TrimState == TTrimState::tsTrimming ? "Trimming" : "Verifying");
      // The percentage is added only when the activity belongs to this image and has a total;
      // otherwise the bare word stands.
      if (StatusProgress(item, activity) >= 0) text += " " + FormatPercent(activity.Done, activity.Total);
      return text;
    }
    case TTrimState::tsFinishing: return Tr("Finishing");
    case TTrimState::tsSaved:
      if (item.TrimmedInPlace()) return Format(Tr("Trimmed, was %s"), {FormatSize(item.OriginalSize())});
      if (item.IsTrimmed())
        // What the copy takes on disk, as the Size column gives it: a sparse raw copy's
        // length would read as no saving at all.
        return Format(Tr("Copy written, %s"), {FormatSize(item.TrimReport->Rebuild.OutputSizeOnDisk)});
      return {};
    case TTrimState::tsStopped: return Tr("Stopped");
    case TTrimState::tsDeclined:
    case TTrimState::tsFailed: return ReasonLabel(item.ReasonKind());
    case TTrimState::tsNone: break;
  }
  return Tr(item.SavedOrReclaimable(discards) < 1 ? "Nothing to trim" : "Ready to trim");
}

// Gives -1 when either figure is zero or negative, and stops at 1: 30 of 120 is 0.25, while 200 of
// 120 is 1.
double BarFraction(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return -1;
  return a < b ? static_cast<double>(a) / static_cast<double>(b) : 1;
}

// Follows the same order of decisions as StatusText, so that icon and text agree. Declined and
// failed give the same numbers whether the analysis or the trim ended that way.
int32_t StatusIconIndex(const TImageItem& item, const TDiscardSelection& discards) {
  switch (item.AnalysisState) {
    case TAnalysisState::asQueued: return item.Pending ? 1 : 0;
    case TAnalysisState::asAnalysing: return 1;
    case TAnalysisState::asDeclined: return 6;
    case TAnalysisState::asFailed: return 7;
    case TAnalysisState::asReady: break;
  }
  switch (item.TrimState) {
    case TTrimState::tsWaiting: return 1;
    case TTrimState::tsTrimming:
    case TTrimState::tsVerifying:
    case TTrimState::tsFinishing: return 0;
    case TTrimState::tsSaved: return 4;
    case TTrimState::tsStopped: return 5;
    case TTrimState::tsDeclined: return 6;
    case TTrimState::tsFailed: return 7;
    case TTrimState::tsNone: break;
  }
  return item.SavedOrReclaimable(discards) <= 0 ? 3 : 2;
}

// Picks the first text that applies: the written copy's path, the note on a stopped trim, then the
// image's own reason. When that text is empty the file name is used.
std::string HintText(const TImageItem& item) {
  const bool ready = item.AnalysisState == TAnalysisState::asReady;
  std::string text;
  if (ready && item.IsTrimmed() && !item.TrimmedInPlace())
    text = item.TrimReport->Output;
  else if (ready && item.TrimState == TTrimState::tsStopped)
    text = Tr("Stopped, original unchanged");
  else
    text = CapitaliseFirst(item.ReasonText(), true);
  if (!text.empty()) return text;
  // Both sizes are named only when they differ, as with a sparse file 20 GB long that takes 4 GB
  // on disk.
  if (item.Analysis && item.Analysis->SizeOnDisk != item.Analysis->FileSize)
    return Format(Tr("%s (%s on disk, %s in length)"),
                  {item.FileName, FormatSize(item.Analysis->SizeOnDisk), FormatSize(item.Analysis->FileSize)});
  return item.FileName;
}

// The file system's label comes first, then the partition's name, then its type, so an unnamed
// volume still has something to be known by.
std::string VolumeNameText(const TVolumeReport& volume) {
  if (!volume.Label.empty()) return volume.Label;
  if (!volume.Partition.Name.empty()) return volume.Partition.Name;
  return PartitionTypeText(volume.Partition);
}

std::string VolumeTypeText(const TVolumeReport& volume) {
  // An unknown file system that also carries a reason is described by its partition type below,
  // which says more than "Unknown".
  if (volume.Reason.empty() || volume.Kind != TFsKind::fkUnknown) {
    // Indexed by the numeric value of TFsKind, so the order here must match that enumeration. A
    // value past the end reads "Unknown"; a kind added in the middle of only one of the two would
    // shift the names after it.
    static const char* const kNames[] = {"Unknown", "NTFS", "FAT12", "FAT16", "FAT32", "exFAT",
                                         "ext2",    "ext3", "ext4",  "swap",  "APFS",  "XFS",
                                         "btrfs",   "HFS+", "LVM thin pool", "BitLocker", "LUKS"};
    const auto index = static_cast<size_t>(volume.Kind);
    return index < std::size(kNames) ? kNames[index] : kNames[0];
  }
  return PartitionTypeText(volume.Partition);
}

std::string VolumeSizeText(const TVolumeReport& volume) { return FormatSize(volume.Partition.Length); }

// An active hibernation file or suspend image is named as kept and shown without a size, as
// nothing is gained from it. Kinds other than page file and hibernation are worded as swap.
std::string DiscardableText(const TDiscardable& d) {
  switch (d.Kind) {
    case TDiscardKind::dkPageFile: return Format(Tr("page file %s"), {FormatSize(d.Size)});
    case TDiscardKind::dkHibernation:
      return d.Active ? Tr("active hibernation file kept") : Format(Tr("hibernation %s"), {FormatSize(d.Size)});
    default: return d.Active ? Tr("active suspend image kept") : Format(Tr("swap %s"), {FormatSize(d.Size)});
  }
}

// A volume with a reason shows that alone. Otherwise the used share is followed by each
// discardable item, as in "45% used, page file 2.0 GB", and the long form adds the note on a line
// of its own.
std::string VolumeStatusText(const TVolumeReport& volume, bool longForm) {
  if (!volume.Reason.empty()) {
    // This reason already says that the volume is kept, so it goes without the "Left as it is"
    // prefix.
    if (volume.ReasonKind == TReasonKind::rkKeptAsIs)
      return longForm ? CapitaliseFirst(volume.Reason, true) : ReasonLabel(TReasonKind::rkKeptAsIs);
    return Format(Tr("Left as it is: %s"), {longForm ? volume.Reason : ReasonLabel(volume.ReasonKind)});
  }
  std::string text = Format(Tr("%s used"), {FormatPercent(volume.UsedBytes, volume.TotalBytes)});
  for (const TDiscardable& d : volume.Discardables) text += ", " + DiscardableText(d);
  if (longForm && !volume.Note.empty()) text += "\n" + volume.Note;
  return text;
}

int32_t VolumeIconIndex(const TVolumeReport& volume) { return volume.Reason.empty() ? 0 : 8; }

// Meant to be called again and again with the same state. Activity other than a trim with a known
// total clears the figures; the item's address is only compared here, not followed.
void UpdateRate(TRateState& state, const TActivity& activity, uint64_t nowMs) {
  if (activity.Kind != TJobKind::jkTrim || activity.Total <= 0) {
    state.Item = nullptr;
    state.Rate = 0;
    state.Remaining = 0;
    return;
  }
  // A new image, a new phase or a count that went backwards starts a fresh baseline. Measuring
  // across such a change would mix two unrelated counts and could give a negative rate.
  if (activity.Item != state.Item || activity.Phase != state.Phase || activity.Done < state.LastDone) {
    state.Item = activity.Item;
    state.Phase = activity.Phase;
    state.LastDone = activity.Done;
    state.LastTick = nowMs;
    state.Rate = 0;
    state.Remaining = 0;
    return;
  }
  // Samples are at least 500 ms apart, which steadies the rate and keeps the divisor below from
  // being zero. Calls in between leave the baseline alone.
  if (nowMs >= state.LastTick + 500) {
    const int64_t sample =
        (activity.Done - state.LastDone) * 1000 / static_cast<int64_t>(nowMs - state.LastTick);
    // The first sample is taken whole; later ones count for a quarter. With a rate of 100 and a
    // sample of 60 the new rate is (60 + 300) / 4 = 90.
    state.Rate = state.Rate == 0 ? sample : (sample + 3 * state.Rate) / 4;
    state.LastDone = activity.Done;
    state.LastTick = nowMs;
  }
  // Worked out at each call, even between samples, so the time left keeps falling with the current
  // count: 900 still to do at a rate of 90 is 10 seconds.
  state.Remaining = state.Rate > 0 ? (activity.Total - activity.Done) / state.Rate : 0;
}

// Builds a line such as "Trimming a.vhd: 25%, 40.0 MB/s, 1:15 left". A rate or time of 0 means not
// yet measured, and that part is left out. For a scan, Done is the number of images found.
std::string ProgressLine(const TActivity& activity, int64_t rate, int64_t remaining) {
  const std::string name = activity.Item ? FileNameOf(activity.Item->FileName) : std::string();
  switch (activity.Kind) {
    case TJobKind::jkScan: return Format(Tr("Scanning %s: %d found"), {activity.Path, activity.Done});
    case TJobKind::jkAnalyse: return Format(Tr("Analysing %s"), {name});
    case TJobKind::jkTrim: {
      // Without an image the line is worded as trimming, with an empty name.
      const TTrimState state = activity.Item ? activity.Item->TrimState : TTrimState::tsTrimming;
      if (state == TTrimState::tsFinishing) return Format(Tr("Finishing %s"), {name});
      std::string line = Format(Tr(state == TTrimState::tsVerifying ? "Verifying %s" : "Trimming %s"), {name});
      if (activity.Total > 0) line += ": " + FormatPercent(activity.Done, activity.Total);
      if (rate > 0) line += ", " + Format(Tr("%s/s"), {FormatSize(rate)});
      if (remaining >= 1) line += ", " + Format(Tr("%s left"), {FormatDuration(remaining)});
      return line;
    }
    default: return {};
  }
}

}  // namespace pelmor::gui
