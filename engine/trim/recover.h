#pragma once
// Recovery of an interrupted in-place trim: reads the work files left beside an image
// (replace.h describes them), puts a usable disk back under the image's name, either the
// untouched original or the verified trimmed disk, whole, and removes the work files.
#include <string>
#include <vector>

#include "engine/trim/replace.h"

namespace pelmor {

// 0 no work file, nothing done; 1 the image was in place, work files removed; 2 the disk
// as it was before the trim is back under the image's name; 3 the trimmed disk was put in
// place; 4 the image was missing and no work path held it, work files removed. Raises
// (EIOError) when a step fails or the state is not one a trim leaves; what was done stays
// done and a later call continues. Files set aside are deleted only once the disk in place
// is proven to be the trimmed disk the swap record names (or the one the recovery moved in
// itself) and opens as an image; anything else keeps every file and says which is which.
// While a run holds the disk's lock nothing is touched (EIOError rkInUse). A swap record
// or run record left alone beside the image is deleted (result 1). A file or folder under
// the work copy's name that no record proves to be a trim's is kept, and nothing is done
// (EIOError rkInTheWay naming it and why). forRun: a trim recovering its output first,
// whose refusals say to run it again, not recover.
int RecoverInterruptedTrim(const std::string& image, const TSwapStepHook& hook = {},
                           bool forRun = false);

// A run still holds the lock of the image, wherever its files are now (the image, the
// work file or folder beside it).
bool IsHeldByRun(const std::string& image);
// EIOError rkInUse "%s is being written by another trim; wait for it to finish" (with the
// work copy's path, then tail) while a copy run writes the image's work copy.
void RefuseWhileBeingWritten(const std::string& image, const std::string& tail = {});
// Empty when RecoverInterruptedTrim would act (or find nothing to do), else what it would
// raise. Changes nothing. heldByThisRun: the caller holds the image's run lock, and asks
// what a recovery would say once its run has ended. inTheWay, when given, receives the
// path the refusal is about (the file or folder a user would have to move), or stays as
// it was when the refusal names none (another run holding the image). forRun: the text is
// for a trim or batch run refused by what is in its way, so its advice, once that is moved,
// is to run the same command again rather than recover. reason, when given, receives the
// refusal's reason kind (rkOther when it would not refuse).
std::string WhyRecoverWouldRefuse(const std::string& image, bool heldByThisRun = false,
                                  std::string* inTheWay = nullptr, bool forRun = false,
                                  TReasonKind* reason = nullptr);
// LeftoverOf, but loNone while a run holds the image (its work files are no interrupted
// trim's, and recovering them would destroy the run's work) and when the recovery would
// refuse the work files as not shown to be a trim's; loRecords when only records are left
// that the recovery would remove.
TLeftover InterruptedLeftoverOf(const std::string& image);

// The work file holding a usable copy of the image's main file, or empty.
std::string RecoverableFileOf(const std::string& image);

// The names of a folder's entries (not "." and ".."); empty when the folder does not exist
// or is a file. A sub-folder raises EIOError rkInTheWay.
std::vector<std::string> ListFolderFiles(const std::string& folder);

// RunSwapStep, raising EIOError "Cannot %s %s to %s: %s" (or "Cannot %s %s: %s" without a
// target) when it fails.
bool RunStepOrFail(TSwapStep step, const std::string& source, const std::string& target,
                   const TSwapStepHook& hook = {});

// Moves every file of a work folder beside the image, the image's main file last; refuses
// (before moving anything) when a name is taken there.
void MoveFilesIntoPlace(const std::string& folder, const std::string& image,
                        const TSwapStepHook& hook = {});

void DeleteWorkFile(const std::string& path, const TSwapStepHook& hook = {});

// Deletes a work file, or a work folder's files (firstName first) and the folder.
void RemoveWorkPath(const std::string& path, const std::string& firstName,
                    const TSwapStepHook& hook = {});

}  // namespace pelmor
