#pragma once
// Batch planning: before a batch of ready images is trimmed, one target per image with its
// output name and whatever stands in its way (two images saved under one name, an output
// that is one of the images, existing files, too little space). The planning operations
// themselves are TJobRunner methods (runner.h: PlanTargets, PlanTargetsWith, SpaceCheck,
// StartBatch, SparseSupportOf); these are the free helpers.
#include <cstdint>
#include <string>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/trim/jobs.h"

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

}  // namespace pelmor
