// The setup download against the local service over HTTPS with a CA of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/temp_dir.h"
#include "foundation/base/text_convert.h"
#include "platform/os/process.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "updater/pullkit.h"
#include "updater/update_mgr.h"

namespace fs = std::filesystem;

namespace {

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::InitProcess();
    dir_ = new testing_support::TempDir();
    fs::create_directories(*dir_ / "root/client");
    ASSERT_TRUE(service::MakeTestCertificates(*dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
    setup_ = std::string(300000, 'x');
    for (size_t i = 0; i < setup_.size(); ++i) setup_[i] = static_cast<char>('a' + i % 26);
    testing_support::WriteFile(*dir_ / "root/client/corvanesync_setup.exe", setup_);
    service::PartPlan https{"https", {0}, {}};
    https.context.storageRoot = *dir_ / "root";
    https.context.certFile = certs_.certFile;
    https.context.keyFile = certs_.keyFile;
    service::PartPlan cut = https;
    cut.context.options = {{"setup_cut", "1000"}};
    service::PartPlan plain{"http", {0}, {}};
    plain.context.storageRoot = *dir_ / "root";
    host_ = new service::ServiceHost();
    std::string error;
    ASSERT_TRUE(host_->Start({https, cut, plain}, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete host_;
    delete dir_;
  }
  static std::wstring Url(size_t part, const std::string& path, const char* scheme = "https") {
    return Utf8ToWide(std::string(scheme) + "://localhost:" + std::to_string(host_->Ports(part).at(0)) + path);
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline service::ServiceHost* host_ = nullptr;
  static inline service::TestCertificates certs_;
  static inline std::string setup_;
};

TEST_F(DownloadTest, AWholeAnswerIsRenamedIntoPlaceWithItsLength) {
  CPullkit download;
  download.url = Url(0, "/client/corvanesync_setup.exe");
  download.filePath = Utf8ToWide(*dir_ / "got.exe");
  ASSERT_TRUE(download.PullkitFetch()) << download.error;
  EXPECT_EQ(testing_support::ReadFile(*dir_ / "got.exe"), setup_);
  EXPECT_EQ(download.contentLength.load(), static_cast<int64_t>(setup_.size()));
  EXPECT_EQ(download.downloaded.load(), static_cast<int64_t>(setup_.size()));
  EXPECT_FALSE(fs::exists(*dir_ / "got.exe.part"));
}

TEST_F(DownloadTest, EveryFailureLeavesNoFile) {
  const std::string redirectToPlain =
      "/redirect?to=http://127.0.0.1:" + std::to_string(host_->Ports(2).at(0)) + "/client/corvanesync_setup.exe";
  struct Case {
    const char* name;
    std::wstring url;
    std::string target;
  } cases[] = {
      {"an error status", Url(0, "/client/missing_setup.exe"), *dir_ / "f1.exe"},
      {"a body cut short", Url(1, "/client/corvanesync_setup.exe"), *dir_ / "f2.exe"},
      {"plain http", Url(2, "/client/corvanesync_setup.exe", "http"), *dir_ / "f3.exe"},
      {"a TLS address on a plain server", Url(2, "/client/corvanesync_setup.exe"), *dir_ / "f4.exe"},
      {"a redirect to plain http", Url(0, redirectToPlain), *dir_ / "f5.exe"},
      {"a file that cannot be written", Url(0, "/client/corvanesync_setup.exe"), *dir_ / "no/such/folder/f6.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::WriteFile(c.target, "old");
    CPullkit download;
    download.url = c.url;
    download.filePath = Utf8ToWide(c.target);
    download.stallTimeoutMs = 5000;
    EXPECT_FALSE(download.PullkitFetch());
    EXPECT_FALSE(download.error.empty());
    EXPECT_FALSE(fs::exists(c.target + ".part"));
    // A failed download never replaces what was there.
    if (fs::exists(fs::path(c.target).parent_path())) {
      EXPECT_EQ(testing_support::ReadFile(c.target), "old");
    }
  }
}

TEST_F(DownloadTest, ACancelledDownloadIsNoFile) {
  CPullkit download;
  download.url = Url(0, "/client/corvanesync_setup.exe");
  download.filePath = Utf8ToWide(*dir_ / "cancelled.exe");
  download.cancel.store(true);
  EXPECT_FALSE(download.PullkitFetch());
  EXPECT_FALSE(fs::exists(*dir_ / "cancelled.exe"));
  EXPECT_FALSE(fs::exists(*dir_ / "cancelled.exe.part"));
}

TEST(UpdateAddress, OnlyAnHttpsUpdateAddressNamesTheFolder) {
  EXPECT_EQ(UpdateFolderUrl("https://localhost:8887/client/"), L"https://localhost:8887/client/newClient/sync/corvanesync/");
  EXPECT_EQ(UpdateFolderUrl("https://updates.example/"), L"https://updates.example/client/newClient/sync/corvanesync/");
  EXPECT_EQ(UpdateFolderUrl("http://localhost:8886/"), L"");
  EXPECT_EQ(UpdateFolderUrl(""), L"");
  EXPECT_TRUE(SameDigest("0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789ABCDEF"));
  EXPECT_FALSE(SameDigest("", ""));
  EXPECT_FALSE(SameDigest("0123456789abcdef0123456789abcdeX", "0123456789abcdef0123456789abcdeX"));
}

}  // namespace
