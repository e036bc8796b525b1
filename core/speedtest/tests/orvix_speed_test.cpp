// The speed test of OXTP servers: scripted echoes in place of the network (the echo sender is the seam),
// the configuration's server list, and the messages on a real message target.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/harness/harness_app.h"
#include "core/speedtest/tests/speed_test_fixture.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"

namespace speed_test {
namespace {

using core_harness::RecordedMessage;

// Round trips by host; nullopt is a lost echo. The same script answers every ping of a host.
struct Echoes {
  // Guards the two maps; delayMs is read outside it, so a test changes the delay only while no
  // speed test is running.
  std::mutex mutex;
  std::map<std::string, std::vector<std::optional<uint32_t>>> byHost;
  // Echoes already taken from each host's script. The count outlives a run, but a whole run takes
  // five from each script of five and so leaves the next run at its start.
  std::map<std::string, size_t> next;
  uint32_t delayMs = 0;  // spent in each echo, so that a cancel can fall inside a ping
};

class ScriptedSender : public platform::IEchoSender {
 public:
  explicit ScriptedSender(Echoes& e) : e_(e) {}
  bool Open() override { return true; }
  // False stands for a lost echo and leaves roundTripMs as it was. The address is turned back into
  // text because the scripts are keyed by dotted text.
  bool SendEcho(const in_addr& to, const uint8_t*, size_t, uint32_t, uint32_t* roundTripMs) override {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &to, text, sizeof text);
    // The sleep comes before the lock, so a slow echo does not keep the maps locked.
    if (e_.delayMs) platform::SleepMs(e_.delayMs);
    std::lock_guard<std::mutex> lock(e_.mutex);
    // A host without a script gets an empty one here, and its ping counts as lost.
    auto& script = e_.byHost[text];
    if (script.empty()) return false;
    const auto echo = script[e_.next[text]++ % script.size()];
    if (!echo) return false;
    *roundTripMs = *echo;
    return true;
  }
  void Close() override {}

 private:
  Echoes& e_;
};

class OrvixSpeed : public ::testing::Test {
 protected:
  void SetUp() override {
    core_harness::RunOnUiThread([] {});
    ASSERT_TRUE(app.SetUpFolders(dir.path() + "/app", CORVANE_CONFIG_TEMPLATE, ""));
    app.ConfigureSite(core_harness::SiteSettings{});
    CConfigDb* config = CConfigDb::Instance();
    config->AddOrvixServer(L"fast", L"127.0.0.1", 1, 1);
    config->AddOrvixServer(L"lossy", L"127.0.0.2", 1, 1);
    config->AddOrvixServer(L"instant", L"127.0.0.3", 1, 1);
    config->AddOrvixServer(L"nowhere", L"", 1, 1);
    echoes.byHost["127.0.0.1"] = {40, 40, 40, 40, 40};
    echoes.byHost["127.0.0.2"] = {std::nullopt, 10, std::nullopt, 10, std::nullopt};
    echoes.byHost["127.0.0.3"] = {0, 0, 0, 0, 0};
    // The factory captures the fixture, so it may be called only while the fixture lives; TearDown
    // switches the manager off first.
    speed.SetPingSeams(PingSeams{[this] { return std::make_unique<ScriptedSender>(echoes); }, [](uint32_t) {}});
    ASSERT_TRUE(speed.BeepOn());
    speed.SetTargetWindow(target.Handle());
  }
  void TearDown() override {
    speed.BeepOff();
    target.Drain();
    CConfigDb::Destroy();
  }
  // An end message left from an earlier run satisfies this too, so a test that runs twice clears
  // the target in between.
  bool WaitOver(uint32_t limitMs = 10000) {
    return target.WaitUntil([](const std::vector<RecordedMessage>& seen) { return HasKind(seen, enSpeedOver); },
                            limitMs);
  }

