// CSocketLink and the answer reader against the local service on loopback, over plain and TLS sockets.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <sys/ioctl.h>

#include <memory>
#include <string>

#include "foundation/net/http_text.h"
#include "foundation/net/socket_link.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/os/process.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "service/http/raw_http.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// One service host per test, with documents, fixtures and a trusted test CA.
class SocketLinkTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making certificates is costly to repeat and the
  // documents are only read. Everything set here is shared by all tests, including the static
  // trust file of CSocketLink, so a test that changes the trust file has to put it back.
  static void SetUpTestSuite() {
    platform::InitProcess();
    InitTlsLibrary();
    dir_ = new TempDir();
    std::filesystem::create_directories(dir_->path() + "/root/a/b");
    std::filesystem::create_directories(dir_->path() + "/fixtures/POST/user");
    WriteFile(*dir_ / "root/list.xml", "<sites><site id=\"1\"/></sites>");
    WriteFile(*dir_ / "root/a/b/list.xml", "<deep/>");
    big_ = new std::string();
    // Stops at the first line that brings the text to 40000 bytes or more. The running number
    // makes the lines differ, so a lost, repeated or swapped chunk shows up in the comparison.
    for (int i = 0; big_->size() < 40000; ++i) *big_ += "line " + std::to_string(i) + "\n";
    WriteFile(*dir_ / "root/big.txt", *big_);
    WriteFile(*dir_ / "fixtures/POST/user/doLogin.action",
              R"({"reCode":"00000","data":{"tokenKey":"tk","id":"7","smallImageUrl":"http://x/y.png"}})");
    // The names decide what a client accepts: good_ covers both ways of addressing the loopback
    // service. stranger_ carries the same names as good_, so only its issuer sets it apart. A
    // failed ASSERT leaves this function at once, before the trust file is set.
    ASSERT_TRUE(service::MakeTestCertificates(dir_->path() + "/good", {"localhost"}, {"127.0.0.1"}, &good_));
    ASSERT_TRUE(service::MakeTestCertificates(dir_->path() + "/wrongname", {"elsewhere.invalid"}, {}, &wrongName_));
    ASSERT_TRUE(service::MakeTestCertificates(dir_->path() + "/stranger", {"localhost"}, {"127.0.0.1"}, &stranger_));
    CSocketLink::SetTrustFile(good_.caFile);
  }
  static void TearDownTestSuite() {
    // The trust setting is static and would outlive the suite, so it is cleared before the
    // directory that holds the CA file goes away.
    CSocketLink::SetTrustFile("");
    delete dir_;
    delete big_;
  }

  // Starts one part on a free port and returns the port.
  uint16_t Serve(const std::string& part, const service::TestCertificates* certs = nullptr,
                 std::map<std::string, std::string> options = {}) {
    service::PartPlan plan;
    plan.name = part;
    // Port 0 lets the system choose, so tests do not collide on a fixed number; the real port is
    // read back from the host after the start.
    plan.ports = {0};
    plan.context.storageRoot = dir_->path() + "/root";
    plan.context.fixtureDir = dir_->path() + "/fixtures";
    if (certs) {
      plan.context.certFile = certs->certFile;
      plan.context.keyFile = certs->keyFile;
    }
    plan.context.options = std::move(options);
    auto host = std::make_unique<service::ServiceHost>();
    std::string error;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failed start the test goes on, with port 0 if the host lists none.
    EXPECT_TRUE(host->Start({plan}, &error)) << error;
    const uint16_t port = host->Ports(0).empty() ? 0 : host->Ports(0)[0];
    // The host must outlive this call, as the service belongs to it. Its position in hosts_ is the
    // order of the Serve calls, which is the index RawPart expects.
    hosts_.push_back(std::move(host));
    return port;
  }
  // The index counts the Serve calls of the current test from 0; one beyond the last throws from
  // at(). Part(0) is enough because Serve gives each host a single plan. The result is null when
  // that part is not a RawHttpPart.
  service::RawHttpPart* RawPart(size_t index) {
    return dynamic_cast<service::RawHttpPart*>(hosts_.at(index)->Part(0));
  }

  // Only fills in the settings and opens nothing, so a test can still adjust the link, for
  // instance with SetMaxReceive, before it connects.
  static std::unique_ptr<CSocketLink> Link(const std::string& host, uint16_t port, bool tls) {
    auto link = std::make_unique<CSocketLink>();
    link->host = host;
    link->port = port;
    link->useTls = tls;
    link->idleTimeout = 2000;
    return link;
  }

  // Connect, send, read the whole answer; the body when it is complete, else "<incomplete>".
  static std::string Exchange(CSocketLink& link, const std::string& request, HttpReadResult* result = nullptr) {
    if (!link.Connect()) return "<no connect>";
    // Polls up to 200 times with 5 ms between the tries, on top of what WaitReady itself takes.
    // Running out of tries is not reported here; SendAll then decides whether the link is usable.
    for (int i = 0; i < 200 && !link.WaitReady(CSocketLink::kWaitWrite); ++i) platform::SleepMs(5);
    if (!link.SendAll(request.data(), static_cast<int>(request.size()))) return "<not sent>";
    const HttpReadResult r = ReadHttpAnswer(link, 3000);
    if (result) *result = r;
    // IsHttpResponseComplete turns this copy into the decoded body. The link keeps the raw answer,
    // head included, so tests can still examine Data() and ReceivedLength() after the exchange.
    std::string text(link.Data(), static_cast<size_t>(link.ReceivedLength()));
    // Whether reading ended well and whether the answer is valid are two separate verdicts: a
    // kComplete in result can go with "<incomplete>" here, as a wrongly announced length shows.
    return IsHttpResponseComplete(text) ? text : "<incomplete>";
  }

  static std::string Get(const std::string& host, uint16_t port, const std::string& path) {
    HttpRequestInfo info;
    info.host = host;
    info.port = port;
    info.path = path;
    return BuildGetRequest(info);
  }

  static TempDir* dir_;
  static std::string* big_;
  static service::TestCertificates good_, wrongName_, stranger_;
  // Belongs to the fixture object, which googletest creates anew for each test, so the services of
  // one test end with it while the static members stay.
  std::vector<std::unique_ptr<service::ServiceHost>> hosts_;
};

