// The setup download against the local service over HTTPS with a CA of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "foundation/testing/temp_dir.h"
#include "foundation/base/text_convert.h"
#include "foundation/system/md5.h"
#include "foundation/system/system_util.h"
#include "platform/os/process.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "updater/pullkit.h"
#include "updater/update_mgr.h"

namespace fs = std::filesystem;

namespace {

// Runs CPullkit and the update job against one service host whose three parts serve the same
// folder: part 0 over HTTPS, part 1 over HTTPS with the body cut short, part 2 over plain HTTP.
// The folder, certificates and host are built once per suite and shared through static members, so
// the tests write to file names or temporary folders of their own. UpdateJobTest inherits this
// suite setup and adds a new temporary folder for each run of the job.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::InitProcess();
    dir_ = new testing_support::TempDir();
    fs::create_directories(*dir_ / "root/client");
    ASSERT_TRUE(service::MakeTestCertificates(*dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    // The server's certificate is signed by the test's own CA, so this must be set before the
    // first download or the verification would refuse the server.
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
    setup_ = std::string(300000, 'x');
    // A running alphabet instead of one repeated letter, so that bytes in the wrong place show in
    // the comparison: index 0 gives 'a', 25 gives 'z' and 26 gives 'a' again.
    for (size_t i = 0; i < setup_.size(); ++i) setup_[i] = static_cast<char>('a' + i % 26);
    testing_support::WriteFile(*dir_ / "root/client/corvanesync_setup.exe", setup_);
    // The folder the update job reads: the setup and the description naming its digest.
    const fs::path folder = *dir_ / "root/client/newClient/sync/corvanesync";
    fs::create_directories(folder);
    testing_support::WriteFile(folder / "corvanesync_setup.exe", setup_);
    // The digest is computed from the setup file just written, so that file must be on disk first.
    testing_support::WriteFile(folder / "update.xml",
                               "<update><version>2.0.0.0</version><md5>" +
                                   MD5().GetFileMD5(Utf8ToWide((folder / "corvanesync_setup.exe").string())) +
                                   "</md5></update>");
    service::PartPlan https{"https", {0}, {}};
    https.context.storageRoot = *dir_ / "root";
    https.context.certFile = certs_.certFile;
    https.context.keyFile = certs_.keyFile;
    // Copied only after the storage root and certificate are set, so this part differs from the
    // first in nothing but the cut.
    service::PartPlan cut = https;
    cut.context.options = {{"setup_cut", "1000"}};
    service::PartPlan plain{"http", {0}, {}};
    plain.context.storageRoot = *dir_ / "root";
    host_ = new service::ServiceHost();
    std::string error;
    ASSERT_TRUE(host_->Start({https, cut, plain}, &error)) << error;
  }
  static void TearDownTestSuite() {
    // The host goes first because it serves files out of the folder that is removed next.
    delete host_;
    delete dir_;
  }
  // The part and the scheme are chosen separately, so a test can also speak https to the plain
  // port. The port is asked of the running host, since the plans name 0.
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
  // The redirect starts on the HTTPS part and leads to a part that really has the file. Following
  // it would succeed, so only the refusal of the plain scheme makes this row fail.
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
    // Shorter than the default of 30000, so that a server that never answers properly cannot hold
    // up the row for long.
    download.stallTimeoutMs = 5000;
    EXPECT_FALSE(download.PullkitFetch());
    EXPECT_FALSE(download.error.empty());
    EXPECT_FALSE(fs::exists(c.target + ".part"));
    // A failed download never replaces what was there.
    if (fs::exists(fs::path(c.target).parent_path())) {
      // Where the folder does not exist there is no old file to compare, hence the condition
      // around this check.
      EXPECT_EQ(testing_support::ReadFile(c.target), "old");
    }
  }
}

TEST_F(DownloadTest, ACancelledDownloadIsNoFile) {
  CPullkit download;
  download.url = Url(0, "/client/corvanesync_setup.exe");
  download.filePath = Utf8ToWide(*dir_ / "cancelled.exe");
  // Set before the fetch starts, so the first progress call already finds it and the test needs no
  // second thread.
  download.cancel.store(true);
  EXPECT_FALSE(download.PullkitFetch());
  EXPECT_FALSE(fs::exists(*dir_ / "cancelled.exe"));
  EXPECT_FALSE(fs::exists(*dir_ / "cancelled.exe.part"));
}

