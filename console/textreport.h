#pragma once
// The console's text reports: an analysis, a trim, and the small texts they share.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/trim/analyse.h"
#include "engine/trim/jobs.h"
#include "engine/trim/space.h"
#include "engine/trim/trim.h"

namespace pelmor {

// Display names: "Auto" ... "QCOW2"; "none", "MBR", "GPT", "none (bare volume)";
// "Unknown", "NTFS" ... "LUKS".
std::string ContainerFormatText(TContainerFormat format);
std::string PartitioningText(TPartitionScheme scheme);
std::string FsKindText(TFsKind kind);

// The format's display name, with " (split)" for a split layout.
std::string ContainerText(TContainerFormat format, TContainerLayout layout);
// " in %d files" for a split layout, else empty.
std::string FilesText(TContainerLayout layout, int64_t fileCount);
// ", %s on disk" when the size on disk differs from the size, else empty.
std::string SizeOnDiskText(int64_t size, int64_t sizeOnDisk);
// "space is tight on %s: %s needed, %s free; an image that does not fit is left as it is".
std::string SpaceTightText(const TVolumeNeed& need);

// Nesting depth of a volume (0 at top level), by its parent numbers.
int32_t VolumeDepth(const TAnalysis& analysis, size_t index);
// Indexes into analysis.Volumes in print order: each volume followed by those nested in it;
// volumes with a missing or looping parent come last, in list order. Every index appears once.
std::vector<size_t> VolumeOrder(const TAnalysis& analysis);
// The batch's closing line: "%d images, %s before, %s freed" in place, "... the copies %s
// smaller" for copies (or "... larger" when they grew, as an image's own line says "grew by"),
// "%d images, %s, a trim would free %s" when only listing.
std::string BatchTotalsLine(const TJobTotals& totals, bool inPlace, bool trimMode);
void WriteVolumeLines(std::ostream& out, const TVolumeReport& volume, int32_t depth);
void WriteAnalysisReport(std::ostream& out, const TAnalysis& analysis);
void WriteTrimReport(std::ostream& out, const TTrimReport& report);

}  // namespace pelmor
