// The request job driver against real loopback peers: the local service's raw answerer (which can stay
// silent, close or refuse on purpose) and small listeners of the test's own for what no server does
// on purpose (a connect that is never accepted, a peer that resets every connection).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/netjobs/control_event.h"
#include "core/netjobs/frame.h"
#include "core/netjobs/server_file_event.h"
#include "foundation/testing/loopback.h"
#include "foundation/testing/manual_clock.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/os/process.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "service/http/raw_http.h"

using testing_support::WaitFor;

namespace {

constexpr uint32_t kStepMs = 10;
constexpr uint32_t kAllowanceMs = 400;

// Records what the driver hands the derived job.
class ProbeJob : public CControlEvent {
 public:
  ProbeJob() { SetTiming(kStepMs, kAllowanceMs); }

  std::string request = "GET /doc.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  bool untilClosed = false;  // the answer ends only when the peer closes
  std::atomic<int> steps{0};
  std::atomic<bool> finished{false};

  struct Outcome {
    std::vector<int> errors;
    int answers = 0;
    std::string answer;
    int answerLength = -1;
  };
  Outcome Result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
  }
  void Run() {
    finished = false;
    DoThreadJob();
    finished = true;
  }

 protected:
  bool Step() override {
    ++steps;
    return CControlEvent::Step();
  }
  std::string MakeRequest() override { return request; }
  bool IsAnswerComplete(const char* data, int32_t length) const override {
    return !untilClosed && CControlEvent::IsAnswerComplete(data, length);
  }
  void DataRetOK() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outcome_.answers;
    outcome_.answerLength = AnswerLength();
    outcome_.answer.assign(Answer(), static_cast<size_t>(AnswerLength()));
  }
  void RetError(int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.errors.push_back(code);
  }

 private:
  std::mutex mutex_;
  Outcome outcome_;
};

// A run on a thread of its own, ended (cancelled if it still runs) when this goes.
class Running {
 public:
  explicit Running(ProbeJob& job) : job_(job), thread_([&job] { job.Run(); }) {}
  ~Running() {
    if (!job_.finished.load()) job_.Cancel();
    thread_.join();
  }

 private:
  ProbeJob& job_;
  std::thread thread_;
};

class ControlEventTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::InitProcess(); }

  uint16_t ServeRaw(const std::string& mode, const std::string& body = "hello",
                    const service::TestCertificates* certs = nullptr) {
    service::PartPlan plan;
    plan.name = certs ? "rawhttps" : "rawhttp";
    if (certs) {
      plan.context.certFile = certs->certFile;
      plan.context.keyFile = certs->keyFile;
    }
    plan.ports = {0};
    plan.context.storageRoot = dir_.path();
    plan.context.options = {{"mode", mode}, {"body", body}};
    auto host = std::make_unique<service::ServiceHost>();
    std::string error;
    EXPECT_TRUE(host->Start({plan}, &error)) << error;
    const uint16_t port = host->Ports(0).at(0);
    hosts_.push_back(std::move(host));
    return port;
  }
  service::RawHttpPart* Raw(size_t i) { return dynamic_cast<service::RawHttpPart*>(hosts_.at(i)->Part(0)); }

  testing_support::TempDir dir_;
  std::vector<std::unique_ptr<service::ServiceHost>> hosts_;
};

// A listener of the test's own that never accepts: once its queue is full, further connects hang.
class FullListener {
 public:
  FullListener() {
    // Fill the accept queue with connections of our own (non-blocking, bounded).
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<const sockaddr*>(&listener_.address()), sizeof(sockaddr_in));
      fillers_.push_back(c);
    }
    platform::SleepMs(50);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
  }
  uint16_t port() const { return listener_.port(); }

 private:
  testing_support::LoopbackSocket listener_{testing_support::LoopbackSocket::kTcpListener, 0};
  std::vector<int> fillers_;
};

// Accepts every connection and resets it a little later (after the client's connect is through).
class ResettingListener {
 public:
  ResettingListener() {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        platform::SleepMs(100);
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  ~ResettingListener() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_; }

 private:
  testing_support::LoopbackSocket listener_{testing_support::LoopbackSocket::kTcpListener, 16};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Answers each connection once with fixed bytes, then closes.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char request[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) > 0) ::recv(c, request, sizeof request, 0);
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~OneShotPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  std::string answer_;
  testing_support::LoopbackSocket listener_{testing_support::LoopbackSocket::kTcpListener};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FileSink : public IFileEventCallback {
 public:
  void RecvDataOk(std::string text) override {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(text);
  }
  void RecvDataError() override { ++errors; }
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<int> errors{0};
};

