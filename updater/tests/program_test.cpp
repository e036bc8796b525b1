// The program Update of the program folder on a real X server against the local service over HTTPS:
// installed by the build's own setup program, it downloads that setup again, asks the running main
// program (played by the test on the channel between instances) to quit at the Install click, and the
// setup installs the newer program folder over its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/instance_channel.h"
#include "platform/os/process.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "uikit/tests/xvfb_environment.h"
#include "updater/update_wnd.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb_program.log")));

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool Contains(const std::string& path, const std::string& text) {
  return testing_support::ReadFile(path).find(text) != std::string::npos;
}

TEST(UpdateProgram, UpdateDownloadsAndAtInstallTheSetupReplacesTheProgramFolder) {
  platform::InitProcess();
  testing_support::TempDir dir;
  const std::string program = dir / "installed";
  ASSERT_EQ(testing_support::RunProgram({"sh", CORVANE_TEST_SETUP, program}), 0);
  testing_support::WriteFile(program + "/from-the-old-version", "stale");
  setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
  setenv("CORVANE_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("CORVANE_TEMP_DIR", (dir / "temp").c_str(), 1);
  ResetCachedFolders();

  const std::string folder = dir / "root/client/newClient/sync/corvanesync";
  fs::create_directories(folder);
  fs::copy_file(CORVANE_TEST_SETUP, folder + "/corvanesync_setup.exe");
  service::TestCertificates certs;
  ASSERT_TRUE(service::MakeTestCertificates(dir / "certs", {"localhost"}, {"127.0.0.1"}, &certs));
  setenv("CORVANE_CA_FILE", certs.caFile.c_str(), 1);
  service::PartPlan https{"https", {0}, {}};
  https.context.storageRoot = dir / "root";
  https.context.certFile = certs.certFile;
  https.context.keyFile = certs.keyFile;
  https.context.options = {{"update_version", "2.0.0.0"}};
  service::ServiceHost host;
  std::string error;
  ASSERT_TRUE(host.Start({https}, &error)) << error;

  // The user's configuration names the update service.
  CConfigDb::Instance()->BeepOn();
  ASSERT_TRUE(CConfigDb::Instance()->SaveMainItemInfo("crurl", "https://localhost:" + std::to_string(host.Ports(0).at(0)) + "/"));
  CConfigDb::Instance()->Close();
  CConfigDb::Destroy();

  std::mutex lock;
  std::vector<platform::ChannelRequest> requests;
  platform::ChannelServer mainProgram;
  ASSERT_TRUE(mainProgram.Start(platform::ChannelPath(kMainChannelName), [&](const platform::ChannelRequest& r) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(r);
    return platform::ChannelReply{true, 0};
  }));

  // Without a mode the updater shows nothing and ends.
  ASSERT_EQ(testing_support::RunProgram({program + "/Update"}), 0);

  const std::string output = dir / "update.out";
  const std::string log = dir / "data/Hestorn/NbxLog.log";
  testing_support::ChildProcess update;
  ASSERT_TRUE(update.Start({program + "/Update", "/update", "/english"}, output));
  ASSERT_TRUE(WaitFor([&] { return Contains(log, "the setup program is whole"); }, 60000))
      << testing_support::ReadFile(log) << testing_support::ReadFile(output);
  // A second updater ends at once and leaves the first alone.
  EXPECT_EQ(testing_support::RunProgram({program + "/Update", "/update"}), 0);
  EXPECT_FALSE(update.Exited());
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(requests.empty());
  }

  // The Install button of the centred window (the screen is the work area without a window manager).
  std::string found;
  ASSERT_EQ(testing_support::RunProgramOutput({"xdotool", "search", "--name", "^Corvane Sync$"}, &found), 0);
  std::string geometry;
  ASSERT_EQ(testing_support::RunProgramOutput({"xdotool", "getwindowgeometry", "--shell", found.substr(0, found.find('\n'))}, &geometry), 0);
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d", &x, &y), 2) << geometry;
  ASSERT_EQ(testing_support::RunProgram({"xdotool", "mousemove", std::to_string(x + 291), std::to_string(y + 101)}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(testing_support::RunProgram({"xdotool", "click", "1"}), 0);

  ASSERT_TRUE(WaitFor([&] { return update.Exited(); }, 20000)) << testing_support::ReadFile(output);
  ASSERT_TRUE(WaitFor([&] { return Contains(output, "installed into"); }, 60000)) << testing_support::ReadFile(output);
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].windowClass, "CorvaneSync");
    EXPECT_EQ(requests[0].windowTitle, "Corvane Sync");
    EXPECT_EQ(requests[0].command.command, platform::enCmdQuit);
  }
  EXPECT_FALSE(fs::exists(program + "/from-the-old-version"));
  EXPECT_TRUE(fs::exists(program + "/CorvaneSync"));
  EXPECT_TRUE(fs::exists(program + "/Update"));
  EXPECT_TRUE(Contains(log, "quit request to the main program"));
  mainProgram.Stop();
}

}  // namespace
