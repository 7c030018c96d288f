#pragma once
// The one way the engine touches an image file: opening with a shared lock, creating
// outputs, positioned reads and writes, sizes, sparse-file questions; plus file
// identity and the free-space query for the file system that will hold an output.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/buffer.h"
#include "engine/core/extents.h"

namespace pelmor {

// Device and inode of a file as stat reports them; all zero when stat fails.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// No limit on the size of a file; every limit, 0 included, is a size that still fits.
inline constexpr int64_t NoFileSizeLimit = -1;

// Free space, file-size limit and sparse-file support of the file system holding a path.
struct TVolumeSpace {
  std::string MountPoint;   // the highest folder on the same device
  uint64_t Device = 0;      // device number of that file system
  int64_t FreeBytes = 0;    // available to an unprivileged user
  // The largest single file that still fits, NoFileSizeLimit for none (FAT: 2^32 - 1; ext4
  // with 4 KiB blocks and huge files: 16 TiB - 4 KiB; or the process's own limit, which may
  // be 0).
  int64_t MaxFileSize = NoFileSizeLimit;
  uint32_t SparseSupport = 0;  // 2 when the file system has no sparse files (FAT, exFAT)
  bool ProcessLimit = false;   // MaxFileSize is the process's own limit (ulimit -f), which
                               // no other folder lifts, and below what the volume holds
  // The largest file the volume itself holds, whatever the process's limit:
  // NoFileSizeLimit for none, or where the volume does not tell.
  int64_t VolumeMaxFileSize = NoFileSizeLimit;
};

// The largest file FAT can hold: its size field is 32 bits wide.
inline constexpr int64_t FatMaxFileSize = 4294967295LL;
inline constexpr uint32_t NoSparseFiles = 2;

// One open file. Used by one thread at a time; never deletes a file.
class TImageFile {
 public:
  // Opens an existing image read-only with a shared, non-blocking advisory lock.
  // Refuses: a missing or unreadable file (EIOError rkIo, "Cannot open %s: %s"), a
  // directory (the same message), any other non-regular file such as a FIFO or a device
  // (EDeclined rkNotImage "%s is not a regular file"), and a file another process holds
  // with a conflicting flock or open-file-description/record lock (EIOError rkInUse).
  static std::unique_ptr<TImageFile> Open(const std::string& name);
  // Open without the lock probes, for a file this run has just written and still holds
  // (its verification): nobody else's lock can matter, and a disk of thousands of pieces
  // is not locked piece by piece once more. The other refusals are Open's.
  static std::unique_ptr<TImageFile> OpenOwn(const std::string& name);
  // Open of a further file of a disk whose main file Open has just locked (a piece of a
  // split disk): probed for a hypervisor's record locks, but it takes no flock of its own,
  // so a disk of thousands of pieces is locked once, through its main file. The other
  // refusals are Open's.
  static std::unique_ptr<TImageFile> OpenPiece(const std::string& name);
  // Creates an output for reading and writing. Without overwrite an existing path
  // (a dangling symbolic link included) raises EIOError rkInTheWay "%s already exists";
  // the file is created exclusively and never through a symbolic link, so a file that
  // appears meanwhile is never truncated. With overwrite the file is truncated to 0.
  static std::unique_ptr<TImageFile> CreateNew(const std::string& name, bool overwrite);

  ~TImageFile();
  TImageFile(const TImageFile&) = delete;
  TImageFile& operator=(const TImageFile&) = delete;

  int Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  // Size as this object knows it: measured at open, 0 after create, raised by writes
  // past it, set by SetSize.
  int64_t Size() const { return size_; }
  bool IsWritable() const { return writable_; }
  // False when opened by OpenOwn: the files that belong with it are opened the same way.
  bool LocksProbed() const { return locksProbed_; }

  // Moves the file offset ("Seek to %d failed in %s"). Reads and writes do not need it.
  void Seek(int64_t position);
  // Reads exactly count bytes (one pread for the whole request where the system allows);
  // refuses ranges outside Size ("Read of %d bytes at %d exceeds the %d-byte file %s");
  // a short read is a failure ("Read failed at %d in %s: %s"), never a partial result.
  void ReadAt(int64_t position, void* buffer, int32_t count) const;
  // Writes exactly count bytes; Size grows with each partial write that passes it.
  void WriteAt(int64_t position, const void* buffer, int32_t count);
  // Reads count bytes at position into a buffer named structureName with base position;
  // outside the file: EParseError
  // "%s at 0x%x (%d bytes) lies beyond the end of the %d-byte file %s".
  TParseBuffer ReadStructure(const std::string& structureName, int64_t position,
                             int32_t count) const;
  // ftruncate; "Cannot set the size of %s to %d: %s".
  void SetSize(int64_t size);
  // fsync of a writable file; a read-only file is not flushed.
  void Flush();
  // Declares a range a hole. Nothing to do on Linux: unwritten ranges stay holes.
  void MarkHole(int64_t offset, int64_t length);

  // True when SEEK_HOLE finds a hole below Size.
  bool HasHoles() const;
  // Size, or st_blocks * 512 when the file has holes and that is smaller.
  int64_t AllocatedSize() const;
  // The byte ranges holding data (SEEK_DATA/SEEK_HOLE), normalized; the whole file as one
  // extent where the file system cannot answer.
  TExtentArray DataExtents() const;

