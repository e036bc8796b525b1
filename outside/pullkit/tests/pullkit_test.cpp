// Pullkit against the local service's HTTPS and HTTP servers with the update routes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "foundation/base/text_convert.h"
#include "foundation/testing/loopback.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "outside/pullkit/pullkit.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"

namespace {

namespace fs = std::filesystem;

// Fetch passes a pointer to this as the callback's context, so it fills up on the thread that runs
// the download. Read it only once the call has returned or that thread has been joined.
struct FetchResult {
  bool ok = false;
  std::string error;
  std::vector<int64_t> received;  // as the progress callback saw it
  int64_t total = 0;
};

// Keeps each received count in the order it came, but only the latest total.
void RecordProgress(void* context, int64_t received, int64_t total) {
  auto* r = static_cast<FetchResult*>(context);
  r->received.push_back(received);
  r->total = total;
}

// Each test gets its own directory with two separate certificate sets. The servers present certs_;
// stranger_ supplies a CA that signed nothing the servers show, for the test that must be refused.
class PullkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service::MakeTestCertificates(dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    ASSERT_TRUE(service::MakeTestCertificates(dir_ / "stranger", {"localhost"}, {"127.0.0.1"}, &stranger_));
    fs::create_directories(dir_ / "root/update");
    // The fixed seed gives the same 300000 bytes on each run. The size has to stay above the
    // points where the tests break off or pause the body (50000, 100000 and 120000).
    std::mt19937 random(7);
    setup_.resize(300000);
    for (auto& c : setup_) c = static_cast<char>(random());
    testing_support::WriteFile(dir_ / "root/update/corvanesync_setup.exe", setup_);
  }
  void TearDown() override { host_.Stop(); }

  // The order of the two plans matters: HttpsUrl reads the ports of plan 0 and HttpUrl those of
  // plan 1. The options reach the HTTPS plan alone, so cuts and pauses do not touch plain HTTP.
  void StartService(const std::map<std::string, std::string>& options = {}) {
    service::PartPlan https{"https", {0}, {}};
    https.context.storageRoot = dir_ / "root";
    https.context.certFile = certs_.certFile;
    https.context.keyFile = certs_.keyFile;
    https.context.options = options;
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_ / "root";
    std::string error;
    ASSERT_TRUE(host_.Start({https, http}, &error)) << error;
  }
  // Call it only after StartService, and again after a restart, since the port is read from the
  // running host.
  std::string HttpsUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(host_.Ports(0).at(0)) + path;
  }
  std::string HttpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(host_.Ports(1).at(0)) + path;
  }

  // Sets the progress, context and error fields itself, whatever the caller put there, and fills
  // caFile only when it is null. The wide strings are locals, so the address and target left in a
  // caller's request dangle after the return. A test passes its own request when it needs to watch
  // the counters or cancel from another thread.
  FetchResult Fetch(const std::string& url, const std::string& target, PullkitOptions options = {},
                    PullkitRequest* request = nullptr) {
    FetchResult result;
    PullkitRequest own;
    if (!request) request = &own;
    const std::wstring address = Utf8ToWide(url);
    const std::wstring file = Utf8ToWide(target);
    request->address = address.c_str();
    request->target = file.c_str();
    char error[256] = {};
    options.progress = &RecordProgress;
    options.context = &result;
    options.error = error;
    options.errorSize = sizeof error;
    if (!options.caFile) options.caFile = certs_.caFile.c_str();
    result.ok = PullkitFetchWith(request, &options);
    result.error = error;
    return result;
  }

  testing_support::TempDir dir_;
  service::TestCertificates certs_;
  service::TestCertificates stranger_;
  service::ServiceHost host_;
  std::string setup_;
};

