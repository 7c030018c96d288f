/*
 * Turns analysis and trim results into the console's aligned plain text. Some of the small helpers
 * return an empty string when there is nothing to add, so their result can be appended without a
 * test. WriteTrimReport first prints the source through WriteAnalysisReport when the report
 * carries an analysis. WriteAnalysisReport walks the volumes in the order VolumeOrder gives, takes
 * each indent from VolumeDepth and hands the volume to WriteVolumeLines. Nothing is kept between
 * calls, and the caller supplies the stream.
 */
#include "console/textreport.h"

#include <array>
#include <vector>
#include <string_view>

#include "console/consolerun.h"
#include "engine/core/errors.h"
#include "engine/core/utf8.h"
#include "engine/volumes/partition.h"

namespace pelmor {

namespace {

// Looks a display text up by the enumeration's numeric value, so each table must list its texts in
// enumeration order. A value past the table gives "?" instead of a read outside it; a negative
// value becomes a huge size_t and ends the same way.
template <size_t N, typename E>
std::string TextOf(const std::array<std::string_view, N>& texts, E value) {
  const auto index = static_cast<size_t>(value);
  return index < N ? std::string(texts[index]) : std::string("?");
}

constexpr int64_t OneMiB = 1048576;

}  // namespace

// The names come from the tables next to each enumeration, which the JSON report uses too.
std::string ContainerFormatText(TContainerFormat format) {
  // cfQcow2 is the upper bound, so a format numbered above it prints "?" here even if FormatName
  // has a name for it. Move the bound when a format is added after it.
  const auto index = static_cast<size_t>(format);
  return index <= static_cast<size_t>(TContainerFormat::cfQcow2) ? FormatName(format) : "?";
}
std::string PartitioningText(TPartitionScheme scheme) { return TextOf(SchemeNames, scheme); }
std::string FsKindText(TFsKind kind) { return TextOf(FsKindNames, kind); }

std::string ContainerText(TContainerFormat format, TContainerLayout layout) {
  std::string text = ContainerFormatText(format);
  if (layout == TContainerLayout::clSplit) text += " (split)";
  return text;
}

std::string FilesText(TContainerLayout layout, int64_t fileCount) {
  if (layout != TContainerLayout::clSplit) return {};
  return Format(" in %d files", {fileCount});
}

std::string SizeOnDiskText(int64_t size, int64_t sizeOnDisk) {
  if (size == sizeOnDisk) return {};
  return ", " + FormatByteSize(sizeOnDisk) + " on disk";
}

std::string SpaceTightText(const TVolumeNeed& need) {
  return Format(
      "space is tight on %s: %s needed, %s free; an image that does not fit is left as it is",
      {need.Space.MountPoint, FormatByteSize(need.Need), FormatByteSize(need.Space.FreeBytes)});
}

// Climbs from the volume to its parent by partition number and counts the steps until a parent of
// 0. An index outside the list gives 0. A parent number that no volume carries still counts as one
// step, so a volume with parent 7 and no volume 7 has depth 1.
int32_t VolumeDepth(const TAnalysis& analysis, size_t index) {
  const auto& volumes = analysis.Volumes;
  if (index >= volumes.size()) return 0;
  // Bounds the climb when parents form a loop. With two volumes naming each other the limit is 2,
  // so depth runs 1, 2, 3 and the climb ends with 3 instead of going on for ever.
  const int64_t limit = static_cast<int64_t>(volumes.size());
  int32_t depth = 0;
  int32_t parent = volumes[index].Partition.Parent;
  while (parent != 0 && depth <= limit) {
    ++depth;
    const TVolumeReport* next = nullptr;
    // Parent holds a partition number and not a position in the list, hence the search; the first
    // volume with that number wins.
    for (const auto& volume : volumes)
      if (volume.Partition.Index == parent) {
        next = &volume;
        break;
      }
    if (!next) break;
    parent = next->Partition.Parent;
  }
  return depth;
}

// Each volume followed by the volumes nested in it, so an LV's pieces print under it and not
// after whatever partition happens to come later in the list. Volumes whose parent is missing
// (or that sit in a loop of parents) keep their place at the end, in list order.
std::vector<size_t> VolumeOrder(const TAnalysis& analysis) {
  // A depth-first walk with an explicit stack, started at each volume whose parent is 0. Volumes
  // numbered 1, 2 and 3, where 3 has parent 1, come out as 1, 3, 2, which is returned as the
  // indexes 0, 2, 1.
  const auto& volumes = analysis.Volumes;
  std::vector<size_t> order;
  order.reserve(volumes.size());
  std::vector<bool> placed(volumes.size(), false);
  std::vector<size_t> stack;
  for (size_t root = 0; root < volumes.size(); ++root) {
    if (placed[root] || volumes[root].Partition.Parent != 0) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      // A volume can be on the stack twice when a child carries the same number as its parent,
      // since both then push the remaining siblings. Dropping the second copy here keeps each
      // index unique.
      if (placed[at]) continue;
      placed[at] = true;
      order.push_back(at);
      // Children pushed in reverse so they come out in list order.
      for (size_t child = volumes.size(); child-- > 0;)
        if (!placed[child] && volumes[child].Partition.Parent != 0 &&
            volumes[child].Partition.Parent == volumes[at].Partition.Index)
          stack.push_back(child);
    }
  }
  // What is left was not reached from a top-level volume, because its chain of parents is broken
  // or circular. Adding it here makes the result as long as the volume list, so the report loses
  // no volume.
  for (size_t i = 0; i < volumes.size(); ++i)
    if (!placed[i]) order.push_back(i);
  return order;
}

