#pragma once
// In-place replacement: a trimmed disk is written beside its destination under work
// names, verified, and only then swapped in, in an order from which RecoverInterruptedTrim
// (recover.h) can finish or undo the swap after a kill at any instant.
//
// Work files beside a destination D (same folder, D's name plus a suffix):
//   D.pelmor-tmp  the trimmed disk before it is in place: a file for a disk of one file,
//                 else a folder holding the new disk's files under their final names;
//   D.pelmor-old  the old disk while it is set aside: a file, or a folder of old files;
//   D.pelmor-tmp/pelmor-commit  empty marker: every old file is set aside and the new
//                 disk is the one to use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/progress.h"
#include "engine/trim/trim.h"

namespace pelmor {

inline constexpr char TempSuffix[] = ".pelmor-tmp";
inline constexpr char OldSuffix[] = ".pelmor-old";
inline constexpr char CommitMarkerName[] = "pelmor-commit";

// Which work paths exist beside an image (as a file or a folder). Stored by ordinal.
enum class TLeftover : int32_t { loNone, loTemp, loOld, loBoth };
// "none", "temp", "old", "both".
std::string LeftoverName(TLeftover leftover);

enum class TSwapStep : int32_t { ssMakeFolder, ssMove, ssMark, ssDelete, ssRemoveFolder };
// "make the folder", "move", "write", "delete", "remove the folder".
std::string SwapStepVerb(TSwapStep step);

// The error text of the last failed swap step of the calling thread.
const std::string& LastStepError();

// Replaces the image by its verified trimmed copy (Verify forced on); InPlace is set.
// An image reached through a symbolic link is replaced where the link points; the link
// stays. The replaced image keeps its owner and permission bits.
std::unique_ptr<TTrimReport> ReplaceInPlace(const std::string& image, const TTrimOptions& options,
                                            TProgressSink* sink);
// Trims the image into a copy that replaces the existing output (Verify forced on).
std::unique_ptr<TTrimReport> TrimOverExisting(const std::string& image, const std::string& output,
                                              const TTrimOptions& options, TProgressSink* sink);

// loTemp when image + ".pelmor-tmp" exists, loOld for ".pelmor-old", loBoth, or loNone.
// A symbolic link is looked at where it points.
TLeftover LeftoverOf(const std::string& image);

// One step of a swap; false on failure with LastStepError saying why. ssMove refuses an
// existing target ("%s is in the way") without trying; ssMove and ssDelete are tried up
// to 5 times, 200 ms apart. Every step that changes a folder makes the change durable
// (fsync of the folders concerned; of the marker file too) before it answers true.
bool RunSwapStep(TSwapStep step, const std::string& source, const std::string& target);

// Swaps the files of the disk at destination (oldFiles: bare names, main file first) for
// those waiting in destination + ".pelmor-tmp" (newNames: bare names, main file first;
// moved in main file last). 0 done; 1 failed and rolled back (destination unchanged);
// 2 failed and the rollback failed too. error gets the failed step's text, leftBehind a
// work folder that could not be removed.
int SwapFiles(const std::string& destination, const std::vector<std::string>& oldFiles,
              const std::vector<std::string>& newNames, std::string& error,
              std::string& leftBehind);

// Swaps a work-folder output into place of destination; raises on failure.
void PutInPlace(TTrimReport& report, const std::string& destination,
                const std::vector<std::string>& oldFiles, bool replacing);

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
// replace %s: %s" (rkInUse when another process holds it).
void CheckReplaceable(const std::string& file);
// Every file of the disk at output (a VMDK descriptor's pieces too), main file first.
std::vector<std::string> ExistingOutputFiles(const std::string& output);
// A file or a folder (or a symbolic link) is present under that name.
bool PathExists(const std::string& path);
// The last path component of each path.
std::vector<std::string> FileNamesOf(const std::vector<std::string>& paths);
// Deletes every output file of the report, then removes the folder (results ignored).
void DeleteOutputAndFolder(const TTrimReport& report, const std::string& folder);

// --- helpers shared with the recovery ---
// The path's folder with its trailing "/" (empty for a bare name).
std::string FolderPrefixOf(const std::string& path);
// Follows symbolic links of the last path component (a dangling one too) to the name
// the file really has, so that work files are made beside it and the link stays.
std::string ResolveImageLink(const std::string& path);
// fsync of a file's data and of a folder's entries; 0 or the error number. File systems
// that cannot sync a folder (EINVAL) count as done.
int SyncFile(const std::string& path);
int SyncFolder(const std::string& folder);
// SyncFolder of the folder holding path.
int SyncFolderOf(const std::string& path);
// Renames without ever replacing an existing target; 0 or the error number.
int RenameNoReplace(const std::string& source, const std::string& target);

// Test seam: consulted before every attempt of a swap step and every plain rename of the
// one-file swap (as ssMove). Returning an error number other than 0 makes the attempt fail
// with that error without trying. Empty in the product.
extern std::function<int(TSwapStep step, const std::string& source, const std::string& target)>
    SwapStepHook;

}  // namespace pelmor