TEST_F(PullkitTest, DownloadsOverVerifiedTlsFollowingRedirectsAndReportsProgress) {
  StartService();
  const std::string target = dir_ / "out/CorvaneSync.exe";
  // The plain export finds the tests' CA through the environment, as the program does.
  setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
  PullkitRequest request;
  // The final address is the value of the redirect's query, so the download has to follow one hop
  // from https to https.
  const std::wstring address = Utf8ToWide(HttpsUrl("/redirect?to=" + HttpsUrl("/update/corvanesync_setup.exe")));
  const std::wstring file = Utf8ToWide(target);
  request.address = address.c_str();
  request.target = file.c_str();
  const bool ok = PullkitFetch(&request);
  // Removed before the first assertion that can leave the test, so the variable does not leak into
  // the tests that follow.
  unsetenv("CORVANE_CA_FILE");
  ASSERT_TRUE(ok);
  EXPECT_EQ(testing_support::ReadFile(target), setup_);
  EXPECT_FALSE(fs::exists(target + ".part"));
  EXPECT_EQ(request.received.load(), static_cast<int32_t>(setup_.size()));
  EXPECT_EQ(request.total.load(), static_cast<int32_t>(setup_.size()));

  // A second download without a redirect, this time through the options, to see the callback's
  // values.
  const FetchResult r = Fetch(HttpsUrl("/update/corvanesync_setup.exe"), dir_ / "out/again.exe");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(r.received.empty());
  // Repeated values pass as sorted. They have to, since the callback also runs while no bytes
  // arrive.
  EXPECT_TRUE(std::is_sorted(r.received.begin(), r.received.end()));
  EXPECT_EQ(r.received.back(), static_cast<int64_t>(setup_.size()));
  EXPECT_EQ(r.total, static_cast<int64_t>(setup_.size()));
}

// Both cases must fail before a byte of the body is written, which is why even the part must be
// missing. The redirect case leaves caFile null, so Fetch fills in the right CA and only the step
// down to http can be what fails.
TEST_F(PullkitTest, RefusesWhatItCannotTrust) {
  StartService();
  struct Case {
    const char* name;
    std::string url;
    const char* caFile;
  } cases[] = {
      {"a server its CA does not vouch for", HttpsUrl("/update/corvanesync_setup.exe"), stranger_.caFile.c_str()},
      {"a redirect from https to plain http", HttpsUrl("/redirect?to=" + HttpUrl("/update/corvanesync_setup.exe")), nullptr},
  };
  for (const auto& c : cases) {
    const std::string target = dir_ / "refused.exe";
    PullkitOptions options;
    options.caFile = c.caFile;
    const FetchResult r = Fetch(c.url, target, options);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_FALSE(fs::exists(target + ".part")) << c.name;
  }
}

TEST_F(PullkitTest, AFailedDownloadNeverLeavesATarget) {
  const size_t cut = 100000;
  StartService({{"setup_cut", std::to_string(cut)}});
  // A plain file where the target's directory should be, so nothing can be created below it.
  testing_support::WriteFile(dir_ / "afile", "x");
  // Every write to the part fails as on a full disk.
  fs::create_directories(dir_ / "c");
  // The link carries the part's name, so opening the part succeeds and the writes then fail with
  // no space left on the device.
  fs::create_symlink("/dev/full", dir_ / "c/full.exe.part");
  struct Case {
    const char* name;
    std::string url;
    std::string target;
    const char* why;
    // Zero means that no part may exist at all, not that it is empty.
    size_t partBytes;  // what stays for a resume
  } cases[] = {
      {"an error status", HttpsUrl("/update/missing_setup.exe"), dir_ / "a/missing.exe", "404", 0},
      {"a body cut short", HttpsUrl("/update/corvanesync_setup.exe"), dir_ / "b/cut.exe", "", cut},
      {"a target that cannot be created", HttpsUrl("/update/corvanesync_setup.exe"), dir_ / "afile/x.exe", "cannot", 0},
      {"a write that fails", HttpsUrl("/update/corvanesync_setup.exe"), dir_ / "c/full.exe", "write failed", 0},
  };
  for (const auto& c : cases) {
    const FetchResult r = Fetch(c.url, c.target);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << c.name << ": " << r.error;
    EXPECT_FALSE(fs::exists(c.target)) << c.name;
    if (c.partBytes == 0) {
      // symlink_status looks at the link itself and does not follow it, so a link left behind
      // counts whatever it points to.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.target + ".part"))) << c.name;
    } else {
      EXPECT_EQ(fs::file_size(c.target + ".part"), c.partBytes) << c.name;
    }
  }
}

