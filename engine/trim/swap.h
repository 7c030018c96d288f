#pragma once
// The swap: the steps that put a trimmed disk where other files were, in an order from
// which RecoverInterruptedTrim (recover.h) can finish or undo it after a kill at any
// instant; the record that lets the recovery prove which disk is in place; and the lock
// that keeps two runs off one disk.
//
// Work files beside a destination D (same folder, D's name plus a suffix):
//   D.pelmor-tmp  the trimmed disk before it is in place: a file for a disk of one file,
//                 else a folder holding the new disk's files under their final names;
//   D.pelmor-old  the old disk while it is set aside: a file, or a folder of old files;
//   D.pelmor-tmp/pelmor-commit  marker: every old file is set aside and the new disk is
//                 the one to use. It holds the swap record (it may be empty or cut short
//                 when a kill came while it was written);
//   D.pelmor-swap the swap record of a one-file swap: on disk before the first rename,
//                 deleted last.
//   D.pelmor-run  the run record: made (and locked) by a run before its D.pelmor-tmp, it
//                 names that file or folder before any data goes into it, and goes once the
//                 work copy is gone. The recovery deletes a work copy only on such proof.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/paths.h"

namespace pelmor {

inline constexpr char CommitMarkerName[] = "pelmor-commit";

enum class TSwapStep : int32_t { ssMakeFolder, ssMove, ssMark, ssDelete, ssRemoveFolder };
// "make the folder", "move", "write", "delete", "remove the folder".
std::string SwapStepVerb(TSwapStep step);

// Fault injection for tests, empty in the product: consulted before every attempt of a
// swap step and every plain rename of the one-file swap (as ssMove). An error number other
// than 0 makes the attempt fail with that error without trying.
using TSwapStepHook =
    std::function<int(TSwapStep step, const std::string& source, const std::string& target)>;

// What one swap step came to: Error is empty when the step was done, else says why not.
struct [[nodiscard]] TStepResult {
  std::string Error;
  bool Done() const { return Error.empty(); }
};

// One step of a swap. ssMove refuses an existing target ("%s is in the way") without
// trying; ssMove and ssDelete are tried up to 5 times, 200 ms apart. ssMark writes content
// into the file. Every step that changes a folder makes the change durable (fsync of the
// folders concerned; of the marker file too) before it answers.
TStepResult RunSwapStep(TSwapStep step, const std::string& source, const std::string& target,
                        const TSwapStepHook& hook = {}, const std::string& content = {});

// Who a file is (device, inode) and whether it changed (size, modification time), with
// the owner and permission bits a replacement takes over.
struct TFileStamp {
  std::string Path;
  bool Present = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t MtimeSeconds = 0;
  int64_t MtimeNanoseconds = 0;
  uint32_t Mode = 0;
  uint32_t Owner = 0;
  uint32_t Group = 0;
};
// Of the file a path names (symbolic links followed); Present false when it cannot be
// looked at.
TFileStamp StampOf(const std::string& path);
// Of an open file.
TFileStamp StampOfDescriptor(int fd, const std::string& path);
// Both present, the same device and inode, size and modification time.
bool SameStamp(const TFileStamp& a, const TFileStamp& b);

// What the recovery needs to tell the disks apart: the original main file and the
// trimmed main file as they were just before the first of them moved.
struct TSwapRecord {
  TFileStamp Original;
  TFileStamp Trimmed;
};
std::string FormatSwapRecord(const TSwapRecord& record);
// False when the text is not a whole record (empty, cut short, or not ours).
bool ParseSwapRecord(const std::string& text, TSwapRecord& record);
// False when the file is missing or does not hold a whole record.
bool ReadSwapRecord(const std::string& path, TSwapRecord& record);

// The lock of a run on a disk: an exclusive record lock on one byte far past the end of
// each file it holds (RunLockOffset, which the in-use probes of open leave out), taken
// through descriptors kept open until the object goes. It follows a file through renames.
class TRunLock {
 public:
  TRunLock() = default;
  ~TRunLock();
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;

  enum class TResult { rLocked, rHeldByRun, rHeldByProgram };
  // Locks the file. rHeldByRun: another run holds it; rHeldByProgram: another program holds
  // a record lock over the whole file. A file that cannot be opened for writing, or a file
  // system without record locks, is left unlocked (rLocked).
  TResult Add(const std::string& path);
  // The identity of the first file locked, from its open descriptor (Present false when
  // it could not be opened).
  const TFileStamp& First() const { return first_; }

