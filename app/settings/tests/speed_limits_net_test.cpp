// The speed limits of the transfer-line page against the real service and library, over each engine (the
// UDP engine, and the OXTP engine with oxcp against the service's OXTP endpoint): a limit saved on the
// page reaches the running workers at once, holds an upload and a download to it, is kept in the settings
// file and holds the transfers again after the scheduler starts anew.
//
// A limit can only be checked from below without depending on the machine's load: a transfer under a
// working limit is never faster than the limit plus the tolerance, however busy the machine is. How
// close it comes to the limit from below depends on the machine; the test prints its figures.
#include <chrono>
#include <climits>

#include "app/settings/agent_set_page.h"
#include "core/scheduler/tests/transfer_fixture.h"
#include "foundation/config/config_db.h"
#include "uikit/window_host.h"

namespace {

using transfer_test::RandomBytes;
using transfer_test::TransferNet;
namespace fs = std::filesystem;

constexpr int32_t kLimitKb = 1024;
constexpr size_t kFileBytes = 3u << 20;
// The slowest a transfer under the limit may take: the whole file at the limit plus 10 %.
constexpr double kShortestSeconds = kFileBytes / (1.10 * kLimitKb * 1024.0);

class SpeedLimits : public TransferNet, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { Start(GetParam()); }
  fs::path Remote(const std::string& relative) const {
    return GetParam() == 0 ? UdxRemote(relative) : OxtpRemote(relative);
  }
  // The page as the settings window builds it; its host has no window, which Save does not need when
  // engine and line stay as they are.
  void SaveLimitsOnThePage(const std::wstring& send, const std::wstring& receive) {
    CWindowLessContainerImp host;
    auto* page = new CAgentSetPage(&host);
    host.AddChild(page);
    page->sendLimitBox->state = 1;
    page->sendSpeedEdit->SetText(send, false);
    page->recvLimitBox->state = 1;
    page->recvSpeedEdit->SetText(receive, false);
    EXPECT_EQ(page->Save(), CAgentSetPage::kUnchanged);
  }
  // Seconds from handing the packet over to its completion.
  double Timed(CFilePacket* packet) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitComplete(packet, 120000));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double Upload(const std::string& name) {
    const fs::path file = fs::path(dir.path()) / "files" / name;
    fs::create_directories(file.parent_path());
    testing_support::WriteFile(file.string(), RandomBytes(kFileBytes, 11));
    CFilePacket* packet = app.Upload({Utf8ToWide(file.string())}, L"proj");
    const double seconds = Timed(packet);
    EXPECT_EQ(fs::file_size(Remote("proj/" + name)), kFileBytes);
    return seconds;
  }
  double Download(const std::string& name) {
    fs::create_directories(Remote("proj"));
    testing_support::WriteFile(Remote("proj/" + name).string(), RandomBytes(kFileBytes, 12));
    const fs::path back = fs::path(dir.path()) / "back";
    fs::create_directories(back);
    CFilePacket* packet = app.Download({Utf8ToWide(name)}, false, L"proj", Utf8ToWide(back.string()));
    const double seconds = Timed(packet);
    EXPECT_EQ(fs::file_size(back / name), kFileBytes);
    return seconds;
  }
};

}  // namespace

TEST(SpeedLimitText, IsReadAsLeadingDigitsAndSaturates) {
  const std::pair<std::wstring, int32_t> cases[] = {
      {L"", 0},           {L"KB", 0},          {L"0", 0},           {L"0012", 12},
      {L"12abc", 12},     {L"1024", 1024},     {L"2147483647", INT_MAX}, {L"2147483648", INT_MAX},
      {L"99999999999999999999", INT_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ReadSpeedLimit(text), value) << WideToUtf8(text);
}

double MiBPerSecond(double seconds) { return kFileBytes / seconds / (1 << 20); }

TEST_P(SpeedLimits, ALimitSavedOnThePageHoldsTransfersAtOnceAndAfterTheSchedulerStartsAgain) {
  SaveLimitsOnThePage(L"1024", L"01024");
  const double up = Upload("up.bin");
  const double down = Download("down.bin");
  RecordProperty("upload_seconds", std::to_string(up));
  RecordProperty("download_seconds", std::to_string(down));
  EXPECT_GE(up, kShortestSeconds) << "upload faster than the limit";
  EXPECT_GE(down, kShortestSeconds) << "download faster than the limit";

  // Kept in the settings file: a fresh reading of it finds the limits.
  CConfigDb* config = CConfigDb::Instance();
  ASSERT_TRUE(config->SaveConfig());
  {
    CConfigDb stored;
    stored.BeepOn();
    EXPECT_EQ(stored.GetMainInt("limitsendspeed"), 1);
    EXPECT_EQ(stored.GetMainInt("maxsendspeed"), kLimitKb);
    EXPECT_EQ(stored.GetMainInt("limitrecvspeed"), 1);
    EXPECT_EQ(stored.GetMainInt("maxrecvspeed"), kLimitKb);
    stored.Close();
  }
  // The scheduler of the next start applies them again.
  app.MainWindowBeepOff();
  ASSERT_TRUE(app.MainWindowBeepOn());
  const double again = Upload("again.bin");
  RecordProperty("upload_after_restart_seconds", std::to_string(again));
  EXPECT_GE(again, kShortestSeconds) << "upload after the restart faster than the limit";
  std::printf("%s engine under %d KB/s, 3 MiB: upload %.2f s (%.3f MiB/s), download %.2f s (%.3f MiB/s), upload "
              "after restart %.2f s (%.3f MiB/s); at least %.2f s\n",
              GetParam() == 0 ? "UDP" : "OXTP", kLimitKb, up, MiBPerSecond(up), down, MiBPerSecond(down), again,
              MiBPerSecond(again), kShortestSeconds);
}

INSTANTIATE_TEST_SUITE_P(Engines, SpeedLimits, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Udx" : "Oxtp"; });
