/*
 * Drives PingHost with scripted echoes, so that loss counts, summed times and pauses do not depend
 * on a network. One Script holds both the answers still to be given and what was seen; the sender
 * and the sleep function from SeamsFor refer to it, while Recorder takes the step callbacks and
 * can ask for a stop. The last test uses the real ICMP sender and skips itself where that cannot
 * be opened.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "foundation/system/ping.h"

namespace {

// Scripted echoes: each entry is the round trip of one echo, or nullopt for a lost one.
struct Script {
  // Used up from the front; once empty, further echoes count as lost.
  std::deque<std::optional<uint32_t>> echoes;
  bool openFails = false;
  int opened = 0;
  int sent = 0;
  std::vector<uint32_t> sleeps;
  std::string payload;
};

class ScriptedSender : public platform::IEchoSender {
 public:
  explicit ScriptedSender(Script& s) : s_(s) {}
  bool Open() override {
    ++s_.opened;
    return !s_.openFails;
  }
  bool SendEcho(const in_addr&, const uint8_t* payload, size_t length, uint32_t timeoutMs,
                uint32_t* roundTripMs) override {
    EXPECT_EQ(timeoutMs, 1000u);
    s_.payload.assign(reinterpret_cast<const char*>(payload), length);
    ++s_.sent;
    auto next = s_.echoes.empty() ? std::optional<uint32_t>() : s_.echoes.front();
    if (!s_.echoes.empty()) s_.echoes.pop_front();
    if (!next) return false;
    *roundTripMs = *next;
    return true;
  }
  void Close() override {}

 private:
  // A reference, because each echo gets a new sender: the counters add up across senders, and the
  // Script must outlive them.
  Script& s_;
};

class Recorder : public IPingRet {
 public:
  explicit Recorder(int stopAfter = -1) : stopAfter_(stopAfter) {}
  // Compares with the steps already reported: 2 stops after steps 1 and 2, 0 stops before the
  // first, and -1 never stops.
  bool ShouldStop() override { return stopAfter_ >= 0 && static_cast<int>(steps.size()) >= stopAfter_; }
  void OnPingStep(int32_t n) override { steps.push_back(n); }
  std::vector<int32_t> steps;

 private:
  int stopAfter_;
};

PingSeams SeamsFor(Script& s) {
  return PingSeams{[&s] { return std::make_unique<ScriptedSender>(s); }, [&s](uint32_t ms) { s.sleeps.push_back(ms); }};
}

}  // namespace

TEST(PingHost, CountsLostEchoesAndTime) {
  // A lost echo adds its whole 1000 ms timeout: two of 30 and three lost make 60 + 3000 = 3060.
  // Three losses still give true, five give false.
  struct Case {
    std::deque<std::optional<uint32_t>> echoes;
    bool result;
    int32_t lost;
    int32_t total;
  } cases[] = {
      {{20, 20, 20, 20, 20}, true, 0, 100},
      {{30, std::nullopt, 30, std::nullopt, std::nullopt}, true, 3, 3060},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false, 5, 5000},
  };
  for (auto& c : cases) {
    Script s;
    s.echoes = c.echoes;
    Recorder r;
    int32_t lost = 0, total = 0;
    EXPECT_EQ(PingHost("127.0.0.1", lost, total, &r, SeamsFor(s)), c.result);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(r.steps, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s.sleeps, std::vector<uint32_t>(5, 1000));
    EXPECT_EQ(s.opened, 5);  // a fresh echo handle for each echo
    EXPECT_EQ(s.payload, std::string("Data Buffer") + std::string(21, '\0'));
  }
}

TEST(PingHost, StopsWhenAsked) {
  Script s;
  s.echoes = {10, 10, 10, 10, 10};
  Recorder afterTwo(2);
  int32_t lost = 0, total = 0;
  EXPECT_TRUE(PingHost("127.0.0.1", lost, total, &afterTwo, SeamsFor(s)));
  EXPECT_EQ(afterTwo.steps, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(total, 20);

  // Stopping before the first echo is still a success, with nothing sent or counted.
  Script none;
  Recorder before(0);
  lost = total = 0;
  EXPECT_TRUE(PingHost("127.0.0.1", lost, total, &before, SeamsFor(none)));
  EXPECT_EQ(none.sent, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(total, 0);
}

TEST(PingHost, FailsOnUnresolvableHostOrNoEchoFacility) {
  Script s;
  int32_t lost = 0, total = 0;
  // An empty host fails before a sender is opened, and the callback may be null.
  EXPECT_FALSE(PingHost("", lost, total, nullptr, SeamsFor(s)));
  EXPECT_EQ(s.opened, 0);
  Script broken;
  broken.openFails = true;
  EXPECT_FALSE(PingHost("127.0.0.1", lost, total, nullptr, SeamsFor(broken)));
  EXPECT_EQ(lost, 0);
}

TEST(PingHost, RealEchoToLoopback) {
  auto probe = platform::CreateIcmpEchoSender();
  if (!probe->Open()) GTEST_SKIP() << "no ICMP socket allowed on this machine";
  probe->Close();
  Recorder r;
  int32_t lost = 0, total = 0;
  // The null factory leaves the sender to PingHost; the empty sleep spares the pauses.
  PingSeams noPause{nullptr, [](uint32_t) {}};
  EXPECT_TRUE(PingHost("127.0.0.1", lost, total, &r, noPause));
  EXPECT_EQ(lost, 0);
  EXPECT_LT(total, 1000);
  EXPECT_EQ(r.steps.size(), 5u);
}