TEST_F(ControlEventTest, FramedDocumentsAreTakenWholeOrReportedAsErrors) {
  const std::string frame = BuildFrame("{\"errorCode\":\"0000\"}\n", kDefaultServiceKey);
  OneShotPeer whole(frame);
  OneShotPeer headerOnly(frame.substr(0, 4));
  OneShotPeer cut(frame.substr(0, frame.size() - 3));
  FileSink sink;
  CGetServerFileEvent job;
  job.SetTiming(kStepMs, kAllowanceMs);
  job.SetCallback(&sink);
  job.SetFramed(true);
  job.SetRequestBody("{\"serviceName\":\"balance\"}\n");
  for (uint16_t port : {whole.port(), headerOnly.port(), cut.port()}) {
    job.SetServer("127.0.0.1", port, false);
    job.DoThreadJob();
  }
  // The header alone hands on the result as it stood; the cut body is an error, not a short text.
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"{\"errorCode\":\"0000\"}\n", "{\"errorCode\":\"0000\"}\n"}));
  EXPECT_EQ(sink.errors.load(), 1);
}

TEST_F(ControlEventTest, AnswerReachesTheJobWithItsLength) {
  const uint16_t port = ServeRaw("exact", "hello");
  ProbeJob job;
  for (int run = 0; run < 2; ++run) {  // the second run makes a new link
    job.SetServer("127.0.0.1", port, false);
    job.Run();
    const auto r = job.Result();
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.answers, run + 1);
    EXPECT_GT(r.answerLength, 0);
    EXPECT_EQ(r.answer.size(), static_cast<size_t>(r.answerLength));
    EXPECT_NE(r.answer.find("\r\n\r\nhello"), std::string::npos) << r.answer;
  }
  EXPECT_EQ(Raw(0)->RequestCount(), 2);
  EXPECT_EQ(job.State(), CControlEvent::kDone);
}

TEST_F(ControlEventTest, TlsIsConnectedInStepsAndChecksTheServer) {
  service::TestCertificates good;
  service::TestCertificates stranger;
  ASSERT_TRUE(service::MakeTestCertificates(dir_.path() + "/good", {"localhost"}, {"127.0.0.1"}, &good));
  ASSERT_TRUE(service::MakeTestCertificates(dir_.path() + "/stranger", {"localhost"}, {"127.0.0.1"}, &stranger));
  CSocketLink::SetTrustFile(good.caFile);
  const uint16_t trusted = ServeRaw("exact", "over tls", &good);
  const uint16_t unknown = ServeRaw("exact", "x", &stranger);
  ProbeJob job;
  job.SetServer("127.0.0.1", trusted, true);
  job.Run();
  EXPECT_TRUE(job.Result().errors.empty());
  EXPECT_NE(job.Result().answer.find("HTTP/1.1"), std::string::npos) << job.Result().answer;
  ProbeJob refused;
  refused.SetServer("127.0.0.1", unknown, true);
  refused.Run();
  EXPECT_EQ(refused.Result().errors, std::vector<int>{CControlEvent::kRetConnectFailed});
  CSocketLink::SetTrustFile("");
}

TEST_F(ControlEventTest, ALongAnswerIsReadWholeAndOnePastTheBoundIsAnError) {
  // The clock stands still: however long a loaded machine takes over the bytes, the allowance does not
  // cut the read short.
  testing_support::ManualClock still;
  for (const size_t size : {size_t{16384}, size_t{40000}, size_t{3} << 20}) {
    const std::string body(size, 'b');
    ProbeJob job;
    job.SetClock(&still);
    job.untilClosed = true;
    job.SetServer("127.0.0.1", ServeRaw("exact", body), false);
    job.Run();
    ASSERT_EQ(job.Result().answers, 1) << size;
    const std::string& answer = job.Result().answer;
    EXPECT_EQ(static_cast<size_t>(job.Result().answerLength), answer.size());
    ASSERT_GT(answer.size(), size) << size;
    EXPECT_EQ(answer.substr(answer.size() - size), body) << size;
  }
  ProbeJob tooLong;
  tooLong.untilClosed = true;
  tooLong.SetClock(&still);
  tooLong.SetServer("127.0.0.1", ServeRaw("exact", std::string(CSocketLink::kDefaultMaxReceive, 'c')), false);
  tooLong.Run();
  EXPECT_EQ(tooLong.Result().answers, 0);
  EXPECT_EQ(tooLong.Result().errors, std::vector<int>{CControlEvent::kRetTooLong});
}

