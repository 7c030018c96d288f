// A user's own file or folder at a work name beside an image or an output: an ordinary
// copy, in-place trim or recovery keeps it, byte for byte, and a run that would have to
// remove it declines and names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/console/fixtures.h"
#include "tests/console/pelmorrun.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::RunPelmor;
using test::ShellQuote;
using test::TTempDir;

const std::vector<uint8_t> Notes = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'};

bool TextHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What a run says of a user's file or folder at a work name: the same shape as for one at a
// record's name, and the same outcome (declined, exit code 1).
const char* const NotOurWork = " is in the way and is not a work file of ours";
const char* const KeptAdvice =
    "; it was kept. Move it elsewhere (or delete it if it is not needed) and try again";

class UsersFilesAtWorkNames : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    disk = dir / "d.img";
    test::MakeExtDisk(dir, disk, 24, 2048);
  }

  TTempDir dir;
  std::string disk;
};

TEST_F(UsersFilesAtWorkNames, EveryNameThroughCopyReplaceAndRecoverIsKept) {
  enum TCommand { cCopy, cReplace, cRecover };
  struct TRow {
    TCommand command;
    const char* suffix;
    // The run must decline and name the file: it would otherwise have removed it as a
    // record of its own.
    bool declinesAsNotOurs;
  };
  const std::vector<TRow> rows = {
      {cCopy, ".pelmor-run", true},      {cCopy, ".pelmor-swap", false},
      {cCopy, ".pelmor-tmp", false},     {cCopy, ".pelmor-old", false},
      {cReplace, ".pelmor-run", true},   {cReplace, ".pelmor-swap", true},
      {cReplace, ".pelmor-tmp", false},  {cReplace, ".pelmor-old", false},
      {cRecover, ".pelmor-run", true},   {cRecover, ".pelmor-swap", true},
      {cRecover, ".pelmor-tmp", false},  {cRecover, ".pelmor-old", false},
  };
  const char* const names[] = {"copy", "replace", "recover"};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(names[row.command]) + " " + row.suffix);
    TTempDir case_;
    const std::string image = case_ / "d.img";
    const std::string output = case_ / "o.img";
    RunOrFail("cp --sparse=always " + ShellQuote(disk) + " " + ShellQuote(image));
    const std::string digest = test::DataDigest(image);
    const std::string mine = (row.command == cCopy ? output : image) + row.suffix;
    test::WriteFileBytes(mine, Notes);

    test::TPelmorResult result;
    switch (row.command) {
      case cCopy: result = RunPelmor({"trim", image, output}); break;
      case cReplace: result = RunPelmor({"trim", "--replace", image}); break;
      case cRecover: result = RunPelmor({"recover", image}); break;
    }
    if (!test::FileExists(mine)) {
      ADD_FAILURE() << mine << " is gone: " << result.Out << result.Err;
      continue;
    }
    EXPECT_EQ(test::ReadFileBytes(mine), Notes);
    if (row.declinesAsNotOurs) {
      EXPECT_NE(result.ExitCode, 0);
      EXPECT_TRUE(TextHas(result.Err, mine + " is in the way and is not a record of ours"))
          << result.Err;
      EXPECT_EQ(test::DataDigest(image), digest);
      EXPECT_FALSE(test::FileExists(output));
    }
    // Whatever the run did, it left no work file of its own beside the user's.
    for (const char* suffix : {".pelmor-run", ".pelmor-swap", ".pelmor-tmp", ".pelmor-old"}) {
      for (const std::string& base : {image, output}) {
        if (base + suffix != mine) {
          EXPECT_FALSE(test::FileExists(base + suffix)) << base + suffix;
        }
      }
    }
  }
}

// Every path below a folder, with a file's bytes, for a check that a run left nothing
// behind and changed nothing of what was there.
std::map<std::string, std::vector<uint8_t>> TreeOf(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    tree[entry.path().string()] =
        entry.is_regular_file() ? test::ReadFileBytes(entry.path().string())
                                : std::vector<uint8_t>{};
  return tree;
}

std::string KeysOf(const std::map<std::string, std::vector<uint8_t>>& tree) {
  std::string keys;
  for (const auto& [path, bytes] : tree) keys += "\n  " + path;
  return keys;
}

