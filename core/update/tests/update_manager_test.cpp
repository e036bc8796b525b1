// The update check and download against the local service's HTTPS server, with the built Pullkit.so
// loaded from a test program folder and a real configuration database.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/harness/message_target.h"
#include "core/update/pullkit_loader.h"
#include "core/update/update_manager.h"
#include "foundation/config/tests/config_fixture.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "service/update/update_routes.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRunningVersion[] = "1.2.3.4";

// The inner text goes in unescaped, so callers pass complete elements.
std::string Description(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>" + inner + "</update>\n";
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "program";
    fs::create_directories(program_);
    fs::create_directories(dir_ / "root/client");
    setenv("CORVANE_PROGRAM_DIR", program_.c_str(), 1);
    setenv("CORVANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", (dir_ / "temp").c_str(), 1);
    // The folder functions remember their answers, so they are reset after the variables change;
    // otherwise the paths of an earlier test would still be used.
    ResetCachedFolders();
    config_test::MakeDb(program_ + "/config.dat", config_test::TemplateSql() + "update version set version='" +
                                                      kRunningVersion + "';");
    // The loader looks for the library in the program folder only, so the link has to exist before
    // LoadPullkitLibrary runs.
    fs::create_symlink(CORVANE_PULLKIT_LIBRARY, program_ + "/Pullkit.so");
    ASSERT_TRUE(service::MakeTestCertificates(dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    // Makes the client trust the authority that signed the local server's certificate; without it
    // the HTTPS requests would be refused.
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
    CConfigDb::Instance()->BeepOn();
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    ASSERT_TRUE(LoadPullkitLibrary());
    // The fixed seed gives the same 200000 bytes, and so the same digest, in each run. The size
    // lies well above the byte positions at which tests cut or pause the transfer.
    std::mt19937 random(11);
    setup_.resize(200000);
    for (auto& c : setup_) c = static_cast<char>(random());
  }

  void TearDown() override {
    // The order matters: the manager goes first because its download job runs on the pool and
    // calls into the library. The library may be freed only once no download can run.
    CUpdateManager::Destroy();
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
    FreePullkitLibrary();
    host_.Stop();
    CConfigDb::Instance()->Close();
    CConfigDb::Destroy();
    for (const char* name : {"CORVANE_PROGRAM_DIR", "CORVANE_DATA_DIR", "CORVANE_TEMP_DIR", "CORVANE_CA_FILE"})
      unsetenv(name);
    ResetCachedFolders();
  }

  // Starts two parts over the same storage root, HTTPS first and plain HTTP second, so a refused
  // HTTP address cannot be put down to a missing file. The options reach the HTTPS part only.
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
  // The index passed to Ports follows the order of the parts given to Start, and the ports are
  // known only once the service runs, so StartService has to come first.
  void UseUpdateUrl(bool https) {
    const std::string url = https ? "https://localhost:" + std::to_string(host_.Ports(0).at(0)) + "/client/"
                                  : "http://127.0.0.1:" + std::to_string(host_.Ports(1).at(0)) + "/client/";
    CConfigDb::Instance()->SetMainValue("crurl", url);
  }
  void ServeSetup(bool on) {
    const std::string path = dir_ / "root/client/corvanesync_setup.exe";
    if (on) {
      testing_support::WriteFile(path, setup_);
    } else {
      // Removing a file that is not there is no error, so this may be called before any setup was
      // served.
      fs::remove(path);
    }
  }
  void ServeDescription(const std::string& inner) {
    testing_support::WriteFile(dir_ / "root/client/update.xml", Description(inner));
  }
  std::string SetupMd5() const { return service::Md5Hex(setup_); }
  std::string SetupPath(const std::string& version) const {
    return WideToUtf8(CUpdateManager::SetupPathFor(Utf8ToWide(version)));
  }

  // Starts the manager with the target as its window and waits for the first check to end, and for a
  // download it started.
  CUpdateManager* RunCheck(int32_t intervalMs = CUpdateManager::kCheckIntervalMs) {
    CUpdateManager* manager = CUpdateManager::Instance();
    // Window and timing are set before the manager starts; otherwise the end of the first check
    // could be posted with no window to receive it.
    manager->SetOwnerWindow(target_.Handle());
    manager->SetRequestTiming(5, 10000);
    manager->SetCheckInterval(intervalMs);
    EXPECT_TRUE(manager->BeepOn());
    EXPECT_TRUE(target_.WaitForMessage(WM_UPDATE_CHECKED, 0, 0, 15000));
    // The check may end while its download is still running, so whether a version gets announced
    // is settled only once the job has left the pool.
    EXPECT_TRUE(testing_support::WaitFor(
        [&] { return !CThreadPoolHelp::Instance()->IsListed(manager->DownloadJob()); }, 15000));
    target_.Drain();
    return manager;
  }
  // Ends the manager (so the next check starts afresh) and forgets its messages.
  void EndManager() {
    // The manager is destroyed before the messages are cleared, so nothing it still posts on its
    // way out is counted in the next case.
    CUpdateManager::Destroy();
    target_.Clear();
  }

  testing_support::DebugCapture quiet_;  // the logger is not started here
  testing_support::TempDir dir_;
  std::string program_;
  service::TestCertificates certs_;
  service::ServiceHost host_;
  core_harness::CMessageTarget target_;
  std::string setup_;
};

TEST_F(UpdateManagerTest, ANewerVersionIsAnnouncedOnlyOnceItsSetupIsOnDiskWithTheRightDigest) {
  StartService();
  std::string upper = SetupMd5();
  // The digest in the description may be in capitals, while Md5Hex gives the form the other cases
  // use; the comparison must not depend on case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last two fields tell a refusal before the download from one after it: a wrong digest is
  // found only when the job has run, while an older version or a plain HTTP address never starts
  // it. A digest placed before the version starts no download either.
  struct Case {
    const char* name;
    std::string inner;
    bool serveSetup;
    bool https;
    bool announced;
    bool downloads;  // the download job ran
  } cases[] = {
      {"a newer version, its digest in capitals", "<version>1.2.3.10</version><md5>" + upper + "</md5>", true, true,
       true, true},
      {"a wrong digest", "<version>1.2.3.10</version><md5>" + service::Md5Hex("other") + "</md5>", true, true, false,
       true},
      {"an error status for the setup", "<version>1.2.3.10</version><md5>" + SetupMd5() + "</md5>", false, true,
       false, true},
      {"the running version", "<version>1.2.3.4</version><md5>" + SetupMd5() + "</md5>", true, true, false, false},
      {"an older version", "<version>1.2.3.3</version><md5>" + SetupMd5() + "</md5>", true, true, false, false},
      {"the digest before the version", "<md5>" + SetupMd5() + "</md5><version>1.2.3.10</version>", true, true,
       false, false},
      {"a version that is a path", "<version>1.2.3.10/../../../escaped</version><md5>" + SetupMd5() + "</md5>", true,
       true, false, false},
      {"an update address over plain http", "<version>1.2.3.10</version><md5>" + SetupMd5() + "</md5>", true, false,
       false, false},
      {"no description on the server", "", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_ + "/update");
    UseUpdateUrl(c.https);
    if (c.inner.empty()) {
      fs::remove(dir_ / "root/client/update.xml");
    } else {
      ServeDescription(c.inner);
    }
    ServeSetup(c.serveSetup);
    CUpdateManager* manager = RunCheck();
    EXPECT_EQ(target_.Count(WM_UPDATE_CHECKED), 1u);
    EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), c.announced ? 1u : 0u);
    // Finished means that the job ran to its end, well or badly, so it is also true for the wrong
    // digest and the error status.
    EXPECT_EQ(manager->DownloadJob()->Finished(), c.downloads);
    if (c.announced) {
      EXPECT_EQ(testing_support::ReadFile(SetupPath("1.2.3.10")), setup_);
    } else {
      // Nothing is left where a later check would take it for the setup program, nor anywhere else.
      EXPECT_FALSE(fs::exists(SetupPath("1.2.3.10")));
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
    }
    EndManager();
  }
}

