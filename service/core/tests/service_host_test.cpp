/*
 * Tests the host's command line, the starting and undoing of parts, and the generated
 * certificates. EchoPart stands in for a server: it opens no socket and only remembers ports, so
 * the host can be tested without a network. It registers itself by name, and the tests reach it
 * through ServiceHost just as a real part is reached. The certificate test reads the written files
 * back and lets OpenSSL verify them.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>

#include "foundation/testing/temp_dir.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"

namespace {

class EchoPart : public service::ServicePart {
 public:
  bool Start(const std::vector<uint16_t>& ports, const service::ServiceContext& context) override {
    if (context.Option("fail") == "1") return false;
    ports_ = ports;
    // A request for port 0 becomes 4242, so {0, 7} is reported as {4242, 7} and the expected text
    // is fixed.
    for (auto& p : ports_) p = p ? p : 4242;
    return true;
  }
  std::vector<uint16_t> Ports() const override { return ports_; }
  void Stop() override { ports_.clear(); }

 private:
  std::vector<uint16_t> ports_;
};

}  // namespace

CORVANE_SERVICE_PART("echo-test", "a part of the tests", EchoPart)

TEST(ServiceHost, ParsesPartsPortsAndOptions) {
  service::HostOptions options;
  std::string error;
  // An --opt belongs to the part named before it: mode goes to http and a to relay. The folders
  // are given once and reach the parts' contexts.
  ASSERT_TRUE(service::ParseCommandLine({"--root", "/r", "--fixtures", "/f", "http=8886", "--opt", "mode=split",
                                         "--part", "relay=0,8890", "--opt", "a=b=c", "--ready", "/tmp/x"},
                                        &options, &error))
      << error;
  ASSERT_EQ(options.parts.size(), 2u);
  EXPECT_EQ(options.parts[0].name, "http");
  EXPECT_EQ(options.parts[0].ports, std::vector<uint16_t>{8886});
  EXPECT_EQ(options.parts[0].context.Option("mode"), "split");
  EXPECT_EQ(options.parts[1].ports, (std::vector<uint16_t>{0, 8890}));
  // Only the first "=" separates key from value.
  EXPECT_EQ(options.parts[1].context.Option("a"), "b=c");
  EXPECT_EQ(options.parts[1].context.storageRoot, "/r");
  EXPECT_EQ(options.parts[1].context.fixtureDir, "/f");
  EXPECT_EQ(options.readyFile, "/tmp/x");

  // In order: a port above 65535, no port, no name, an empty port between commas, an option before
  // any part, a flag without its value, and an option without "=".
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"http=99999"}, {"http="}, {"=80"}, {"http=1,,2"}, {"--opt", "a=b"}, {"--root"}, {"http=80", "--opt", "novalue"}}) {
    service::HostOptions o;
    EXPECT_FALSE(service::ParseCommandLine(bad, &o, &error)) << bad[0];
  }
}

TEST(ServiceHost, StartsRegisteredPartsAndUndoesAFailedStart) {
  service::ServiceHost host;
  std::string error;
  service::PartPlan ok{"echo-test", {0, 7}, {}};
  ASSERT_TRUE(host.Start({ok}, &error)) << error;
  EXPECT_EQ(host.ReadyText(), "echo-test 4242 7\n");
  testing_support::TempDir dir;
  ASSERT_TRUE(host.WriteReadyFile(dir / "ready"));
  EXPECT_EQ(testing_support::ReadFile(dir / "ready"), "echo-test 4242 7\n");
  host.Stop();

  // ok starts before failing does, so the host has to stop it again, which the count of 0 shows.
  service::PartPlan failing{"echo-test", {1}, {}};
  failing.context.options["fail"] = "1";
  EXPECT_FALSE(host.Start({ok, failing}, &error));
  EXPECT_EQ(host.Count(), 0u);
  EXPECT_FALSE(host.Start({{"no-such-part", {1}, {}}}, &error));
  EXPECT_NE(error.find("no-such-part"), std::string::npos);
}

TEST(TestCertificates, ChainVerifiesAndKeyIsPrivate) {
  testing_support::TempDir dir;
  service::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(service::MakeTestCertificates(dir / "certs", {"localhost"}, {"127.0.0.1"}, &certs, &error)) << error;
  struct stat st{};
  ASSERT_EQ(::stat(certs.keyFile.c_str(), &st), 0);
  // 077 masks the group's and others' bits: 0600 leaves 0, while 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);

  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_load_file(store, certs.caFile.c_str()), 1);
  FILE* f = std::fopen(certs.certFile.c_str(), "re");
  ASSERT_NE(f, nullptr);
  X509* server = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(server, nullptr);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server, nullptr);
  // With a host set, X509_verify_cert also checks the name, so one call covers both the chain and
  // the alternative names.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the store and the certificate, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  X509_free(server);
  X509_STORE_free(store);
}
