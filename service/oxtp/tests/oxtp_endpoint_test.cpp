/*
 * Runs two kinds of check: path mapping on a temporary folder, and whole sessions against a
 * service started in the test process. For a session, PartWithAccounts builds the plan,
 * ServiceHost starts it, and Client signs in over loopback TCP before it opens the UDP data stream
 * with the token it was given. Requests and their answers then travel over TCP, while file
 * contents go through the data link. The steps of the sign-in test build on each other: the file
 * it puts is the one it later gets and digests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/testing/temp_dir.h"
#include "outside/orvixutil/orvix_util.h"
#include "service/peers/oxcp/data_link.h"
#include "service/peers/oxcp/oxtp_wire.h"
#include "service/core/service_host.h"
#include "service/oxtp/oxtp_endpoint.h"

using oxtpwire::Reader;
using oxtpwire::Writer;

namespace {

// Resolves links in the temporary folder's own path, so that the expected strings start with the
// same prefix as a fully resolved result. When realpath fails, the path comes back unchanged.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A mapped path must come back as the root plus the cleaned remote path, with backslashes turned
// into slashes and empty or "." parts dropped. A ".." is refused even where it would end at the
// root itself, as in "a\\..".
TEST(ConfinePath, RemotePathsMapInsideTheRootOrAreRefused) {
  testing_support::TempDir tmp;
  const std::string root = Real(tmp.path()) + "/root";
  std::filesystem::create_directories(root + "/in");
  std::filesystem::create_directories(Real(tmp.path()) + "/outside");
  // One link leaves the root and the other stays inside it, so the cases show that the target of a
  // link decides, not its being a link. The accepted one keeps its own name in the result:
  // "/in-link/x", not "/in/x".
  std::filesystem::create_directory_symlink(Real(tmp.path()) + "/outside", root + "/out-link");
  std::filesystem::create_directory_symlink(root + "/in", root + "/in-link");
  struct Case {
    const char* remote;
    const char* mapped;  // null: refused
  } cases[] = {
      {"1000/1234/proj\\a", "/1000/1234/proj/a"},
      {"1000\\1234\\proj\\a", "/1000/1234/proj/a"},
      {"/abs//x/./y", "/abs/x/y"},
      {"", ""},
      {"..\\bob\\x", nullptr},
      {"a/../../x", nullptr},
      {"a\\..", nullptr},
      {"out-link/x", nullptr},
      {"out-link", nullptr},
      {"in-link/x", "/in-link/x"},
  };
  for (const Case& c : cases) {
    std::string local;
    const bool ok = service::oxtp::ConfinePath(root, c.remote, &local);
    if (c.mapped) {
      EXPECT_TRUE(ok) << c.remote;
      EXPECT_EQ(local, root + c.mapped) << c.remote;
    } else {
      EXPECT_FALSE(ok) << c.remote << " -> " << local;
    }
  }
  // The explicit length 3 keeps the zero byte in the string; built from a plain literal it would
  // end at "a", an ordinary name. The result pointer is null, so the refusal must not write
  // through it.
  EXPECT_FALSE(service::oxtp::ConfinePath(root, std::string("a\0b", 3), nullptr));
}

// A client of the wire, as oxcp speaks it: control over TCP, data over the bound UDP stream.
class Client {
 public:
  // Goes through hello, authentication, token, keys and data stream in that order, as each step
  // needs what the one before gave. The code is written only when the service answers kErr, so
  // callers set it to 0 first.
  bool SignIn(uint16_t port, const std::string& user, const std::string& password, uint32_t* code,
              bool encrypt = true) {
    fd_ = orvix::ConnectTcp("127.0.0.1", port, 2000);
    oxtpwire::Frame hello, answer;
    if (fd_ < 0 || !oxtpwire::RecvFrame(fd_, &hello) || hello.type != oxtpwire::kHello) return false;
    Reader r(hello.payload);
    EXPECT_EQ(r.U32(), oxtpwire::kVersion);
    const std::string nonce = r.Str();
    EXPECT_EQ(nonce.size(), oxtpwire::kNonceSize);
    const std::string clientNonce = oxtpwire::RandomBytes(oxtpwire::kNonceSize);
    oxtpwire::SendFrame(fd_, oxtpwire::kAuth,
                        Writer().Str(user).Str(oxtpwire::AuthMac(password, nonce, user)).Str(clientNonce)
                            .U8(encrypt ? 1 : 0).U8(0).Bytes());
    if (!oxtpwire::RecvFrame(fd_, &answer)) return false;
    if (answer.type == oxtpwire::kErr) *code = Reader(answer.payload).U32();
    if (answer.type != oxtpwire::kOk) return false;
    token_ = Reader(answer.payload).Str();
    oxtpwire::SessionKeys keys{};
    // Both nonces enter the derivation, so the client must use the same clientNonce it sent in
    // kAuth or the two ends would hold different keys.
    if (encrypt) EXPECT_TRUE(oxtpwire::DeriveSessionKeys(password, nonce, clientNonce, user, &keys));
    std::string reason;
    link_ = data_.Connect(&CreateFastUdx, "127.0.0.1", port, encrypt ? &keys : nullptr, token_, 5000, &reason);
    EXPECT_NE(link_, nullptr) << reason;
    if (link_) {
      // A link's rate starts at 0, which WaitSendable takes as paused. The first call sets this
      // side's rate and the second asks the service to send at 100000 kbit/s, which is 12,500,000
      // bytes per second.
      link_->SetRate(100000);
      link_->SendRate(100000);
    }
    return link_ != nullptr;
  }
  oxtpwire::DataLink* link() { return link_; }
  const std::string& token() const { return token_; }
  // The next data message, or type 0 when none came.
  oxtpwire::Frame Data() {
    oxtpwire::Frame f;
    // A timeout (0) and an ended link (-1) both come out as type 0, so a test that expects a
    // message fails on its type.
    if (link_->Recv(&f, 5000) != 1) f.type = 0;
    return f;
  }
  // Reads exactly one answer per request. A put has a second one after its kEnd message, which the
  // caller must receive from fd() itself before it asks again.
  oxtpwire::Frame Ask(uint8_t type, const std::string& payload) {
    oxtpwire::Frame f;
    oxtpwire::SendFrame(fd_, type, payload);
    oxtpwire::RecvFrame(fd_, &f);
    return f;
  }
  int fd() const { return fd_; }
  ~Client() {
    data_.Close();
    orvix::CloseSocket(fd_);
  }

 private:
  int fd_ = -1;
  std::string token_;
  oxtpwire::DataClient data_;
  oxtpwire::DataLink* link_ = nullptr;
};

// The part on a free port over the folder's storage, with the accounts of that file.
service::PartPlan PartWithAccounts(const testing_support::TempDir& tmp, const std::string& accounts) {
  // Port 0 lets the system choose, so tests can run side by side; the real number is read from
  // host.Ports once the host has started.
  service::PartPlan plan;
  plan.name = "oxtp";
  plan.ports = {0};
  plan.context.storageRoot = tmp.path();
  plan.context.options["accounts"] = accounts;
  return plan;
}

TEST(OxtpPart, SignsInMovesDataAndRefusesAWrongPassword) {
  testing_support::TempDir tmp;
  // The password of alice holds a space, so the sign-in below passes only if the line is split at
  // its first space and the rest is kept whole.
  testing_support::WriteFile(tmp / "accounts", "# user password\nalice two words\nbob b\n");
  service::PartPlan plan = PartWithAccounts(tmp, tmp / "accounts");
  service::ServiceHost host;
  std::string error;
  ASSERT_TRUE(host.Start({plan}, &error)) << error;
  const uint16_t port = host.Ports(0).at(0);
  ASSERT_GT(port, 0);

  Client c;
  uint32_t code = 0;
  ASSERT_TRUE(c.SignIn(port, "alice", "two words", &code));
  oxtpwire::Frame f = c.Ask(oxtpwire::kStat, Writer().Str("1000\\1234\\x.bin").Bytes());
  ASSERT_EQ(f.type, oxtpwire::kOk);
  EXPECT_EQ(Reader(f.payload).U8(), oxtpwire::kNone);
  f = c.Ask(oxtpwire::kPut, Writer().Str("1000\\1234\\x.bin").U64(0).I64(0).U8(1).U8(0).Bytes());
  ASSERT_EQ(f.type, oxtpwire::kOk);
  // The pieces have 6 and 5 bytes; kEnd states their sum, 11, and the answer over TCP must repeat
  // it before the file is looked at.
  c.link()->Send(oxtpwire::kData, "hello ");
  c.link()->Send(oxtpwire::kData, "world");
  c.link()->Send(oxtpwire::kEnd, Writer().U64(11).Bytes());
  ASSERT_TRUE(oxtpwire::RecvFrame(c.fd(), &f));
  ASSERT_EQ(f.type, oxtpwire::kOk);
  EXPECT_EQ(Reader(f.payload).U64(), 11u);
  EXPECT_EQ(testing_support::ReadFile(tmp / "oxtp/alice/1000/1234/x.bin"), "hello world");
  // Starting at byte 6 of "hello world" leaves "world". The name is given with forward slashes
  // here and must reach the file that was put with backslashes.
  f = c.Ask(oxtpwire::kGet, Writer().Str("1000/1234/x.bin").U64(6).U8(0).U64(0).Bytes());
  ASSERT_EQ(f.type, oxtpwire::kOk);
  f = c.Data();
  EXPECT_EQ(f.type, oxtpwire::kData);
  EXPECT_EQ(f.payload, "world");
  f = c.Data();
  EXPECT_EQ(f.type, oxtpwire::kEnd);
  // Out of the account's storage: refused, and the connection goes on.
  f = c.Ask(oxtpwire::kPut, Writer().Str("..\\bob\\x").U64(0).I64(0).U8(1).U8(0).Bytes());
  // The path points at the storage of bob, who does have an account. The digest request that
  // follows on the same connection shows that the refusal did not close it.
  ASSERT_EQ(f.type, oxtpwire::kErr);
  EXPECT_EQ(Reader(f.payload).U32(), 41u);
  f = c.Ask(oxtpwire::kDigest, Writer().Str("1000/1234/x.bin").U64(5).Bytes());
  ASSERT_EQ(f.type, oxtpwire::kOk);
  // The expected digest comes from a file holding just "hello", so the answer matches only if the
  // service covers the first 5 bytes and not the whole file.
  std::string want;
  testing_support::WriteFile(tmp / "hello", "hello");
  ASSERT_TRUE(oxtpwire::FileDigest(tmp / "hello", 5, &want));
  EXPECT_EQ(Reader(f.payload).Str(), want);

  Client wrong;
  code = 0;
  EXPECT_FALSE(wrong.SignIn(port, "alice", "two word", &code));
  EXPECT_EQ(code, 19u);
  Client nobody;
  EXPECT_FALSE(nobody.SignIn(port, "mallory", "", &code));
  host.Stop();
}

// A start must fail when the accounts file cannot be read, and also when the password is to come
// from an environment variable that is not set.
TEST(OxtpPart, NeedsItsAccounts) {
  testing_support::TempDir tmp;
  service::PartPlan plan = PartWithAccounts(tmp, tmp / "missing");
  service::ServiceHost host;
  std::string error;
  EXPECT_FALSE(host.Start({plan}, &error));
  plan.context.options.clear();
  plan.context.options["password-env"] = "CORVANE_OXTP_TEST_PASSWORD_UNSET";
  EXPECT_FALSE(host.Start({plan}, &error));
}

// A key file's line names a PEM file that must be readable; its user keeps the password of the accounts.
TEST(OxtpPart, ReadsItsKeyFile) {
  testing_support::TempDir tmp;
  // The line ends in CR LF, and the sign-in with "two words" passes only if the CR is not taken as
  // part of the password.
  testing_support::WriteFile(tmp / "accounts", "alice two words\r\n");
  testing_support::WriteFile(tmp / "alice.pem", "-----BEGIN PUBLIC KEY-----\n");
  service::PartPlan plan = PartWithAccounts(tmp, tmp / "accounts");
  std::string error;
  {
    // The key file mixes a comment, an empty line and both line endings. It also names carol, who
    // is not in the accounts, and the start must still succeed.
    testing_support::WriteFile(tmp / "keys", "# user pem\n\nalice " + (tmp / "alice.pem") + "\r\ncarol " + (tmp / "alice.pem") + "\n");
    plan.context.options["keys"] = tmp / "keys";
    service::ServiceHost host;
    ASSERT_TRUE(host.Start({plan}, &error)) << error;
    Client c;
    uint32_t code = 0;
    EXPECT_TRUE(c.SignIn(host.Ports(0).at(0), "alice", "two words", &code));
    host.Stop();
  }
  // The plan still points at this path, so rewriting the file is enough to make the next start
  // meet a PEM file that does not exist.
  testing_support::WriteFile(tmp / "keys", "alice " + (tmp / "missing.pem") + "\n");
  service::ServiceHost host;
  EXPECT_FALSE(host.Start({plan}, &error));
}

}  // namespace
