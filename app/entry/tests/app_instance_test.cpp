#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/entry/app_instance.h"
#include "app/entry/global_startup.h"
#include "app/entry/logging.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/instance_channel.h"
#include "platform/os/instance_lock.h"

extern char** environ;

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Folders of one test: the program folder is the built one, data and private folders are fresh.
class Folders {
 public:
  Folders() {
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    setenv("CORVANE_DATA_DIR", (temp_ / "data").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", (temp_ / "run").c_str(), 1);
    ResetCachedFolders();
  }
  ~Folders() {
    unsetenv("CORVANE_PROGRAM_DIR");
    unsetenv("CORVANE_DATA_DIR");
    unsetenv("CORVANE_TEMP_DIR");
    ResetCachedFolders();
  }
  std::string operator/(const std::string& name) const { return temp_ / name; }

 private:
  TempDir temp_;
};

// One run of the peer program (the entry with stand-in windows) in the test's folders.
class Peer {
 public:
  Peer(const Folders& folders, std::map<std::string, std::string> env, std::vector<std::string> args)
      : record_(folders / "record.txt") {
    env["PEER_RECORD"] = record_;
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || env.count(name)) continue;
      envText.push_back(entry);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), CORVANE_TEST_PEER);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = folders / ("stderr-" + std::to_string(++count_) + ".txt");
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, CORVANE_TEST_PEER, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    stderrPath_ = err;
  }
  ~Peer() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFile(stderrPath_); }

  // The record line of this process that holds text; "" when none came within the time.
  std::string WaitLine(const std::string& text, int timeoutMs = 10000) const {
    const std::string mine = " pid=" + std::to_string(pid_);
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos && line.size() >= mine.size() &&
            line.compare(line.size() - mine.size(), mine.size(), mine) == 0) {
          return line;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  // The exit code; -1 when the process did not end within the time.
  int WaitExit(int timeoutMs = 10000) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  static inline int count_ = 0;
  std::string record_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// What the updater does: the quit command to a window of the running program.
bool SendQuit(const wchar_t* cls) {
  platform::ChannelRequest request;
  request.op = platform::ChannelRequest::kCommand;
  request.windowClass = WideToUtf8(cls);
  request.windowTitle = "Corvane Sync";
  platform::MakeCopyDataCommand(platform::enCmdQuit, L"", L"", &request.command);
  platform::ChannelReply reply;
  const auto result = platform::SendChannelRequest(platform::ChannelPath(app::kChannelName), request, &reply, 5000);
  EXPECT_EQ(result, platform::ChannelSendResult::kOk);
  return result == platform::ChannelSendResult::kOk && reply.found;
}

std::vector<std::string> WebArgs(const std::string& user, const std::string& password) {
  return {"-UploadFile", "-WebRequest", "-Src:/data/a b", "-Dst:Remote:\\up", "-user:" + user,
          "-pwd:" + password, "-platform:", "-type:", "-openid:"};
}

// The browser's form: the site and the user id the service gave at the sign-in.
std::vector<std::string> BrowserArgs(const std::string& userId) {
  return {"-UploadFile",      "-ChromeWebRequest",    "-Src:/data/a b",
          "-Dst:Remote:\\up", "-platform:Local HTTP", "-userid:" + userId};
}

}  // namespace

TEST(AppInstance, FirstRunFromEitherUninstallKey) {
  TempDir program;
  setenv("CORVANE_PROGRAM_DIR", program.path().c_str(), 1);
  const std::string key = "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync]\n";
  const std::string wow = "[SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync]\n";
  app::CAppInstance& instance = app::CAppInstance::Get();
  // The field keeps its value where no key opens, so the steps run in this order.
  struct Step {
    std::string file;
    bool expect;
  } steps[] = {
      {"", false},                                      // no file
      {key + "FirstRun=1\n", true},
      {key + "FirstRun=0\n", false},
      {key + "FirstRun=1\n" + wow + "FirstRun=0\n", false},  // the second key's answer wins
      {key + "FirstRun=1\n" + wow + "Other=1\n", true},      // a key without the value: the first text again
      {key + "Other=1\n", false},
      {key + "FirstRun=1\n", true},
      {"[Unrelated]\nFirstRun=0\n", true},              // no key opens: unchanged
  };
  for (const auto& s : steps) {
    WriteFile(program / "machine.reg", s.file);
    EXPECT_EQ(instance.ReadFirstRun(), s.expect) << s.file;
    EXPECT_EQ(instance.IsFirstRun(), s.expect);
  }
  unsetenv("CORVANE_PROGRAM_DIR");
}

