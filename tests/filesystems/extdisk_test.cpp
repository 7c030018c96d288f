// A Linux guest disk through the disk walk: an ext4 root with a swap file, a swap
// partition holding a suspend image, a LUKS partition and a damaged ext volume.
#include <gtest/gtest.h>

#include <string>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/filesystems/ext.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/walk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;

// Builds a DOS-partitioned disk with four 16 MiB partitions and checks what WalkDisk reports for
// each one. The partition images are made separately by the real formatting tools, two of them are
// patched into a special state, and all are copied into the disk. One walk then produces the maps,
// which are matched to partitions by their start offset. The container classes and volume readers
// are registered before the image is opened and walked.
TEST(LinuxDisk, WalkReadsExtSwapAndLuksPartitions) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  PELMOR_REQUIRE_TOOL("cryptsetup", "cryptsetup-bin");
  TTempDir dir;
  const std::string content = dir / "content";
  RunOrFail("mkdir -p " + ShellQuote(content) + " && head -c 524288 /dev/urandom > " +
            ShellQuote(content + "/swapfile") + " && mkswap -q " +
            ShellQuote(content + "/swapfile") + " 2>&1");
  // Partitions of 16 MiB at 1, 17, 33 and 49 MiB.
  const std::string ext = dir / "ext.img";
  RunOrFail("mkfs.ext4 -q -F -b 4096 -L root -d " + ShellQuote(content) + " " +
            ShellQuote(ext) + " 16M 2>&1");
  const std::string swap = dir / "swap.img";
  test::MakeSparseFile(swap, 16 << 20);
  RunOrFail("mkswap -q " + ShellQuote(swap) + " 2>&1");
  // The swap signature fills the last ten bytes of the first 4096-byte page. Overwriting it with
  // the suspend mark turns plain swap space into a stored suspend image, which the walk has to
  // report as active.
  test::PatchFileBytes(swap, 4096 - 10, {'S', '2', 'S', 'U', 'S', 'P', 'E', 'N', 'D', 0});
  const std::string luks = dir / "luks.img";
  test::MakeSparseFile(luks, 16 << 20);
  RunOrFail("printf secret > " + ShellQuote(dir / "key") +
            " && cryptsetup luksFormat --batch-mode --type luks2 --key-file " +
            ShellQuote(dir / "key") + " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 " +
            ShellQuote(luks) + " 2>&1");
  const std::string broken = dir / "broken.img";
  RunOrFail("mkfs.ext4 -q -F -b 4096 " + ShellQuote(broken) + " 16M 2>&1");
  // An ext block is 1024 << log bytes, so log 7 would mean 131072, above the 65536 the format
  // allows.
  test::PatchFileBytes(broken, ExtSuperblockOffset + ExtSuperblockLayout::LogBlockSize,
                       {7, 0, 0, 0});  // block size log 7

  const std::string disk = dir / "disk.img";
  test::MakeSparseFile(disk, 66 << 20);
  // Sectors are 512 bytes: 2048 is 1 MiB and 32768 is 16 MiB. The LUKS partition carries type 83
  // like the ext ones, so its kind has to come from its contents.
  RunOrFail("printf 'label: dos\\nstart=2048, size=32768, type=83\\nstart=34816, size=32768, "
            "type=82\\nstart=67584, size=32768, type=83\\nstart=100352, size=32768, type=83\\n' | "
            "sfdisk -q " + ShellQuote(disk) + " 2>&1");
  int index = 0;
  // The list order sets the partition order. Without notrunc, dd would cut the disk off at each
  // seek position; sparse skips zero blocks, which the fresh disk already reads as zero.
  for (const std::string& part : {ext, swap, luks, broken})
    RunOrFail("dd if=" + ShellQuote(part) + " of=" + ShellQuote(disk) + " bs=1M seek=" +
              std::to_string(1 + 16 * index++) + " conv=notrunc,sparse status=none");

  RegisterContainerClasses();
  RegisterVolumeReaders();
  auto container = OpenImage(disk);
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(*container, layout);
  const TVolumeMap* byStart[4] = {};
  // A map may start inside its partition, past the metadata, so each is matched by its 16 MiB
  // window and not by an exact start. The raw pointers stay valid only while maps lives.
  for (const auto& map : maps)
    for (int i = 0; i < 4; ++i)
      if (map->Start >= (1 + 16 * i) << 20 && map->Start < (17 + 16 * i) << 20 &&
          map->Length > 0)
        byStart[i] = map.get();
  for (int i = 0; i < 4; ++i) ASSERT_NE(byStart[i], nullptr) << i;

  EXPECT_EQ(byStart[0]->Kind, TFsKind::fkExt4);
  EXPECT_EQ(byStart[0]->Label, "root");
  ASSERT_EQ(byStart[0]->Discardables.size(), 1u);
  EXPECT_TRUE(ShouldDiscard(byStart[0]->Discardables[0], AllDiscards));

  EXPECT_EQ(byStart[1]->Kind, TFsKind::fkSwap);
  ASSERT_EQ(byStart[1]->Discardables.size(), 1u);
  EXPECT_TRUE(byStart[1]->Discardables[0].Active);
  // Even with every discard requested, an active suspend image must be kept.
  EXPECT_FALSE(ShouldDiscard(byStart[1]->Discardables[0], AllDiscards));

  EXPECT_EQ(byStart[2]->Kind, TFsKind::fkLuks);
  EXPECT_EQ(byStart[2]->ReasonKind, TReasonKind::rkEncrypted);
  EXPECT_FALSE(byStart[2]->Allocation);

  EXPECT_FALSE(byStart[3]->Allocation);
  EXPECT_EQ(byStart[3]->Reason, "ext block size log 7 is invalid");
  EXPECT_EQ(byStart[3]->ReasonKind, TReasonKind::rkDamaged);
}

}  // namespace
}  // namespace pelmor