// A user's file, or folder holding a file, at any name a run works under is one case: nothing
// was done, it is kept, and moving it lets the same command succeed. Every such run is
// declined (exit code 1) with one shape of message, a record's name or a work file's alike.
TEST_F(UsersFilesAtWorkNames, AUsersFileAtAnyWorkNameHasOneOutcome) {
  enum TCommand { cCopy, cBatchCopy, cReplace, cBatchReplace };
  const char* const names[] = {"trim to a copy", "batch to copies", "trim in place",
                               "batch in place"};
  struct TRow {
    TCommand command;
    const char* suffix;
    bool record;
    bool folder;  // a folder holding the user's file, rather than the file itself
  };
  const std::vector<TRow> rows = {
      {cCopy, ".pelmor-run", true, false},         {cCopy, ".pelmor-tmp", false, false},
      {cCopy, ".pelmor-old", false, false},        {cBatchCopy, ".pelmor-run", true, false},
      {cBatchCopy, ".pelmor-tmp", false, false},   {cBatchCopy, ".pelmor-old", false, false},
      {cReplace, ".pelmor-run", true, false},      {cReplace, ".pelmor-swap", true, false},
      {cReplace, ".pelmor-tmp", false, false},     {cReplace, ".pelmor-old", false, false},
      {cBatchReplace, ".pelmor-run", true, false}, {cBatchReplace, ".pelmor-swap", true, false},
      {cBatchReplace, ".pelmor-tmp", false, false}, {cBatchReplace, ".pelmor-old", false, false},
      {cCopy, ".pelmor-tmp", false, true},         {cCopy, ".pelmor-old", false, true},
      {cBatchCopy, ".pelmor-tmp", false, true},    {cBatchCopy, ".pelmor-old", false, true},
      {cReplace, ".pelmor-old", false, true},      {cBatchReplace, ".pelmor-old", false, true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(std::string(names[row.command]) + " " + row.suffix +
                 (row.folder ? " (a folder)" : " (a file)"));
    TTempDir case_;
    const std::string image = case_ / "d.img";
    RunOrFail("cp --sparse=always " + ShellQuote(disk) + " " + ShellQuote(image));
    std::vector<std::string> args;
    std::string output;
    switch (row.command) {
      case cCopy:
        output = case_ / "c.img";
        args = {"trim", image, output};
        break;
      case cBatchCopy:
        output = case_ / "out/d.img";
        args = {"batch", "--output-dir", case_ / "out", image};
        break;
      case cReplace: args = {"trim", "--replace", image}; break;
      case cBatchReplace: args = {"batch", "--replace", image}; break;
    }
    if (row.command == cBatchCopy) std::filesystem::create_directories(case_ / "out");
    const std::string mine = (output.empty() ? image : output) + row.suffix;
    // The user's file: the obstacle itself, or a file in it named as no disk's file is.
    const std::string notes = row.folder ? mine + "/notes.txt" : mine;
    if (row.folder) std::filesystem::create_directory(mine);
    test::WriteFileBytes(notes, Notes);
    const auto before = TreeOf(case_.Path());

    const auto refused = RunPelmor(args);
    const std::string said = refused.Out + refused.Err;
    EXPECT_EQ(refused.ExitCode, 1) << said;
    EXPECT_TRUE(TextHas(said, mine + (row.record ? " is in the way and is not a record of ours"
                                                 : NotOurWork) +
                                  KeptAdvice + "\n"))
        << said;
    EXPECT_FALSE(TextHas(said, "Error")) << said;
    // Nothing the user made was changed, and the run left nothing of its own.
    const auto after = TreeOf(case_.Path());
    EXPECT_TRUE(after == before) << said << KeysOf(after);

    const std::string moved = case_ / "mine";
    std::filesystem::rename(mine, moved);
    const auto again = RunPelmor(args);
    EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    EXPECT_EQ(test::ReadFileBytes(row.folder ? moved + "/notes.txt" : moved), Notes);
  }
}

// An empty folder of the user's at a work name proves no run of ours made it, whether the
// disk is in place or gone: every command keeps it, fails, and names it with the reason.
TEST_F(UsersFilesAtWorkNames, AnEmptyFolderAtAWorkNameIsKeptAndNamed) {
  enum TCommand { cRecover, cReplace, cBatch, cCopy };
  struct TRow {
    TCommand command;
    const char* suffix;
    bool diskInPlace;
    const char* said;  // follows the folder's path in what the run says
  };
  const char* const notOurs = " is in the way and is not a record of ours";
  const char* const kept = " was kept: ";
  const std::string notOurWorkText = std::string(NotOurWork) + KeptAdvice;
  const char* const notOurWork = notOurWorkText.c_str();
  const std::vector<TRow> rows = {
      {cRecover, ".pelmor-old", true, kept},          {cRecover, ".pelmor-old", false, kept},
      {cRecover, ".pelmor-tmp", true, kept},          {cRecover, ".pelmor-tmp", false, kept},
      {cRecover, ".pelmor-run", true, notOurs},       {cRecover, ".pelmor-run", false, notOurs},
      {cRecover, ".pelmor-swap", true, notOurs},      {cRecover, ".pelmor-swap", false, notOurs},
      {cReplace, ".pelmor-old", true, notOurWork},  {cReplace, ".pelmor-tmp", true, notOurWork},
      {cReplace, ".pelmor-run", true, notOurs},       {cReplace, ".pelmor-swap", true, notOurs},
      {cBatch, ".pelmor-old", true, notOurWork},    {cBatch, ".pelmor-tmp", true, notOurWork},
      {cCopy, ".pelmor-old", true, notOurWork},     {cCopy, ".pelmor-tmp", true, notOurWork},
      {cCopy, ".pelmor-run", true, notOurs},
  };
  const char* const names[] = {"recover", "trim --replace", "batch --replace", "trim to a copy"};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(names[row.command]) + " " + row.suffix +
                 (row.diskInPlace ? ", the disk in place" : ", the disk gone"));
    TTempDir case_;
    const std::string image = case_ / "d.img";
    const std::string output = case_ / "o.img";
    RunOrFail("cp --sparse=always " + ShellQuote(disk) + " " + ShellQuote(image));
    const std::string digest = test::DataDigest(image);
    if (!row.diskInPlace) std::filesystem::remove(image);
    const std::string mine = (row.command == cCopy ? output : image) + row.suffix;
    std::filesystem::create_directory(mine);

    test::TPelmorResult result;
    switch (row.command) {
      case cRecover: result = RunPelmor({"recover", image}); break;
      case cReplace: result = RunPelmor({"trim", "--replace", image}); break;
      case cBatch: result = RunPelmor({"batch", "--replace", image}); break;
      case cCopy: result = RunPelmor({"trim", image, output}); break;
    }
    EXPECT_NE(result.ExitCode, 0) << result.Out << result.Err;
    // A run that never began is declined, whichever name it is.
    if (row.command != cRecover) {
      EXPECT_EQ(result.ExitCode, 1) << result.Out << result.Err;
    }
    EXPECT_TRUE(std::filesystem::is_directory(mine)) << mine << " is gone";
    EXPECT_TRUE(TextHas(result.Out + result.Err, mine + row.said)) << result.Out << result.Err;
    if (row.diskInPlace) {
      EXPECT_EQ(test::DataDigest(image), digest);
    } else {
      EXPECT_FALSE(test::FileExists(image));
    }
    EXPECT_FALSE(test::FileExists(output));
    // Nothing of the run's own is left beside the user's folder either.
    for (const char* suffix : {".pelmor-run", ".pelmor-swap", ".pelmor-tmp", ".pelmor-old"})
      for (const std::string& base : {image, output})
        if (base + suffix != mine) {
          EXPECT_FALSE(test::FileExists(base + suffix)) << base + suffix;
        }
  }
}