TempDir* SocketLinkTest::dir_ = nullptr;
std::string* SocketLinkTest::big_ = nullptr;
service::TestCertificates SocketLinkTest::good_, SocketLinkTest::wrongName_, SocketLinkTest::stranger_;

TEST_F(SocketLinkTest, GetsDocumentsOverHttpIncludingTopLevelFile) {
  const uint16_t port = Serve("http");
  std::string host, directory, file;
  int32_t urlPort = 0;
  // Starts as true so that the check below proves that SplitUrl wrote the value.
  bool secure = true;
  ASSERT_TRUE(SplitUrl("http://127.0.0.1:" + std::to_string(port) + "/list.xml", host, urlPort, secure, directory, file));
  EXPECT_FALSE(secure);
  // A top-level file is asked for as "//list.xml"; the service must still find it.
  auto link = Link(host, static_cast<uint16_t>(urlPort), false);
  EXPECT_EQ(Exchange(*link, Get(host, port, directory + "/" + file)), "<sites><site id=\"1\"/></sites>");
  auto deep = Link("127.0.0.1", port, false);
  EXPECT_EQ(Exchange(*deep, Get("127.0.0.1", port, "/a/b/list.xml")), "<deep/>");
}

TEST_F(SocketLinkTest, AnswerLongerThanOneBufferIsReadWhole) {
  const uint16_t port = Serve("http");
  auto link = Link("127.0.0.1", port, false);
  EXPECT_EQ(Exchange(*link, Get("127.0.0.1", port, "/big.txt")), *big_);
  // The body alone has at least 40000 bytes against a first buffer of 16384, so the equality above
  // also covers the growth of the buffer and the order of the bytes after it.
  EXPECT_GT(link->ReceivedLength(), CSocketLink::kBufferSize);
}