TEST_F(UpdateManagerTest, ASetupCutHalfWayIsRefusedAndTheNextCheckResumesIt) {
  // Lies inside the 200000 bytes of the setup, so the first attempt stores a real part and still
  // misses 120000 bytes.
  const size_t cut = 80000;
  StartService({{"setup_cut", std::to_string(cut)}});
  UseUpdateUrl(true);
  ServeDescription("<version>2.0.0.0</version><md5>" + SetupMd5() + "</md5>");
  ServeSetup(true);
  // Checks follow each other quickly here; the service breaks off every answer that starts at byte 0.
  CUpdateManager* manager = RunCheck(100);
  EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), 0u);
  EXPECT_TRUE(manager->DownloadJob()->Failed());
  EXPECT_FALSE(fs::exists(SetupPath("2.0.0.0")));
  // The next attempt asks for the bytes from 80000 on. As only answers starting at byte 0 are
  // broken off, it receives the rest.
  EXPECT_EQ(fs::file_size(SetupPath("2.0.0.0") + ".part"), cut);
  // The same manager is left running, so the announcement has to come from one of its later
  // checks, 100 ms apart.
  ASSERT_TRUE(target_.WaitForMessage(WM_UPDATE_AVAILABLE, 0, 0, 15000));
  // Comparing the whole content shows that the two pieces join at the right byte; a gap or an
  // overlap would change it.
  EXPECT_EQ(testing_support::ReadFile(SetupPath("2.0.0.0")), setup_);
}

