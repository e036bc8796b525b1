// The speed test of agents against the service program: its transfer lines (part "lines") measured
// through the real transfer library, over the UDP engine that the running scheduler's object runs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "core/scheduler/tests/transfer_fixture.h"
#include "core/speedtest/tests/speed_test_fixture.h"
#include "foundation/system/system_util.h"

extern char** environ;

namespace speed_test {
namespace {

using core_harness::RecordedMessage;
using transfer_test::TransferNet;

// The service program with the lines part alone, on free ports.
class LinesProcess {
 public:
  ~LinesProcess() { Stop(); }
  bool Start(const std::string& workDir, const std::string& kinds, int count) {
    const std::string ready = workDir + "/lines-ready";
    std::string ports = "lines=0";
    for (int i = 1; i < count; ++i) ports += ",0";
    std::vector<std::string> args = {CORVANE_SERVICE_PROGRAM, "--ready", ready, ports, "--opt", "kinds=" + kinds};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    if (!testing_support::WaitFor([&] { return std::filesystem::exists(ready); }, 15000)) return false;
    std::ifstream in(ready);
    std::string name;
    while (in >> name) {
      if (name != "lines") continue;
      for (int i = 0, port = 0; i < count && in >> port; ++i) this->ports.push_back(port);
    }
    return static_cast<int>(this->ports.size()) == count;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  std::vector<int> ports;

 private:
  pid_t pid_ = 0;
};

// A site list of the harness's site (id 1) with one agent group of the given lines, and another site's
// agent that must not be taken.
std::string SiteList(const std::vector<std::pair<std::string, int>>& lines) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sitelist>\n <site id=\"1\" name=\"local\">\n  <agent>\n";
  for (const auto& [name, port] : lines)
    doc += "   <server name=\"" + name + "\" host=\"127.0.0.1\" tport=\"" + std::to_string(port) + "\"/>\n";
  doc += "  </agent>\n </site>\n <site id=\"2\"><agent><server name=\"elsewhere\" host=\"127.0.0.1\" tport=\"1\"/>"
         "</agent></site>\n</sitelist>\n";
  return doc;
}

class AgentSpeed : public TransferNet {
 protected:
  void StartSpeed(const std::string& kinds, int count, CTestSpeedManager::Timing timing = Fast()) {
    ASSERT_TRUE(lines.Start(dir.path(), kinds, count));
    speed = std::make_unique<CTestSpeedManager>();
    speed->SetTiming(timing);
    ASSERT_TRUE(speed->BeepOn());
    speed->SetTargetWindow(target.Handle());
  }
  static CTestSpeedManager::Timing Fast() {
    CTestSpeedManager::Timing t;
    t.testSeconds = 1;
    t.progressStepMs = 100;
    t.progressLimitMs = 500;
    t.agentLimitMs = 30000;
    return t;
  }
  void TearDown() override {
    if (speed) speed->BeepOff();
    speed.reset();
    target.Drain();
    // The engine goes first: a line whose connection it still retries must not be closed under it.
    TransferNet::TearDown();
    lines.Stop();
  }
  bool WaitKind(int kind, uint32_t limitMs = 60000) {
    return target.WaitUntil([kind](const std::vector<RecordedMessage>& seen) { return HasKind(seen, kind); },
                            limitMs);
  }
  // "12.34MB/s" back to bytes per second, near enough to compare lines.
  static double Figure(const std::wstring& text) {
    const double value = std::wcstod(text.c_str(), nullptr);
    if (text.find(L"MB/s") != std::wstring::npos) return value * 1048576.0;
    if (text.find(L"KB/s") != std::wstring::npos) return value * 1024.0;
    return value;
  }

