/*
 * Checks how a path becomes an open image: the extension, the signature and an explicitly
 * requested format each have a say, and the tests pin down which one wins and which error is
 * raised when none fits. A small fake format is registered ahead of the real readers, so that a
 * test can build images that pass the probe but fail the constructor. The fixture triggers that
 * registration once per process and skips its tests when real readers got there first. gFakeFormat
 * ties the fake container, its class and the tests together, and is set before anything is
 * registered. Descriptor counts taken before and after show that refused images are closed again.
 */
#include "engine/containers/open.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "engine/containers/raw.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::TErrorClass;
using test::TFixtureImage;
using test::TMatch;
using test::TRefusalCase;
using test::TTempDir;


// A made-up second format, registered after the real ones under a format that has no
// reader in this build: "PELFAKE1" at 0, the virtual size (LE64) at 8, data from 4096.
// Its constructor checks that the file holds the whole disk, as real formats check
// their tables against the file.
TContainerFormat gFakeFormat = TContainerFormat::cfAuto;

// All blocks are present and lie one after another from offset 4096, so an offset is plain
// arithmetic on the block index.
class TFakeContainer : public TContainer {
 public:
  explicit TFakeContainer(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {
    TParseBuffer h = file_->ReadStructure("Fake header", 0, 16);
    if (!h.HasText(0, "PELFAKE1")) throw EParseError(Format("%s has no fake signature", {Name()}));
    int64_t size = h.ReadI64(8);
    // The subtraction is done on the file's side, so a huge claimed size cannot overflow the sum.
    // A 2 MiB file claiming 64 MiB fails because 67108864 is above 2097152 - 4096 = 2093056; a
    // file shorter than 4096 bytes makes the bound negative and fails for any size.
    if (size < 0 || size > file_->Size() - 4096)
      throw EParseError(Format("%s: the disk of %d bytes does not fit the file", {Name(), size}));
    // Set only once the signature and the size have passed; blocks are 1 MiB and sectors 512
    // bytes.
    SetGeometry(gFakeFormat, size, 512, MiB);
  }
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return TBlockState::bsPresent;
  }
  // Block 1, for example, starts at 4096 + 1048576 = 1052672.
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return 4096 + index * BlockSize();
  }
};

// The probe looks at the eight signature bytes and not at the size. That gap between what the
// probe accepts and what the constructor accepts is what the raw-fallback and damage tests rely
// on.
class TFakeContainerClass : public TContainerClass {
 public:
  TContainerFormat Format() const override { return gFakeFormat; }
  bool Probe(const TImageFile& file) const override {
    // A file too short for the signature is answered without reading past its end.
    if (file.Size() < 8) return false;
    return file.ReadStructure("Fake signature", 0, 8).HasText(0, "PELFAKE1");
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TFakeContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TFakeContainer"; }
};

// Registers the fake reader under the VDI format ahead of the real readers, so that where
// both could serve, the fake is found first; its probe only takes its own signature. Every
// test runs in a process of its own (ctest), so the registry is still empty here; a run of
// the whole program in one process finds the real readers first and skips.
bool SetUpRegistry() {
  // The static runs the lambda once and keeps its answer; a second run would find the registry
  // filled by the first and wrongly report false.
  static bool ready = [] {
    if (!ContainerClasses().empty()) return false;
    // Must come before the registration, because the fake class reports its format from this
    // variable.
    gFakeFormat = TContainerFormat::cfVdi;
    // Static because the registry lists classes by pointer, so the object has to outlive this
    // lambda.
    static const TFakeContainerClass fake;
    RegisterContainerClass(fake);
    RegisterContainerClasses();
    return true;
  }();
  return ready;
}

// A format with no reader at all (after the fake took one), or cfAuto when none is left.
TContainerFormat UnreadFormat() {
  // The first format in this list without a reader is returned, so the order here decides which
  // one the refusal test uses.
  for (TContainerFormat f : {TContainerFormat::cfVmdk, TContainerFormat::cfVhd,
                             TContainerFormat::cfVdi, TContainerFormat::cfQcow2,
                             TContainerFormat::cfVhdx}) {
    bool taken = false;
    for (const TContainerClass* c : ContainerClasses()) taken |= c->Format() == f;
    if (!taken) return f;
  }
  return TContainerFormat::cfAuto;
}

std::string ExtensionOf(TContainerFormat f) {
  std::string name = FormatName(f);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char can hold.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "." + name;
}

// The claimed disk size and the real file size are separate arguments, so a caller can build an
// image that promises more than it holds. The file must have room for the 16 header bytes.
std::vector<uint8_t> FakeImage(int64_t virtualSize, int64_t fileSize) {
  std::vector<uint8_t> bytes(static_cast<size_t>(fileSize), 0);
  std::memcpy(bytes.data(), "PELFAKE1", 8);
  // Little-endian, lowest byte first: for 1 MiB (0x100000) the only nonzero byte is the third,
  // 0x10 at offset 10.
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(virtualSize >> (8 * i));
  // Each data byte is the low byte of its own file offset, so a read from the wrong place shows in
  // its value.
  for (int64_t i = 4096; i < fileSize; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return bytes;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These are
// the same on each call, so only the difference between two counts means anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

class OpenImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so no test of this fixture works
    // without the fake.
    if (!SetUpRegistry()) GTEST_SKIP() << "the real readers were registered first in this process";
  }
  TTempDir dir_;
};

// The table fixes that case is ignored, that only the last extension counts (disk.img.gz is not
// raw), that a dot in a folder name is no extension, and that "auto" is not accepted as a format
// name.
TEST(OpenExtensions, RawAndFormatExtensions) {
  struct {
    const char* name;
    bool raw;
    TContainerFormat format;
  } cases[] = {
      {"disk.img", true, TContainerFormat::cfRaw},      {"disk.IMG", true, TContainerFormat::cfRaw},
      {"disk.Raw", true, TContainerFormat::cfRaw},      {"a/b.c/disk.dd", true, TContainerFormat::cfRaw},
      {"disk.bin", true, TContainerFormat::cfRaw},      {"disk.vhdx", false, TContainerFormat::cfVhdx},
      {"disk.VHD", false, TContainerFormat::cfVhd},     {"disk.vdi", false, TContainerFormat::cfVdi},
      {"disk.vmdk", false, TContainerFormat::cfVmdk},   {"disk.qcow2", false, TContainerFormat::cfQcow2},
      {"disk.xyz", false, TContainerFormat::cfAuto},    {"disk", false, TContainerFormat::cfAuto},
      {"dir.img/disk", false, TContainerFormat::cfAuto}, {"disk.img.gz", false, TContainerFormat::cfAuto},
      {"disk.auto", false, TContainerFormat::cfAuto},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HasRawExtension(c.name), c.raw) << c.name;
    EXPECT_EQ(FormatFromExtension(c.name), c.format) << c.name;
  }
  EXPECT_EQ(RawExtensions(), (std::vector<std::string>{".img", ".raw", ".dd", ".bin"}));
}