TEST(AppInstance, LoopTurnsAltQuestionMarkAndSlashIntoTheSwallowedCommand) {
  static std::vector<std::pair<UINT, WPARAM>> seen;
  seen.clear();
  WNDCLASSEXW wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_SYSCHAR || m == WM_COMMAND || m == WM_CHAR) seen.emplace_back(m, w);
    return DefWindowProcW(h, m, w, l);
  };
  wc.lpszClassName = L"AcceleratorProbe";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, L"AcceleratorProbe", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  PostMessageW(hwnd, WM_SYSCHAR, L'?', 0);
  PostMessageW(hwnd, WM_SYSCHAR, L'/', 0);
  PostMessageW(hwnd, WM_SYSCHAR, L'x', 0);
  PostMessageW(hwnd, WM_CHAR, L'?', 0);
  PostQuitMessage(0);
  app::CAppInstance::Get().RunMessageLoop();
  const std::vector<std::pair<UINT, WPARAM>> expect = {{WM_COMMAND, app::kAcceleratorCommand},
                                                       {WM_COMMAND, app::kAcceleratorCommand},
                                                       {WM_SYSCHAR, L'x'},
                                                       {WM_CHAR, L'?'}};
  EXPECT_EQ(seen, expect);
  DestroyWindow(hwnd);
  EXPECT_NE(app::TaskbarCreatedMessage(), 0u);
  EXPECT_NE(app::CommandTypeRegisterMessage(), app::TaskbarCreatedMessage());
}

TEST(AppInstance, LogLevelFromLogXml) {
  TempDir dir;
  struct Case {
    const char* text;
    int level;
  } cases[] = {
      {"<log><loglevel>3</loglevel></log>", 3},
      {"<?xml version=\"1.0\"?>\n<log>\n  <loglevel>12abc</loglevel>\n</log>", 12},
      {"<log><loglevel>abc</loglevel></log>", 0},
      {"<log><other>3</other></log>", 6},
      {"<log><loglevel>3</log>", 6},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "log.xml", c.text);
    EXPECT_EQ(app::ReadLogLevel(Utf8ToWide(dir / "log.xml")), c.level) << c.text;
  }
  EXPECT_EQ(app::ReadLogLevel(Utf8ToWide(dir / "none.xml")), 6);
}

TEST(AppInstance, ShutdownStopsThePoolAndSavesOnceForEachStart) {
  Folders folders;
  for (int life = 0; life < 2; ++life) {
    app::StartLogging();
    CConfigDb::Instance()->BeepOn();
    CConfigDb::Instance()->SetMainInt("language", 1);
    app::GlobalStartup();
    ASSERT_TRUE(CThreadPoolHelp::Exists());
    EXPECT_TRUE(CThreadPoolHelp::Instance()->IsStarted());
    EXPECT_EQ(CLanuageHelp::Instance()->GetText(app::kWindowTitleText), L"Corvane 同步");
    CConfigDb::Instance()->SetUserName("life" + std::to_string(life));
    app::GlobalShutdown();
    // No main window opened, yet the pool's threads are gone with the run.
    EXPECT_FALSE(CThreadPoolHelp::Exists());
    EXPECT_FALSE(CLanuageHelp::Exists());
    EXPECT_FALSE(CConfigDb::Exists());
    CConfigDb::Instance()->BeepOn();
    EXPECT_EQ(CConfigDb::Instance()->GetUserName(), "life" + std::to_string(life));
    CConfigDb::Destroy();
  }
}