// With the disk missing, a folder or file of the user's at the set-aside name is no disk
// of a trim's: it stays where it is and nothing takes the image's name.
TEST_F(UsersFilesAtWorkNames, RecoverPutsBackOnlyWhatATrimSetAside) {
  RunOrFail("rm " + ShellQuote(disk));
  struct TRow {
    const char* name;
    std::string path;  // the user's file; its folder (or itself) is at d.img.pelmor-old
  };
  const std::vector<TRow> rows = {
      {"a folder holding a file named as the disk", disk + ".pelmor-old/d.img"},
      {"a folder holding a file of another name", disk + ".pelmor-old/notes.txt"},
      {"a file", disk + ".pelmor-old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::create_directories(std::filesystem::path(row.path).parent_path());
    test::WriteFileBytes(row.path, Notes);
    const auto result = RunPelmor({"recover", disk});
    EXPECT_NE(result.ExitCode, 0) << result.Out;
    EXPECT_FALSE(TextHas(result.Out, "The original is back")) << result.Out;
    EXPECT_TRUE(TextHas(result.Err, disk + ".pelmor-old was kept: ")) << result.Err;
    EXPECT_EQ(test::ReadFileBytes(row.path), Notes);
    EXPECT_FALSE(test::FileExists(disk));
    std::filesystem::remove_all(disk + ".pelmor-old");
  }
}

// recover is advised only for work files it would act on: a user's folder at a work name,
// which recover keeps, gets no such advice from analyse or trim.
TEST_F(UsersFilesAtWorkNames, RecoverIsAdvisedOnlyWhereItWouldAct) {
  const std::string output = dir / "o.img";
  for (const std::string& base : {disk, output}) {
    std::filesystem::create_directories(base + ".pelmor-tmp");
    test::WriteFileBytes(base + ".pelmor-tmp/mine.txt", Notes);
  }
  const auto analysed = RunPelmor({"analyse", disk});
  EXPECT_EQ(analysed.ExitCode, 0) << analysed.Err;
  EXPECT_FALSE(TextHas(analysed.Err, "pelmor recover")) << analysed.Err;

  const auto trimmed = RunPelmor({"trim", disk, output});
  EXPECT_NE(trimmed.ExitCode, 0);
  EXPECT_FALSE(TextHas(trimmed.Err, "pelmor recover " + output + " removes it")) << trimmed.Err;
  EXPECT_TRUE(TextHas(trimmed.Err, output + ".pelmor-tmp" + NotOurWork + KeptAdvice))
      << trimmed.Err;

  // As advised: recover keeps both folders.
  for (const std::string& base : {disk, output}) {
    EXPECT_NE(RunPelmor({"recover", base}).ExitCode, 0);
    EXPECT_EQ(test::ReadFileBytes(base + ".pelmor-tmp/mine.txt"), Notes);
  }
}

// With the disk in place, a file or folder of the user's at the set-aside name is no
// original of a trim's: recover does not advise moving the disk away to get it "back"
// (recover would keep it then too), trim --replace says in one sentence that it is in the way
// and not ours, and following the advice given leaves the disk and the user's files as they
// were.
TEST_F(UsersFilesAtWorkNames, WithTheDiskInPlaceTheAdviceIsOneRecoverFollows) {
  const std::string digest = test::DataDigest(disk);
  const std::string old = disk + ".pelmor-old";
  const std::string moved = dir / "mine";
  struct TRow {
    const char* name;
    std::vector<std::string> files;  // below d.img.pelmor-old; empty: a file itself
  };
  const std::vector<TRow> rows = {
      {"a file", {}},
      {"a folder of a split disk's names", {"d.img", "d-s001.vmdk"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto put = [&](const std::string& at) {
      if (row.files.empty()) {
        test::WriteFileBytes(at, Notes);
        return;
      }
      std::filesystem::create_directories(at);
      for (const auto& name : row.files) test::WriteFileBytes(at + "/" + name, Notes);
    };
    auto expectMine = [&](const std::string& at) {
      if (row.files.empty()) {
        EXPECT_EQ(test::ReadFileBytes(at), Notes);
        return;
      }
      for (const auto& name : row.files) EXPECT_EQ(test::ReadFileBytes(at + "/" + name), Notes);
    };
    put(old);

    const auto replaced = RunPelmor({"trim", "--replace", disk});
    EXPECT_EQ(replaced.ExitCode, 1);
    EXPECT_EQ(replaced.Err, "Declined: " + old + NotOurWork + KeptAdvice + "\n");
    EXPECT_FALSE(TextHas(replaced.Err, "left over")) << replaced.Err;

    const auto recovered = RunPelmor({"recover", disk});
    EXPECT_NE(recovered.ExitCode, 0);
    EXPECT_FALSE(TextHas(recovered.Err, "run recover again to get the original back"))
        << recovered.Err;
    EXPECT_TRUE(TextHas(recovered.Err, "Nothing was deleted, and moving " + disk +
                                           " elsewhere would not bring a disk back: " + old +
                                           " was kept: "))
        << recovered.Err;
    EXPECT_TRUE(TextHas(recovered.Err, "move it elsewhere (or delete it if it is not needed) "
                                       "and run recover again"))
        << recovered.Err;
    expectMine(old);
    EXPECT_EQ(test::DataDigest(disk), digest);

    // As advised: the user's file or folder moves away, and recover finds nothing to do.
    std::filesystem::rename(old, moved);
    const auto again = RunPelmor({"recover", disk});
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    expectMine(moved);
    EXPECT_EQ(test::DataDigest(disk), digest);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      if (entry.path().filename().string().rfind("d.img", 0) == 0)
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"d.img"});
    std::filesystem::remove_all(moved);
  }
}

// A user's file at the work copy's name is what stands in the way of a trim, in place or
// to a copy, alone or in a batch: the run says to move it and run the same command again
// (the user never ran recover), and doing so works.
TEST_F(UsersFilesAtWorkNames, AFileAtTheWorkCopysNameIsMovedAndTheSameCommandRunAgain) {
  enum TCommand { cCopy, cBatchCopy, cReplace, cBatchReplace };
  const char* const names[] = {"trim to a copy", "batch to copies", "trim in place",
                               "batch in place"};
  for (TCommand command : {cCopy, cBatchCopy, cReplace, cBatchReplace}) {
    SCOPED_TRACE(names[command]);
    TTempDir case_;
    const std::string image = case_ / "d.img";
    RunOrFail("cp --sparse=always " + ShellQuote(disk) + " " + ShellQuote(image));
    RunOrFail("mkdir " + ShellQuote(case_ / "out"));
    std::vector<std::string> args;
    std::string mine;  // the user's file, in the way
    switch (command) {
      case cCopy:
        args = {"trim", image, case_ / "c.img"};
        mine = case_ / "c.img.pelmor-tmp";
        break;
      case cBatchCopy:
        args = {"batch", "--output-dir", case_ / "out", image};
        mine = case_ / "out/d.img.pelmor-tmp";
        break;
      case cReplace:
        args = {"trim", "--replace", image};
        mine = image + ".pelmor-tmp";
        break;
      case cBatchReplace:
        args = {"batch", "--replace", image};
        mine = image + ".pelmor-tmp";
        break;
    }
    const std::string digest = test::DataDigest(image);
    test::WriteFileBytes(mine, Notes);
    const auto refused = RunPelmor(args);
    const std::string said = refused.Out + refused.Err;
    EXPECT_EQ(refused.ExitCode, 1) << said;
    EXPECT_TRUE(TextHas(said, mine + NotOurWork + KeptAdvice + "\n")) << said;
    EXPECT_FALSE(TextHas(said, "recover again")) << said;
    EXPECT_EQ(test::ReadFileBytes(mine), Notes);
    EXPECT_EQ(test::DataDigest(image), digest);

    // As advised.
    const std::string moved = case_ / "mine.txt";
    std::filesystem::rename(mine, moved);
    const auto again = RunPelmor(args);
    EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    EXPECT_EQ(test::ReadFileBytes(moved), Notes);
  }
}

// A user's folder at the set-aside name, holding nothing of a disk's: the refusal of an
// in-place trim says to move that folder. Done, the same command succeeds; recover is told
// to run again instead.
TEST_F(UsersFilesAtWorkNames, AFolderAtTheSetAsideNameIsToBeMovedAway) {
  const std::string old = disk + ".pelmor-old";
  std::filesystem::create_directories(old);
  test::WriteFileBytes(old + "/notes.txt", Notes);
  const std::string digest = test::DataDigest(disk);

  // As for a user's file there: kept, with what to move and which command to run again.
  const auto recovered = RunPelmor({"recover", disk});
  EXPECT_NE(recovered.ExitCode, 0);
  EXPECT_TRUE(TextHas(recovered.Err, "moving " + disk + " elsewhere would not bring a disk back: " +
                                         old + " was kept: "))
      << recovered.Err;
  EXPECT_TRUE(TextHas(recovered.Err, "move it elsewhere (or delete it if it is not needed) and "
                                     "run recover again\n"))
      << recovered.Err;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"trim", "--replace", disk}, {"batch", "--replace", disk}}) {
    SCOPED_TRACE(args[0]);
    const auto refused = RunPelmor(args);
    const std::string said = refused.Out + refused.Err;
    EXPECT_EQ(refused.ExitCode, 1) << said;
    EXPECT_TRUE(TextHas(said, old + NotOurWork + KeptAdvice + "\n")) << said;
    EXPECT_EQ(test::DataDigest(disk), digest);
    EXPECT_EQ(test::ReadFileBytes(old + "/notes.txt"), Notes);
  }

  const std::string moved = dir / "mine";
  std::filesystem::rename(old, moved);
  const auto again = RunPelmor({"trim", "--replace", disk});
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(test::ReadFileBytes(moved + "/notes.txt"), Notes);
  EXPECT_FALSE(test::FileExists(old));
}