// The files are all zeros, so no signature matches and the extension alone makes them raw.
TEST_F(OpenImageTest, RawExtensionsWithoutSignatureOpenAsRaw) {
  for (const char* name : {"disk.IMG", "disk.bin"}) {
    std::string path = dir_ / name;
    test::MakeSparseFile(path, 2 * MiB);
    auto c = OpenImage(path);
    EXPECT_EQ(c->Format(), TContainerFormat::cfRaw) << name;
    EXPECT_EQ(c->VirtualSize(), 2 * MiB);
  }
}

// Guest data must not decide a raw disk's container: a raw disk that begins with
// another format's signature but is no such image stays raw; a real image of that
// format carrying a raw extension opens as that format.
TEST_F(OpenImageTest, SignatureInsideARawDiskDoesNotWinUnlessTheImageHolds) {
  std::string guest = dir_ / "guest.img";
  test::WriteFileBytes(guest, FakeImage(64 * MiB, 2 * MiB));  // claims more than it holds
  // Counted after the file is written and before it is opened, so the later comparisons cover just
  // what OpenImage leaves behind.
  int before = OpenDescriptors();
  auto raw = OpenImage(guest);
  EXPECT_EQ(raw->Format(), TContainerFormat::cfRaw);
  EXPECT_EQ(raw->VirtualSize(), 2 * MiB);
  // Choosing the class must reach the same verdict as opening: a matching probe is not enough, the
  // constructor has to accept the file too.
  EXPECT_EQ(&ChooseContainerClass(guest, TContainerFormat::cfAuto, *raw->File()),
            &TRawContainer::ClassObject());
  // The open image holds a descriptor of its own and must go before the count is compared.
  raw.reset();
  EXPECT_EQ(OpenDescriptors(), before);

  std::string real = dir_ / "real.img";
  // The smallest file that fits: 4096 header bytes plus exactly the 1 MiB disk.
  test::WriteFileBytes(real, FakeImage(MiB, 4096 + MiB));
  auto fake = OpenImage(real);
  EXPECT_EQ(fake->Format(), gFakeFormat);
  EXPECT_EQ(fake->VirtualSize(), MiB);
  uint8_t b = 0;
  // Disk byte 1 lies at file offset 4097, whose low byte is 1. Read as raw, the same position
  // would give the second letter of the signature.
  fake->ReadAt(1, &b, 1);
  EXPECT_EQ(b, static_cast<uint8_t>(4097));
  fake.reset();
  EXPECT_EQ(OpenDescriptors(), before);

  // Without a raw extension the signature decides, and the image's damage is reported.
  std::string other = dir_ / "guest.xyz";
  test::WriteFileBytes(other, FakeImage(64 * MiB, 2 * MiB));
  EXPECT_THROW(OpenImage(other), EParseError);
  EXPECT_EQ(OpenDescriptors(), before);
  // An explicit raw request never probes.
  EXPECT_EQ(OpenImage(real, TContainerFormat::cfRaw)->Format(), TContainerFormat::cfRaw);
}

