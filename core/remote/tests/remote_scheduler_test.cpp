// The three clients as the program runs them: started by the scheduler, fed by the transfer manager,
// reporting to the main window (the harness's message target), against the local service program.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/harness/harness_app.h"
#include "core/harness/service_process.h"
#include "core/remote/transfer_unzip.h"
#include "core/scheduler/transfer_center.h"
#include "core/tasks/listing_text.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "outside/fastudx/tests/tsan_suppressions.h"

namespace {

namespace fs = std::filesystem;
using core_harness::RecordedMessage;

// Also names the user's folder in the service's storage, "u2468", which User() puts together.
constexpr int kUser = 2468;

// Keeps no request ids, since the test sends a single request. A report that is not ok is stored
// as "Failed|", so it cannot be taken for progress.
class UnzipEvents : public IUnzipCallback {
 public:
  void OnConnectOk() override {}
  void OnConnectError() override {}
  void OnConnectBroken() override {}
  void OnReserved3() override {}
  void OnUnzipBegin(UnzipRequestId) override { Add("Begin"); }
  void OnUnzipProgress(UnzipRequestId, std::wstring text, bool ok) override {
    Add(std::string(ok ? "Progress|" : "Failed|") + WideToUtf8(text));
  }
  void OnUnzipFinished(UnzipRequestId) override { Add("Finished"); }
  // Returns a copy taken under the lock, so a caller can read it while callbacks add more.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class RemoteThroughScheduler : public ::testing::Test {
 protected:
  // The order matters: the service comes first because its message port goes into the site
  // settings, and the settings and the connection kind are fixed before the startup that makes the
  // clients connect. The user's folder is there from the start, so the first root listing already
  // names "proj".
  void SetUp() override {
    core_harness::RunOnUiThread([] {});
    storage_ = fs::path(dir_.path()) / "storage";
    fs::create_directories(User() / "proj");
    ASSERT_TRUE(service_.Start(CORVANE_SERVICE_PROGRAM, storage_.string(), dir_.path(), "", ""));
    ASSERT_TRUE(app_.SetUpFolders(dir_.path() + "/app", CORVANE_CONFIG_TEMPLATE, ""));
    core_harness::SiteSettings site;
    site.relayMsgPort = service_.msgPort;
    site.userId = kUser;
    CTransferUnzip::SetConnectionKindForTesting(0);  // the kind-1 connection needs the fixed port
    app_.ConfigureSite(site);
    app_.GlobalStartup();
    ASSERT_TRUE(app_.MainWindowBeepOn());
  }
  void TearDown() override {
    CTransferCenter::Instance()->Unzip().SetCallback(nullptr);
    // Taken down in the reverse order of setup, with the service last, so that the clients can
    // close their connections while it still answers.
    app_.MainWindowBeepOff();
    app_.GlobalShutdown();
    CTransferUnzip::SetConnectionKindForTesting(CTransferUnzip::kConnectionKind);
    service_.Stop();
  }
  fs::path User() const { return storage_ / ("u" + std::to_string(kUser)); }

  // The newest listing the main window was given, once one came with the listing of count files.
  bool WaitListing(size_t files, std::wstring* text, uint32_t limitMs = 20000) {
    // The whole log is searched from its oldest message, so text receives the first listing with
    // that number of files, even one that came before this call. Folders are not counted and the
    // remote path is not looked at, so the number alone has to tell the listings apart: 0 for the
    // root, 10001 for "proj".
    return app_.Target().WaitUntil(
        [&](const std::vector<RecordedMessage>& seen) {
          for (const auto& m : seen) {
            if (m.msg != WM_FOLDER_UPDATE || !m.hasItem || m.item.kind != enFolderListing) continue;
            std::vector<std::wstring> names;
            if (ReadFolderListing(m.item.text2, nullptr, &names) && names.size() == files) {
              *text = m.item.text2;
              return true;
            }
          }
          return false;
        },
        limitMs);
  }
  // Counts over the whole log, which is never cleared here, so a test waits for a running total of
  // 1, 2, 3 and not for one more each time.
  size_t Refreshes() {
    size_t n = 0;
    for (const auto& m : app_.Target().Messages())
      n += m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderRefresh;
    return n;
  }
  bool WaitRefreshes(size_t count) {
    return testing_support::WaitFor([&] { return Refreshes() >= count; }, 20000);
  }