// A kill in the swap's last clean-up (at its third unlink: the swap record, after the disk
// set aside was deleted) leaves the trimmed disk in place with the run and swap records
// beside it. recover removes them; until then analyse, trim and batch say so, as for every
// other leftover, and the JSON report names them.
TEST_F(UsersFilesAtWorkNames, RecordsLeftByAKillInTheLastCleanUpArePointedTo) {
  PELMOR_REQUIRE_TOOL("strace", "strace");
  const auto killed = test::RunCommand(
      "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=unlink "
      "-e inject=unlink:signal=KILL:when=3 " +
      ShellQuote(test::PelmorBinary()) + " trim --replace " + ShellQuote(disk) + " 2>&1");
  if (TextHas(killed.Out, "ptrace") || TextHas(killed.Err, "ptrace"))
    GTEST_SKIP() << "strace cannot trace here: " << killed.Out << killed.Err;
  ASSERT_NE(killed.ExitCode, 0) << killed.Out;
  ASSERT_TRUE(test::FileExists(disk + ".pelmor-run"));
  ASSERT_TRUE(test::FileExists(disk + ".pelmor-swap"));
  ASSERT_FALSE(test::FileExists(disk + ".pelmor-old"));
  ASSERT_FALSE(test::FileExists(disk + ".pelmor-tmp"));
  RunOrFail("e2fsck -fn " + ShellQuote(disk) + " 2>&1");

  const std::string pointer = "An interrupted trim left its records beside " + disk +
                              "; \"pelmor recover\" removes them.\n";
  const auto analysed = RunPelmor({"analyse", disk});
  EXPECT_EQ(analysed.ExitCode, 0);
  EXPECT_EQ(analysed.Err, pointer);
  const auto json = RunPelmor({"analyse", "--json", "-", disk});
  EXPECT_TRUE(TextHas(json.Out, "\"leftover\" : \"records\"")) << json.Out;
  const auto copied = RunPelmor({"trim", disk, dir / "c.img"});
  EXPECT_EQ(copied.ExitCode, 0);
  EXPECT_EQ(copied.Err, pointer);
  const auto listed = RunPelmor({"batch", disk});
  EXPECT_EQ(listed.ExitCode, 0);
  EXPECT_EQ(listed.Err, pointer);

  const std::string digest = test::DataDigest(disk);
  const auto recovered = RunPelmor({"recover", disk});
  EXPECT_EQ(recovered.ExitCode, 0) << recovered.Err;
  EXPECT_EQ(recovered.Out,
            disk + " was in place; what the interrupted trim left beside it is removed.\n");
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-run"));
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-swap"));
  EXPECT_EQ(test::DataDigest(disk), digest);
  EXPECT_EQ(RunPelmor({"analyse", disk}).Err, "");
}

}  // namespace
}  // namespace pelmor