TEST(AppInstanceProcess, RequestWhileLoginShowsMakesItQuitAndTakesOver) {
  Folders folders;
  Peer first(folders, {{"PEER_MODE", "login"}}, {});
  ASSERT_NE(first.WaitLine("login-shown"), "");
  Peer second(folders, {{"PEER_MODE", "login"}}, WebArgs("carol", "pw"));
  EXPECT_NE(first.WaitLine("login-quit"), "");
  EXPECT_EQ(first.WaitExit(), 0);
  const std::string shown = second.WaitLine("login-shown");
  EXPECT_NE(shown.find("request=1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("lock=1"), std::string::npos) << shown;
  EXPECT_TRUE(SendQuit(app::kLoginWindowClass));
  EXPECT_EQ(second.WaitExit(), 0);
}

TEST(AppInstanceProcess, RequestOfTheSignedInUserGoesToTheMainWindow) {
  Folders folders;
  // The running instance is asked who is signed in: it saves the settings only at its end, so in its
  // first life the file names nobody.
  Peer running(folders, {{"PEER_MODE", "main"}, {"PEER_USER", "alice"}}, {});
  ASSERT_NE(running.WaitLine("main-shown"), "");
  Peer same(folders, {{"PEER_MODE", "main"}}, WebArgs("alice", "pw"));
  EXPECT_EQ(same.WaitExit(), 0);
  EXPECT_NE(running.WaitLine("command 0 /data/a b Remote:\\up"), "");
  EXPECT_EQ(same.WaitLine("shown", 0), "");  // it showed no window of its own

  Peer plain(folders, {{"PEER_MODE", "main"}}, {});
  EXPECT_EQ(plain.WaitExit(), 0);
  EXPECT_NE(running.WaitLine("restore"), "");
  EXPECT_TRUE(SendQuit(app::kMainWindowClass));
  EXPECT_EQ(running.WaitExit(), 0);

  // Now the file names alice, but bob is signed in: alice's request is not carried out in bob's session.
  Peer bob(folders, {{"PEER_MODE", "main"}, {"PEER_USER", "bob"}}, {});
  ASSERT_NE(bob.WaitLine("main-shown"), "");
  Peer alice(folders, {{"PEER_MODE", "main"}, {"PEER_USER", "alice"}}, WebArgs("alice", "pw"));
  EXPECT_NE(bob.WaitLine("main-quit"), "");
  EXPECT_EQ(bob.WaitExit(), 0);
  EXPECT_EQ(bob.WaitLine("command", 0), "");
  EXPECT_NE(alice.WaitLine("main-shown"), "");
  EXPECT_TRUE(SendQuit(app::kMainWindowClass));
  EXPECT_EQ(alice.WaitExit(), 0);
}

// The browser names the user by the id the service gave at the sign-in. The running instance answers
// with the id of its own sign-in, not with the one the settings file held at its start (here that of an
// earlier life of another user; in a first life, nobody's).
TEST(AppInstanceProcess, BrowserRequestGoesToTheSessionOfItsUserIdOnly) {
  Folders folders;
  {
    // An earlier life of user 1002 leaves its id in the settings file.
    Peer earlier(folders, {{"PEER_MODE", "main"}, {"PEER_USER", "demo"}, {"PEER_USER_ID", "1002"}}, {});
    ASSERT_NE(earlier.WaitLine("main-shown"), "");
    EXPECT_TRUE(SendQuit(app::kMainWindowClass));
    EXPECT_EQ(earlier.WaitExit(), 0);
  }
  Peer running(folders, {{"PEER_MODE", "main"}, {"PEER_USER", "demo"}, {"PEER_USER_ID", "1001"}}, {});
  ASSERT_NE(running.WaitLine("main-shown"), "");

  Peer same(folders, {{"PEER_MODE", "login"}}, BrowserArgs("1001"));
  EXPECT_EQ(same.WaitExit(), 0) << same.Stderr();
  EXPECT_NE(running.WaitLine("command 0 /data/a b Remote:\\up"), "");
  EXPECT_EQ(running.WaitLine("main-quit", 0), "");

  // The earlier user's request is not carried out in this session: it is asked to end, and the start
  // that asked takes over.
  Peer earlierUser(folders, {{"PEER_MODE", "login"}}, BrowserArgs("1002"));
  EXPECT_NE(running.WaitLine("main-quit"), "");
  EXPECT_EQ(running.WaitExit(), 0);
  const std::string shown = earlierUser.WaitLine("login-shown");
  EXPECT_NE(shown.find("lock=1"), std::string::npos) << shown;
  EXPECT_TRUE(SendQuit(app::kLoginWindowClass));
  EXPECT_EQ(earlierUser.WaitExit(), 0);
}

// The instance lock is held, but the holder does not answer, or answers only in part: a start with a request
// neither runs beside it nor asks it to quit on a guess. It says why and ends with an error.
TEST(AppInstanceProcess, ARequestThatCannotBeHandedOverEndsItsStartWithTheReason) {
  struct Case {
    const char* name;
    bool listens;
    bool saysWhoIsSignedIn;  // else its main window does not answer that in time
    const char* reason;
  };
  const Case cases[] = {
      {"nobody answers", false, false, "it did not answer"},
      {"the identity is not told", true, false, "it did not say who is signed in there"},
      {"the request is not taken", true, true, "its main window did not take the request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Folders folders;
    platform::InstanceLock held(app::kInstanceLockName);
    ASSERT_EQ(held.TryAcquire(), platform::InstanceLock::Result::kAcquired);
    std::mutex lock;
    std::vector<int32_t> commands;
    platform::ChannelServer running;
    if (k.listens) {
      ASSERT_TRUE(running.Start(platform::ChannelPath(app::kChannelName), [&](const platform::ChannelRequest& r) {
        platform::ChannelReply reply(r.windowClass == "CorvaneSync");
        if (r.op == platform::ChannelRequest::kIdentity) {
          reply.found = k.saysWhoIsSignedIn;
          reply.user = "alice";
        } else if (r.op == platform::ChannelRequest::kCommand) {
          std::lock_guard<std::mutex> guard(lock);
          commands.push_back(r.command.command);
          reply.found = false;  // as when the window did not serve it in time
        }
        return reply;
      }));
    }
    Peer second(folders, {{"PEER_MODE", "main"}}, WebArgs("alice", "pw"));
    EXPECT_EQ(second.WaitExit(), 1);
    EXPECT_EQ(second.WaitLine("shown", 0), "");
    EXPECT_NE(second.Stderr().find(k.reason), std::string::npos) << second.Stderr();
    running.Stop();
    std::lock_guard<std::mutex> guard(lock);
    // Never a quit: only the request itself, where it came to that.
    EXPECT_EQ(commands, k.saysWhoIsSignedIn ? std::vector<int32_t>{0} : std::vector<int32_t>{});
  }
}

TEST(AppInstanceProcess, OtherUserWaitsForTheShutdownAndNeverShowsThePassword) {
  Folders folders;
  Peer first(folders, {{"PEER_MODE", "main"}, {"PEER_USER", "alice"}, {"PEER_MARKER", "saved-by-first"},
                       {"PEER_SLOW_MS", "600"}},
             {});
  ASSERT_NE(first.WaitLine("main-shown"), "");
  Peer second(folders, {{"PEER_MODE", "login"}}, WebArgs("dave", "hunter2"));
  // While the second instance waits for the first, its arguments no longer hold the password.
  bool wiped = false;
  for (int i = 0; i < 150 && !wiped; ++i) {
    const std::string cmdline = ReadFile("/proc/" + std::to_string(second.pid()) + "/cmdline");
    wiped = cmdline.find("-user:dave") != std::string::npos && cmdline.find("hunter2") == std::string::npos;
    if (!wiped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(wiped);
  EXPECT_NE(first.WaitLine("main-quit"), "");
  EXPECT_EQ(first.WaitExit(), 0);
  // It read the settings only after the first had saved them on its way out.
  const std::string shown = second.WaitLine("login-shown");
  EXPECT_NE(shown.find("projectdir=saved-by-first"), std::string::npos) << shown;
  EXPECT_NE(shown.find("lock=1"), std::string::npos) << shown;
  EXPECT_TRUE(SendQuit(app::kLoginWindowClass));
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(second.Stderr().find("hunter2"), std::string::npos);
}

// A temporary folder that others may enter holds no lock: the start runs alone and says why, so that a
// second start running beside it is explained.
TEST(AppInstanceProcess, AnOpenTemporaryFolderIsNamedAsWhyNoLockIsHeld) {
  Folders folders;
  ASSERT_EQ(mkdir((folders / "run").c_str(), 0755), 0);
  ASSERT_EQ(chmod((folders / "run").c_str(), 0755), 0);
  Peer peer(folders, {{"PEER_MODE", "login"}}, {});
  const std::string shown = peer.WaitLine("login-shown");
  EXPECT_NE(shown.find("lock=0"), std::string::npos) << shown;
  kill(peer.pid(), SIGTERM);
  peer.WaitExit();
  EXPECT_NE(peer.Stderr().find("runs without its instance lock: the temporary folder is not usable"), std::string::npos)
      << peer.Stderr();
}

TEST(AppInstanceProcess, RestartRunsAnotherLifeWithoutTheRequest) {
  Folders folders;
  Peer peer(folders, {{"PEER_MODE", "restart"}, {"PEER_USER", "alice"}}, WebArgs("alice", "pw"));
  const std::string first = peer.WaitLine("main-shown life=1");
  EXPECT_NE(first.find("request=1"), std::string::npos) << first;
  const std::string second = peer.WaitLine("login-shown life=2");
  EXPECT_NE(second.find("request=0"), std::string::npos) << second;
  EXPECT_NE(second.find("lock=1"), std::string::npos) << second;
  EXPECT_TRUE(SendQuit(app::kLoginWindowClass));
  EXPECT_EQ(peer.WaitExit(), 0);
}

TEST(AppInstanceProcess, RequestWithAMissingValueEndsThatLifeOnly) {
  Folders folders;
  Peer peer(folders, {{"PEER_MODE", "login"}}, WebArgs("erin", ""));
  const std::string shown = peer.WaitLine("login-shown life=1");
  EXPECT_NE(shown.find("request=0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("lock=1"), std::string::npos) << shown;
  EXPECT_TRUE(SendQuit(app::kLoginWindowClass));
  EXPECT_EQ(peer.WaitExit(), 0);
  EXPECT_NE(peer.Stderr().find("Paramater error"), std::string::npos);
}