 private:
  TImageFile(std::string name, int handle, bool writable);
  enum class TLockProbe { lpFlockAndRecords, lpRecords, lpNone };
  static std::unique_ptr<TImageFile> OpenChecked(const std::string& name, TLockProbe probe);
  int handle_ = -1;
  std::string name_;
  int64_t size_ = 0;
  bool writable_ = false;
  bool locksProbed_ = true;
};

// Raises EIOError "Cannot %s %s: %s" (action, name, system text of errno); reason
// rkInUse for EAGAIN/EDEADLK, otherwise rkIo.
[[noreturn]] void RaiseFileError(const std::string& action, const std::string& name);
// The same with an explicit error number.
[[noreturn]] void RaiseFileError(const std::string& action, const std::string& name,
                                 int errorNumber);

// Lock probes on an open descriptor, reused wherever an image must not be held by
// anyone else (opening; the in-place swap re-checks just before swapping).
// Result of a probe: 0 when nobody else holds the file, EAGAIN when another open file
// description holds a conflicting lock. Locking errors of file systems without locks
// count as "nobody".
// TakeSharedFlock: takes (and keeps, until the descriptor closes) a shared flock.
int TakeSharedFlock(int handle);
// Locks this process has taken on files (flock and record-lock calls, failed ones too), so
// that tests can hold a run to a number of locks that does not grow with a disk's pieces.
int64_t LocksTakenCount();
// Counts one such call; every place that takes a lock on a file calls it.
void CountLockTaken();
// ProbeRecordLocks: F_OFD_GETLK for a write lock over the whole file but its last byte
// (RunLockOffset), which shows any open-file-description or POSIX record lock (shared or
// exclusive) that another description holds; such locks are what hypervisors take on the
// images they run.
int ProbeRecordLocks(int handle);
// The byte an in-place run of this program locks on the disk it replaces, so that a
// second run on the same disk is told it is in use; the in-use probes leave it out, so the
// run can still open its own disk.
inline constexpr int64_t RunLockOffset = INT64_MAX - 1;
// Opens the path read-only (non-blocking, never following into a FIFO wait) and answers
// whether another process holds it with a conflicting flock (exclusive) or any record
// lock. A path that cannot be opened is not "in use" (false).
bool IsFileInUse(const std::string& path);

// stat (following links) of the path; false and a zero identity when it fails.
bool GetFileIdentity(const std::string& path, TFileIdentity& identity);
// True only when both identities are obtained and equal.
bool SameFile(const std::string& pathA, const std::string& pathB);

// Answers for the volume holding a path; tests pass stand-ins through the trim options or the
// job runner instead of DefaultVolumeSpace.
using TVolumeSpaceQuery = std::function<bool(const std::string& path, TVolumeSpace& space)>;
// Resets space to the default, then asks query (DefaultVolumeSpace when it is empty).
bool QueryVolumeSpace(const std::string& path, TVolumeSpace& space, const TVolumeSpaceQuery& query = {});
// statfs/stat of the nearest existing folder; the largest file from VolumeLargestFile (or,
// where the volume tells nothing, SetFileSystemLimits) and the process's own limit, the
// smaller one. The process's limit is named (ProcessLimit) only when it is below what the
// volume holds: at a tie, raising it would not help.
bool DefaultVolumeSpace(const std::string& path, TVolumeSpace& space);
// The largest file the volume holding the folder takes, as its driver answers for a new file
// there (so, on ext2/3/4, with that file's block mapping and the huge_file feature as they
// are), learned from an unnamed file that no kill can leave behind. Sizing that file proves
// the answer up to the process's file-size limit (RLIMIT_FSIZE) and never past it; above
// the limit, the largest offset the driver lets the file seek to. NoFileSizeLimit when the
// volume takes any size; nothing when no unnamed file can be made there (FAT, exFAT, network
// file systems, a folder that takes no file) or the volume answers otherwise.
std::optional<int64_t> VolumeLargestFile(const std::string& folder);
// The process's file-size limit (RLIMIT_FSIZE) in bytes, NoFileSizeLimit for none
// (RLIM_INFINITY). A limit of 0 is a limit: no file may grow at all. The one place that
// tells the two apart.
int64_t ProcessFileSizeLimit();
// The file-size limit and sparse-file support that a file-system type (statfs f_type)
// implies: FAT 2^32 - 1 bytes and no sparse files, exFAT no sparse files. Other types state
// no limit: ext2/3/4's depends on features the type does not tell.
void SetFileSystemLimits(int64_t fsType, TVolumeSpace& space);
// Sets the volume's largest file (VolumeMaxFileSize): volumeLargest, VolumeLargestFile's
// answer, or without one the limit SetFileSystemLimits put in space.MaxFileSize; then
// MaxFileSize to the smaller of it and processLimit, naming the process's limit
// (ProcessLimit) only when it is strictly below the volume's.
void ApplyFileSizeLimits(TVolumeSpace& space, std::optional<int64_t> volumeLargest,
                         int64_t processLimit);
// The nearest existing folder at or above the path (absolute), empty when none.
std::string FindExistingFolder(const std::string& path);

}  // namespace pelmor
