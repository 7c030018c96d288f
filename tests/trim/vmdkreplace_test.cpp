// In-place replacement, recovery and discovery on a real split VMDK: a GPT disk holding an
// ext4 over a partition full of old bytes, cut into two sparse pieces behind a descriptor
// (checked against the raw disk by qemu-img compare). A process killed with SIGKILL at every
// progress report and swap step of the replacement, followed by recovery, must leave either
// every original file or every trimmed file, byte for byte, and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/containers/vmdk.h"
#include "engine/containers/vmdksplit.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"
#include "engine/trim/discovery.h"
#include "engine/trim/recover.h"
#include "engine/trim/replace.h"
#include "tests/support/childprocess.h"
#include "tests/support/gptdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunChild;
using test::ShellQuote;
using test::TKillAt;
using test::TTempDir;
using TTree = std::map<std::string, std::vector<uint8_t>>;

constexpr int64_t kSplitDiskSize = 16 * MiB;
constexpr int64_t PartSize = 12 * MiB;
constexpr int64_t PieceSize = 8 * MiB;

// Every file of a folder by name.
TTree TreeOf(const std::string& folder) {
  TTree tree;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    tree[entry.path().filename().string()] =
        entry.is_regular_file() ? test::ReadFileBytes(entry.path().string()) : std::vector<uint8_t>{};
  return tree;
}

void WriteTree(const std::string& folder, const TTree& tree) {
  for (const auto& [name, bytes] : tree) test::WriteFileBytes(folder + "/" + name, bytes);
}

// Cuts a raw disk into disk.vmdk with pieces of PieceSize, storing only grains with data.
void MakeSplitVmdk(const std::string& raw, const std::string& folder) {
  const std::vector<uint8_t> bytes = test::ReadFileBytes(raw);
  const int64_t grain = 65536;
  std::string lines;
  for (int64_t p = 0; p * PieceSize < kSplitDiskSize; ++p) {
    const std::string name = VmdkPieceName("disk.vmdk", p + 1);
    auto file = TImageFile::CreateNew(folder + "/" + name, false);
    TVmdkExtentWriter extent(PieceSize / 512, grain / 512, VmdkPieceDescriptorSectors);
    extent.AttachFile(file.get());
    for (int64_t g = 0; g < PieceSize / grain; ++g) {
      const uint8_t* data = bytes.data() + p * PieceSize + g * grain;
      if (!IsAllZero(data, grain)) extent.WriteGrain(g, data, static_cast<int32_t>(grain));
    }
    extent.Finish(nullptr);
    lines += VmdkExtentLine(PieceSize / 512, name) + "\n";
  }
  const std::string text = "# Disk DescriptorFile\nversion=1\nCID=5eedcafe\nparentCID=ffffffff\n"
                           "createType=\"twoGbMaxExtentSparse\"\n\n# Extent description\n" +
                           lines + "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
  test::WriteFileBytes(folder + "/disk.vmdk", std::vector<uint8_t>(text.begin(), text.end()));
}

struct TDisks {
  TTempDir dir;
  TTree original;
  TTree trimmed;
  std::string error;
};
std::unique_ptr<TDisks> disks;

void BuildDisks() {
  disks = std::make_unique<TDisks>();
  auto run = [](const std::string& command) {
    const auto result = test::RunCommand(command);
    if (result.ExitCode != 0 && disks->error.empty()) disks->error = command + ": " + result.Err;
  };
  const std::string part = disks->dir / "part";
  const std::string files = disks->dir / "files";
  test::WriteFileBytes(part, test::RandomBytes(PartSize, 17));
  std::filesystem::create_directories(files);
  test::WriteFileBytes(files + "/data.bin", test::RandomBytes(MiB + 77, 18));
  run("mkfs.ext4 -q -F -E nodiscard -b 4096 -d " + ShellQuote(files) + " " + ShellQuote(part));
  const std::string raw = disks->dir / "disk.raw";
  const std::string placed = test::PutPartitionInGptDisk(raw, kSplitDiskSize, part, PartSize);
  if (!placed.empty() && disks->error.empty()) disks->error = placed;
  if (!disks->error.empty()) return;
  const std::string source = disks->dir / "source";
  std::filesystem::create_directories(source);
  MakeSplitVmdk(raw, source);
  run("qemu-img compare -q -f raw " + ShellQuote(raw) + " " + ShellQuote(source + "/disk.vmdk"));
  disks->original = TreeOf(source);
  // The reference: the same replacement, uninterrupted, in a folder of its own.
  ReplaceInPlace(source + "/disk.vmdk", DefaultTrimOptions(), nullptr);
  run("qemu-img check -q -f vmdk " + ShellQuote(source + "/disk.vmdk"));
  disks->trimmed = TreeOf(source);
}