// The update job in a temporary folder of the test's own.
class UpdateJobTest : public DownloadTest {
 protected:
  void SetUp() override {
    // The counter gives temp1, temp2 and so on, so calling SetUp again inside a test also yields
    // an unused folder.
    temp_ = *dir_ / ("temp" + std::to_string(++runs_));
    setenv("CORVANE_TEMP_DIR", temp_.c_str(), 1);
    // The folder helpers remember their paths, so the change of the variable takes effect only
    // after this.
    ResetCachedFolders();
  }
  void TearDown() override {
    unsetenv("CORVANE_TEMP_DIR");
    ResetCachedFolders();
  }
  std::unique_ptr<CClientUpdateThreadJob> Run() {
    auto job = std::make_unique<CClientUpdateThreadJob>(nullptr);
    job->folderUrl = UpdateFolderUrl("https://localhost:" + std::to_string(host_->Ports(0).at(0)) + "/");
    // Called directly instead of through the thread pool, so the job's fields hold the final
    // result when Run returns.
    job->DoThreadJob();
    return job;
  }
  std::string temp_;
  static inline int runs_ = 0;
};

TEST_F(UpdateJobTest, TheCheckedBytesAreHeldSealedWhateverHappensToTheFileAfterwards) {
  auto job = Run();
  ASSERT_FALSE(job->failed.load());
  ASSERT_TRUE(job->verifiedSetup.IsOpen());
  struct stat st{};
  ASSERT_EQ(stat((temp_ + "/CorvaneSync/ClientUpdate").c_str(), &st), 0);
  // Only the owner may enter the download folder, so other accounts cannot put files or links into
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another process rewrites the downloaded file: what Install would run is still what was checked.
  testing_support::WriteFile(WideToUtf8(SetupFilePath()), "#!/bin/sh\necho swapped\n");
  EXPECT_EQ(testing_support::ReadFile(job->verifiedSetup.Path()), setup_);
  // The digest is taken again from the sealed copy after the swap, which ties the bytes held now
  // to the ones that were checked.
  EXPECT_TRUE(SameDigest(MD5().GetFileMD5(Utf8ToWide(job->verifiedSetup.Path())), job->verifiedMd5));
  // Nobody can write to the sealed copy, this process included.
  EXPECT_LT(::write(job->verifiedSetup.Fd(), "x", 1), 0);
}

TEST_F(UpdateJobTest, AFolderAnotherAccountCanReachIsRefusedAndNothingIsFetchedIntoIt) {
  // The same number appears in the refusal text that is checked at the end of the loop.
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    const char* level;  // below the temporary folder
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"the temporary folder made first by another account", "", kNobody, 0755},
      {"the download folder made first by another account", "CorvaneSync/ClientUpdate", kNobody, 0700},
      {"our own download folder open to others", "CorvaneSync/ClientUpdate", 0, 0777},
  };
  // Giving a folder to another account takes root, so this test has to run as root. That is why
  // owner 0 in the last row means our own folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a folder that no earlier row has changed, and gtest calls SetUp only once per
    // test.
    SetUp();
    const fs::path folder = fs::path(temp_) / c.level;
    fs::create_directories(temp_ + "/CorvaneSync/ClientUpdate");
    // Walks from ClientUpdate up to the temporary folder and stops when the path gets shorter than
    // temp_. All levels start out private, so only the one level that the row changes can cause
    // the refusal.
    for (fs::path p = temp_ + "/CorvaneSync/ClientUpdate"; p.string().size() >= temp_.size(); p = p.parent_path())
      chmod(p.c_str(), 0700);
    // The other account planted a link where the download goes, to a file of the victim's.
    const std::string victim = *dir_ / "victims-file";
    testing_support::WriteFile(victim, "the victim's own file");
    const std::string part = temp_ + "/CorvaneSync/ClientUpdate/CorvaneSync_Setup.exe.part";
    ASSERT_EQ(symlink(victim.c_str(), part.c_str()), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);

    auto job = Run();
    EXPECT_TRUE(job->failed.load());
    EXPECT_FALSE(job->verifiedSetup.IsOpen());
    EXPECT_TRUE(job->verifiedMd5.empty());
    EXPECT_EQ(testing_support::ReadFile(victim), "the victim's own file");
    // The planted link is still there, so the job neither followed it nor replaced it.
    EXPECT_TRUE(fs::is_symlink(part));
    EXPECT_FALSE(fs::exists(WideToUtf8(SetupFilePath())));
    // The refusal names its reason.
    std::string why;
    // The job only reports that it failed, so the folder check is called once more directly to get
    // the reason.
    EXPECT_FALSE(MakePrivateTempDir(L"ClientUpdate", &why));
    EXPECT_NE(why.find(c.owner == 0 ? "open to other users" : "belongs to user 65534"), std::string::npos) << why;
    chown(folder.c_str(), 0, 0);
  }
}

// An https address gets the fixed folder path appended after its closing slash, while any other
// address gives an empty result. SameDigest ignores case but wants real digests: two identical
// texts ending in X do not match, because X is no hex digit.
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