 private:
  std::vector<int> fds_;
  TFileStamp first_;
};
// True when a run holds the lock of the file.
bool IsLockedByRun(const std::string& path);

// The run record of a destination (see above), held by the run that writes the work copy.
class TRunRecord {
 public:
  TRunRecord() = default;
  ~TRunRecord();
  TRunRecord(const TRunRecord&) = delete;
  TRunRecord& operator=(const TRunRecord&) = delete;

  enum class TResult { rMade, rHeldByRun, rLeftOver, rNotOurs };
  // Makes destination + ".pelmor-run", locked, on disk before the work copy exists.
  // rHeldByRun: another run writes a work copy of the destination; rLeftOver: the record of
  // an interrupted run lies beside its work copy (nothing made); rNotOurs: a file that is no
  // run record is at the name (kept, nothing made). A record left alone by an earlier run
  // gives way.
  TResult Begin(const std::string& destination);
  // What Begin would answer now, making nothing: a run checks it before its slow work and
  // makes the record only once the trim has passed every check.
  static TResult Probe(const std::string& destination);
  // The work copy now exists: the record names it (device and inode) and is on disk
  // before the caller writes into it. Later calls do nothing.
  void NoteCreated();
  // Deletes the record unless the work copy it names is still there (then the recovery
  // needs it), and releases the lock. The destructor does the same.
  void End();

 private:
  int fd_ = -1;
  std::string path_;
  std::string temp_;
  bool noted_ = false;
};

// What a run record holds: whether it names the work copy, and which file that is.
struct TRunRecordContent {
  bool Named = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
};
std::string FormatRunRecord(const TRunRecordContent& content);
// False when the text is not a whole record (empty, cut short, or not ours).
bool ParseRunRecord(const std::string& text, TRunRecordContent& content);
bool ReadRunRecord(const std::string& path, TRunRecordContent& content);

// Whether the file at path may be deleted as a record of ours: nothing is there, or a
// regular file holding a whole run record (runRecord) or swap record, or an empty one (a
// kill between making a record and writing it). Anything else may be someone's own file.
bool IsOwnRecordFile(const std::string& path, bool runRecord);
// "%s is in the way and is not a record of ours", of such a file.
std::string NotOurRecordMessage(const std::string& path);

// Whether destination + ".pelmor-tmp" provably is the work copy of a run of this program:
// the run record names it (or names nothing yet and it is an empty file or folder), or a
// swap record names it as the trimmed disk, or, for a folder, it holds a commit marker with
// a whole record. why gets the reason when it is not.
bool IsOwnWorkCopy(const std::string& destination, std::string* why = nullptr);

// The files of a disk of several files, swapped: the old ones (bare names, main file first)
// at destination for the new ones waiting in destination + ".pelmor-tmp" (bare names, main
// file first; moved in main file last). When expected is given (one stamp per old file),
// every old file set aside must be the file stamped; one that is not is moved back and the
// swap rolled back with result 3. 0 done; 1 failed and rolled back (destination
// unchanged); 2 failed and the rollback failed too; 3 as said. error gets the failed
// step's text, leftBehind a work folder that could not be removed. The new files must be
// on disk already; the folders are synced once for each run of moves, before the marker
// and before the main file moves in, not after every move.
int SwapFiles(const std::string& destination, const std::vector<std::string>& oldFiles,
              const std::vector<std::string>& newNames, std::string& error,
              std::string& leftBehind, const TSwapStepHook& hook = {},
              const std::vector<TFileStamp>* expected = nullptr);

// The one-file swap of destination D for D + ".pelmor-tmp": the swap record is written,
// D moves aside to D + ".pelmor-old" and must there be the file stamped as original,
// the copy moves in, and the original is deleted once the copy is durably in place.
// Replacing selects the in-place texts (the copy is kept on a failure) over those of an
// overwritten output (the copy is deleted). Raises EIOError on failure (rkInUse when D was
// not the stamped file); returns the work path left behind, or empty.
std::string SwapOneFile(const std::string& destination, const TFileStamp& original,
                        bool replacing, const TSwapStepHook& hook);

}  // namespace pelmor