class SplitVmdkInPlace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
    PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
    if (!disks) BuildDisks();
    ASSERT_EQ(disks->error, "");
    ASSERT_EQ(disks->original.size(), 3u);
    ASSERT_EQ(disks->trimmed.size(), 3u);
    ASSERT_NE(disks->trimmed, disks->original);
  }
  TTempDir dir_;
};

// A piece that is a relative symbolic link into another folder: refused with its own
// reason before anything is written, every file as it was.
TEST_F(SplitVmdkInPlace, APieceThatIsASymbolicLinkIsRefusedUpFront) {
  WriteTree(dir_.Path(), disks->original);
  const std::string piece = VmdkPieceName("disk.vmdk", 2);
  std::filesystem::create_directories(dir_ / "store");
  std::filesystem::rename(dir_ / piece, dir_ / ("store/" + piece));
  ASSERT_EQ(::symlink(("store/" + piece).c_str(), (dir_ / piece).c_str()), 0);
  std::string message = "no error";
  TReasonKind reason = TReasonKind::rkOther;
  try {
    ReplaceInPlace(dir_ / "disk.vmdk", DefaultTrimOptions(), nullptr);
  } catch (const EPmrError& e) {
    message = e.Message();
    reason = e.Reason();
  }
  EXPECT_EQ(message, (dir_ / piece) +
                         " is a symbolic link; a disk whose pieces are links is not replaced, as "
                         "the swap would replace the link and leave the piece it names. Save a "
                         "trimmed copy under another name, or put the piece itself in place of "
                         "the link");
  EXPECT_EQ(reason, TReasonKind::rkUnsupported);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / piece).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::ReadFileBytes(dir_ / ("store/" + piece)), disks->original.at(piece));
  for (const auto& [name, bytes] : disks->original)
    EXPECT_EQ(test::ReadFileBytes(dir_ / name), bytes) << name;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 4u);  // the descriptor, two pieces and the folder: no work file
}

TEST_F(SplitVmdkInPlace, TheTrimmedPiecesReplaceTheOriginalAndQemuReadsThem) {
  // Same virtual disk outside the freed space; fewer stored grains.
  std::unique_ptr<TContainer> before, after;
  TTempDir a, b;
  WriteTree(a.Path(), disks->original);
  WriteTree(b.Path(), disks->trimmed);
  before = OpenImage(a / "disk.vmdk");
  after = OpenImage(b / "disk.vmdk");
  EXPECT_EQ(after->Layout(), TContainerLayout::clSplit);
  EXPECT_EQ(after->VirtualSize(), before->VirtualSize());
  EXPECT_LT(after->BlockCounts().Present(), before->BlockCounts().Present());
  EXPECT_EQ(dynamic_cast<TVmdkDisk*>(after.get())->Descriptor()->Cid(), "5eedcafe");
  test::RunOrFail("qemu-img check -q -f vmdk " + ShellQuote(b / "disk.vmdk"));

  // Discovery lists the descriptor and hides the pieces, also while a trim's work files lie
  // beside it.
  std::vector<std::string> found;
  ScanFolderForImages(a.Path(), false, found, nullptr);
  EXPECT_EQ(found, std::vector<std::string>{a / "disk.vmdk"});
}

