#include "gui/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "engine/core/md5.h"
#include "tests/support/testtools.h"

namespace pelmor::gui {
namespace {

using namespace std::chrono_literals;

// Collects what a first instance receives.
struct TInbox {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<TStringList> Messages;
  int MainThreadCalls = 0;

  TAppInstance::TMainThreadCall Call() {
    return [this](const std::function<void()>& work) {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        ++MainThreadCalls;
      }
      work();
    };
  }
  TAppInstance::TReceiveEvent Handler() {
    return [this](const TStringList& lines) {
      std::lock_guard<std::mutex> lock(Mutex);
      Messages.push_back(lines);
      Changed.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Changed.wait_for(lock, limit, [&] { return Messages.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Messages.size();
  }
};

// A program path no other test run shares, so parallel runs never meet.
std::string UniqueProgramPath() {
  std::random_device random;
  return "/test/pelmor-gui-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

// A raw client of the abstract socket.
int ConnectRaw(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(name.size() + 2)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceMessages, EncodeAndDecodeLines) {
  EXPECT_EQ(EncodeInstanceMessage({"/usr/bin/pelmor-gui", "a b.vhdx", "ü"}), "/usr/bin/pelmor-gui\na b.vhdx\nü\n");
  EXPECT_TRUE(DecodeInstanceMessage("").empty());
  EXPECT_EQ(DecodeInstanceMessage("a\r\nb\rc\nd"), (TStringList{"a", "b", "c", "d"}));
  EXPECT_EQ(DecodeInstanceMessage("a\n\nb\n"), (TStringList{"a", "", "b"}));
  // An argument holding a line feed arrives as two lines.
  EXPECT_EQ(DecodeInstanceMessage(EncodeInstanceMessage({"x", "two\nlines"})), (TStringList{"x", "two", "lines"}));
  EXPECT_EQ(DecodeInstanceMessage("bad\xff\n"), (TStringList{"bad\xef\xbf\xbd"}));
  // A line holding a NUL names no file: it arrives empty and the others keep their places.
  EXPECT_EQ(DecodeInstanceMessage(std::string("prog\n/\0/x\n/b.img\n", 16)), (TStringList{"prog", "", "/b.img"}));
}

TEST(InstanceMessages, OnlyAnExactRestartSwitchCounts) {
  EXPECT_TRUE(HasRestartSwitch({"prog", "a.img", "-restart"}));
  EXPECT_FALSE(HasRestartSwitch({"-restart"}));  // argument 0 is the program
  EXPECT_FALSE(HasRestartSwitch({"prog", "--restart"}));
  EXPECT_FALSE(HasRestartSwitch({"prog", "-Restart"}));
}

TEST(InstanceGate, SocketNameIsAbstractAndNamesUserAndProgram) {
  TLinuxAppInstance instance(InstanceId("/usr/bin/pelmor-gui"));
  const std::string expected = std::string(1, '\0') + "AppInstance-" + std::to_string(getuid()) + "-" +
                               Md5Hex("/usr/bin/pelmor-gui");
  EXPECT_EQ(instance.SocketName(), expected);
  EXPECT_EQ(instance.SocketName().size(), 1 + 12 + std::to_string(getuid()).size() + 1 + 32);
}

TEST(InstanceGate, ASecondStartForwardsItsCommandLineToTheFirst) {
  const std::string program = UniqueProgramPath();
  TInbox inbox;
  TInstanceStart first = StartSingleInstance({program, "first.img"}, program, inbox.Call(), "");
  ASSERT_TRUE(first.IsFirst);
  first.Instance->SetOnReceive(inbox.Handler());
  // A real second process: it forwards and ends with exit code 0.
  // Its relative path arrives made absolute from its own working folder.
  // The folder as the working folder names it (links resolved).
  const std::string folder = std::filesystem::canonical(::testing::TempDir().empty() ? "/tmp" : ::testing::TempDir());
  const std::string expanded = ForwardedCommandLine({program, "b c.img"}, folder)[1];
  const pid_t child = fork();
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) _exit(2);
    TInstanceStart second = StartSingleInstance({program, "/data/a.vhdx", "b c.img"}, program, nullptr, "");
    second.Instance.reset();
    _exit(second.IsFirst ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Messages[0], (TStringList{program, "/data/a.vhdx", expanded}));
  EXPECT_EQ(expanded.front(), '/');
  EXPECT_EQ(inbox.MainThreadCalls, 1);
  // Another program file has its own socket: both run as first instances.
  TInstanceStart other = StartSingleInstance({program + "x"}, program + "x", nullptr, "");
  EXPECT_TRUE(other.IsFirst);
}

// The receiver ignores relative paths (they belong to the sender's folder): the sender
// makes them absolute. Switches, empty arguments and absolute paths go as they are.
TEST(InstanceGate, ASecondStartMakesItsRelativePathsAbsolute) {
  const struct {
    std::string Argument, Folder, Expected;
  } cases[] = {
      {"img/x.img", "/home/ann/vm", "/home/ann/vm/img/x.img"},
      {"./x.img", "/home/ann", "/home/ann/x.img"},
      {"../disks/x.vhdx", "/home/ann/vm", "/home/ann/disks/x.vhdx"},
      {"a b.img", "/", "/a b.img"},
      {"folder/", "/data", "/data/folder/"},
      {"/abs/x.img", "/home/ann", "/abs/x.img"},
      {"-restart", "/home/ann", "-restart"},
      {"", "/home/ann", ""},
      {"x.img", "", "x.img"},  // the folder could not be named: the receiver ignores it
  };
  for (const auto& c : cases) {
    const TStringList lines = ForwardedCommandLine({"relative/program", c.Argument}, c.Folder);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "relative/program") << "argument 0 is the program's, never changed";
    EXPECT_EQ(lines[1], c.Expected) << c.Argument << " from " << c.Folder;
  }
}

TEST(InstanceGate, SilentAndEarlyClosingPeersDoNotStopTheListener) {
  const std::string program = UniqueProgramPath();
  TInbox inbox;
  TInstanceStart first = StartSingleInstance({program}, program, inbox.Call(), "");
  ASSERT_TRUE(first.IsFirst);
  first.Instance->SetOnReceive(inbox.Handler());
  const int early = ConnectRaw(first.Instance->SocketName());
  ASSERT_GE(early, 0);
  ::close(early);
  const int silent = ConnectRaw(first.Instance->SocketName());  // connects and says nothing
  ASSERT_GE(silent, 0);
  TLinuxAppInstance second(first.Instance->Id());
  EXPECT_TRUE(second.Send({program, "after.img"}));
  ASSERT_TRUE(inbox.WaitFor(1, 10000ms));
  EXPECT_EQ(inbox.Messages.back(), (TStringList{program, "after.img"}));
  // Ending the first instance while the silent peer is still connected returns promptly.
  const auto start = std::chrono::steady_clock::now();
  first.Instance.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ::close(silent);
}

// Connections are read side by side: ten starts that connect and say nothing do not hold
// up the message behind them. Served one at a time, each idle one would be read to its
// deadline and closed before the message was read; here it arrives while they are open.
TEST(InstanceGate, IdleConnectionsDoNotHoldUpAMessage) {
  const std::string program = UniqueProgramPath();
  TInbox inbox;
  TInstanceStart first = StartSingleInstance({program}, program, inbox.Call(), "");
  ASSERT_TRUE(first.IsFirst);
  first.Instance->SetOnReceive(inbox.Handler());
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(ConnectRaw(first.Instance->SocketName()));
    ASSERT_GE(idle.back(), 0);
  }
  TLinuxAppInstance second(first.Instance->Id());
  EXPECT_TRUE(second.Send({program, "behind.img"}));
  ASSERT_TRUE(inbox.WaitFor(1, 120000ms));
  EXPECT_EQ(inbox.Messages.back(), (TStringList{program, "behind.img"}));
  // Still open: the listener hung up on none of them to get to the message (a stall of the
  // whole machine past their deadline could end some, never all).
  size_t open = 0;
  for (int fd : idle) {
    char byte = 0;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
    ::close(fd);
  }
  EXPECT_GT(open, 0u);
  EXPECT_EQ(inbox.Count(), 1u);  // idle peers deliver nothing
}

TEST(InstanceGate, AMessageIsCutAfter65536Bytes) {
  const std::string program = UniqueProgramPath();
  TInbox inbox;
  TInstanceStart first = StartSingleInstance({program}, program, inbox.Call(), "");
  first.Instance->SetOnReceive(inbox.Handler());
  TLinuxAppInstance second(first.Instance->Id());
  const std::string head(100, 'h');
  const std::string tail(70000, 't');
  EXPECT_TRUE(second.Send({head, tail}));
  ASSERT_TRUE(inbox.WaitFor(1));
  ASSERT_EQ(inbox.Messages[0].size(), 2u);
  EXPECT_EQ(inbox.Messages[0][0], head);
  EXPECT_EQ(inbox.Messages[0][1].size(), 65536u - 101u);
}

// A handler that raised ends the listener; its socket goes with it, so the next start is
// the first instance instead of sending into a listener that no longer reads.
TEST(InstanceGate, AListenerThatRaisedLetsGoOfTheName) {
  const std::string program = UniqueProgramPath();
  TInstanceStart first = StartSingleInstance({program}, program, nullptr, "");
  std::atomic<int> calls{0};
  first.Instance->SetOnReceive([&](const TStringList&) {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  TLinuxAppInstance second(first.Instance->Id());
  EXPECT_TRUE(second.Send({program}));
  bool acquired = false;
  for (int i = 0; i < 100 && !acquired; ++i) {
    std::this_thread::sleep_for(20ms);
    TLinuxAppInstance third(first.Instance->Id());
    acquired = third.Acquire();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(acquired);
}

TEST(InstanceGate, ARestartTakesTheSocketOnceTheOldOwnerLetsGo) {
  const std::string program = UniqueProgramPath();
  TInbox inbox;
  TInstanceStart old = StartSingleInstance({program}, program, nullptr, "");
  ASSERT_TRUE(old.IsFirst);
  TInstanceStart restarted = StartSingleInstance({program, "-restart", "x.img"}, program, inbox.Call(), "");
  EXPECT_TRUE(restarted.IsFirst);  // at once
  restarted.Instance->SetOnReceive(inbox.Handler());
  // While the old owner listens, a start still reaches the old one, not the new.
  TInbox oldInbox;
  old.Instance->SetOnReceive(oldInbox.Handler());
  {
    TLinuxAppInstance client(restarted.Instance->Id());
    EXPECT_TRUE(client.Send({"to the old"}));
  }
  ASSERT_TRUE(oldInbox.WaitFor(1, 60000ms));
  EXPECT_EQ(inbox.Count(), 0u);
  old.Instance.reset();
  // Within a few polls the new process owns the name and receives.
  bool sent = false;
  for (int i = 0; i < 500 && !sent; ++i) {
    std::this_thread::sleep_for(20ms);
    TLinuxAppInstance client(restarted.Instance->Id());
    TInbox unused;
    sent = client.Send({"hello"}) && inbox.WaitFor(1, 500ms);
  }
  EXPECT_TRUE(sent);
}

// Peers of another user: run a Python client or squatter as user nobody.
class StrangerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || test::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true").ExitCode != 0)
      GTEST_SKIP() << "needs root and setpriv (util-linux) to run a peer as another user";
  }
  static std::string PythonAs(const std::string& script) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c " + test::ShellQuote(script);
  }
  static std::string PyName(const std::string& name) {
    std::string text = "b'\\x00";
    text += name.substr(1);
    return text + "'";
  }
};

TEST_F(StrangerTest, TheListenerIgnoresAnotherUsersMessage) {
  const std::string program = UniqueProgramPath();
  TInbox inbox;
  TInstanceStart first = StartSingleInstance({program}, program, inbox.Call(), "");
  first.Instance->SetOnReceive(inbox.Handler());
  const std::string script = "import socket\ns=socket.socket(socket.AF_UNIX)\ns.connect(" +
                             PyName(first.Instance->SocketName()) +
                             ")\ntry:\n s.sendall(b'/bin/x\\n/\\n')\nexcept (BrokenPipeError, ConnectionResetError):\n"
                             " pass\n"  // the listener may hang up on a stranger before the bytes go out
                             "s.close()\n";
  const test::TCommandResult r = test::RunCommand(PythonAs(script));
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // Our own message after it still arrives, and only ours.
  TLinuxAppInstance mine(first.Instance->Id());
  EXPECT_TRUE(mine.Send({"mine"}));
  ASSERT_TRUE(inbox.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(inbox.Messages[0], TStringList{"mine"});
}

TEST_F(StrangerTest, ANameHeldByAnotherUserIsNeverSentTo) {
  const std::string program = UniqueProgramPath();
  TLinuxAppInstance probe(InstanceId(program));
  test::TTempDir runtime;
  const std::string received = runtime / "squatter-received";
  ASSERT_EQ(::chmod(runtime.Path().c_str(), 0777), 0);
  // The squatter binds our name, accepts one connection and records what it gets.
  const std::string script = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.bind(" +
                             PyName(probe.SocketName()) +
                             ")\ns.listen(5)\nprint('ready',flush=True)\ns.settimeout(3)\n"
                             "try:\n c,_=s.accept()\n c.settimeout(1)\n d=c.recv(65536)\n"
                             " open(sys.argv[1],'wb').write(d)\nexcept Exception:\n pass\n";
  FILE* squatter = popen((PythonAs(script) + " " + test::ShellQuote(received)).c_str(), "r");
  ASSERT_NE(squatter, nullptr);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, squatter), nullptr);
  TInstanceStart start = StartSingleInstance({program, "secret.img"}, program, nullptr, runtime.Path());
  EXPECT_TRUE(start.IsFirst);
  EXPECT_NE(start.Warning.find("Another user"), std::string::npos);
  pclose(squatter);
  // It got a connection probe at most, never our arguments.
  EXPECT_EQ(test::RunCommand("cat " + test::ShellQuote(received) + " 2>/dev/null").Out.find("secret"),
            std::string::npos);
  // A later start of ours finds the fallback socket and forwards there.
  TInbox inbox;
  start.Instance->SetOnReceive(inbox.Handler());
  TLinuxAppInstance later(InstanceId(program), runtime.Path());
  EXPECT_TRUE(later.SendFallback({program, "later.img"}));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Messages[0], (TStringList{program, "later.img"}));
}

}  // namespace
}  // namespace pelmor::gui