void WriteVolumeLines(std::ostream& out, const TVolumeReport& volume, int32_t depth) {
  // Three spaces per level, so depth 2 indents by 6. A negative depth counts as 0, because the
  // cast would otherwise turn it into an enormous length.
  const std::string indent(static_cast<size_t>(depth > 0 ? depth : 0) * 3, ' ');
  const TPartition& partition = volume.Partition;
  const std::string at = partition.Virtual ? std::string() : " at " + FormatByteSize(partition.Start);
  out << indent
      << Format("  %d. %s%s, %s", {partition.Index, PartitionTypeText(partition), at,
                                   FormatByteSize(partition.Length)})
      << '\n';
  // Names, labels and reasons may hold any bytes the image holds: never let them reach the
  // terminal as control sequences.
  if (!partition.Name.empty())
    out << indent << "     Name:        " << PrintableText(partition.Name) << '\n';
  const std::string label = PrintableText(volume.Label);
  std::string fsText = FsKindText(volume.Kind);
  if (!volume.Version.empty()) fsText += " " + PrintableText(volume.Version);
  // A reason ends the entry early: the usage figures, the note and the discardable files below are
  // printed only for a volume without one.
  if (!volume.Reason.empty()) {
    if (VolumeReportIsPlain(volume)) {
      out << indent << "     Volume:      " << fsText;
      if (!label.empty()) out << " \"" << label << '"';
      out << '\n';
    }
    out << indent << "     Not trimmed: " << PrintableText(volume.Reason) << " (copied verbatim)\n";
    return;
  }
  out << indent << "     File system: " << fsText << " \"" << label << "\", "
      << FormatByteSize(volume.ClusterSize) << " clusters\n";
  out << indent << "     Used:        " << FormatByteSize(volume.UsedBytes) << " ("
      << FormatPercent(volume.UsedBytes, volume.TotalBytes) << ")\n";
  out << indent << "     Free:        " << FormatByteSize(volume.FreeBytes) << " ("
      << FormatPercent(volume.FreeBytes, volume.TotalBytes) << ")\n";
  if (!volume.Note.empty())
    out << indent << "     Note:        " << PrintableText(volume.Note) << '\n';
  for (const auto& file : volume.Discardables) {
    // A file kept for sharing clusters is no discardable: the note says so.
    if (file.Kept) continue;
    out << indent << "     Discardable: " << PrintableText(file.Name) << ' '
        << FormatByteSize(file.Size);
    // Unlike a Kept file, which is skipped above, an Active one stays in the list with its size,
    // and this text tells the reader why it is not dropped.
    if (file.Active) out << ", holds a live suspend image, kept";
    out << '\n';
  }
}

void WriteAnalysisReport(std::ostream& out, const TAnalysis& analysis) {
  out << "File:          " << analysis.FileName << '\n';
  out << "File size:     " << FormatByteSize(analysis.FileSize) << " (" << analysis.FileSize
      << " bytes)" << FilesText(analysis.Layout, static_cast<int64_t>(analysis.Files.size()))
      << SizeOnDiskText(analysis.FileSize, analysis.SizeOnDisk) << '\n';
  out << "Container:     " << ContainerText(analysis.Format, analysis.Layout) << ", "
      << FormatByteSize(analysis.BlockSize) << " blocks, " << analysis.SectorSize
      << "-byte sectors\n";
  out << "Virtual size:  " << FormatByteSize(analysis.VirtualSize) << " (" << analysis.VirtualSize
      << " bytes)\n";
  out << "Blocks:        " << analysis.BlockCount << " total, " << analysis.BlockCounts.Present()
      << " present, " << analysis.BlockCounts.Zero() << " zero, "
      << analysis.BlockCounts.Absent() << " unallocated\n";
  out << "Partitioning:  " << PartitioningText(analysis.Partitioning) << '\n';
  // Order and depth are worked out separately from the same parent numbers, so a volume whose
  // parent is missing prints at the end yet is still indented one step.
  for (const size_t i : VolumeOrder(analysis))
    WriteVolumeLines(out, analysis.Volumes[i], VolumeDepth(analysis, i));
  out << '\n';

  // Percentages are shares of the space the file takes on disk and not of its nominal size: 10 GB
  // reclaimable from a 100 GB file that occupies 40 GB shows as 25%.
  const int64_t whole = analysis.SizeOnDisk;
  const auto discardingLine = [&](int64_t bytes) {
    out << "  discarding page, hibernation and swap files: " << FormatByteSize(bytes) << " ("
        << FormatPercent(bytes, whole) << ")\n";
  };
  out << "Reclaimable at " << FormatByteSize(analysis.BlockSize) << " blocks:   "
      << FormatByteSize(analysis.ReclaimableAtBlockSize) << " ("
      << FormatPercent(analysis.ReclaimableAtBlockSize, whole) << " of the file)\n";
  if (analysis.DiscardableBytes > 0) discardingLine(analysis.ReclaimableAtBlockSizeWithDiscards);
  // With 1 MiB blocks this second estimate would be for the same block size as the first, so it is
  // printed only for other sizes.
  if (analysis.BlockSize != OneMiB) {
    const int64_t plain = analysis.ReclaimableNoDiscards();
    out << "Reclaimable at 1.0 MB blocks:   " << FormatByteSize(plain) << " ("
        << FormatPercent(plain, whole) << ")\n";
    if (analysis.DiscardableBytes > 0) discardingLine(analysis.ReclaimableAllDiscards());
  }
}