  testing_support::TempDir dir;
  core_harness::CHarnessApp app;
  core_harness::CMessageTarget target;
  Echoes echoes;
  // Declared last and so destroyed first, while the echoes and the target it was given still
  // exist.
  CTestSpeedManager speed;
};

TEST_F(OrvixSpeed, EveryServerIsPingedRatedAndTheFastestNamed) {
  speed.RequestTestSpeed(1);
  ASSERT_TRUE(WaitOver());
  target.Drain();
  const auto all = ProgressOf(target.Messages());
  // Each server: begin, five echo steps, then its result or its failure.
  const std::vector<std::wstring> lines = {L"fast", L"lossy", L"instant", L"nowhere"};
  EXPECT_EQ(OfKind(all, enSpeedLineBegin).size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<int> steps;
    for (const auto& p : all)
      if (p.kind == enSpeedProgress && p.line == lines[i]) steps.push_back(p.number);
    // Steps count echoes sent, not answered: the lossy server also climbs to 100 with three of its
    // five lost.
    EXPECT_EQ(steps, (std::vector<int>{20, 40, 60, 80, 100})) << i;
  }
  const auto results = OfKind(all, enSpeedLineResult);
  ASSERT_EQ(results.size(), 3u);
  // 5 x 32 bytes in 200 ms; 2 x 32 bytes in 3 x 1000 + 20 ms; nothing measurable in 0 ms.
  EXPECT_EQ(results[0].line, L"fast");
  // 160 bytes in 200 ms are 800 a second, and the expected argument is that number times 1024.
  EXPECT_EQ(results[0].text, FormatSpeed(800u * 1024u));
  // 64 bytes in 3020 ms are 21.19 a second, cut to 21 before the factor 1024.
  EXPECT_EQ(results[1].text, FormatSpeed(21u * 1024u));
  EXPECT_EQ(results[2].text, FormatSpeed(0));
  for (const auto& r : results) EXPECT_EQ(r.number, 100);
  const auto failed = OfKind(all, enSpeedLineFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].line, L"nowhere");
  const auto over = OfKind(all, enSpeedOver);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].line, L"fast");
  EXPECT_EQ(all.back().kind, enSpeedOver);
  EXPECT_FALSE(speed.IsBusy());
}

TEST_F(OrvixSpeed, OnlyASpeedAboveZeroBecomesBestAndAnEqualOneDoesNotReplaceIt) {
  CConfigDb::Destroy();
  app.ConfigureSite(core_harness::SiteSettings{});
  CConfigDb* config = CConfigDb::Instance();
  config->AddOrvixServer(L"zero", L"127.0.0.3", 1, 1);
  config->AddOrvixServer(L"first", L"127.0.0.1", 1, 1);
  // Same address as the line before, so the same 800 a second: the earlier line has to keep its
  // place.
  config->AddOrvixServer(L"same", L"127.0.0.1", 1, 1);
  speed.RequestTestSpeed(1);
  ASSERT_TRUE(WaitOver());
  target.Drain();
  EXPECT_EQ(OfKind(ProgressOf(target.Messages()), enSpeedOver)[0].line, L"first");

  // With nothing above zero the best line is empty.
  target.Clear();
  CConfigDb::Destroy();
  app.ConfigureSite(core_harness::SiteSettings{});
  CConfigDb::Instance()->AddOrvixServer(L"zero", L"127.0.0.3", 1, 1);
  speed.RequestTestSpeed(1);
  ASSERT_TRUE(WaitOver());
  target.Drain();
  EXPECT_EQ(OfKind(ProgressOf(target.Messages()), enSpeedOver)[0].line, L"");
}

TEST_F(OrvixSpeed, CancelStopsThePingsAndTheNextTestRunsWhole) {
  // At 30 ms an echo the three servers with scripts need at least 15 x 30 = 450 ms, which leaves
  // room to cancel after the first step.
  echoes.delayMs = 30;
  speed.RequestTestSpeed(1);
  ASSERT_TRUE(target.WaitUntil(
      [](const std::vector<RecordedMessage>& seen) { return HasKind(seen, enSpeedProgress); }, 10000));
  speed.RequestTestSpeed(1);  // refused: one runs
  speed.CancelTestSpeed();
  ASSERT_TRUE(WaitOver());
  target.Drain();
  EXPECT_LT(OfKind(ProgressOf(target.Messages()), enSpeedLineBegin).size(), 4u);
  // The end message is not taken as proof that the manager is idle; a request made while it is
  // still busy would be refused.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !speed.IsBusy(); }, testing_support::kLongWait));

  echoes.delayMs = 0;
  target.Clear();
  speed.CancelTestSpeed();  // a cancel with no test running changes nothing
  speed.RequestTestSpeed(1);
  ASSERT_TRUE(WaitOver());
  target.Drain();
  const auto all = ProgressOf(target.Messages());
  EXPECT_EQ(OfKind(all, enSpeedLineBegin).size(), 4u);
  EXPECT_EQ(OfKind(all, enSpeedOver).size(), 1u);
}

TEST_F(OrvixSpeed, WithoutATargetWindowTheTestRunsAndPostsNothing) {
  speed.SetTargetWindow(nullptr);
  speed.RequestTestSpeed(1);
  // With no messages to wait for, the busy flag is what tells that the run has ended.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !speed.IsBusy(); }, 10000));
  target.Drain();
  EXPECT_EQ(target.Count(WM_TESTSPEED_PROGRESS), 0u);
}

}  // namespace
}  // namespace speed_test
