#include "engine/core/imagefile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "tests/support/childprocess.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::Raised;
using test::TForeignLock;
using test::TForeignLockKind;
using test::TTempDir;

std::string MakeFile(const TTempDir& dir, const std::string& name, size_t size, uint8_t fill = 0x5A) {
  std::string path = dir / name;
  test::WriteFileBytes(path, std::vector<uint8_t>(size, fill));
  return path;
}

TEST(ImageFileOpen, MissingFileIsAnIoFailure) {
  TTempDir dir;
  std::string path = dir / "missing.img";
  auto e = Raised<EIOError>([&] { TImageFile::Open(path); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
  EXPECT_EQ(e.Message(), "Cannot open " + path + ": " + SysErrorMessage(ENOENT));
}

TEST(ImageFileOpen, DirectoryIsRefusedAsUnopenable) {
  TTempDir dir;
  auto e = Raised<EIOError>([&] { TImageFile::Open(dir.Path()); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
  EXPECT_EQ(e.Message(), "Cannot open " + dir.Path() + ": " + SysErrorMessage(EISDIR));
}

TEST(ImageFileOpen, FifoAndDeviceAreRefusedWithoutReading) {
  TTempDir dir;
  std::string fifo = dir / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer a blocking open would hang here for ever.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto e = Raised<EDeclined>([&] { TImageFile::Open(path); });
    EXPECT_EQ(e.Reason(), TReasonKind::rkNotImage) << path;
    EXPECT_EQ(e.Message(), path + " is not a regular file");
  }
}

TEST(ImageFileOpen, MeasuresSizeAndIsReadOnly) {
  TTempDir dir;
  std::string path = MakeFile(dir, "a.img", 4096);
  auto f = TImageFile::Open(path);
  EXPECT_EQ(f->Size(), 4096);
  EXPECT_FALSE(f->IsWritable());
  EXPECT_EQ(f->Name(), path);
  uint8_t b = 0;
  auto e = Raised<EIOError>([&] { f->WriteAt(0, &b, 1); });
  EXPECT_EQ(e.Message(), path + " is open read-only");
  EXPECT_EQ(Raised<EIOError>([&] { f->SetSize(0); }).Message(), path + " is open read-only");
  f->Flush();  // a read-only file is not flushed, and that is no failure
}

// Hypervisors hold the images they run through flock or through open-file-description
// (or classic record) locks; both must make the image "in use".
TEST(ImageFileOpen, ImageHeldByAnotherProcessIsInUse) {
  PELMOR_REQUIRE_TOOL("flock", "util-linux");
  TTempDir dir;
  std::string path = MakeFile(dir, "held.img", 1 << 20);
  for (TForeignLockKind kind : {TForeignLockKind::lkFlockExclusive, TForeignLockKind::lkOfdRead,
                                TForeignLockKind::lkOfdWrite, TForeignLockKind::lkPosixRead}) {
    SCOPED_TRACE(test::ForeignLockName(kind));
    {
      TForeignLock lock(path, kind);
      ASSERT_TRUE(lock.Held());
      auto e = Raised<EIOError>([&] { TImageFile::Open(path); });
      EXPECT_EQ(e.Reason(), TReasonKind::rkInUse);
      EXPECT_EQ(e.Message(), "Cannot open " + path + ": " + SysErrorMessage(EAGAIN));
      EXPECT_TRUE(IsFileInUse(path));
    }
    // Released with the holder.
    EXPECT_NO_THROW(TImageFile::Open(path));
    EXPECT_FALSE(IsFileInUse(path));
  }
}

// Readers share: another reader's shared flock, or our own second open of the same
// image, must not make it "in use".
TEST(ImageFileOpen, SharedReadersCoexist) {
  PELMOR_REQUIRE_TOOL("flock", "util-linux");
  TTempDir dir;
  std::string path = MakeFile(dir, "shared.img", 1 << 20);
  TForeignLock lock(path, TForeignLockKind::lkFlockShared);
  ASSERT_TRUE(lock.Held());
  auto first = TImageFile::Open(path);
  auto second = TImageFile::Open(path);
  EXPECT_EQ(second->Size(), 1 << 20);
  EXPECT_FALSE(IsFileInUse(path));
}

TEST(ImageFileLocks, ProbesOnAnOpenDescriptor) {
  TTempDir dir;
  std::string path = MakeFile(dir, "p.img", 8192);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ProbeRecordLocks(fd), 0);
  {
    TForeignLock lock(path, TForeignLockKind::lkOfdRead);
    ASSERT_TRUE(lock.Held());
    EXPECT_EQ(ProbeRecordLocks(fd), EAGAIN);
    EXPECT_EQ(TakeSharedFlock(fd), 0);  // flock and record locks are separate
  }
  EXPECT_EQ(ProbeRecordLocks(fd), 0);
  ::close(fd);
  EXPECT_FALSE(IsFileInUse(dir / "missing"));
}

TEST(ImageFileCreate, ExistingFileIsInTheWayAndUntouched) {
  TTempDir dir;
  std::string path = MakeFile(dir, "out.img", 1000);
  auto e = Raised<EIOError>([&] { TImageFile::CreateNew(path, false); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkInTheWay);
  EXPECT_EQ(e.Message(), path + " already exists");
  EXPECT_EQ(test::FileSize(path), 1000u);
  // A link to an existing file counts as existing.
  std::string link = dir / "link.img";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(Raised<EIOError>([&] { TImageFile::CreateNew(link, false); }).Reason(),
            TReasonKind::rkInTheWay);
  auto f = TImageFile::CreateNew(path, true);
  EXPECT_EQ(f->Size(), 0);
  EXPECT_TRUE(f->IsWritable());
  EXPECT_EQ(test::FileSize(path), 0u);
}

TEST(ImageFileCreate, DanglingLinkNeverSendsTheOutputElsewhere) {
  TTempDir dir;
  std::string target = dir / "elsewhere.img";
  std::string link = dir / "out.img";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto e = Raised<EIOError>([&] { TImageFile::CreateNew(link, false); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkInTheWay);
  EXPECT_EQ(e.Message(), link + " already exists");
  EXPECT_FALSE(test::FileExists(target));
}

TEST(ImageFileCreate, MissingFolderFailsAsCreate) {
  TTempDir dir;
  std::string path = dir / "no/such/out.img";
  auto e = Raised<EIOError>([&] { TImageFile::CreateNew(path, false); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
  EXPECT_EQ(e.Message(), "Cannot create " + path + ": " + SysErrorMessage(ENOENT));
}

TEST(ImageFileIo, WritesGrowTheSizeAndGapsReadAsZeros) {
  TTempDir dir;
  std::string path = dir / "w.img";
  auto f = TImageFile::CreateNew(path, false);
  const char text[] = "0123456789";
  f->WriteAt(100, text, 10);
  EXPECT_EQ(f->Size(), 110);
  char back[10];
  f->ReadAt(100, back, 10);
  EXPECT_EQ(std::memcmp(back, text, 10), 0);
  std::vector<uint8_t> head(100, 0xFF);
  f->ReadAt(0, head.data(), 100);
  EXPECT_EQ(head, std::vector<uint8_t>(100, 0));
  f->WriteAt(0, text, 0);  // nothing
  EXPECT_EQ(Raised<EIOError>([&] { f->WriteAt(-1, text, 1); }).Message(),
            "Invalid write of 1 bytes at -1 to " + path);
  f->SetSize(50);
  EXPECT_EQ(f->Size(), 50);
  EXPECT_EQ(test::FileSize(path), 50u);
  EXPECT_EQ(Raised<EIOError>([&] { f->SetSize(-1); }).Message(), "Invalid size -1 for " + path);
  f->Flush();
}

TEST(ImageFileIo, ReadBoundsAndStructures) {
  TTempDir dir;
  std::string path = MakeFile(dir, "r.img", 512);
  auto f = TImageFile::Open(path);
  uint8_t b[2];
  f->ReadAt(512, b, 0);  // 0 bytes at the end pass
  auto e = Raised<EIOError>([&] { f->ReadAt(512, b, 1); });
  EXPECT_EQ(e.Message(), "Read of 1 bytes at 512 exceeds the 512-byte file " + path);
  EXPECT_EQ(Raised<EIOError>([&] { f->ReadAt(-1, b, 1); }).Message(),
            "Read of 1 bytes at -1 exceeds the 512-byte file " + path);
  TParseBuffer p = f->ReadStructure("Header", 256, 256);
  EXPECT_EQ(p.Base(), 256);
  EXPECT_EQ(p.Size(), 256);
  EXPECT_EQ(p.ReadU8(255), 0x5A);
  auto pe = Raised<EParseError>([&] { f->ReadStructure("Header", 0x100, 512); });
  EXPECT_EQ(pe.Reason(), TReasonKind::rkDamaged);
  EXPECT_EQ(pe.Message(), "Header at 0x100 (512 bytes) lies beyond the end of the 512-byte file " + path);
}

// A file that shrinks under us gives a failure, never a partial result.
TEST(ImageFileIo, ShortReadIsAFailure) {
  TTempDir dir;
  std::string path = MakeFile(dir, "s.img", 8192);
  auto f = TImageFile::Open(path);
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  std::vector<uint8_t> buf(8192);
  auto e = Raised<EIOError>([&] { f->ReadAt(0, buf.data(), 8192); });
  EXPECT_EQ(e.Message(), "Read failed at 4096 in " + path + ": " + SysErrorMessage(ENODATA));
}

TEST(ImageFileSparse, DataExtentsAllocatedSizeAndHoles) {
  TTempDir dir;
  std::string path = dir / "sparse.img";
  test::MakeSparseFile(path, 1 << 20);
  test::PatchFileBytes(path, 524288, std::vector<uint8_t>(524288, 1));
  auto f = TImageFile::Open(path);
  EXPECT_TRUE(f->HasHoles());
  EXPECT_EQ(f->DataExtents(), (TExtentArray{{524288, 524288}}));
  EXPECT_EQ(f->AllocatedSize(), static_cast<int64_t>(test::AllocatedSize(path)));
  EXPECT_LT(f->AllocatedSize(), f->Size());

  std::string dense = MakeFile(dir, "dense.img", 65536);
  auto d = TImageFile::Open(dense);
  EXPECT_FALSE(d->HasHoles());
  EXPECT_EQ(d->DataExtents(), (TExtentArray{{0, 65536}}));
  EXPECT_EQ(d->AllocatedSize(), 65536);

  std::string hole = dir / "hole.img";
  test::MakeSparseFile(hole, 1 << 20);
  EXPECT_TRUE(TImageFile::Open(hole)->DataExtents().empty());
  std::string empty = MakeFile(dir, "empty.img", 0);
  EXPECT_TRUE(TImageFile::Open(empty)->DataExtents().empty());
}

TEST(FileIdentity, LinksAreTheSameFileAndMissingPathsAreNot) {
  TTempDir dir;
  std::string a = MakeFile(dir, "a", 10);
  std::string b = MakeFile(dir, "b", 10);
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  EXPECT_TRUE(SameFile(a, link));
  EXPECT_FALSE(SameFile(a, b));
  EXPECT_FALSE(SameFile(dir / "missing", dir / "missing"));
  TFileIdentity id{7, 7};
  EXPECT_FALSE(GetFileIdentity(dir / "missing", id));
  EXPECT_EQ(id, TFileIdentity{});
  EXPECT_TRUE(GetFileIdentity(a, id));
  EXPECT_NE(id.Inode, 0u);
}

TEST(VolumeSpace, AnswersForTheNearestExistingFolder) {
  TTempDir dir;
  std::string path = dir / "not/yet/there/out.img";
  EXPECT_EQ(FindExistingFolder(path), dir.Path());
  EXPECT_EQ(FindExistingFolder(dir.Path() + "/"), dir.Path());
  TVolumeSpace space;
  ASSERT_TRUE(QueryVolumeSpace(path, space));
  EXPECT_GT(space.FreeBytes, 0);
  EXPECT_FALSE(space.MountPoint.empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(space.Device, st.st_dev);
  ASSERT_EQ(::stat(space.MountPoint.c_str(), &st), 0);
  EXPECT_EQ(space.Device, st.st_dev);
  // The mount point's parent lies on another device (or it is the root).
  if (space.MountPoint != "/") {
    std::string parent = space.MountPoint.substr(0, space.MountPoint.find_last_of('/'));
    if (parent.empty()) parent = "/";
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_NE(space.Device, st.st_dev);
  }
}

TEST(VolumeSpace, FatHoldsFilesBelowFourGiB) {
  TVolumeSpace fat, exfat, ext4;
  SetFileSystemLimits(0x4D44, fat);
  SetFileSystemLimits(0x2011BAB0, exfat);
  SetFileSystemLimits(0xEF53, ext4);
  EXPECT_EQ(fat.MaxFileSize, 4294967295LL);  // a FAT size field is 32 bits
  EXPECT_EQ(fat.SparseSupport, 2u);
  EXPECT_EQ(exfat.MaxFileSize, NoFileSizeLimit);
  EXPECT_EQ(exfat.SparseSupport, 2u);
  EXPECT_EQ(ext4.MaxFileSize, NoFileSizeLimit);
  EXPECT_EQ(ext4.SparseSupport, 0u);
}

// Whether a named file in the folder can be given that size (0: yes, else errno).
int SizeNamedFile(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const int result = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  ::close(fd);
  ::unlink(path.c_str());
  return result;
}

TEST(VolumeSpace, TheLargestFileIsTheOneTheFileSystemTakes) {
  // ext4 with 4 KiB blocks takes files up to 16 TiB - 4 KiB; XFS, btrfs and tmpfs take any.
  // Either way the answer must be what a named file there can reach, and nothing is left.
  TTempDir dir;
  TVolumeSpace space;
  ASSERT_TRUE(DefaultVolumeSpace(dir / "out.img", space));
  const std::string probe = dir / "probe";
  const int64_t huge = int64_t{1} << 62;
  if (SizeNamedFile(probe, huge) == 0) {
    EXPECT_EQ(space.MaxFileSize, NoFileSizeLimit);
  } else {
    ASSERT_GT(space.MaxFileSize, 0);
    EXPECT_EQ(SizeNamedFile(probe, space.MaxFileSize), 0);
    const int tooLarge = SizeNamedFile(probe, space.MaxFileSize + 1);
    EXPECT_TRUE(tooLarge == EFBIG || tooLarge == EINVAL) << std::strerror(tooLarge);
  }
  // The file system's limit is no limit of the process's (when the process has none).
  if (ProcessFileSizeLimit() == NoFileSizeLimit) {
    EXPECT_FALSE(space.ProcessLimit);
    EXPECT_EQ(VolumeLargestFile(dir.Path()), std::optional<int64_t>(space.MaxFileSize));
    EXPECT_EQ(space.VolumeMaxFileSize, space.MaxFileSize);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(VolumeSpace, TheProcesssFileSizeLimitBindsAndIsNeverPassed) {
  // Sizing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends a process that does not
  // ignore it: the probe must stop at the limit, and report it. What the volume holds is
  // still learned, the same as without the limit.
  TTempDir dir;
  const std::optional<int64_t> volume = VolumeLargestFile(dir.Path());
  const int status = test::RunChild([&] {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 3 * 1048576 + 512;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    TVolumeSpace space;
    if (!DefaultVolumeSpace(dir / "out.img", space)) ::_exit(5);
    if (space.MaxFileSize != 3 * 1048576 + 512) ::_exit(6);
    // Named as the process's own, which no other folder lifts.
    if (!space.ProcessLimit) ::_exit(8);
    if (VolumeLargestFile(dir.Path()) != volume) ::_exit(7);
    if (space.VolumeMaxFileSize != volume.value_or(NoFileSizeLimit)) ::_exit(9);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A limit of 0 lets no file grow at all: it is a limit, named as the process's, and only
// RLIM_INFINITY is none.
TEST(VolumeSpace, ALimitOfZeroIsALimitAndOnlyInfinityIsNone) {
  struct rlimit current {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &current), 0);
  TTempDir dir;
  struct TRow {
    rlim_t limit;
    int64_t expected;
    bool processLimit;
  };
  std::vector<TRow> rows = {{0, 0, true}, {1, 1, true}};
  const std::optional<int64_t> volume = VolumeLargestFile(dir.Path());
  if (current.rlim_max == RLIM_INFINITY) rows.push_back({RLIM_INFINITY, NoFileSizeLimit, false});
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.limit);
    const int status = test::RunChild([&] {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = row.limit;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
      if (ProcessFileSizeLimit() != row.expected) ::_exit(5);
      TVolumeSpace space;
      if (!DefaultVolumeSpace(dir / "out.img", space)) ::_exit(6);
      // Without a limit of the process's, the file system's own (or none) binds.
      if (row.processLimit && space.MaxFileSize != row.expected) ::_exit(7);
      if (space.ProcessLimit != row.processLimit) ::_exit(8);
      if (VolumeLargestFile(dir.Path()) != volume) ::_exit(9);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A process limit equal to the volume's largest file ties, and then the volume is named:
// raising the process's limit cannot help. The volume's own answer stands where it gives one
// (ext2/3/4 by block size, mapping and huge_file), else the type's (FAT, which takes no
// unnamed file); the process's limit is named only strictly below it.
TEST(VolumeSpace, ATieGoesToTheVolume) {
  constexpr int64_t fat = 0x4D44, ext = 0xEF53;
  constexpr int64_t hugeFiles = 17592186040320LL;  // ext4, 4 KiB blocks, extents
  constexpr int64_t noHugeFiles = 2199023251456LL;  // the same without huge_file
  constexpr int64_t ext3 = 2196873666560LL;         // 4 KiB blocks, block maps
  const std::optional<int64_t> none;
  struct TRow {
    int64_t fsType;
    std::optional<int64_t> volume;  // the volume's answer
    int64_t processLimit;
    int64_t maxFileSize;
    bool processLimitNamed;
    int64_t volumeMaxFileSize;
  };
  const TRow rows[] = {
      {fat, none, FatMaxFileSize, FatMaxFileSize, false, FatMaxFileSize},
      {fat, none, FatMaxFileSize - 1, FatMaxFileSize - 1, true, FatMaxFileSize},
      {fat, none, NoFileSizeLimit, FatMaxFileSize, false, FatMaxFileSize},
      {ext, hugeFiles, hugeFiles, hugeFiles, false, hugeFiles},
      {ext, hugeFiles, hugeFiles - 1, hugeFiles - 1, true, hugeFiles},
      {ext, noHugeFiles, noHugeFiles, noHugeFiles, false, noHugeFiles},
      {ext, noHugeFiles, noHugeFiles - 1, noHugeFiles - 1, true, noHugeFiles},
      {ext, ext3, ext3, ext3, false, ext3},
      {ext, ext3, hugeFiles, ext3, false, ext3},  // the volume's own, below the process's
      {ext, noHugeFiles, 0, 0, true, noHugeFiles},  // a limit of 0
      {ext, NoFileSizeLimit, 5000, 5000, true, NoFileSizeLimit},  // any size (XFS, tmpfs)
      {ext, NoFileSizeLimit, NoFileSizeLimit, NoFileSizeLimit, false, NoFileSizeLimit},
      // No answer from the volume, and its type states none.
      {ext, none, 5000, 5000, true, NoFileSizeLimit},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.fsType) + " " + std::to_string(row.volume.value_or(-2)) +
                 " " + std::to_string(row.processLimit));
    TVolumeSpace space;
    SetFileSystemLimits(row.fsType, space);
    ApplyFileSizeLimits(space, row.volume, row.processLimit);
    EXPECT_EQ(space.MaxFileSize, row.maxFileSize);
    EXPECT_EQ(space.ProcessLimit, row.processLimitNamed);
    EXPECT_EQ(space.VolumeMaxFileSize, row.volumeMaxFileSize);
  }
}

// Whether a named file can be given that size, asked in a child without a file-size limit
// of its own: 0 yes, else the errno.
int SizeNamedFileUnlimited(const std::string& path, int64_t size) {
  const int status = test::RunChild([&] {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
    (void)::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(SizeNamedFile(path, size));
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ext2/3/4 made by mke2fs and mounted: the largest file is the volume's own, by block size,
// mapping (extents or block maps) and huge_file, whatever the process's limit. A process
// limit of exactly that size ties and the volume is named; one byte lower, the process; and
// the kernel takes a named file of that size and refuses one byte more. The probe leaves
// nothing on the volume.
TEST(VolumeSpace, ExtVolumesTellTheirLargestFileAtATie) {
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  struct TRow {
    const char* mkfs;
    int64_t largest;
  };
  struct rlimit current {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &current), 0);
  const bool unlimited = current.rlim_max == RLIM_INFINITY;
  const TRow rows[] = {
      {"mkfs.ext2 -b 1024", 17247252480LL},
      {"mkfs.ext2 -b 4096", 2196873666560LL},
      {"mkfs.ext3 -b 1024", 17247252480LL},
      {"mkfs.ext3 -b 4096", 2196873666560LL},
      {"mkfs.ext4 -b 1024", 4398046510080LL},
      {"mkfs.ext4 -b 1024 -O ^huge_file", 2199023254528LL},
      {"mkfs.ext4 -b 4096", 17592186040320LL},
      {"mkfs.ext4 -b 4096 -O ^huge_file", 2199023251456LL},
      {"mkfs.ext4 -b 4096 -O ^extent,^64bit", 4402345721856LL},
      {"mkfs.ext4 -b 4096 -O ^extent,^64bit,^huge_file", 2196873666560LL},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.mkfs);
    TTempDir dir;
    const std::string image = dir / "volume.img";
    test::RunOrFail("truncate -s 64M " + test::ShellQuote(image) + " && " + row.mkfs +
                    " -q -F " + test::ShellQuote(image) + " 2>&1");
    test::TLoopMount mount(image, dir / "mnt");
    if (mount.Folder().empty()) {
      if (std::getenv("CI")) FAIL() << "no loop device can be mounted here";
      GTEST_SKIP() << "no loop device can be mounted here";
    }
    const std::string output = mount.Folder() + "/out.img";
    // The kernel's own answer, through a named file.
    EXPECT_EQ(SizeNamedFileUnlimited(output, row.largest), 0);
    EXPECT_EQ(SizeNamedFileUnlimited(output, row.largest + 1), EFBIG);

    struct TLimit {
      int64_t limit;
      int64_t maxFileSize;
      bool processLimit;
    };
    std::vector<TLimit> limits = {{row.largest, row.largest, false},
                                  {row.largest - 1, row.largest - 1, true},
                                  {1048576, 1048576, true}};
    if (unlimited) limits.push_back({-1, row.largest, false});
    for (const TLimit& limit : limits) {
      SCOPED_TRACE(limit.limit);
      const int status = test::RunChild([&] {
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max =
            limit.limit < 0 ? RLIM_INFINITY : static_cast<rlim_t>(limit.limit);
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(4);
        TVolumeSpace space;
        if (!DefaultVolumeSpace(output, space)) ::_exit(5);
        if (space.MaxFileSize != limit.maxFileSize) ::_exit(6);
        if (space.ProcessLimit != limit.processLimit) ::_exit(7);
        if (space.VolumeMaxFileSize != row.largest) ::_exit(8);
        if (space.MountPoint != mount.Folder()) ::_exit(9);
      });
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(test::FolderEntries(mount.Folder()), std::vector<std::string>{"lost+found"});
  }
}

// FAT holds files up to 2^32 - 1 bytes. A process limit of exactly that much ties with the
// volume, and then the volume is the one to name: raising the process's limit cannot help.
// One byte lower, the process's limit binds.
TEST(VolumeSpace, AtATieWithTheVolumesLimitTheVolumeIsNamed) {
  PELMOR_REQUIRE_TOOL("mkfs.vfat", "dosfstools");
  TTempDir dir;
  const std::string image = dir / "fat.img";
  test::RunOrFail("truncate -s 64M " + test::ShellQuote(image) + " && mkfs.vfat " +
                  test::ShellQuote(image) + " >/dev/null");
  test::TLoopMount mount(image, dir / "mnt");
  if (mount.Folder().empty()) GTEST_SKIP() << "no loop device can be mounted here";
  struct TRow {
    int64_t limit;
    bool processLimit;
  };
  for (const TRow& row : {TRow{FatMaxFileSize, false}, TRow{FatMaxFileSize - 1, true}}) {
    SCOPED_TRACE(row.limit);
    const int status = test::RunChild([&] {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(row.limit);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
      TVolumeSpace space;
      if (!DefaultVolumeSpace(mount.Folder() + "/out.vhdx", space)) ::_exit(5);
      if (space.MaxFileSize != row.limit) ::_exit(6);
      if (space.ProcessLimit != row.processLimit) ::_exit(7);
      if (space.MountPoint != mount.Folder()) ::_exit(8);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(VolumeSpace, TheQueryCanBeReplacedAndDefaultsOnFailure) {
  const TVolumeSpaceQuery query = [](const std::string&, TVolumeSpace& s) {
    EXPECT_EQ(s.FreeBytes, 0);  // reset before the query runs
    s.FreeBytes = 42;
    return true;
  };
  TVolumeSpace space;
  space.FreeBytes = 7;
  EXPECT_TRUE(QueryVolumeSpace("/anything", space, query));
  EXPECT_EQ(space.FreeBytes, 42);
  EXPECT_TRUE(QueryVolumeSpace("/", space));  // the real volume without a query
  EXPECT_NE(space.Device, 0u);
  EXPECT_FALSE(DefaultVolumeSpace("", space));
}

}  // namespace
}  // namespace pelmor
