// BitLocker and LUKS volumes: recognised and kept whole, never read.
#include "engine/filesystems/encrypted.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TMemoryDisk;
using test::TTempDir;

// Tests that use this reference call the reader directly and need no registration; those that go
// through ReadVolume call RegisterVolumeReaders first.
const TEncryptedReader& EncryptedFs() { return TEncryptedReader::Instance; }

// Writes just the six-byte magic, the version and the UUID text; the other bytes of the header
// stay as the disk had them.
void PutLuksHeader(TMemoryDisk& disk, uint16_t version, const std::string& uuid) {
  disk.PutText(0, "LUKS");
  disk.Put8(4, 0xBA);
  disk.Put8(5, 0xBE);
  // The version is big-endian: version 2 becomes the bytes 0x00 0x02.
  disk.Put8(6, static_cast<uint8_t>(version >> 8));
  disk.Put8(7, static_cast<uint8_t>(version));
  disk.PutText(168, uuid);
}

// "-FVE-FS-" at 3 and the boot signature, in the sector at base.
void PutBitLocker(TMemoryDisk& disk, int64_t base = 0) {
  disk.Put8(base + 0, 0xEB);
  disk.Put8(base + 1, 0x58);
  disk.Put8(base + 2, 0x90);
  disk.PutText(base + 3, "-FVE-FS-");
  disk.Put8(base + 510, 0x55);
  disk.Put8(base + 511, 0xAA);
}

TEST(EncryptedReader, LuksVolumesMadeByCryptsetup) {
  PELMOR_REQUIRE_TOOL("cryptsetup", "cryptsetup-bin");
  TTempDir dir;
  RunOrFail("printf secret > " + ShellQuote(dir / "key"));
  RegisterContainerClasses();
  RegisterVolumeReaders();
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string path = dir / ("luks" + std::to_string(version) + ".img");
    // LUKS2 by default reserves 16 MiB ahead of its data, so a much smaller file would not do.
    test::MakeSparseFile(path, 20 << 20);
    // The key file and batch mode keep luksFormat from prompting, and the forced low iteration
    // count skips its key derivation benchmark.
    RunOrFail("cryptsetup luksFormat --batch-mode --type luks" + std::to_string(version) +
              " --key-file " + ShellQuote(dir / "key") +
              " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 " + ShellQuote(path) + " 2>&1");
    // The tool ends its output with a newline, which has to go before the exact comparison with
    // the label.
    std::string uuid = RunOrFail("cryptsetup luksUUID " + ShellQuote(path));
    while (!uuid.empty() && (uuid.back() == '\n' || uuid.back() == ' ')) uuid.pop_back();

    auto disk = OpenImage(path, TContainerFormat::cfRaw);
    // Through the registry: no other reader claims it, and nothing else is read.
    auto map = ReadVolume(*disk, 0, disk->VirtualSize());
    EXPECT_EQ(map->Kind, TFsKind::fkLuks);
    EXPECT_EQ(map->Reason, "LUKS " + std::to_string(version) +
                               " volume: its contents are encrypted and cannot be read");
    EXPECT_EQ(map->ReasonKind, TReasonKind::rkEncrypted);
    EXPECT_EQ(map->Version, std::to_string(version));
    EXPECT_EQ(map->Label, uuid);
    EXPECT_FALSE(map->Allocation);
    EXPECT_TRUE(map->Discardables.empty());
    EXPECT_EQ(map->Start, 0);
    EXPECT_EQ(map->Length, 20 << 20);
    // Length covers the whole volume, yet no bytes are counted here because there is no allocation
    // map.
    EXPECT_EQ(map->TotalBytes(), 0);
  }
}

TEST(EncryptedReader, BitLockerVolumeIsKeptWhole) {
  TMemoryDisk disk(1 << 20);
  PutBitLocker(disk, 4096);
  // The buffer begins at the volume, not at the start of the disk, so Probe finds the signatures
  // at bytes 3 and 510 of it.
  const TParseBuffer boot = disk.ReadStructure("Volume boot sector", 4096, 65536);
  EXPECT_TRUE(EncryptedFs().Probe(boot));
  auto map = EncryptedFs().Read(disk, 4096, 65536);
  EXPECT_EQ(map->Kind, TFsKind::fkBitLocker);
  EXPECT_EQ(map->Reason, "BitLocker volume: its contents are encrypted and cannot be read");
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkEncrypted);
  EXPECT_TRUE(map->Label.empty());
  EXPECT_TRUE(map->Version.empty());
  EXPECT_FALSE(map->Allocation);
  EXPECT_EQ(map->Start, 4096);
  EXPECT_EQ(map->Length, 65536);
}

