#pragma once
// Batch planning: before a batch of ready images is trimmed, one target per image with its
// output name and whatever stands in its way (two images saved under one name, an output
// that is one of the images, existing files, too little space). Planning reads a snapshot of
// the list taken under the runner's lock and then runs without it; the runner's PlanTargets,
// SpaceCheck and StartBatch (runner.h) wrap these functions.
#include <cstdint>
#include <string>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/trim/jobs.h"
#include "engine/trim/space.h"

namespace pelmor {

// The folder (expanded, with a trailing delimiter) plus the image's file name; its extension
// becomes ".vhdx" when no single-file writer exists for the extension's format, when a raw
// extension carries a container image, or when a raw output would land on a volume without
// sparse files (sparseSupport 2).
std::string OutputNameFor(const std::string& image, const std::string& folder,
                          uint32_t sparseSupport, TContainerFormat analysedFormat);

// The key under which a file name is compared: the name itself (Linux names are
// case-sensitive).
std::string NormaliseFileNameKey(const std::string& name);

// The message and reason kind with which StartBatch declines a blocked target (tgOk and
// tgOutputExists have none: empty text).
std::string TargetConflictMessage(const TTrimTarget& target);
TReasonKind TargetConflictReason(TTargetStatus status);

// What planning reads of the list. The analyses it points to are never changed or freed
// while their items are listed (a new analysis retires the old one).
struct TPlanSnapshot {
  struct TEntry {
    TImageItem* Item = nullptr;
    std::string FileName;
    const TAnalysis* Analysis = nullptr;
  };
  std::vector<TEntry> Entries;            // the planned items, in order
  std::vector<std::string> ImageFiles;     // every file of every listed image
  std::vector<std::string> QueuedOutputs;  // files that queued or running trims write
};

// One target per entry: its output in folder (or the image itself in place) and its
// conflicts with the listed images, the queued trims and each other; with checkFiles also
// with files on disk.
TTrimTargetArray PlanTargetsOver(const TPlanSnapshot& snapshot, bool inPlace, const std::string& folder,
                                 const TTrimOptions& options, bool checkFiles, uint32_t sparseSupport);
// The batch's names as its trims start (the table of TOutputNames): every file of the listed
// images, every file that queued or running trims write, and every file of the targets that
// will be queued (tgOk, tgOutputExists).
std::vector<std::string> BatchNamesOver(const TPlanSnapshot& snapshot, const TTrimTargetArray& targets,
                                        const TTrimOptions& options);
// Fills report and marks the targets that do not fit (tgNoSpace).
void SpaceCheckOver(const TPlanSnapshot& snapshot, TSpaceReport& report, TTrimTargetArray& targets, bool inPlace,
                    const TDiscardSelection& discards, const TVolumeSpaceQuery& query);

}  // namespace pelmor
