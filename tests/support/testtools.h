#pragma once
// Helpers shared by the tests: temporary folders, running real tools, file bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace pelmor::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Path of a name inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TCommandResult {
  int ExitCode = -1;   // -1 when the command did not end normally
  std::string Out;     // standard output
  std::string Err;     // standard error
};

// Runs a shell command line (/bin/sh -c) and captures both streams.
TCommandResult RunCommand(const std::string& commandLine);

// Runs the command and fails the current test (ADD_FAILURE) when it does not exit with 0.
// Returns standard output.
std::string RunOrFail(const std::string& commandLine);

// Quotes a text for the shell.
std::string ShellQuote(const std::string& text);

// True when the tool is on PATH. When it is not: inside CI (CI is set) the test fails,
// elsewhere the caller should GTEST_SKIP; the message names the Debian package.
bool HaveTool(const std::string& tool, const std::string& debianPackage);

// Skips (or, under CI, fails) the current test when a tool is missing.
#define PELMOR_REQUIRE_TOOL(tool, package)                                       \
  do {                                                                           \
    if (!::pelmor::test::HaveTool(tool, package))                                \
      GTEST_SKIP() << "needs " << (tool) << " from the Debian package " << (package); \
  } while (0)

// Whole-file helpers.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// count bytes at offset, without reading the rest of a large file. Fewer bytes there fail
// the current test (ADD_FAILURE); the missing ones read as zeros.
std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, size_t count);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Writes bytes at an offset of an existing file (no truncation).
void PatchFileBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Creates or resizes a (sparse) file.
void MakeSparseFile(const std::string& path, uint64_t size);
bool FileExists(const std::string& path);
uint64_t FileSize(const std::string& path);
// Bytes the file really occupies on disk (st_blocks * 512).
uint64_t AllocatedSize(const std::string& path);
// The names in a folder, sorted; throws when the folder cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// An image's file system mounted through a loop device; unmounted (which frees the loop
// device) when it goes. Folder() is empty when the machine allows no such mount: tests then
// skip.
class TLoopMount {
 public:
  TLoopMount(const std::string& image, const std::string& folder);
  ~TLoopMount();
  TLoopMount(const TLoopMount&) = delete;
  TLoopMount& operator=(const TLoopMount&) = delete;
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};

// The size a message advises raising the file-size limit to ("raise the limit to at least
// 161.6 MB"), in bytes as a user would set it: the shown figure times its unit (binary
// units, as the program shows them), rounded down. -1 when the message names none.
int64_t AdvisedLimit(const std::string& message);

}  // namespace pelmor::test