  // Declared first and so destroyed last, after the service and the program that keep their files
  // in it.
  testing_support::TempDir dir_;
  fs::path storage_;
  core_harness::CServiceProcess service_;
  core_harness::CHarnessApp app_;
};

// The files are all written before the listing is asked for, so its file count is known. Each
// operation is posted only after the refresh for the one before has arrived.
TEST_F(RemoteThroughScheduler, ListingsOperationsAndAnUnzipReachTheMainWindowAndTheQueue) {
  for (int i = 0; i < 10000; ++i) testing_support::WriteFile((User() / "proj" / ("f" + std::to_string(i))).string(), "");
  {
    int error = 0;
    zip_t* zip = zip_open((User() / "proj" / "pack.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    // libzip keeps only a pointer to this data until zip_close, so it must live at least that
    // long.
    static const std::string body(300000, 'z');
    zip_file_add(zip, "out/body.txt", zip_source_buffer(zip, body.data(), body.size(), 0), 0);
    ASSERT_EQ(zip_close(zip), 0);
  }
  // The root (the client asks for it itself once connected), then a folder of 10 000 entries.
  std::wstring root;
  // The root holds only the folder "proj", hence 0 files. The lambda runs only if the wait fails
  // and then prints the messages that did arrive.
  ASSERT_TRUE(WaitListing(0, &root)) << [&] {
    std::string all;
    for (const auto& m : app_.Target().Messages())
      all += std::to_string(m.msg) + "/" + std::to_string(m.lParam) + (m.hasItem ? "/" + std::to_string(m.item.kind) + ":" + WideToUtf8(m.item.text2) : "") + "\n";
    return all;
  }();
  EXPECT_NE(root.find(L"foldername=\"proj\""), std::wstring::npos);
  app_.List(L"proj");
  std::wstring big;
  // The 10 000 small files and pack.zip make 10001. The wait is as long as one answer limit, so a
  // listing that needed a repeat would be too late.
  ASSERT_TRUE(WaitListing(10001, &big, CTransferFileList::kAnswerTimeoutMs));

  // A new folder, a rename and a delete, each completed and answered with a refresh of the folder.
  CFilePacket* create = app_.NewPacket(enCreateRemoteFolder);
  create->SetRemotePath(L"proj\\made");
  app_.Post(enNewFilePacket, create);
  ASSERT_TRUE(WaitRefreshes(1));
  // Checked without a further wait, since the refresh comes only after the operation has
  // completed.
  EXPECT_TRUE(fs::is_directory(User() / "proj" / "made"));

  CFilePacket* rename = app_.NewPacket(enRenameRemote);
  rename->SetRemotePath(L"proj");
  rename->SetRenameNames(L"f0", L"renamed");
  app_.Post(enNewFilePacket, rename);
  ASSERT_TRUE(WaitRefreshes(2));
  EXPECT_TRUE(fs::exists(User() / "proj" / "renamed"));

  CFilePacket* remove = app_.NewPacket(enDeleteRemote);
  remove->SetRemotePath(L"proj");
  // The flag marks a folder, so one packet deletes a folder and a file and still brings a single
  // refresh.
  remove->AddFileName(L"made", true);
  remove->AddFileName(L"f1", false);
  app_.Post(enNewFilePacket, remove);
  ASSERT_TRUE(WaitRefreshes(3));
  EXPECT_FALSE(fs::exists(User() / "proj" / "made"));
  EXPECT_FALSE(fs::exists(User() / "proj" / "f1"));

  // The folder control's side: the scheduler's unzip queue, with progress to the end.
  UnzipEvents events;
  CTransferUnzip& queue = CTransferCenter::Instance()->Unzip();
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.IsConnected(); }, 20000));
  // True because the queue is already connected, which the wait above made sure of.
  EXPECT_TRUE(queue.SetCallback(&events));
  ASSERT_TRUE(queue.AddRequest(L"proj\\pack.zip", 0, 1));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        // The callbacks may not have come yet, and back() must not be called on an empty list. A
        // failed unzip never gives "Finished", so it shows up as a time-out of this wait.
        const auto e = events.Events();
        return !e.empty() && e.back() == "Finished";
      },
      20000));
  const auto seen = events.Events();
  EXPECT_EQ(seen.front(), "Begin");
  // The entry just before "Finished" is the last progress report, and it has to have reached the
  // full 100 percent.
  EXPECT_EQ(seen[seen.size() - 2], "Progress|Unzipping 100 %");
  EXPECT_EQ(fs::file_size(User() / "proj" / "out" / "body.txt"), 300000u);
}

}  // namespace