TEST_F(ControlEventTest, FailuresAreReportedOnceWithTheirCodes) {
  struct Case {
    const char* what;
    std::string host;
    uint16_t port;
    std::vector<int> errors;
    int answers;
  };
  const uint16_t refused = ServeRaw("refuse");
  const uint16_t closing = ServeRaw("close");
  const Case cases[] = {
      {"unresolvable", "no-such-host.invalid", 80, {CControlEvent::kRetConnectFailed}, 0},
      {"refused", "127.0.0.1", refused, {CControlEvent::kRetConnectFailed}, 0},
      // A peer that closes without a word gives an empty answer, not an error.
      {"closes", "127.0.0.1", closing, {}, 1},
  };
  for (const Case& c : cases) {
    ProbeJob job;
    job.SetServer(c.host, c.port, false);
    job.Run();
    const auto r = job.Result();
    EXPECT_EQ(r.errors, c.errors) << c.what;
    EXPECT_EQ(r.answers, c.answers) << c.what;
    if (c.answers) {
      EXPECT_EQ(r.answerLength, 0) << c.what;
    }
  }
}

TEST_F(ControlEventTest, SilentPeerIsReportedWithinTheAllowance) {
  const uint16_t port = ServeRaw("silent");
  testing_support::ManualClock clock;
  ProbeJob job;
  job.SetClock(&clock);
  job.SetServer("127.0.0.1", port, false);
  {
    Running run(job);
    // It waits for the answer step after step while the allowance lasts, to its last millisecond...
    ASSERT_TRUE(WaitFor([&] { return job.steps.load() >= 20; }));
    clock.tick += kAllowanceMs;
    const int steps = job.steps.load();
    ASSERT_TRUE(WaitFor([&] { return job.steps.load() >= steps + 5; }));
    EXPECT_FALSE(job.finished.load());
    // ...and reports once it has run out.
    clock.tick += 1;
    ASSERT_TRUE(WaitFor([&] { return job.finished.load(); }));
  }
  EXPECT_EQ(job.Result().errors, std::vector<int>{CControlEvent::kRetNoAnswer});
  EXPECT_EQ(job.Result().answers, 0);
}

TEST_F(ControlEventTest, ConnectThatIsNeverAcceptedDoesNotBlockTheStep) {
  FullListener full;
  testing_support::ManualClock clock;
  ProbeJob job;
  job.SetClock(&clock);
  job.SetServer("127.0.0.1", full.port(), false);
  {
    Running run(job);
    // Many short steps run, not one long blocking connect.
    ASSERT_TRUE(WaitFor([&] { return job.steps.load() > static_cast<int>(kAllowanceMs / kStepMs / 4); }));
    clock.tick += kAllowanceMs + 1;
    ASSERT_TRUE(WaitFor([&] { return job.finished.load(); }));
  }
  EXPECT_EQ(job.Result().errors, std::vector<int>{CControlEvent::kRetExpired});
}

TEST_F(ControlEventTest, FailedSendsAreRetriedWithinTheAllowanceAndReportedOnce) {
  ResettingListener peer;
  testing_support::ManualClock clock;
  ProbeJob job;
  job.request = std::string(32u << 20, 'x');  // far more than the socket takes, so every attempt meets the reset
  job.SetClock(&clock);
  job.SetServer("127.0.0.1", peer.port(), false);
  {
    Running run(job);
    // The send is tried again on a new connection...
    ASSERT_TRUE(WaitFor([&] { return peer.accepted() >= 2; }));
    // ...also at the very end of the allowance, which the retries do not renew: it runs from the start.
    clock.tick += kAllowanceMs;
    const int accepted = peer.accepted();
    ASSERT_TRUE(WaitFor([&] { return peer.accepted() > accepted; }));
    EXPECT_FALSE(job.finished.load());
    clock.tick += 1;
    ASSERT_TRUE(WaitFor([&] { return job.finished.load(); }));
  }
  EXPECT_EQ(job.Result().errors, std::vector<int>{CControlEvent::kRetNotSent});
  EXPECT_EQ(job.Result().answers, 0);

  ProbeJob empty;
  empty.request.clear();  // nothing to send: reported at once
  const uint16_t port = ServeRaw("exact");
  empty.SetServer("127.0.0.1", port, false);
  empty.Run();
  EXPECT_EQ(empty.Result().errors, std::vector<int>{CControlEvent::kRetNotSent});
  EXPECT_LT(empty.steps.load(), 5);
}