TEST_F(SocketLinkTest, LoginPostGetsAnUncompressedJsonAnswer) {
  // The request announces gzip; the answer must still come as plain text the client can parse.
  const uint16_t port = Serve("http");
  HttpRequestInfo info;
  MakeRequestHeader("/user/doLogin.action", "1.0", info, "127.0.0.1", port, "");
  AppendFormField(info.data, "requestBean.data.userName", "ann");
  // &, =, + and % all have a meaning in a form body, so this value has to be escaped to stay one
  // field.
  AppendFormField(info.data, "requestBean.data.password", "p&ss=w+rd%");
  auto link = Link("127.0.0.1", port, false);
  const std::string body = Exchange(*link, BuildPostRequest(info));
  // Without a content coding the raw answer is the head followed directly by the body, so cutting
  // the body's size off the end leaves the head. This would not hold for a compressed answer.
  const std::string head(link->Data(), static_cast<size_t>(link->ReceivedLength()) - body.size());
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  boost::property_tree::ptree tree;
  ASSERT_TRUE(ParseJsonText(body, &tree)) << body;
  EXPECT_EQ(tree.get<std::string>("data.tokenKey"), "tk");
}

// A server that honours the request's Accept-Encoding: the login answer is inflated before it is parsed.
TEST_F(SocketLinkTest, CompressedAnswersAreInflatedBeforeTheyAreRead) {
  for (const char* mode : {"gzip", "deflate"}) {
    SCOPED_TRACE(mode);
    const uint16_t port = Serve("rawhttp", nullptr, {{"mode", mode}});
    HttpRequestInfo info;
    MakeRequestHeader("/user/doLogin.action", "1.0", info, "127.0.0.1", port, "");
    AppendFormField(info.data, "requestBean.data.userName", "ann");
    auto link = Link("127.0.0.1", port, false);
    const std::string body = Exchange(*link, BuildPostRequest(info));
    const std::string wire(link->Data(), static_cast<size_t>(link->ReceivedLength()));
    EXPECT_NE(wire.find(std::string("Content-Encoding: ") + mode), std::string::npos);
    EXPECT_EQ(wire.find("tokenKey"), std::string::npos);  // it really came compressed
    boost::property_tree::ptree tree;
    ASSERT_TRUE(ParseJsonText(body, &tree)) << body;
    EXPECT_EQ(tree.get<std::string>("data.tokenKey"), "tk");
  }
  // A body that would inflate past 16 MiB is refused, not inflated.
  WriteFile(*dir_ / "root/bomb.txt", std::string(kMaxDecodedBody + 1, 'a'));
  const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "gzip"}});
  auto link = Link("127.0.0.1", port, false);
  // Leaves ample room for the compressed answer: deflate shrinks a run of one letter by up to
  // about 1000 to 1, so 16 MiB travel as some tens of KB against a bound of 1048576 bytes. The
  // refusal therefore comes from the limit on the decoded body, not from the receive bound.
  link->SetMaxReceive(1u << 20);
  EXPECT_EQ(Exchange(*link, Get("127.0.0.1", port, "/bomb.txt")), "<incomplete>");
  EXPECT_LT(link->ReceivedLength(), 1 << 20);  // the compressed answer itself was small and whole
}

