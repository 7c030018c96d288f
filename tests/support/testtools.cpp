/*
 * Runs shell commands and reads, writes, patches and sizes files for the tests. RunCommand is the
 * base: RunOrFail and HaveTool judge its exit code, and TLoopMount mounts and unmounts through it.
 * Whole-file reads, writes and patches throw std::runtime_error when they fail, while a failing
 * RunOrFail command, a tool missing under CI or a short range read is recorded with ADD_FAILURE,
 * so the call still returns. AdvisedLimit stands apart and only parses text.
 */
#include "tests/support/testtools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace pelmor::test {

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/pelmor-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing, which would end the
  // program from a destructor.
  std::filesystem::remove_all(path_, ec);
}

static std::string ReadAllFd(int fd) {
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // Only an interrupted read is retried; any other error ends the loop like end of file and
    // keeps what was read so far.
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

TCommandResult RunCommand(const std::string& commandLine) {
  TTempDir tmp;
  // Standard error goes to a file, so only one pipe has to be drained. With two pipes read one
  // after the other, a command filling the second would block forever.
  std::string errPath = tmp / "stderr";
  TCommandResult result;
  int outPipe[2];
  // Close-on-exec keeps both pipe ends out of the shell; the copy that adddup2 puts on descriptor
  // 1 does not inherit the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // posix_spawn rather than fork: forking copies the page tables of the sanitizer's large
  // mappings, which made every tool a test ran cost tens of milliseconds.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string shell = "sh", dashC = "-c", line = commandLine;
  char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before ReadAllFd: while this process holds the write end open, the read never sees
  // end of file.
  close(outPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    throw std::runtime_error("cannot start /bin/sh");
  }
  // Drained before waitpid, because a command with more output than the pipe holds cannot exit
  // until someone reads it.
  result.Out = ReadAllFd(outPipe[0]);
  close(outPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errPath, std::ios::binary);
  result.Err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return result;
}

std::string RunOrFail(const std::string& commandLine) {
  TCommandResult r = RunCommand(commandLine);
  if (r.ExitCode != 0) {
    ADD_FAILURE() << "command failed (" << r.ExitCode << "): " << commandLine << "\n"
                  << r.Out << r.Err;
  }
  // ADD_FAILURE does not stop the test, so a failed command's output is returned as well.
  return r.Out;
}

std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'. Empty text gives ''.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

bool HaveTool(const std::string& tool, const std::string& debianPackage) {
  // The sbin folders are tried too, since an ordinary user's PATH may lack them.
  TCommandResult r = RunCommand("command -v " + ShellQuote(tool) + " || test -x /sbin/" +
                                ShellQuote(tool) + " || test -x /usr/sbin/" + ShellQuote(tool));
  if (r.ExitCode == 0) return true;
  if (std::getenv("CI")) {
    ADD_FAILURE() << "the tool " << tool << " is missing; install the Debian package "
                  << debianPackage;
  }
  return false;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  // Opening at the end makes tellg the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  // A file that could not be opened also lands here, with gcount 0.
  if (static_cast<size_t>(in.gcount()) != count)
    ADD_FAILURE() << "cannot read " << count << " bytes at " << offset << " of " << path;
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void PatchFileBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // No O_CREAT or O_TRUNC: the file must exist, and bytes outside the patch stay.
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot patch " + path);
}

void MakeSparseFile(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Growing adds a hole that reads as zeros; existing bytes below size are kept.
  int rc = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<uint64_t>(st.st_size);
}

uint64_t AllocatedSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<uint64_t>(st.st_blocks) * 512u;
}

TLoopMount::TLoopMount(const std::string& image, const std::string& folder) {
  RunOrFail("mkdir -p " + ShellQuote(folder));
  if (RunCommand("mount -o loop " + ShellQuote(image) + " " + ShellQuote(folder) + " 2>&1")
          .ExitCode == 0)
    folder_ = folder;
}

TLoopMount::~TLoopMount() {
  // Runs only after a successful mount. If the folder lies in a TTempDir, this object must go
  // first, or remove_all would descend into the mounted file system.
  if (!folder_.empty()) RunCommand("umount " + ShellQuote(folder_));
}

int64_t AdvisedLimit(const std::string& message) {
  static const std::string lead = "raise the limit to at least ";
  const size_t at = message.find(lead);
  if (at == std::string::npos) return -1;
  const char* text = message.c_str() + at + lead.size();
  char* end = nullptr;
  const long long whole = std::strtoll(text, &end, 10);
  if (end == text) return -1;
  // Counting in tenths avoids floating point: 161.6 MB becomes 1616, and 1616 * 1048576 / 10 gives
  // 169449881. Only one decimal digit is accepted; a second one stays in rest and matches no unit.
  int64_t tenths = whole * 10;
  if (*end == '.') {
    if (end[1] < '0' || end[1] > '9') return -1;
    tenths += end[1] - '0';
    end += 2;
  }
  const std::string rest(end);
  static const char* const units[] = {" B", " KB", " MB", " GB", " TB"};
  __int128 unitBytes = 1;
  for (const char* unit : units) {
    // The unit must end the text or be followed by a comma or newline, otherwise the result is -1.
    if (rest.rfind(unit, 0) == 0 &&
        (rest.size() == std::string(unit).size() || rest[std::string(unit).size()] == ',' ||
         rest[std::string(unit).size()] == '\n'))
      return static_cast<int64_t>(static_cast<__int128>(tenths) * unitBytes / 10);
    unitBytes *= 1024;
  }
  return -1;
}

}  // namespace pelmor::test