void WriteTrimReport(std::ostream& out, const TTrimReport& report) {
  // Stays 0 when the report has no analysis; FormatPercent then gives "-" for the saved share in
  // place of a percentage.
  int64_t sourceOnDisk = 0;
  if (report.Analysis) {
    WriteAnalysisReport(out, *report.Analysis);
    out << '\n';
    sourceOnDisk = report.Analysis->SizeOnDisk;
  }
  const TRebuildResult& rebuild = report.Rebuild;
  out << "Output:        " << report.Output << '\n';
  out << "Output size:   " << FormatByteSize(rebuild.OutputSize) << " (" << rebuild.OutputSize
      << " bytes)"
      << FilesText(report.OutputLayout, static_cast<int64_t>(rebuild.OutputFiles.size()))
      << SizeOnDiskText(rebuild.OutputSize, rebuild.OutputSizeOnDisk) << '\n';
  out << "Written as:    " << ContainerText(report.OutputFormat, report.OutputLayout) << ", "
      << FormatByteSize(report.BlockSize) << " blocks: " << rebuild.BlocksWritten
      << " written, " << rebuild.BlocksZero << " zero, " << rebuild.BlocksLeftOut
      << " left out of " << report.BlocksTotal << '\n';
  if (report.DiscardedBytes > 0)
    out << "Discarded:     " << FormatByteSize(report.DiscardedBytes)
        << " of page, hibernation and swap files\n";
  if (rebuild.BytesZeroed > 0)
    out << "Zeroed:        " << FormatByteSize(rebuild.BytesZeroed)
        << " of free space inside kept blocks\n";
  for (const std::string& note : rebuild.Notes) out << "Note:          " << note << '\n';
  // The sign counts before the mode: a saving of -5 MB prints as "Grew by" 5 MB for an in-place
  // trim and for a copy alike. A saving of 5 MB, or of 0, reads "Freed" in place and "Smaller by"
  // for a copy.
  const int64_t saved = SavedBytes(report);
  const std::string percent = FormatPercent(saved, sourceOnDisk);
  if (saved >= 0 && report.InPlace)
    out << "Freed:         " << FormatByteSize(saved) << " (" << percent
        << " of the source file)\n";
  else if (saved < 0)
    out << "Grew by:       " << FormatByteSize(-saved)
        << " (the output's overhead outweighs what was dropped)\n";
  else
    out << "Smaller by:    " << FormatByteSize(saved) << " (" << percent
        << " of the source file)\n";
  if (report.Verified) {
    out << "Verified:      " << FormatByteSize(report.BytesCompared) << " compared with the source";
    if (report.BytesZeroChecked > 0)
      out << ", " << FormatByteSize(report.BytesZeroChecked) << " of free space checked for zeros";
    out << '\n';
  } else {
    out << "Verified:      no (--no-verify)\n";
  }
}

// inPlace is tested first, so trimMode matters only when it is false; with both false the line
// describes a listing. For copies a negative SavedBytes is printed with its sign turned, so -3 MB
// reads as 3 MB larger.
std::string BatchTotalsLine(const TJobTotals& totals, bool inPlace, bool trimMode) {
  if (inPlace)
    return Format("%d images, %s before, %s freed",
                  {totals.Images, FormatByteSize(totals.OriginalBytes), FormatByteSize(totals.SavedBytes)});
  if (trimMode) {
    if (totals.SavedBytes < 0)
      return Format("%d images, %s before, the copies %s larger",
                    {totals.Images, FormatByteSize(totals.OriginalBytes), FormatByteSize(-totals.SavedBytes)});
    return Format("%d images, %s before, the copies %s smaller",
                  {totals.Images, FormatByteSize(totals.OriginalBytes), FormatByteSize(totals.SavedBytes)});
  }
  return Format("%d images, %s, a trim would free %s",
                {totals.Images, FormatByteSize(totals.SizeOnDisk), FormatByteSize(totals.ReclaimableLeft)});
}

}  // namespace pelmor