// The same with real formats made by qemu-img, for each one this build reads.
TEST(OpenRealFormats, RawNamedImagesOpenAsWhatTheyReallyAre) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  struct {
    TContainerFormat format;
    const char* qemu;
    std::vector<uint8_t> signature;
  } formats[] = {{TContainerFormat::cfQcow2, "qcow2", {'Q', 'F', 'I', 0xFB}},
                 {TContainerFormat::cfVhdx, "vhdx", {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'}}};
  for (auto& f : formats) {
    bool readable = false;
    for (const TContainerClass* c : ContainerClasses()) readable |= c->Format() == f.format;
    // A format without a reader in this build is passed over, not failed.
    if (!readable) continue;
    SCOPED_TRACE(f.qemu);
    std::string real = dir / (std::string(f.qemu) + "-real.img");
    test::RunOrFail("qemu-img create -q -f " + std::string(f.qemu) + " " + test::ShellQuote(real) + " 64M");
    auto c = OpenImage(real);
    EXPECT_EQ(c->Format(), f.format);
    EXPECT_EQ(c->VirtualSize(), 64 * MiB);

    // A raw disk whose first sector happens to begin with the signature.
    std::string guest = dir / (std::string(f.qemu) + "-guest.img");
    test::MakeSparseFile(guest, 8 * MiB);
    // Only the signature is written and the rest stays zero, so the probe matches but no valid
    // header follows.
    test::PatchFileBytes(guest, 0, f.signature);
    auto r = OpenImage(guest);
    EXPECT_EQ(r->Format(), TContainerFormat::cfRaw);
    EXPECT_EQ(r->VirtualSize(), 8 * MiB);
  }
}

TEST_F(OpenImageTest, RefusalsNameTheFileAndCloseIt) {
  const std::string noSignature = "{file}: no recognised container signature";
  // Names and messages are derived from the formats at run time, because the fake borrows a real
  // format's name.
  std::string fakeExt = ExtensionOf(gFakeFormat);
  const std::string fakeName = FormatName(gFakeFormat);
  int before = OpenDescriptors();

  TFixtureImage plain = TFixtureImage::Zeros(4096);
  plain.PutText(0, "hello");
  test::RunRefusalTable(plain, dir_, "disk.xyz",
                        {{"no signature, unknown extension", nullptr, TErrorClass::ecDeclined,
                          TReasonKind::rkNotImage, noSignature}});
  test::RunRefusalTable(
      plain, dir_, "disk" + fakeExt,
      {{"extension without signature", nullptr, TErrorClass::ecDeclined, TReasonKind::rkNotImage,
        "{file}: the extension says " + fakeName + " but the file carries no " + fakeName +
            " signature"}});
  TContainerFormat unread = UnreadFormat();
  // When every format has a reader, UnreadFormat gives cfAuto and there is nothing to refuse here.
  if (unread != TContainerFormat::cfAuto) {
    const std::string name = FormatName(unread);
    test::RunRefusalTable(plain, dir_, "disk" + ExtensionOf(unread),
                          {{"format without reader", nullptr, TErrorClass::ecDeclined,
                            TReasonKind::rkUnsupported,
                            "{file}: " + name + " images are not supported yet"}});
    // The .img extension would allow raw, but an explicitly requested format is not replaced by
    // the raw fallback.
    test::RunRefusalTable(plain, dir_, "disk.img",
                          {{"requested format without reader", nullptr, TErrorClass::ecDeclined,
                            TReasonKind::rkUnsupported,
                            "{file}: " + name + " images are not supported yet"}},
                          [&](const std::string& path) { OpenImage(path, unread); });
  }
  // 1000000 is 1953 sectors of 512 bytes plus 64 bytes, hence the second refusal.
  test::RunRefusalTable(
      TFixtureImage::Zeros(0), dir_, "empty.img",
      {{"empty raw", nullptr, TErrorClass::ecDeclined, TReasonKind::rkNotImage, "{file} is empty"},
       {"odd size", [](TFixtureImage& f) { f.Resize(1000000); }, TErrorClass::ecDeclined,
        TReasonKind::rkNotImage,
        "{file} is 1000000 bytes, not a whole number of 512-byte sectors"}});
  // The header is patched to claim 8 MiB while the file holds 1 MiB of data. The extension is not
  // a raw one, so the constructor's error has to come through unchanged.
  test::RunRefusalTable(
      TFixtureImage(FakeImage(MiB, 4096 + MiB)), dir_, "fake" + fakeExt,
      {{"damaged image of the probed format",
        [](TFixtureImage& f) { f.PutLe64(8, 8 * MiB); }, TErrorClass::ecParseError,
        TReasonKind::rkDamaged, "does not fit the file", TMatch::mSubstring}});
  EXPECT_EQ(OpenDescriptors(), before);
}

// An explicit format skips the probe when a class is looked up, so a file of zeros still finds the
// fake reader; with cfAuto the probe decides and no class is found.
TEST_F(OpenImageTest, ExplicitFormatPicksItsReaderEvenWhenTheProbeFails) {
  std::string path = dir_ / "x.img";
  test::WriteFileBytes(path, std::vector<uint8_t>(8192, 0));
  auto file = TImageFile::Open(path);
  EXPECT_EQ(FindContainerClass(gFakeFormat, *file)->ClassName(), "TFakeContainer");
  EXPECT_EQ(&ChooseContainerClass(path, gFakeFormat, *file), FindContainerClass(gFakeFormat, *file));
  EXPECT_EQ(FindContainerClass(TContainerFormat::cfAuto, *file), nullptr);
  // The reader's constructor then says what is wrong.
  EXPECT_THROW(OpenImage(path, gFakeFormat), EParseError);
}

TEST_F(OpenImageTest, InUseFifoAndMissingFilesFailBeforeAnyProbe) {
  PELMOR_REQUIRE_TOOL("flock", "util-linux");
  std::string path = dir_ / "held.img";
  test::WriteFileBytes(path, FakeImage(MiB, 4096 + MiB));
  for (auto kind : {test::TForeignLockKind::lkFlockExclusive, test::TForeignLockKind::lkOfdRead}) {
    test::TForeignLock lock(path, kind);
    ASSERT_TRUE(lock.Held());
    // Caught by hand, since the reason inside the exception is checked as well as its type.
    try {
      OpenImage(path);
      ADD_FAILURE() << "an image held by another process was opened";
    } catch (const EIOError& e) {
      EXPECT_EQ(e.Reason(), TReasonKind::rkInUse) << e.what();
    }
  }
  // Opening a FIFO without a writer normally blocks, so an opener that did not look at the file
  // type first could hang here.
  std::string fifo = dir_ / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    OpenImage(fifo);
    ADD_FAILURE() << "a FIFO was opened";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkNotImage);
  }
  try {
    OpenImage(dir_ / "missing.img");
    ADD_FAILURE() << "a missing file was opened";
  } catch (const EIOError& e) {
    // A missing file is an I/O failure, unlike the FIFO, which exists but is no image.
    EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
  }
}

