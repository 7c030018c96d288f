/*
 * Keeps a disk image as bytes in memory, patches fields in it, writes it out as a sparse file and
 * checks how opening that file is refused. A refusal case flows from a fresh copy of the base
 * image through its patch and WriteTo to the opener, and whatever is thrown goes to ExpectRefusal
 * for comparison. Separately, a lock object forks a child that takes a file lock, waits until the
 * child reports it, and ends the child on destruction.
 */
#include "tests/support/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include <gtest/gtest.h>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"

namespace pelmor::test {

TFixtureImage TFixtureImage::FromFile(const std::string& path) {
  return TFixtureImage(ReadFileBytes(path));
}

TFixtureImage TFixtureImage::Zeros(size_t size) {
  return TFixtureImage(std::vector<uint8_t>(size, 0));
}

// Bounds check behind the field accessors. It subtracts instead of adding, so a huge offset cannot
// wrap round: in a 512-byte image, offset 510 with count 4 fails because 512 - 510 = 2. A miss is
// recorded as a test failure but does not throw, so the test goes on; setters then leave the image
// as it was and getters return 0. A count of 0 at the very end passes.
bool TFixtureImage::Fits(uint64_t offset, uint64_t count) const {
  if (offset <= bytes_.size() && bytes_.size() - offset >= count) return true;
  ADD_FAILURE() << "fixture field at " << offset << " (" << count
                << " bytes) lies outside the " << bytes_.size() << "-byte image";
  return false;
}

namespace {

// Writes the low n bytes of v, lowest first: 0x1234 with n = 2 becomes 34 12. Higher bits are
// dropped silently. The caller must have checked the range, as this indexes without a check.
void PutLe(std::vector<uint8_t>& b, uint64_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBe(std::vector<uint8_t>& b, uint64_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
uint64_t GetLe(const std::vector<uint8_t>& b, uint64_t at, int n) {
  uint64_t v = 0;
  // Runs from the last byte down, so the byte at the highest offset ends up most significant: 34
  // 12 gives 0x12, then 0x1234.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
uint64_t GetBe(const std::vector<uint8_t>& b, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

TFixtureImage& TFixtureImage::PutU8(uint64_t o, uint8_t v) {
  if (Fits(o, 1)) bytes_[o] = v;
  return *this;
}
TFixtureImage& TFixtureImage::PutLe16(uint64_t o, uint64_t v) {
  if (Fits(o, 2)) PutLe(bytes_, o, v, 2);
  return *this;
}
TFixtureImage& TFixtureImage::PutLe32(uint64_t o, uint64_t v) {
  if (Fits(o, 4)) PutLe(bytes_, o, v, 4);
  return *this;
}
TFixtureImage& TFixtureImage::PutLe64(uint64_t o, uint64_t v) {
  if (Fits(o, 8)) PutLe(bytes_, o, v, 8);
  return *this;
}
TFixtureImage& TFixtureImage::PutBe16(uint64_t o, uint64_t v) {
  if (Fits(o, 2)) PutBe(bytes_, o, v, 2);
  return *this;
}
TFixtureImage& TFixtureImage::PutBe32(uint64_t o, uint64_t v) {
  if (Fits(o, 4)) PutBe(bytes_, o, v, 4);
  return *this;
}
TFixtureImage& TFixtureImage::PutBe64(uint64_t o, uint64_t v) {
  if (Fits(o, 8)) PutBe(bytes_, o, v, 8);
  return *this;
}
TFixtureImage& TFixtureImage::PutBytes(uint64_t o, const std::vector<uint8_t>& b) {
  if (Fits(o, b.size())) std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<ptrdiff_t>(o));
  return *this;
}
TFixtureImage& TFixtureImage::PutText(uint64_t o, const std::string& t) {
  if (Fits(o, t.size())) std::copy(t.begin(), t.end(), bytes_.begin() + static_cast<ptrdiff_t>(o));
  return *this;
}
TFixtureImage& TFixtureImage::Fill(uint64_t o, uint64_t count, uint8_t v) {
  if (Fits(o, count))
    std::fill_n(bytes_.begin() + static_cast<ptrdiff_t>(o), count, v);
  return *this;
}
TFixtureImage& TFixtureImage::Resize(size_t size) {
  // Growth appends zeros and shrinking drops the tail; later bounds checks go by the new size.
  bytes_.resize(size, 0);
  return *this;
}

uint8_t TFixtureImage::GetU8(uint64_t o) const { return Fits(o, 1) ? bytes_[o] : 0; }
uint64_t TFixtureImage::GetLe16(uint64_t o) const { return Fits(o, 2) ? GetLe(bytes_, o, 2) : 0; }
uint64_t TFixtureImage::GetLe32(uint64_t o) const { return Fits(o, 4) ? GetLe(bytes_, o, 4) : 0; }
uint64_t TFixtureImage::GetLe64(uint64_t o) const { return Fits(o, 8) ? GetLe(bytes_, o, 8) : 0; }
uint64_t TFixtureImage::GetBe16(uint64_t o) const { return Fits(o, 2) ? GetBe(bytes_, o, 2) : 0; }
uint64_t TFixtureImage::GetBe32(uint64_t o) const { return Fits(o, 4) ? GetBe(bytes_, o, 4) : 0; }
uint64_t TFixtureImage::GetBe64(uint64_t o) const { return Fits(o, 8) ? GetBe(bytes_, o, 8) : 0; }

// Unlinks any earlier file of that name first, so the image gets a new inode and a descriptor
// still open on the old file keeps seeing the old contents.
std::string TFixtureImage::WriteTo(const TTempDir& dir, const std::string& name) const {
  const std::string path = dir / name;
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const size_t run = 4096;
  static const uint8_t zeros[4096] = {};
  for (size_t at = 0; at < bytes_.size(); at += run) {
    size_t n = std::min(run, bytes_.size() - at);
    // A full run of zeros is left as a hole, which reads back as zeros. A shorter last run is
    // written even when zero: 10000 zero bytes skip the runs at 0 and 4096 and write 1808 bytes at
    // 8192.
    if (n == run && std::memcmp(bytes_.data() + at, zeros, run) == 0) continue;
    if (::pwrite(fd, bytes_.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
  }
  // Sets the length explicitly, because skipped runs at the end would otherwise leave the file too
  // short.
  if (::ftruncate(fd, static_cast<off_t>(bytes_.size())) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size " + path);
  }
  ::close(fd);
  return path;
}

// ---------------------------------------------------------------------------------
// Refusal tables

const char* ErrorClassName(TErrorClass c) {
  switch (c) {
    case TErrorClass::ecPmrError: return "EPmrError";
    case TErrorClass::ecParseError: return "EParseError";
    case TErrorClass::ecDeclined: return "EDeclined";
    case TErrorClass::ecIOError: return "EIOError";
    case TErrorClass::ecVerifyFailed: return "EVerifyFailed";
    case TErrorClass::ecCancelled: return "ECancelled";
  }
  return "?";
}

namespace {

const std::type_info& TypeOf(TErrorClass c) {
  switch (c) {
    case TErrorClass::ecPmrError: return typeid(EPmrError);
    case TErrorClass::ecParseError: return typeid(EParseError);
    case TErrorClass::ecDeclined: return typeid(EDeclined);
    case TErrorClass::ecIOError: return typeid(EIOError);
    case TErrorClass::ecVerifyFailed: return typeid(EVerifyFailed);
    case TErrorClass::ecCancelled: return typeid(ECancelled);
  }
  // No exception object has type void, so a value outside the enum can never match in
  // ExpectRefusal.
  return typeid(void);
}

std::string ReplaceFile(std::string text, const std::string& path) {
  const std::string key = "{file}";
  // The search resumes after the inserted path, so a path that itself contains the key is not
  // expanded again and the loop ends.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + path.size()))
    text.replace(at, key.size(), path);
  return text;
}

}  // namespace

// Rethrows the stored exception to examine it. A null pointer means the opener succeeded, which
// counts as a failure here. Each failure text carries the case name, since many cases share one
// test.
void ExpectRefusal(const std::exception_ptr& error, const TRefusalCase& c, const std::string& path) {
  if (!error) {
    ADD_FAILURE() << "[" << c.Name << "] nothing was raised";
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const EPmrError& e) {
    // typeid on the reference gives the thrown object's own class, so a class derived from the
    // expected one does not pass either.
    EXPECT_TRUE(typeid(e) == TypeOf(c.Class))
        << "[" << c.Name << "] raised another class than " << ErrorClassName(c.Class) << ": "
        << e.what();
    EXPECT_EQ(e.Reason(), c.Reason) << "[" << c.Name << "] " << e.what();
    const std::string want = ReplaceFile(c.Message, path);
    if (c.Match == TMatch::mExact)
      EXPECT_EQ(e.Message(), want) << "[" << c.Name << "]";
    else
      EXPECT_NE(e.Message().find(want), std::string::npos)
          << "[" << c.Name << "] message \"" << e.Message() << "\" lacks \"" << want << "\"";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "[" << c.Name << "] raised a non-engine exception: " << e.what();
  }
}

void RunRefusalTable(const TFixtureImage& base, const TTempDir& dir, const std::string& fileName,
                     const std::vector<TRefusalCase>& cases,
                     const std::function<void(const std::string& path)>& open) {
  RegisterContainerClasses();
  TFixtureImage image;  // one buffer for every case: see TFixtureImage's assignment
  for (const TRefusalCase& c : cases) {
    // Starts each case from the unpatched base, so one case's patch cannot leak into the next.
    image = base;
    if (c.Patch) c.Patch(image);
    const std::string path = image.WriteTo(dir, fileName);
    std::exception_ptr error;
    try {
      if (open)
        open(path);
      else
        OpenImage(path).reset();
    } catch (...) {
      // Only stored here and judged after the try block; a case that throws does not stop the ones
      // after it.
      error = std::current_exception();
    }
    ExpectRefusal(error, c, path);
  }
}

// ---------------------------------------------------------------------------------
// Locks held by another process

const char* ForeignLockName(TForeignLockKind kind) {
  switch (kind) {
    case TForeignLockKind::lkFlockExclusive: return "flock -x";
    case TForeignLockKind::lkFlockShared: return "flock -s";
    case TForeignLockKind::lkOfdRead: return "OFD read lock";
    case TForeignLockKind::lkOfdWrite: return "OFD write lock";
    case TForeignLockKind::lkPosixRead: return "POSIX read lock";
    case TForeignLockKind::lkOfdWriteRange: return "OFD write lock on two bytes";
    case TForeignLockKind::lkPosixReadRange: return "POSIX read lock on two bytes";
  }
  return "?";
}

// Returns only after the child has reported its lock or has closed the pipe without doing so;
// held_ tells which. The child keeps the lock by staying alive.
TForeignLock::TForeignLock(const std::string& path, TForeignLockKind kind) {
  int ready[2];
  // Close-on-exec drops the original pipe ends when the tool is executed; the copy that dup2 puts
  // on standard output stays open, and the echo travels through it.
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const bool useTool = kind == TForeignLockKind::lkFlockExclusive ||
                       kind == TForeignLockKind::lkFlockShared;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::close(ready[0]);
    if (useTool) {
      ::dup2(ready[1], 1);
      // With -n the tool gives up at once if the lock is taken, so "held" is never printed. With
      // -o the command does not inherit the locked descriptor, which leaves the flock process
      // itself as the holder.
      const char* mode = kind == TForeignLockKind::lkFlockExclusive ? "-x" : "-s";
      ::execlp("flock", "flock", mode, "-n", "-o", path.c_str(), "sh", "-c",
               "echo held; exec sleep 30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool write =
        kind == TForeignLockKind::lkOfdWrite || kind == TForeignLockKind::lkOfdWriteRange;
    // A write lock needs a descriptor open for writing, and a read lock one open for reading.
    int fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
    if (fd < 0) ::_exit(1);
    struct flock fl;
    // Zeroing matters beyond tidiness: OFD locks require l_pid to be 0, and l_start and l_len of 0
    // cover the whole file to its end, however far it grows.
    std::memset(&fl, 0, sizeof fl);
    fl.l_whence = SEEK_SET;
    fl.l_type = write ? F_WRLCK : F_RDLCK;
    if (kind == TForeignLockKind::lkOfdRead) {
      // This kind covers bytes 100 and 101 only, while the two range kinds below take 200 and 201.
      fl.l_start = 100;
      fl.l_len = 2;
    }
    if (kind == TForeignLockKind::lkOfdWriteRange || kind == TForeignLockKind::lkPosixReadRange) {
      fl.l_start = 200;
      fl.l_len = 2;
    }
    // A POSIX lock belongs to the process, an OFD lock to the open file description. Both commands
    // fail at once on a conflict instead of waiting, and the child then exits unreported.
    int cmd = kind == TForeignLockKind::lkPosixRead || kind == TForeignLockKind::lkPosixReadRange
                  ? F_SETLK
                  : F_OFD_SETLK;
    if (::fcntl(fd, cmd, &fl) != 0) ::_exit(2);
    if (::write(ready[1], "held\n", 5) != 5) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  pid_ = pid;
  ::setpgid(pid, pid);  // either side may win the race; both set the same group
  ::close(ready[1]);
  char buf[8] = {};
  ssize_t n;
  do {
    n = ::read(ready[0], buf, 5);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // If the child exits early, its end of the pipe closes and the read returns 0, so held_ becomes
  // false instead of the constructor hanging.
  held_ = n == 5 && std::memcmp(buf, "held\n", 5) == 0;
}

TForeignLock::~TForeignLock() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Reaps the child, so no zombie remains and its lock is gone before the destructor returns. The
  // signal above goes to the whole group, which takes the tool's shell or sleep along with it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace pelmor::test
