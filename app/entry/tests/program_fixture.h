#pragma once
// The program CorvaneSync of the built program folder, run as a process of its own on the test's X server
// against the local service, as the tests that start the whole program drive it: a program folder of the
// test's own whose site list and update address the test points at its service, the program started
// and waited for, its windows found by their size, the sign-in typed with real input, and requests
// handed to its running main window as a second start hands them over. One fixture, so that each such
// test starts and signs in the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/entry/app_instance.h"
#include "app/entry/tests/program_folder.h"
#include "foundation/config/config_db.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/copy_data_command.h"
#include "platform/os/instance_channel.h"
#include "uikit/tests/x_driving.h"

extern char** environ;

namespace app_testing {

inline void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A visible window of that size ("960x600" the main window, "300x280" the login window, both titled
// "Corvane Sync"; the settings window and the message boxes have no title) whose name matches title,
// once it shows; looked for at least once, empty when none shows in time.
inline std::string FindWindow(const std::string& size, int timeoutMs = 15000, const std::string& title = "") {
  for (int waited = 0;; waited += 100) {
    const std::string ids =
        testing_support::Capture("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null");
    for (const std::string& id : Lines(ids))
      if (!id.empty() &&
          testing_support::Capture("xdotool getwindowgeometry " + id).find("Geometry: " + size) != std::string::npos)
        return id;
    if (waited >= timeoutMs) return "";
    Pause(100);
  }
}
inline std::string FindLoginWindow(int timeoutMs = 15000) { return FindWindow("300x280", timeoutMs, "^Corvane Sync$"); }
inline std::string FindMainWindow(int timeoutMs = 15000) { return FindWindow("960x600", timeoutMs, "^Corvane Sync$"); }

// A press of the left button at (x, y) of the window.
inline void ClickIn(const std::string& window, int x, int y) {
  ASSERT_EQ(testing_support::Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)}), 0);
  Pause(150);
  ASSERT_EQ(testing_support::Xdo({"click", "1"}), 0);
  Pause(250);
}

// The login window's sign-in: the user typed into its edit (none: the stored user is kept), then the
// password, then Return.
inline void SignIn(const std::string& login, const std::string& user, const std::string& password) {
  ClickIn(login, 155, 121);  // the user edit
  if (!user.empty()) {
    ASSERT_EQ(testing_support::Xdo({"type", "--delay", "15", user}), 0);
  }
  ClickIn(login, 155, 156);  // the password edit
  ASSERT_EQ(testing_support::Xdo({"type", "--delay", "15", password}), 0);
  ASSERT_EQ(testing_support::Xdo({"key", "Return"}), 0);
}

// A request handed to the running program's main window, as a second start with a command line (or the
// updater, with the quit command) hands it over; false when no main window took it.
inline bool SendToMainWindow(platform::CopyDataCommandKind kind, const std::wstring& first, const std::wstring& second) {
  platform::ChannelRequest request;
  request.op = platform::ChannelRequest::kCommand;
  request.windowClass = "CorvaneSync";
  request.windowTitle = "Corvane Sync";
  if (!platform::MakeCopyDataCommand(kind, first, second, &request.command)) return false;
  platform::ChannelReply reply;
  return platform::SendChannelRequest(platform::ChannelPath(app::kChannelName), request, &reply, 5000) ==
             platform::ChannelSendResult::kOk &&
         reply.found;
}
inline bool SendQuitToMainWindow() { return SendToMainWindow(platform::enCmdQuit, L"", L""); }

// The program of the built folder with these arguments, its error output in errPath; killed if it is
// still running when this goes.
class Program {
 public:
  Program(std::vector<std::string> args, const std::string& errPath) : errPath_(errPath) {
    args.insert(args.begin(), CORVANE_TEST_DIST_DIR "CorvaneSync");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Pid() const { return std::to_string(pid_); }
  // Still running: its status is collected when it has ended.
  bool Running() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Its exit code (128 + the signal that ended it); a failure of the test, with its error output, when it
  // does not end in time or ends with another code than 0.
  int WaitExit(int timeoutMs = 15000) {
    for (int waited = 0; waited <= timeoutMs && Running(); waited += 20) Pause(20);
    if (Running()) {
      ADD_FAILURE() << "still running:\n" << testing_support::ReadFile(errPath_).substr(0, 6000);
      return -1;
    }
    const int code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    if (code != 0) ADD_FAILURE() << "exit " << code << ":\n" << testing_support::ReadFile(errPath_).substr(0, 6000);
    return code;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The test's folder (dir_) with the program folder (program_) in it, the program's folders below it, and
// an update list that names nothing newer than the running version, so the update check ends unseen.
class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = MakeProgramFolder(CORVANE_TEST_DIST_DIR, dir_.path(), {"net_site_info"});
    std::filesystem::create_directories(dir_ / "root/client");
    UseProgramFolders(program_, dir_.path());
    testing_support::WriteFile(dir_ / "root/client/update.xml",
                               "<update><version>1.0.0.1</version><miniversion>1.0.0.0</miniversion></update>");
  }
  void TearDown() override { LeaveProgramFolders(); }

  // The program's site list is the one the service's HTTP part serves on that port; its update check
  // asks at updateUrl.
  void PointAtService(uint16_t sitePort, const std::string& updateUrl) {
    std::ofstream(program_ + "/net_site_info") << "http://127.0.0.1:" << sitePort << "/siteinfo.xml\r\n";
    CConfigDb::Instance()->BeepOn();
    CConfigDb::Instance()->SaveMainItemInfo("crurl", updateUrl);
    CConfigDb::Destroy();
  }

  testing_support::TempDir dir_;
  std::string program_;
};

}  // namespace app_testing