TEST_F(PullkitTest, ResumesAPartialFileAndStartsAgainWhenThePartDoesNotFit) {
  const size_t cut = 120000;
  // The service breaks off every answer that starts at the first byte; only a resumed one comes whole.
  StartService({{"setup_cut", std::to_string(cut)}});
  const std::string target = dir_ / "resume.exe";
  const FetchResult first = Fetch(HttpsUrl("/update/corvanesync_setup.exe"), target);
  ASSERT_FALSE(first.ok);
  ASSERT_EQ(fs::file_size(target + ".part"), cut);
  const FetchResult second = Fetch(HttpsUrl("/update/corvanesync_setup.exe"), target);
  ASSERT_TRUE(second.ok) << second.error;
  // The first progress value is 120000, not 0 or the size of the first new block: the bytes
  // already held count from the start.
  EXPECT_EQ(second.received.front(), static_cast<int64_t>(cut));
  EXPECT_EQ(testing_support::ReadFile(target), setup_);
  EXPECT_FALSE(fs::exists(target + ".part"));

  // A part longer than the file: the server refuses its range, and the download starts from nothing.
  host_.Stop();
  // Started without the cut, because a download that begins at the first byte could not finish
  // otherwise.
  StartService();
  const std::string other = dir_ / "long.exe";
  // The part is 14 bytes longer than the file, so the range would start at byte 300014 of 300000.
  testing_support::WriteFile(other + ".part", setup_ + "trailing bytes");
  const FetchResult restarted = Fetch(HttpsUrl("/update/corvanesync_setup.exe"), other);
  ASSERT_TRUE(restarted.ok) << restarted.error;
  EXPECT_EQ(testing_support::ReadFile(other), setup_);

  // A server that ignores ranges sends the whole file, which replaces the part.
  service::PartPlan raw{"rawhttps", {0}, {}};
  raw.context.storageRoot = dir_ / "root";
  raw.context.certFile = certs_.certFile;
  raw.context.keyFile = certs_.keyFile;
  service::ServiceHost rawHost;
  std::string error;
  ASSERT_TRUE(rawHost.Start({raw}, &error)) << error;
  const std::string third = dir_ / "norange.exe";
  // Were the answer appended instead, the file would hold 301000 bytes beginning with x and the
  // comparison would fail.
  testing_support::WriteFile(third + ".part", std::string(1000, 'x'));
  const FetchResult whole = Fetch(
      "https://localhost:" + std::to_string(rawHost.Ports(0).at(0)) + "/update/corvanesync_setup.exe", third);
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(testing_support::ReadFile(third), setup_);
}

TEST_F(PullkitTest, ATlsHandshakeThatNeverEndsTimesOut) {
  // The system completes the TCP handshake of a listener that never accepts; no TLS answer ever comes.
  testing_support::LoopbackSocket listener(testing_support::LoopbackSocket::kTcpListener);
  ASSERT_TRUE(listener.ok());
  PullkitOptions options;
  // Replaces the default of 30000, so that the test ends soon.
  options.connectTimeoutMs = 300;
  const FetchResult r =
      Fetch("https://127.0.0.1:" + std::to_string(listener.port()) + "/setup.exe", dir_ / "never.exe", options);
  listener.Close();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(dir_ / "never.exe"));
}

TEST_F(PullkitTest, CancelAndStallEndADownloadAndKeepItsPart) {
  const size_t pauseAt = 50000;
  // The pause must outlast the 200 ms stall limit used below, or the second download would simply
  // go on to the end.
  StartService({{"setup_pause_at", std::to_string(pauseAt)}, {"setup_pause", "1500"}});
  const std::string target = dir_ / "cancelled.exe";
  PullkitRequest request;
  FetchResult cancelled;
  std::thread fetch([&] { cancelled = Fetch(HttpsUrl("/update/corvanesync_setup.exe"), target, {}, &request); });
  // Waiting for the count puts the cancel inside the pause, so the part holds exactly 50000 bytes.
  ASSERT_TRUE(testing_support::WaitFor([&] { return request.received.load() >= static_cast<int32_t>(pauseAt); }));
  request.cancel.store(true);
  // The result is not atomic; the join makes it readable here.
  fetch.join();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "cancelled");
  EXPECT_EQ(fs::file_size(target + ".part"), pauseAt);

  PullkitOptions options;
  options.stallTimeoutMs = 200;
  // A new target, so nothing is resumed from the cancelled part and the download runs into the
  // same pause.
  const FetchResult stalled = Fetch(HttpsUrl("/update/corvanesync_setup.exe"), dir_ / "stalled.exe", options);
  EXPECT_FALSE(stalled.ok);
  EXPECT_NE(stalled.error.find("no byte came"), std::string::npos) << stalled.error;
  EXPECT_FALSE(fs::exists(dir_ / "stalled.exe"));
}

}  // namespace