TEST_F(SocketLinkTest, RequestArrivesByteForByte) {
  const uint16_t port = Serve("rawhttp");
  HttpRequestInfo info;
  MakeRequestHeader("/user/doLogin.action", "1.0", info, "127.0.0.1", port, "tok");
  AppendFormField(info.data, "requestBean.data.userName", "ann");
  const std::string request = BuildPostRequest(info);
  auto link = Link("127.0.0.1", port, false);
  EXPECT_NE(Exchange(*link, request).find("\"tokenKey\":\"tk\""), std::string::npos);
  // The raw part reads the announced body; the trailing CR LF may or may not have arrived with it.
  const std::string seen = RawPart(0)->LastRequest();
  // Compares only as much as was seen, so a short or even empty capture passes here and the size
  // check below has to catch it. A capture longer than the request fails, because substr stops at
  // the end of the request.
  EXPECT_EQ(seen, request.substr(0, seen.size()));
  EXPECT_GE(seen.size(), request.size() - 2);
}

TEST_F(SocketLinkTest, HttpsWithTrustedCaAndMatchingName) {
  const uint16_t port = Serve("https", &good_);
  // The two hosts take different paths in the certificate check: the first is matched against its
  // address entry, the second against its DNS name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto link = Link(host, port, true);
    EXPECT_EQ(Exchange(*link, Get(host, port, "/list.xml")), "<sites><site id=\"1\"/></sites>") << host;
    EXPECT_TRUE(link->HasTlsSession());
  }
}

TEST_F(SocketLinkTest, HttpsRefusesWrongNameAndUnknownCa) {
  const uint16_t wrongName = Serve("https", &wrongName_);
  const uint16_t stranger = Serve("https", &stranger_);
  testing::internal::CaptureStderr();  // the TLS errors are reported there
  auto a = Link("127.0.0.1", wrongName, true);
  EXPECT_FALSE(a->Connect());
  // The certificate does name localhost, so what remains to refuse is its issuer, which is not in
  // the trust file.
  auto b = Link("localhost", stranger, true);
  EXPECT_FALSE(b->Connect());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("certificate verify failed"), std::string::npos) << errors;
  // Nothing is sent on a link whose handshake failed.
  const std::string request = Get("localhost", stranger, "/list.xml");
  EXPECT_FALSE(b->SendAll(request.data(), static_cast<int>(request.size())));
}

TEST_F(SocketLinkTest, TrustStoreFollowsTheEnvironmentWhenNotSet) {
  const uint16_t port = Serve("https", &good_);
  // Clears the setting made for the suite, since the environment variable counts only when no
  // trust file is set.
  CSocketLink::SetTrustFile("");
  setenv("CORVANE_CA_FILE", good_.caFile.c_str(), 1);
  auto link = Link("127.0.0.1", port, true);
  EXPECT_TRUE(link->Connect());
  setenv("CORVANE_CA_FILE", stranger_.caFile.c_str(), 1);
  testing::internal::CaptureStderr();
  // The same link connects a second time after the variable has changed. It can fail only if the
  // trust store is looked up at each connect and not kept from the first one.
  EXPECT_FALSE(link->Connect());
  testing::internal::GetCapturedStderr();
  unsetenv("CORVANE_CA_FILE");
  // The variable and the static setting both outlive this test; without these two lines later TLS
  // tests would run with the wrong CA.
  CSocketLink::SetTrustFile(good_.caFile);
}

TEST_F(SocketLinkTest, SplitAnswerIsReadWholeOverPlainAndTls) {
  struct Case {
    const char* part;
    const char* at;
  } cases[] = {{"rawhttp", "20"}, {"rawhttp", "70"}, {"rawhttps", "20"}, {"rawhttps", "70"}};
  for (const auto& c : cases) {
    // At 20 the cut falls inside the headers, as a usual status line "HTTP/1.1 200 OK" takes 17
    // bytes with its CR LF. The pause keeps the pieces apart, so the reader meets an unfinished
    // answer and has to go on waiting.
    const uint16_t port = Serve(c.part, &good_, {{"mode", "split"}, {"at", c.at}, {"pause", "150"}});
    auto link = Link("127.0.0.1", port, std::string(c.part) == "rawhttps");
    EXPECT_EQ(Exchange(*link, Get("127.0.0.1", port, "/list.xml")), "<sites><site id=\"1\"/></sites>")
        << c.part << " at " << c.at;
  }
}