TEST_F(ControlEventTest, JobThatWaitedPastItsAllowanceReportsWithoutConnecting) {
  const uint16_t port = ServeRaw("exact");
  testing_support::ManualClock clock;
  ProbeJob job;
  job.SetClock(&clock);
  job.SetServer("127.0.0.1", port, false);
  clock.tick += kAllowanceMs + 1;
  job.Run();
  EXPECT_EQ(job.Result().errors, std::vector<int>{CControlEvent::kRetExpired});
  EXPECT_EQ(job.steps.load(), 1);
  EXPECT_EQ(Raw(0)->RequestCount(), 0);
}

TEST_F(ControlEventTest, CancelEndsTheRunBeforeTheNextStepAndIsCleared) {
  const uint16_t port = ServeRaw("silent");
  ProbeJob job;
  job.SetTiming(30000, 60000);  // a long pause: the cancel must cut it short
  job.SetServer("127.0.0.1", port, false);
  std::thread runner([&] { job.Run(); });
  ASSERT_TRUE(WaitFor([&] { return job.steps.load() >= 1; }));
  const uint32_t start = platform::GetTickCount();
  job.Cancel();
  runner.join();
  EXPECT_LT(platform::GetTickCount() - start, 10000u);
  EXPECT_EQ(job.steps.load(), 1);
  EXPECT_TRUE(job.Result().errors.empty());
  // The stop request was cleared: a new run steps again.
  job.SetTiming(kStepMs, 50);
  job.SetServer("127.0.0.1", port, false);
  job.Run();
  EXPECT_GT(job.steps.load(), 1);
}

TEST_F(ControlEventTest, JobTakenBackFromThePoolRunsAgainLater) {
  ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
  const uint16_t port = ServeRaw("silent");
  const uint16_t good = ServeRaw("exact", "ok");
  ProbeJob job;
  job.SetServer("127.0.0.1", port, false);
  ASSERT_TRUE(job.Submit());
  EXPECT_FALSE(job.Submit()) << "still listed";
  CThreadPoolHelp::Instance()->RemoveJob(&job);
  EXPECT_FALSE(job.IsListed());
  job.SetServer("127.0.0.1", good, false);
  ASSERT_TRUE(job.Submit());
  EXPECT_TRUE(WaitFor([&] { return job.Result().answers == 1; }, testing_support::kLongWait));
  CThreadPoolHelp::Instance()->RemoveJob(&job);
  CThreadPoolHelp::Instance()->Uninit();
}

TEST_F(ControlEventTest, HostsThatNeverAnswerHoldPoolThreadsOnlyForTheAllowance) {
  // Four jobs at a host that never accepts fill the pool's 4 threads; a fifth job behind them gets its
  // thread once their allowance is over, and not before.
  ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
  FullListener full;
  const uint16_t good = ServeRaw("exact", "ok");
  testing_support::ManualClock clock;
  std::vector<std::unique_ptr<ProbeJob>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<ProbeJob>());
    stuck.back()->SetClock(&clock);
    stuck.back()->SetServer("127.0.0.1", full.port(), false);
    CThreadPoolHelp::Instance()->AddJob(stuck.back().get());
  }
  ASSERT_TRUE(WaitFor(
      [&] { return std::all_of(stuck.begin(), stuck.end(), [](const auto& j) { return j->steps.load() > 0; }); }));
  testing_support::ManualClock still;  // the fifth job's own allowance never runs out here
  ProbeJob answered;
  answered.SetClock(&still);
  answered.SetServer("127.0.0.1", good, false);
  CThreadPoolHelp::Instance()->AddJob(&answered);
  // While the four are within their allowance they keep their threads: the fifth waits.
  const int steps = stuck.front()->steps.load();
  ASSERT_TRUE(WaitFor([&] { return stuck.front()->steps.load() >= steps + 10; }));
  EXPECT_EQ(answered.steps.load(), 0);
  clock.tick += kAllowanceMs + 1;
  EXPECT_TRUE(WaitFor([&] { return answered.Result().answers == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(stuck.begin(), stuck.end(), [](const auto& j) { return !j->Result().errors.empty(); });
  }));
  for (auto& j : stuck) {
    CThreadPoolHelp::Instance()->RemoveJob(j.get());
    EXPECT_EQ(j->Result().errors, std::vector<int>{CControlEvent::kRetExpired});
  }
  CThreadPoolHelp::Instance()->RemoveJob(&answered);
  CThreadPoolHelp::Instance()->Uninit();
}

}  // namespace
