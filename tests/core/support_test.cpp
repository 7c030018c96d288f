/*
 * Checks the helpers the other tests build on: running shell commands, temporary folders, byte
 * patches and shell quoting.
 */
#include <gtest/gtest.h>

#include "tests/support/testtools.h"

namespace pelmor::test {

TEST(TestTools, RunCommandCapturesBothStreamsAndExitCode) {
  TCommandResult r = RunCommand("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Out, "out");
  EXPECT_EQ(r.Err, "err");
}

TEST(TestTools, TempDirIsRemovedWithItsFiles) {
  // Declared outside the block so that the path can still be checked after the folder's destructor
  // has run.
  std::string path;
  {
    TTempDir dir;
    path = dir.Path();
    WriteFileBytes(dir / "a", {1, 2, 3});
    PatchFileBytes(dir / "a", 1, {9});
    EXPECT_EQ(ReadFileBytes(dir / "a"), (std::vector<uint8_t>{1, 9, 3}));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(TestTools, ShellQuoteSurvivesQuotes) {
  // Without proper quoting the shell would end the string at the apostrophe or expand $HOME.
  TCommandResult r = RunCommand("printf %s " + ShellQuote("it's a \"test\" $HOME"));
  EXPECT_EQ(r.Out, "it's a \"test\" $HOME");
}

}  // namespace pelmor::test
