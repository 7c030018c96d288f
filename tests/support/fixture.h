#pragma once
// Tiny images with single fields patched, for refusal paths that no real tool produces,
// and a runner for tables of "patch -> expected exception class, reason, message".
//
//   TFixtureImage base = TFixtureImage::FromFile(pathMadeByQemuImg);  // or from bytes
//   std::vector<TRefusalCase> cases = {
//     {"bad signature", [](TFixtureImage& f) { f.PutText(0, "xxxxxxxx"); },
//      TErrorClass::ecDeclined, TReasonKind::rkNotImage,
//      "{file}: the extension says VHDX but the file carries no VHDX signature"},
//     {"log not empty", [](TFixtureImage& f) { f.PutLe64(0x10000 + 40, 1); FixCrc(f); },
//      TErrorClass::ecDeclined, TReasonKind::rkUnclean, "log", TMatch::mSubstring},
//   };
//   RunRefusalTable(base, dir, "disk.vhdx", cases);   // opens each with OpenImage
//
// "{file}" in an expected message stands for the path of the patched image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "tests/support/testtools.h"

namespace pelmor::test {

class TFixtureImage {
 public:
  TFixtureImage() = default;
  explicit TFixtureImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Copies go through memcpy, and an assignment keeps the storage it has: a sanitizer
  // build copies a vector with a byte-at-a-time memmove and maps every large allocation
  // afresh, both slow for the MiB-sized images a refusal table copies for each case.
  TFixtureImage(const TFixtureImage& other) : bytes_(CopyOf(other.bytes_)) {}
  TFixtureImage& operator=(const TFixtureImage& other) {
    if (this != &other) {
      bytes_.resize(other.bytes_.size());
      if (!bytes_.empty()) std::memcpy(bytes_.data(), other.bytes_.data(), bytes_.size());
    }
    return *this;
  }
  TFixtureImage(TFixtureImage&&) = default;
  TFixtureImage& operator=(TFixtureImage&&) = default;
  static TFixtureImage FromFile(const std::string& path);
  // A zero-filled image of the given size.
  static TFixtureImage Zeros(size_t size);

  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }

  // Field writers; an offset outside the image fails the test (and writes nothing).
  TFixtureImage& PutU8(uint64_t offset, uint8_t value);
  TFixtureImage& PutLe16(uint64_t offset, uint64_t value);
  TFixtureImage& PutLe32(uint64_t offset, uint64_t value);
  TFixtureImage& PutLe64(uint64_t offset, uint64_t value);
  TFixtureImage& PutBe16(uint64_t offset, uint64_t value);
  TFixtureImage& PutBe32(uint64_t offset, uint64_t value);
  TFixtureImage& PutBe64(uint64_t offset, uint64_t value);
  TFixtureImage& PutBytes(uint64_t offset, const std::vector<uint8_t>& bytes);
  TFixtureImage& PutText(uint64_t offset, const std::string& text);
  TFixtureImage& Fill(uint64_t offset, uint64_t count, uint8_t value);
  // Grows (with zeros) or cuts the image.
  TFixtureImage& Resize(size_t size);

  uint8_t GetU8(uint64_t offset) const;
  uint64_t GetLe16(uint64_t offset) const;
  uint64_t GetLe32(uint64_t offset) const;
  uint64_t GetLe64(uint64_t offset) const;
  uint64_t GetBe16(uint64_t offset) const;
  uint64_t GetBe32(uint64_t offset) const;
  uint64_t GetBe64(uint64_t offset) const;

  // Writes the image to dir/name (replacing it) and returns the path. Runs of zero
  // bytes of 4 KiB and more stay holes, so large virtual sizes stay cheap.
  std::string WriteTo(const TTempDir& dir, const std::string& name) const;

 private:
  bool Fits(uint64_t offset, uint64_t count) const;
  static std::vector<uint8_t> CopyOf(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy(bytes.size());
    if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
    return copy;
  }
  std::vector<uint8_t> bytes_;
};

// The exception of class E (or derived) that f raises; a test failure, and an E with an
// empty message, when f raises nothing. Other exceptions pass through.
//   EXPECT_EQ(Raised<EIOError>([&] { f->SetSize(0); }).Message(), path + " is open read-only");
template <class E, class F>
E Raised(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing of the expected class was raised";
  return E("");
}

// The exact class an exception must have.
enum class TErrorClass { ecPmrError, ecParseError, ecDeclined, ecIOError, ecVerifyFailed, ecCancelled };
const char* ErrorClassName(TErrorClass c);

enum class TMatch { mExact, mSubstring };

struct TRefusalCase {
  std::string Name;
  std::function<void(TFixtureImage&)> Patch;
  TErrorClass Class = TErrorClass::ecParseError;
  TReasonKind Reason = TReasonKind::rkDamaged;
  std::string Message;  // "{file}" is replaced by the image's path
  TMatch Match = TMatch::mExact;
};

// Checks one caught exception against the expectation (gtest failures, with the name).
void ExpectRefusal(const std::exception_ptr& error, const TRefusalCase& c, const std::string& path);

// For each case: copy base, patch, write it as dir/fileName, call open(path) and check
// that it raises as expected. The default open is OpenImage(path, cfAuto), freed at once.
void RunRefusalTable(const TFixtureImage& base, const TTempDir& dir, const std::string& fileName,
                     const std::vector<TRefusalCase>& cases,
                     const std::function<void(const std::string& path)>& open = {});

// Another process holding a lock on a file, as a hypervisor holds its disk images. The
// constructor returns once the lock is held (Held() tells); the destructor kills the
// holder's process group and waits for it.
//   lkFlockExclusive / lkFlockShared: the util-linux "flock" tool (-x / -s);
//   lkOfdRead: F_OFD_SETLK read lock on bytes 100..101, the way qemu marks its images;
//   lkOfdWrite: F_OFD_SETLK write lock over the whole file;
//   lkPosixRead: a classic F_SETLK read lock over the whole file;
//   lkOfdWriteRange / lkPosixReadRange: the same on bytes 200..201 only, which a run of
//   this program (locking one byte far past the end) does not keep off.
enum class TForeignLockKind {
  lkFlockExclusive,
  lkFlockShared,
  lkOfdRead,
  lkOfdWrite,
  lkPosixRead,
  lkOfdWriteRange,
  lkPosixReadRange,
};
const char* ForeignLockName(TForeignLockKind kind);

class TForeignLock {
 public:
  TForeignLock(const std::string& path, TForeignLockKind kind);
  ~TForeignLock();
  TForeignLock(const TForeignLock&) = delete;
  TForeignLock& operator=(const TForeignLock&) = delete;
  bool Held() const { return held_; }

 private:
  int pid_ = -1;
  bool held_ = false;
};

}  // namespace pelmor::test
