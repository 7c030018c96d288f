/*
 * Checks where settings are kept, how paths are classified and how files are saved, using the real
 * environment and real temporary folders. TEnvGuard lets a test change variables without affecting
 * the next one, and InOutMessage turns a raised error into text that can be compared. The save
 * tests look at three things after each call: the target, the ".tmp" file beside it and, on
 * failure, the message. The size-limit test runs in a child process because its limit would
 * otherwise stay on the test program.
 */
#include "engine/core/paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/core/errors.h"
#include "tests/support/childprocess.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

// Sets environment variables for one test and restores them afterwards.
class TEnvGuard {
 public:
  // Runs even when a failed ASSERT returns early from the test, so changed variables do not leak
  // into later tests.
  ~TEnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // A null value removes the variable, which is a different state from setting it to an empty
  // string.
  void Set(const std::string& name, const char* value) {
    // Only the first change of a name records the old value; a second Set of the same name, as in
    // EnvironmentAndProgramFolder, would otherwise save the test's own value as the original.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }

 private:
  // An empty optional means the variable did not exist and must be unset again, not restored as
  // empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs f and returns the message of its I/O error. The other outcomes return marker texts that
// match no expected message, so a comparison fails and shows what happened instead.
std::string InOutMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return std::string("(engine error) ") + e.what();
  } catch (const EInOutError& e) {
    EXPECT_EQ(ReasonOfException(e), TReasonKind::rkIo);
    return e.what();
  }
  return "(no error)";
}