TEST_F(SocketLinkTest, SilentPeerTimesOut) {
  const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "silent"}});
  auto link = Link("127.0.0.1", port, false);
  ASSERT_TRUE(link->Connect());
  // Connected to a silent peer: writable, not readable; asking both is false.
  EXPECT_TRUE(link->WaitReady(CSocketLink::kWaitWrite));
  EXPECT_FALSE(link->WaitReady(CSocketLink::kWaitRead | CSocketLink::kWaitWrite));
  const std::string request = Get("127.0.0.1", port, "/list.xml");
  ASSERT_TRUE(link->SendAll(request.data(), static_cast<int>(request.size())));
  EXPECT_EQ(link->state, CSocketLink::kSent);
  const uint32_t start = platform::GetTickCount();
  EXPECT_EQ(ReadHttpAnswer(*link, 150), HttpReadResult::kTimedOut);
  // The limit passed to the reader is 150 while the link's own idleTimeout is 2000, so ending
  // below 2000 shows that the argument ruled. The unsigned difference stays right even when the
  // tick count wraps.
  EXPECT_LT(platform::GetTickCount() - start, 2000u);
  EXPECT_EQ(link->ReceivedLength(), 0);
}

TEST_F(SocketLinkTest, WrongLengthIsNeverComplete) {
  // Too long an announcement ends when the peer closes; a too short one as soon as it is overrun.
  struct Case {
    const char* delta;
    HttpReadResult read;
  } cases[] = {{"10", HttpReadResult::kClosed}, {"-3", HttpReadResult::kComplete}};
  // The document has 29 bytes. With delta 10 the head announces 39, so the reader waits until the
  // peer closes. With -3 it announces 26, which the body overruns, so reading ends as complete,
  // yet the completeness check still rejects the answer.
  for (const auto& c : cases) {
    const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "length"}, {"delta", c.delta}});
    auto link = Link("127.0.0.1", port, false);
    HttpReadResult result{};
    EXPECT_EQ(Exchange(*link, Get("127.0.0.1", port, "/list.xml"), &result), "<incomplete>") << c.delta;
    EXPECT_EQ(result, c.read) << c.delta;
  }
}

TEST_F(SocketLinkTest, PeerThatClosesWithoutAnswerLeavesNothing) {
  const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "close"}});
  auto link = Link("127.0.0.1", port, false);
  HttpReadResult result{};
  EXPECT_EQ(Exchange(*link, Get("127.0.0.1", port, "/x"), &result), "<incomplete>");
  EXPECT_EQ(result, HttpReadResult::kClosed);
  // Receiving again after the peer has closed has to report the end once more and add nothing.
  EXPECT_EQ(link->Receive(), CSocketLink::kReceiveDone);
  EXPECT_EQ(link->ReceivedLength(), 0);
}

TEST_F(SocketLinkTest, RefusedAndUnresolvedConnectsLeaveNoSocket) {
  const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "refuse"}});
  auto refused = Link("127.0.0.1", port, false);
  EXPECT_FALSE(refused->Connect());
  EXPECT_EQ(refused->socket, platform::kInvalidSocket);
  EXPECT_EQ(refused->state, CSocketLink::kClosed);
  // The .invalid domain is reserved and never resolves, so the connect fails at the lookup and
  // nothing has to listen on port 80.
  for (const char* host : {"", "no-such-host.invalid"}) {
    auto link = Link(host, 80, false);
    EXPECT_FALSE(link->Connect()) << host;
    EXPECT_EQ(link->socket, platform::kInvalidSocket) << host;
  }
}