// The signature is 21 bytes and case-sensitive. A file of exactly that length still counts, and
// whatever cannot be read as a regular file gives false instead of an exception.
TEST(OpenDescriptor, RecognisesVmdkTextDescriptorsOnly) {
  TTempDir dir;
  std::string ten = dir / "ten.vmdk";
  test::WriteFileBytes(ten, std::vector<uint8_t>(10, 'x'));
  std::string desc = dir / "disk.vmdk";
  std::string text = "# Disk DescriptorFile\nversion=1\n";
  test::WriteFileBytes(desc, std::vector<uint8_t>(text.begin(), text.end()));
  std::string exact = dir / "exact.vmdk";
  text = "# Disk DescriptorFile";
  test::WriteFileBytes(exact, std::vector<uint8_t>(text.begin(), text.end()));
  std::string lower = dir / "lower.vmdk";
  text = "# disk DescriptorFile\n";
  test::WriteFileBytes(lower, std::vector<uint8_t>(text.begin(), text.end()));
  std::string fifo = dir / "pipe.vmdk";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(IsDescriptorFile(ten));
  EXPECT_TRUE(IsDescriptorFile(desc));
  EXPECT_TRUE(IsDescriptorFile(exact));
  EXPECT_FALSE(IsDescriptorFile(lower));
  EXPECT_FALSE(IsDescriptorFile(fifo));
  EXPECT_FALSE(IsDescriptorFile(dir.Path()));
  EXPECT_FALSE(IsDescriptorFile(dir / "missing.vmdk"));
  // Tested with HaveTool so that a machine without flock still runs the checks above.
  if (test::HaveTool("flock", "util-linux")) {
    test::TForeignLock lock(desc, test::TForeignLockKind::lkFlockExclusive);
    ASSERT_TRUE(lock.Held());
    EXPECT_FALSE(IsDescriptorFile(desc));
  }
}

}  // namespace
}  // namespace pelmor