  LinesProcess lines;
  core_harness::CMessageTarget target;
  std::unique_ptr<CTestSpeedManager> speed;
};

TEST_F(AgentSpeed, ThreeLinesReportProgressAndSpeedsAndTheFastestIsNamed) {
  StartSpeed("ok,ok,ok", 3);
  speed->SetAgentList(SiteList({{"one", lines.ports[0]}, {"two", lines.ports[1]}, {"three", lines.ports[2]}}));
  ASSERT_EQ(speed->Agents().size(), 3u);
  EXPECT_EQ(speed->Agents()[1].name, "two");
  EXPECT_EQ(speed->Agents()[1].connectMode, 1);
  speed->RequestTestSpeed(0);
  ASSERT_TRUE(WaitKind(enSpeedOver));
  target.Drain();
  const auto all = ProgressOf(target.Messages());
  const auto results = OfKind(all, enSpeedLineResult);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(OfKind(all, enSpeedLineFailed).empty());
  double best = -1;
  std::wstring bestLine;
  const std::vector<std::wstring> names = {L"one", L"two", L"three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].line, names[i]);
    EXPECT_GT(Figure(results[i].text), 0.0) << results[i].text;
    if (Figure(results[i].text) > best) {
      best = Figure(results[i].text);
      bestLine = results[i].line;
    }
    // The line began, its progress was animated from 20 percent on, and its result came after.
    size_t begin = all.size(), progress = all.size(), result = all.size();
    for (size_t k = 0; k < all.size(); ++k) {
      if (all[k].line != names[i]) continue;
      if (all[k].kind == enSpeedLineBegin && begin == all.size()) begin = k;
      if (all[k].kind == enSpeedProgress && progress == all.size()) progress = k;
      if (all[k].kind == enSpeedLineResult) result = k;
    }
    EXPECT_LT(begin, progress) << i;
    EXPECT_LT(progress, result) << i;
    EXPECT_EQ(all[progress].number, 20);
  }
  EXPECT_EQ(OfKind(all, enSpeedOver).front().line, bestLine);
  EXPECT_FALSE(speed->IsBusy());
  std::string figures;
  for (const auto& r : results) figures += WideToUtf8(r.line) + "=" + WideToUtf8(r.text) + " ";
  RecordProperty("line_speeds", figures);
}

TEST_F(AgentSpeed, LinesThatBreakIgnoreOrNeverEndFailInTurnAndTheTestEnds) {
  // Each line's test would run 30 s: only the bound per agent ends a line that works but never reports.
  CTestSpeedManager::Timing timing = Fast();
  timing.testSeconds = 30;
  timing.agentLimitMs = 1500;
  StartSpeed("broken,silent,ok", 3, timing);
  speed->SetAgentList(SiteList({{"broken", lines.ports[0]}, {"silent", lines.ports[1]}, {"endless", lines.ports[2]}}));
  speed->RequestTestSpeed(0);
  ASSERT_TRUE(WaitKind(enSpeedOver, 20000));
  target.Drain();
  const auto all = ProgressOf(target.Messages());
  std::vector<std::wstring> failed;
  for (const auto& p : OfKind(all, enSpeedLineFailed))
    if (failed.empty() || failed.back() != p.line) failed.push_back(p.line);
  EXPECT_EQ(failed, (std::vector<std::wstring>{L"broken", L"silent", L"endless"}));
  // A broken line's test may still end, with nothing sent: such a result never becomes best.
  for (const auto& r : OfKind(all, enSpeedLineResult)) EXPECT_EQ(r.text, FormatSpeed(0)) << r.line;
  EXPECT_EQ(OfKind(all, enSpeedOver).front().line, L"");
  EXPECT_TRUE(testing_support::WaitFor([&] { return !speed->IsBusy(); }, testing_support::kLongWait));
}

TEST_F(AgentSpeed, NoAgentIsReportedAtOnceAndACancelEndsSilentlyAndANewRequestRuns) {
  StartSpeed("ok,ok", 2);
  speed->RequestTestSpeed(0);
  ASSERT_TRUE(WaitKind(enSpeedNoAgent, testing_support::kLongWait));
  EXPECT_TRUE(testing_support::WaitFor([&] { return !speed->IsBusy(); }, testing_support::kLongWait));

  CTestSpeedManager::Timing slow = Fast();
  slow.testSeconds = 30;  // long enough that only the cancel ends it
  speed->SetTiming(slow);
  speed->SetAgentList(SiteList({{"a", lines.ports[0]}, {"b", lines.ports[1]}}));
  target.Clear();
  speed->RequestTestSpeed(0);
  ASSERT_TRUE(WaitKind(enSpeedLineBegin, 30000));
  speed->CancelTestSpeed();
  ASSERT_TRUE(testing_support::WaitFor([&] { return !speed->IsBusy(); }, 10000));
  platform::SleepMs(300);
  target.Drain();
  const auto all = ProgressOf(target.Messages());
  EXPECT_TRUE(OfKind(all, enSpeedLineResult).empty());
  EXPECT_TRUE(OfKind(all, enSpeedOver).empty());
  for (const auto& p : all) EXPECT_EQ(p.line, L"a");

  speed->SetTiming(Fast());
  target.Clear();
  speed->RequestTestSpeed(0);
  ASSERT_TRUE(WaitKind(enSpeedOver));
  target.Drain();
  EXPECT_EQ(OfKind(ProgressOf(target.Messages()), enSpeedLineResult).size(), 2u);
}

}  // namespace
}  // namespace speed_test