TEST_F(SocketLinkTest, SendAllRejectsEmptyInputAndCloseIsIdempotent) {
  const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "silent"}});
  auto link = Link("127.0.0.1", port, false);
  ASSERT_TRUE(link->Connect());
  EXPECT_FALSE(link->SendAll(nullptr, 5));
  EXPECT_FALSE(link->SendAll("x", 0));
  EXPECT_FALSE(link->SendAll("x", -1));
  // Rejected input must not move the link on to kSent; it stays as usable as before the calls.
  EXPECT_EQ(link->state, CSocketLink::kConnected);
  link->Close();
  link->Close();
  EXPECT_EQ(link->socket, platform::kInvalidSocket);
  EXPECT_EQ(link->state, CSocketLink::kClosed);
  auto tls = Link("127.0.0.1", Serve("https", &good_), true);
  ASSERT_TRUE(tls->Connect());
  tls->Close();
  tls->Close();  // each TLS handle is released once (ASan tells otherwise)
  EXPECT_FALSE(tls->HasTlsSession());
}

TEST_F(SocketLinkTest, FirstBufferHoldsAtMost16384ThenGrows) {
  // 20000 body bytes, the first 10000 answer bytes alone: the second read may ask for 6384 at most.
  const std::string body(20000, 'z');
  const uint16_t port = Serve("rawhttp", nullptr, {{"mode", "split"}, {"at", "10000"}, {"pause", "100"}, {"body", body}});
  auto link = Link("127.0.0.1", port, false);
  ASSERT_TRUE(link->Connect());
  const std::string request = Get("127.0.0.1", port, "/none");
  ASSERT_TRUE(link->SendAll(request.data(), static_cast<int>(request.size())));
  // Reads by hand instead of through ReadHttpAnswer, which would run on to the end of the answer.
  // The loop has to stop with just the first piece received, before the pause is over.
  for (int i = 0; i < 400 && link->ReceivedLength() < 10000; ++i) {
    if (link->WaitReady(CSocketLink::kWaitRead)) link->Receive();
    else platform::SleepMs(5);
  }
  ASSERT_EQ(link->ReceivedLength(), 10000);
  // Wait until the rest lies in the socket, so the next read could take more than it may.
  ASSERT_TRUE(testing_support::WaitFor([&] {
    int available = 0;
    return ::ioctl(link->socket, FIONREAD, &available) == 0 && available > 6384;
  }, 5000));
  // 10000 bytes are held and 16384 - 10000 = 6384 are free, while more than that lies waiting. One
  // call may only fill the buffer to its end; the growth is left to a later call.
  link->Receive();
  EXPECT_EQ(link->ReceivedLength(), CSocketLink::kBufferSize);
  EXPECT_FALSE(IsHttpAnswerDone(*link));
  // Continues from the 16384 bytes the link already holds, so mixing single Receive calls with the
  // reader loses nothing.
  EXPECT_EQ(ReadHttpAnswer(*link, 2000), HttpReadResult::kComplete);
  EXPECT_TRUE(IsHttpAnswerDone(*link));
  std::string text(link->Data(), static_cast<size_t>(link->ReceivedLength()));
  ASSERT_TRUE(IsHttpResponseComplete(text));
  EXPECT_EQ(text, body);
}

TEST_F(SocketLinkTest, AnswerBeyondTheBoundStopsReading) {
  const uint16_t port = Serve("http");
  auto link = Link("127.0.0.1", port, false);
  // Lies between the first buffer of 16384 and the file of at least 40000 bytes, so the bound
  // takes effect only after the buffer has grown. The head counts towards it, and exactly 20000
  // bytes are kept.
  link->SetMaxReceive(20000);
  HttpReadResult result{};
  EXPECT_EQ(Exchange(*link, Get("127.0.0.1", port, "/big.txt"), &result), "<incomplete>");
  EXPECT_EQ(result, HttpReadResult::kTooLarge);
  EXPECT_EQ(link->ReceivedLength(), 20000);
}

}  // namespace
