#pragma once
// In-place replacement: a trimmed disk is written beside its destination under work
// names (swap.h describes them), verified, and only then swapped in, in an order from
// which RecoverInterruptedTrim (recover.h) can finish or undo the swap after a kill at any
// instant. A run holds the lock of its destination from start to end: a second run on the
// same disk is refused as in use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/progress.h"
#include "engine/core/paths.h"
#include "engine/trim/swap.h"
#include "engine/trim/trim.h"

namespace pelmor {

// Which work paths exist beside an image (as a file or a folder). Stored by ordinal.
// loRecords: no work path, only a swap or run record that a recovery would remove (a kill in
// the swap's last clean-up leaves them beside the trimmed disk); InterruptedLeftoverOf
// answers it, LeftoverOf never does.
enum class TLeftover : int32_t { loNone, loTemp, loOld, loBoth, loRecords };
// "none", "temp", "old", "both", "records".
std::string LeftoverName(TLeftover leftover);

// Replaces the image by its verified trimmed copy (Verify forced on); InPlace is set.
// An image reached through a symbolic link is replaced where the link points; the link
// stays. The replaced image keeps its owner and permission bits.
std::unique_ptr<TTrimReport> ReplaceInPlace(const std::string& image, const TTrimOptions& options,
                                            TProgressSink* sink);
// Trims the image into a copy that replaces the existing output (Verify forced on).
std::unique_ptr<TTrimReport> TrimOverExisting(const std::string& image, const std::string& output,
                                              const TTrimOptions& options, TProgressSink* sink);

// Copy mode through a work name: the copy is written and verified as output +
// ".pelmor-tmp" (a file, or for a split output a folder holding the pieces under their
// final names) and only then renamed to the output's names, never replacing anything. A
// stop, a failure or a kill leaves nothing under the output's own names; a work path left
// by a kill is named in the refusal of the next run and removed by RecoverInterruptedTrim.
std::unique_ptr<TTrimReport> TrimToNewFile(const std::string& image, const std::string& output,
                                           const TTrimOptions& options, TProgressSink* sink);

// loTemp when image + ".pelmor-tmp" exists, loOld for ".pelmor-old", loBoth, or loNone.
// A symbolic link is looked at where it points.
TLeftover LeftoverOf(const std::string& image);

// Swaps a work-folder output into place of destination; raises on failure.
// With expected (one stamp per old file), a file set aside that is not the one stamped is
// moved back and the swap refused as in use, the trimmed copy deleted.
void PutInPlace(TTrimReport& report, const std::string& destination,
                const std::vector<std::string>& oldFiles, bool replacing,
                const TSwapStepHook& hook = {},
                const std::vector<TFileStamp>* expected = nullptr);

// Trims the open image into destination + ".pelmor-tmp" (a folder) under the final names.
std::unique_ptr<TTrimReport> TrimIntoWorkFolder(const TContainer& container,
                                                const std::string& destination,
                                                const std::vector<std::string>& oldFiles,
                                                const TTrimOptions& options, TProgressSink* sink);

// EDeclined rkInTheWay when a new name is taken in the destination's folder by a file that
// is no part of the disk being replaced.
void CheckNothingInTheWay(const std::string& destination, const std::vector<std::string>& newNames,
                          const std::vector<std::string>& oldFiles);
// The file must open for reading and writing with an exclusive lock: EIOError "Cannot
// replace %s: %s" (rkInUse when another process holds it). A piece of a split VMDK is
// checked with its descriptor, which a run reading the disk locks in its stead, unless
// withDescriptor is false (the descriptor was checked already).
void CheckReplaceable(const std::string& file, bool withDescriptor = true);
// Every file of the disk at output (a VMDK descriptor's pieces too), main file first.
std::vector<std::string> ExistingOutputFiles(const std::string& output);
// Deletes every output file of the report, then removes the folder (results ignored).
void DeleteOutputAndFolder(const TTrimReport& report, const std::string& folder);

}  // namespace pelmor