TEST(Paths, SettingsFolder) {
  struct Case {
    const char* config;
    const char* xdg;
    const char* home;
    std::string want;  // empty: the settings error
  };
  // PELMOR_CONFIG_DIR wins and is used as given, less a trailing slash; an empty value counts as
  // unset. XDG_CONFIG_HOME comes next, then HOME with .config. The last two rows show that a
  // missing or empty HOME is an error even when XDG_CONFIG_HOME is set.
  const Case cases[] = {
      {"/tmp/cfg/", "/x", "/home/u", "/tmp/cfg"},
      {"rel/dir", nullptr, nullptr, "rel/dir"},
      {"", "/x", "/home/u", "/x/Tallowbrook/Pellimor"},
      {nullptr, "/x/", "/home/u", "/x/Tallowbrook/Pellimor"},
      {nullptr, "", "/home/u", "/home/u/.config/Tallowbrook/Pellimor"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/Tallowbrook/Pellimor"},
      {nullptr, "/x", "", ""},
      {nullptr, "/x", nullptr, ""},
  };
  for (const Case& c : cases) {
    // Created inside the loop, so each row starts again from the original environment.
    TEnvGuard env;
    env.Set("PELMOR_CONFIG_DIR", c.config);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    if (c.want.empty()) {
      EXPECT_EQ(InOutMessage([] { SettingsFolder(); }),
                "Cannot tell where this user's settings are kept; set PELMOR_CONFIG_DIR to a folder");
    } else {
      EXPECT_EQ(SettingsFolder(), c.want);
      EXPECT_EQ(SettingsFilePath("pellimor.json"), c.want + "/pellimor.json");
    }
  }
}

TEST(Paths, EnvironmentAndProgramFolder) {
  TEnvGuard env;
  env.Set("PELMOR_TEST_VARIABLE", "v\xC3\xA4lue");
  EXPECT_EQ(GetEnvText("PELMOR_TEST_VARIABLE"), "v\xC3\xA4lue");
  env.Set("PELMOR_TEST_VARIABLE", nullptr);
  EXPECT_EQ(GetEnvText("PELMOR_TEST_VARIABLE"), "");
  EXPECT_FALSE(PortableModeActive());

  // The kernel's link to the running program gives the expected folder without using the code
  // under test; cutting at the last slash leaves no slash at the end.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(ProgramFolder(), exe.substr(0, exe.rfind('/')));
  EXPECT_NE(ProgramFolder().back(), '/');
}

TEST(Paths, FileKindQueries) {
  test::TTempDir dir;
  test::WriteFileBytes(dir / "file", TBytes{1});
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "file-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "folder-link").c_str()), 0);
  struct TCase {
    const char* name;
    bool regular;
    bool folder;
    bool file;
  };
  // IsRegularFile follows links and IsFolderPath does not, so a link to a folder is neither of the
  // two. IsFilePath is true for it all the same: it rejects the real folder and the missing name.
  for (const TCase& c :
       {TCase{"file", true, false, true}, TCase{"folder", false, true, false},
        TCase{"file-link", true, false, true}, TCase{"folder-link", false, false, true},
        TCase{"missing", false, false, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRegularFile(dir / c.name), c.regular);
    EXPECT_EQ(IsFolderPath(dir / c.name), c.folder);
    EXPECT_EQ(IsFilePath(dir / c.name), c.file);
  }
}

TEST(SaveFileAtomic, WritesAndReplaces) {
  test::TTempDir dir;
  const std::string f = dir / "settings.json";
  SaveFileAtomic(f, std::string_view("first version"));
  const std::string first = "first version";
  EXPECT_EQ(test::ReadFileBytes(f), TBytes(first.begin(), first.end()));
  SaveFileAtomic(f, TBytes{1, 2, 3});
  EXPECT_EQ(test::ReadFileBytes(f), (TBytes{1, 2, 3}));
  // Empty contents must still leave a file of zero bytes, not remove the old one.
  SaveFileAtomic(f, TBytes{});
  EXPECT_TRUE(test::FileExists(f));
  EXPECT_EQ(test::FileSize(f), 0u);
  EXPECT_FALSE(test::FileExists(f + ".tmp"));

  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // saved file has mode 0644, with 077 it has 0600.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(SaveFileAtomic, LeftoverTemporaryFileIsReplaced) {
  test::TTempDir dir;
  const std::string f = dir / "a.json";
  // The leftover is longer than the new text, so writing over it without truncation would leave 98
  // stray bytes in the result.
  test::WriteFileBytes(f + ".tmp", TBytes(100, 'x'));
  SaveFileAtomic(f, std::string_view("ok"));
  EXPECT_EQ(test::ReadFileBytes(f), (TBytes{'o', 'k'}));
  EXPECT_FALSE(test::FileExists(f + ".tmp"));
}

TEST(SaveFileAtomic, FailuresLeaveTheOldFileAndNoTemporary) {
  test::TTempDir dir;
  const TBytes old = {'o', 'l', 'd'};

  // The folder does not exist: creation of the temporary file fails.
  const std::string missing = dir / "nowhere/a.json";
  EXPECT_EQ(InOutMessage([&] { SaveFileAtomic(missing, std::string_view("new")); }),
            "Cannot create " + missing + ".tmp: No such file or directory");

  // A folder stands where the temporary file must go (and cannot be deleted).
  const std::string blocked = dir / "b.json";
  test::WriteFileBytes(blocked, old);
  std::filesystem::create_directory(blocked + ".tmp");
  // A file inside keeps the folder from being removed as an empty one.
  test::WriteFileBytes(blocked + ".tmp/keep", {1});
  EXPECT_EQ(InOutMessage([&] { SaveFileAtomic(blocked, std::string_view("new")); }),
            "Cannot create " + blocked + ".tmp: Is a directory");
  // The failure comes before the rename, so the target still holds its old bytes.
  EXPECT_EQ(test::ReadFileBytes(blocked), old);
  EXPECT_TRUE(test::FileExists(blocked + ".tmp/keep"));

  // The target is a folder: the rename fails, the temporary file is removed.
  const std::string folder = dir / "c.json";
  std::filesystem::create_directory(folder);
  // The file inside shows afterwards that the failed rename did not empty or replace the folder.
  test::WriteFileBytes(folder + "/inside", old);
  EXPECT_EQ(InOutMessage([&] { SaveFileAtomic(folder, std::string_view("new")); }),
            "Cannot save " + folder + ": Is a directory");
  EXPECT_FALSE(test::FileExists(folder + ".tmp"));
  EXPECT_EQ(test::ReadFileBytes(folder + "/inside"), old);
}

// Under a file-size limit a write stops short (1 byte) or fails at once (0 bytes): either
// way the failure names the reason, and neither the file nor its temporary is left.
TEST(SaveFileAtomic, AFileSizeLimitIsNamedWhetherTheWriteStopsShortOrFails) {
  test::TTempDir dir;
  // The text saved below is 15 bytes long, so each of the three limits cuts it off.
  for (rlim_t bytes : {rlim_t{0}, rlim_t{1}, rlim_t{5}}) {
    SCOPED_TRACE(bytes);
    const std::string file = dir / "r.json";
    // A child process takes the limit because a lowered hard limit cannot be raised again without
    // privilege. SIGXFSZ is ignored there so that a write past the limit fails with EFBIG instead
    // of killing the process.
    const int status = test::RunChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = bytes;
      // Each exit code names the step that went wrong: 4 the limit was not set, 5 the save
      // succeeded, 6 the message differs, 7 the error code differs.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
      try {
        SaveFileAtomic(file, std::string_view("{\"images\": []}\n"));
        ::_exit(5);
      } catch (const EInOutError& e) {
        if (e.Message() != "Cannot save " + file + ": File too large") ::_exit(6);
        if (e.ErrorCode() != EFBIG) ::_exit(7);
      }
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(test::FileExists(file));
    EXPECT_FALSE(test::FileExists(file + ".tmp"));
  }
}

TEST(SaveFileAtomic, StaleTemporaryLinkIsNotFollowed) {
  // A leftover link under the temporary name is removed, never written through.
  test::TTempDir dir;
  const std::string f = dir / "d.json";
  const std::string victim = dir / "victim";
  test::WriteFileBytes(victim, {'v'});
  // If the save opened this name and followed the link, "new" would end up in the victim file.
  std::filesystem::create_symlink(victim, f + ".tmp");
  SaveFileAtomic(f, std::string_view("new"));
  EXPECT_EQ(test::ReadFileBytes(f), (TBytes{'n', 'e', 'w'}));
  // symlink_status does not follow links, so this fails if the link itself was renamed into place.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(f)));
  EXPECT_EQ(test::ReadFileBytes(victim), (TBytes{'v'}));
}

}  // namespace
}  // namespace pelmor