TEST_F(SplitVmdkInPlace, KilledAtEveryStepRecoveryGivesOneWholeDisk) {
  const std::string image = dir_ / "disk.vmdk";
  bool finished = false;
  int sawOriginal = 0, sawTrimmed = 0;
  for (int n = 1; n < 200 && !finished; ++n) {
    SCOPED_TRACE("killed at event " + std::to_string(n));
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    WriteTree(dir_.Path(), disks->original);
    const int status = RunChild([&] {
      TKillAt killer{n};
      TProgressSink sink;
      sink.OnProgress = [&](int32_t, int64_t, int64_t) { killer.Tick(); };
      TTrimOptions options = DefaultTrimOptions();
      options.Hooks.SwapStep = [&](TSwapStep, const std::string&, const std::string&) {
        killer.Tick();
        return 0;
      };
      ReplaceInPlace(image, options, &sink);
    });
    finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    if (!finished && n > 1) {
      // While work files lie beside it, discovery still lists the disk alone.
      std::vector<std::string> found;
      ScanFolderForImages(dir_.Path(), false, found, nullptr);
      EXPECT_EQ(found, std::vector<std::string>{image});
    }
    const int result = RecoverInterruptedTrim(image);
    EXPECT_TRUE(finished ? result == 0 : result >= 0 && result <= 3) << result;
    const TTree now = TreeOf(dir_.Path());
    const bool isOriginal = now == disks->original;
    const bool isTrimmed = now == disks->trimmed;
    EXPECT_TRUE(isOriginal || isTrimmed) << now.size() << " files of neither disk";
    sawOriginal += isOriginal;
    sawTrimmed += isTrimmed;
    if (finished) {
      EXPECT_TRUE(isTrimmed);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(sawOriginal, 0);
  EXPECT_GT(sawTrimmed, 1);  // recovery also finishes a swap that had passed its commit
}


// A run locks a split disk once, through its descriptor: the locks that an analysis and a
// copy take together do not grow with the number of pieces (before, two a piece).
TEST(SplitVmdkLocks, ACopyTakesNoMoreLocksForManyPiecesThanForTwo) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  RegisterVolumeReaders();
  auto locksOfCopy = [](int pieces) {
    TTempDir dir;
    test::RunOrFail("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " +
                    ShellQuote(dir / "src.vmdk") + " " + std::to_string(2 * pieces) + "G");
    const int64_t before = LocksTakenCount();
    EXPECT_EQ(AnalyseImage(dir / "src.vmdk")->Files.size(),
              static_cast<size_t>(pieces) + 1);
    TrimToNewFile(dir / "src.vmdk", dir / "o.vmdk", DefaultTrimOptions(), nullptr);
    const int64_t taken = LocksTakenCount() - before;
    EXPECT_EQ(OpenImage(dir / "o.vmdk")->Files().size(), static_cast<size_t>(pieces) + 1);
    return taken;
  };
  const int64_t two = locksOfCopy(2);
  const int64_t many = locksOfCopy(40);
  EXPECT_EQ(many, two);
  // The source's descriptor on each open and the copy's run record.
  EXPECT_GE(two, 3);
  EXPECT_LE(two, 6);
}

// A split disk that stores nothing has nothing to free: replacing it is declined before a
// single piece is written, and every file stays as it was.
TEST(SplitVmdkEmpty, ReplacingADiskThatStoresNothingIsDeclinedBeforeTheCopy) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  RegisterVolumeReaders();
  TTempDir dir;
  test::RunOrFail("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " +
                  ShellQuote(dir / "src.vmdk") + " 6G");
  const TTree before = TreeOf(dir.Path());
  int rebuilt = 0;
  TTrimOptions options = DefaultTrimOptions();
  options.Hooks.AfterRebuild = [&rebuilt](const TRebuildResult&) { ++rebuilt; };
  try {
    ReplaceInPlace(dir / "src.vmdk", options, nullptr);
    ADD_FAILURE() << "not declined";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkNothingToFree);
    EXPECT_EQ(e.Message(), "Nothing to free: the trimmed image would be no smaller; left as it is");
  }
  EXPECT_EQ(rebuilt, 0);
  EXPECT_TRUE(TreeOf(dir.Path()) == before);
}

// With no piece locked, the descriptor's lock stands for them: a piece of a disk that a run
// is reading cannot be written over, and can once the reader is gone.
TEST(SplitVmdkLocks, APieceOfADiskBeingReadIsNotReplaced) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  RegisterVolumeReaders();
  TTempDir dir;
  test::RunOrFail("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " +
                  ShellQuote(dir / "d.vmdk") + " 6G");
  test::RunOrFail("qemu-img create -q -f raw " + ShellQuote(dir / "other.img") + " 4M");
  const std::string piece = dir / VmdkPieceName("d.vmdk", 2);
  const std::vector<uint8_t> original = test::ReadFileBytes(piece);
  auto reasonOf = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const EPmrError& e) {
      return std::optional<TReasonKind>(e.Reason());
    }
    return std::optional<TReasonKind>();
  };
  {
    std::unique_ptr<TContainer> reader = OpenImage(dir / "d.vmdk");
    EXPECT_EQ(reasonOf([&] { CheckReplaceable(piece); }), std::optional(TReasonKind::rkInUse));
    EXPECT_EQ(reasonOf([&] { TrimOverExisting(dir / "other.img", piece, DefaultTrimOptions(),
                                              nullptr); }),
              std::optional(TReasonKind::rkInUse));
    EXPECT_EQ(test::ReadFileBytes(piece), original);
  }
  EXPECT_EQ(reasonOf([&] { CheckReplaceable(piece); }), std::nullopt);
}

}  // namespace
}  // namespace pelmor