TEST_F(UpdateManagerTest, AHeldSetupIsAnnouncedWithoutADownloadAndAMissingLibraryFailsEveryDownload) {
  StartService();
  UseUpdateUrl(true);
  ServeDescription("<version>1.3.0.0</version><md5>" + SetupMd5() + "</md5>");
  // The server has no setup, so an announcement can come only from the file already on disk.
  ServeSetup(false);
  fs::create_directories(program_ + "/update");
  testing_support::WriteFile(SetupPath("1.3.0.0"), setup_);
  CUpdateManager* manager = RunCheck();
  EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), 1u);
  EXPECT_FALSE(manager->DownloadJob()->Finished());
  EndManager();

  // Comes after EndManager because the library may be freed only while no download runs. TearDown
  // frees it again, which does nothing once the pointer is null.
  FreePullkitLibrary();
  // Without the held setup the check needs a download, which then fails for want of the library.
  // The check itself still reports its end.
  fs::remove_all(program_ + "/update");
  ServeSetup(true);
  manager = RunCheck();
  EXPECT_EQ(target_.Count(WM_UPDATE_CHECKED), 1u);
  EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), 0u);
  EXPECT_TRUE(manager->DownloadJob()->Failed());
  EXPECT_FALSE(fs::exists(SetupPath("1.3.0.0")));
}

TEST_F(UpdateManagerTest, AFailedRequestEndsTheCheckForTheWindowThatOwnsItNow) {
  // Nothing listens on port 1 of the loopback.
  CConfigDb::Instance()->SetMainValue("crurl", "https://127.0.0.1:1/client/");
  // The short interval keeps failing checks coming, so there is a later one for the new window to
  // hear about.
  RunCheck(100);
  EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), 0u);
  // The main window takes over from the update-check window: the next failure is its to hear.
  core_harness::CMessageTarget mainWindow;
  CUpdateManager::Instance()->SetOwnerWindow(mainWindow.Handle());
  // This window was set after the manager had started, so the owner has to be looked up when a
  // check ends and not kept from the start.
  EXPECT_TRUE(mainWindow.WaitForMessage(WM_UPDATE_CHECKED, 0, 0, 15000));
}

TEST_F(UpdateManagerTest, ADescriptionFromAServerItCannotVerifyIsNotRead) {
  StartService();
  UseUpdateUrl(true);
  ServeDescription("<version>1.2.3.10</version><md5>" + SetupMd5() + "</md5>");
  ServeSetup(true);
  // The second set has the same host names and differs only in its authority, so a refusal comes
  // from the signature and not from a name mismatch.
  service::TestCertificates stranger;
  ASSERT_TRUE(service::MakeTestCertificates(dir_ / "stranger", {"localhost"}, {"127.0.0.1"}, &stranger));
  // The server keeps its first certificate; only the authority trusted by the client changes, and
  // it must change before the check runs.
  setenv("CORVANE_CA_FILE", stranger.caFile.c_str(), 1);
  CUpdateManager* manager = RunCheck();
  EXPECT_EQ(target_.Count(WM_UPDATE_CHECKED), 1u);
  EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), 0u);
  // An empty version shows that the description was dropped before any of its fields were taken
  // over.
  EXPECT_EQ(manager->GetNewVersion(), L"");
  EXPECT_FALSE(manager->DownloadJob()->Finished());
}