TEST(EncryptedReader, BitLockerAtAnOffsetThroughTheRegistry) {
  RegisterVolumeReaders();
  TMemoryDisk disk(2 << 20);
  PutBitLocker(disk, 1 << 20);
  // The arguments are start and length, so the volume is the second MiB of the disk.
  auto map = ReadVolume(disk, 1 << 20, 1 << 20);
  EXPECT_EQ(map->Kind, TFsKind::fkBitLocker);
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkEncrypted);
}

TEST(EncryptedReader, LuksHeaderChecks) {
  struct {
    const char* what;
    // Length of the header buffer and of the volume passed to Read; the disk itself is 4096 bytes
    // in every case.
    int64_t size;
    uint16_t version;
    std::string uuid;
    // 0 stands for "not LUKS": Probe must then say no, and Read is not tried.
    int32_t expectVersion;
    std::string expectUuid;
  } cases[] = {
      {"version 1", 4096, 1, "0a1b2c3d-4e5f-6789-ABCD-ef0123456789", 1,
       "0a1b2c3d-4e5f-6789-ABCD-ef0123456789"},
      {"version 2", 4096, 2, "abc", 2, "abc"},
      {"version 3 is not LUKS", 4096, 3, "abc", 0, ""},
      {"version 0 is not LUKS", 4096, 0, "abc", 0, ""},
      {"shorter than 512 bytes", 511, 1, "abc", 0, ""},
      {"a character outside the UUID alphabet", 4096, 2, "0a1b2c3d_4e5f", 2, ""},
      {"a space", 4096, 2, "0a1b 2c3d", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(4096);
    PutLuksHeader(disk, c.version, c.uuid);
    const TParseBuffer header = disk.ReadStructure("header", 0, static_cast<int32_t>(c.size));
    EXPECT_EQ(LuksVersion(header), c.expectVersion);
    EXPECT_EQ(EncryptedFs().Probe(header), c.expectVersion > 0);
    if (c.expectVersion > 0) {
      // One bad character empties the whole label: "0a1b2c3d_4e5f" gives "", not the eight
      // characters before the underscore.
      EXPECT_EQ(LuksUuid(header), c.expectUuid);
      auto map = EncryptedFs().Read(disk, 0, c.size);
      EXPECT_EQ(map->Label, c.expectUuid);
      EXPECT_EQ(map->Version, std::to_string(c.expectVersion));
    }
  }
}

TEST(EncryptedReader, ReadOfAnUnsignedVolumeIsRefused) {
  TMemoryDisk disk(4096);
  try {
    EncryptedFs().Read(disk, 0, 4096);
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "No signature of an encrypted volume");
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  }
  // A BitLocker boot sector without the 0x55 0xAA signature is not claimed.
  TMemoryDisk noSig(4096);
  PutBitLocker(noSig);
  // Only 0x55 is cleared; 0xAA stays at 511, so half a boot signature is shown not to be enough.
  noSig.Put8(510, 0);
  EXPECT_FALSE(EncryptedFs().Probe(noSig.ReadStructure("boot", 0, 4096)));
}

TEST(EncryptedReader, ProbedAfterTheOrderZeroReaders) {
  RegisterVolumeReaders();
  EXPECT_EQ(EncryptedFs().ProbeOrder(), 1);
  const TVolumeReaderClasses readers = GetVolumeReaderClasses();
  bool seenEncrypted = false;
  // Once the encrypted reader has been passed, each later reader must have an order above 1; a
  // reader listed before it is not checked.
  for (TVolumeReaderClass reader : readers) {
    if (reader == &TEncryptedReader::Instance) {
      seenEncrypted = true;
    } else if (seenEncrypted) {
      EXPECT_GT(reader->ProbeOrder(), 1);
    }
  }
  // Without this the loop would also pass with the reader missing from the list.
  EXPECT_TRUE(seenEncrypted);
}

}  // namespace
}  // namespace pelmor