TEST_F(UpdateManagerTest, TakingTheManagerDownCancelsADownloadUnderWay) {
  const size_t pauseAt = 60000;
  StartService({{"setup_pause_at", std::to_string(pauseAt)}, {"setup_pause", "1500"}});
  UseUpdateUrl(true);
  ServeDescription("<version>3.0.0.0</version><md5>" + SetupMd5() + "</md5>");
  ServeSetup(true);
  // RunCheck is not used here: it waits for the download to end, and this test needs one still
  // under way.
  CUpdateManager* manager = CUpdateManager::Instance();
  manager->SetOwnerWindow(target_.Handle());
  manager->SetRequestTiming(5, 10000);
  ASSERT_TRUE(manager->BeepOn());
  const std::string part = SetupPath("3.0.0.0") + ".part";
  // At exactly 60000 bytes the service has entered its 1500 ms pause, so the download is neither
  // finished nor failed when it is cancelled.
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(part) && fs::file_size(part) == pauseAt; }, 15000));
  // Waits for the download to give up: the library sees the cancel long before the service goes on.
  manager->BeepOff();
  EXPECT_EQ(manager->DownloadJob(), nullptr);
  target_.Drain();
  EXPECT_EQ(target_.Count(WM_UPDATE_AVAILABLE), 0u);
  EXPECT_FALSE(fs::exists(SetupPath("3.0.0.0")));
  EXPECT_EQ(fs::file_size(part), pauseAt);  // kept for the next run to resume
}

TEST_F(UpdateManagerTest, TheWindowsReadVersionLogAndForceFromTheLastDescription) {
  StartService();
  UseUpdateUrl(true);
  ServeSetup(false);
  struct Case {
    const char* inner;
    bool force;
  } cases[] = {
      {"<version>1.2.3.9</version><log_EN>english</log_EN><log_CH>中文</log_CH>", true},  // no minimum
      {"<version>1.2.3.9</version><miniversion>1.2.3.5</miniversion>", true},
      {"<version>1.2.3.9</version><miniversion>1.2.3.4</miniversion>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    ServeDescription(c.inner);
    CUpdateManager* manager = RunCheck();
    EXPECT_EQ(manager->GetNewVersion(), L"1.2.3.9");
    EXPECT_EQ(manager->IsForceUpdate(), c.force);
    EndManager();
  }
  // The texts a description lacks keep the values of the last one that had them.
  ServeDescription("<version>1.2.3.9</version><log_EN>english</log_EN><log_CH>中文</log_CH>");
  CUpdateManager* manager = RunCheck();
  ServeDescription("<version>1.2.3.8</version>");
  // The manager is stopped and started again rather than destroyed, because the texts it keeps
  // would go with the object.
  manager->BeepOff();
  // Forgets the end of the first check, so the wait below can be met only by the second.
  target_.Clear();
  ASSERT_TRUE(manager->BeepOn());
  ASSERT_TRUE(target_.WaitForMessage(WM_UPDATE_CHECKED, 0, 0, 15000));
  EXPECT_EQ(manager->GetNewVersion(), L"1.2.3.8");
  // The language is read when the log is asked for, so switching it needs no new check: 1 gives
  // the Chinese text and 0 the English one.
  CConfigDb::Instance()->SetMainInt("language", 1);
  EXPECT_EQ(manager->GetUpdateLog(), L"中文");
  CConfigDb::Instance()->SetMainInt("language", 0);
  EXPECT_EQ(manager->GetUpdateLog(), L"english");
}

TEST_F(UpdateManagerTest, ADescriptionPast16KiBIsReadWholeAndOneThatDoesNotParseEndsTheCheck) {
  StartService();
  UseUpdateUrl(true);
  ServeSetup(false);
  // Its 30000 characters exceed 16384 bytes, so the description cannot fit in a single block of
  // that size.
  const std::string log(30000, 'e');
  ServeDescription("<version>1.2.3.9</version><log_EN>" + log + "</log_EN>");
  CUpdateManager* manager = RunCheck();
  EXPECT_EQ(manager->GetNewVersion(), L"1.2.3.9");
  CConfigDb::Instance()->SetMainInt("language", 0);
  // Widening character by character is enough for the comparison because the log is plain ASCII.
  EXPECT_EQ(manager->GetUpdateLog(), std::wstring(log.begin(), log.end()));
  EndManager();
  // Cut: the check ends (RunCheck waits for its end) and announces nothing.
  testing_support::WriteFile(dir_ / "root/client/update.xml", Description("<version>1.2.3.9</version>").substr(0, 60));
  // The 60 bytes end inside the version number: the declaration and its line break take 39, the
  // update tag 8 and the version tag 9, which leaves "1.2." and no closing tag.
  manager = RunCheck();
  EXPECT_EQ(manager->GetNewVersion(), L"");
}

}  // namespace
