// The folder view in the real main window on a real X server with openbox, driven by real input from
// xdotool, against the local service (relay part on free ports, with project ids) and the real transfer
// engine: the user moves through "Remote:\", searches, uploads chosen and dropped files and folders,
// downloads files and folders, sets up an automatic download, renames, creates a folder and unzips an
// archive with progress; a web request runs as a task. Every file that comes back is compared with the
// one that went up by its digest. The pickers are fakes at the dialogs' seam. Pictures are saved.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/entry/tests/window_program.h"
#include "app/folder_view/tests/fake_dialogs.h"
#include "app/main_window/main_window.h"
#include "app/main_window/tests/drag_from_source.h"
#include "app/tasks/task_view_page.h"
#include "core/autodownload/auto_download_manager.h"
#include "core/harness/service_process.h"
#include "core/remote/transfer_unzip.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/remote_path.h"
#include "core/tasks/task_state.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/shell_ui.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/copy_data_command.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/message_box.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb-fv.log")));

constexpr int kUser = 1234;

using testing_support::Capture;
using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

// xdotool on its own while this thread pumps the windows (and the menus' loops) it drives; waited for.
void XdoWhilePumping(const std::vector<std::string>& args, int limitMs = 10000) {
  const pid_t x = testing_support::SpawnChild("/usr/bin/xdotool", args);
  int status = 0;
  if (!RunUntil([&] { return waitpid(x, &status, WNOHANG) == x; }, limitMs)) testing_support::WaitChild(x, 1);
}

std::string Md5(const fs::path& file) {
  const std::string data = testing_support::ReadFile(file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

// Relative path -> digest of every regular file below root.
std::map<std::string, std::string> Digests(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = Md5(it->path());
  return files;
}


using testing_support::WmState;

class FolderViewUi : public testing_support::WindowManagerSuite {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    storage_ = root_ / "storage";
    project_ = storage_ / ("u" + std::to_string(kUser)) / "proj";
    testing_support::WriteRandomFile(project_ / "remote.bin", 300000, 1);
    // The web page's uploads go to one of the two top folders.
    fs::create_directories(storage_ / ("u" + std::to_string(kUser)) / "Project");
    testing_support::WriteRandomFile(project_ / "scenes" / "shot.bin", 70000, 2);
    testing_support::WriteRandomFile(project_ / "scenes" / "deep" / "frame.exr", 5000, 3);
    // An archive of a few entries for the unzip.
    const fs::path zipSource = root_ / "zipsrc";
    for (int i = 0; i < 6; ++i)
      testing_support::WriteRandomFile(zipSource / ("part" + std::to_string(i) + ".bin"), 20000, 10 + i);
    ASSERT_EQ(testing_support::RunProgram({"/bin/sh", "-c", "cd '" + zipSource.string() + "' && zip -q -r '" +
                                                                 (project_ / "pack.zip").string() + "' ."}),
              0);
    service_.relayOptions = {"projects=1", "unzippause=600"};
    ASSERT_TRUE(service_.Start(CORVANE_SERVICE_PROGRAM, storage_.string(), root_.string(), "", ""));

    // The unzip queue's connection would need the relay data server's fixed port.
    CTransferUnzip::SetConnectionKindForTesting(0);
    const app_testing::WindowProgramPlan plan{"local", 0, [this](CConfigDb* config) {
      config->AddOrUpdateVarnelMsg(1, "127.0.0.1", service_.msgPort);
      config->SetLoginUserId(std::to_string(kUser));
      config->SetMainInt("showautoupload", 0);
    }};
    app_testing::StartWindowProgram(CORVANE_TEST_DIST_DIR, root_.string(), plan);
    previousDialogs_ = SetShellDialogs(&dialogs_);
  }
  void TearDown() override {
    CMessageBox::SetShownHook(nullptr);
    // The services stop first, and what they posted last is taken before the window goes.
    if (main_) main_->BeepOff();
    Settle(300);
    main_.reset();
    Settle(100);
    SetShellDialogs(previousDialogs_);
    app_testing::StopWindowProgram();
    CTransferUnzip::SetConnectionKindForTesting(CTransferUnzip::kConnectionKind);
    service_.Stop();
  }

  CMainWindow& Open() {
    main_ = std::make_unique<CMainWindow>();
    EXPECT_TRUE(main_->Create());
    EXPECT_TRUE(RunUntil([&] { return WmState("Corvane Sync") == "Normal"; }, testing_support::kLongWait));
    Settle(300);
    return *main_;
  }
  CFolderViewPage* Page() { return main_->folderPage; }
  CFolderListbox* List() { return Page()->folderCtrl->list; }
  int RowIndex(const std::wstring& name) {
    for (int i = 0; i < List()->Count(); ++i)
      if (List()->Row(i)->name == name) return i;
    return -1;
  }
  // At least that many upload tasks, each finished: a file is listed while its last bytes are on the way.
  bool UploadsFinished(int tasks) {
    const CTaskListBox* list = main_->taskPages[0]->control->list;
    if (list->Count() < tasks) return false;
    for (int i = 0; i < list->Count(); ++i) {
      const CTaskState* task = list->RowTask(i);
      if (task == nullptr || task->GetCurrentState() != enTaskFinished) return false;
    }
    return true;
  }
  bool Shows(const std::wstring& shown, const std::wstring& row) {
    return Page()->GetShownPath() == shown && RowIndex(row) >= 0 && !Page()->statusLine->visible;
  }
  // Screen point of an element-relative point of the list (a row's rectangle is list-local).
  POINT ListPoint(int x, int y) {
    RECT w{};
    GetWindowRect(main_->window, &w);
    const RECT a = List()->GetAbsoluteRect();
    return POINT{w.left + a.left + x, w.top + a.top + y};
  }
  POINT RowPoint(const std::wstring& name) {
    main_->Redraw(nullptr);  // the rows' rectangles are those of the last paint
    const int i = RowIndex(name);
    EXPECT_GE(i, 0) << WideToUtf8(name);
    if (i < 0) return POINT{0, 0};
    const RECT r = List()->Row(i)->rect;
    return ListPoint(r.left + 60, (r.top + r.top + List()->Row(i)->height) / 2);
  }
  POINT EmptyPoint() { return ListPoint(300, List()->rect.bottom - List()->rect.top - 40); }
  // A right click and the menu entry that many keys Down from its top.
  void MenuCommand(POINT at, int downs) {
    std::vector<std::string> args = {"mousemove", std::to_string(at.x), std::to_string(at.y), "sleep", "0.3",
                                     "click", "3", "sleep", "0.8"};
    for (int i = 0; i < downs; ++i) args.insert(args.end(), {"key", "Down", "sleep", "0.1"});
    args.insert(args.end(), {"key", "Return"});
    XdoWhilePumping(args);
    Settle(200);
  }
  void ClickAt(POINT at, int clicks = 1) {
    XdoWhilePumping({"mousemove", std::to_string(at.x), std::to_string(at.y), "sleep", "0.2", "click", "--repeat",
                     std::to_string(clicks), "--delay", "120", "1"});
    Settle(150);
  }
  bool Save(const char* name) {
    main_->Redraw(nullptr);
    return testing_support::SavePicture(main_->surface, std::string(CORVANE_TEST_OUTPUT_DIR "/") + name);
  }

  testing_support::TempDir dir_;
  fs::path root_, storage_, project_;
  core_harness::CServiceProcess service_;
  app_testing::FakeDialogs dialogs_;
  IShellDialogs* previousDialogs_ = nullptr;
  std::unique_ptr<CMainWindow> main_;
};

}  // namespace

TEST_F(FolderViewUi, TheUserWorksThroughTheRemoteStorage) {
  Open();
  // The listing client lists the root by itself.
  ASSERT_TRUE(RunUntil([&] { return Shows(L"Remote:\\", L"proj"); }, 30000)) << WideToUtf8(Page()->GetShownPath());
  EXPECT_TRUE(List()->rootFlag);
  EXPECT_TRUE(Save("fv_ui_root.png"));

  ClickAt(RowPoint(L"proj"), 2);
  ASSERT_TRUE(RunUntil([&] { return Shows(L"Remote:\\proj\\", L"scenes"); }, 15000)) << WideToUtf8(Page()->GetShownPath());
  EXPECT_GE(RowIndex(L"remote.bin"), 0);
  EXPECT_EQ(List()->Row(RowIndex(L"remote.bin"))->sizeText, L"293.0 KB");
  EXPECT_TRUE(Save("fv_ui_project.png"));

  // Search: typed into the search box, Enter.
  {
    RECT w{};
    GetWindowRect(main_->window, &w);
    const RECT s = Page()->folderCtrl->searchEdit->GetAbsoluteRect();
    ClickAt(POINT{w.left + (s.left + s.right) / 2, w.top + (s.top + s.bottom) / 2});
    XdoWhilePumping({"type", "--delay", "60", "scen"});
    XdoWhilePumping({"key", "Return"});
    ASSERT_TRUE(RunUntil([&] { return List()->Count() == 2; }, testing_support::kLongWait)) << List()->Count();
    EXPECT_EQ(List()->Row(0)->name, L"..");
    EXPECT_EQ(List()->Row(1)->name, L"scenes");
    EXPECT_TRUE(Save("fv_ui_search.png"));
  }
  // Refresh from the menu brings every row back.
  MenuCommand(EmptyPoint(), 1);
  ASSERT_TRUE(RunUntil([&] { return Shows(L"Remote:\\proj\\", L"remote.bin"); }, 15000));

  // Upload chosen files, and a chosen folder.
  const fs::path local = root_ / "local";
  testing_support::WriteRandomFile(local / "up1.bin", 250000, 21);
  testing_support::WriteRandomFile(local / "up2.bin", 1000, 22);
  testing_support::WriteRandomFile(local / "updir" / "a.bin", 40000, 23);
  testing_support::WriteRandomFile(local / "updir" / "sub" / "b.bin", 3000, 24);
  dialogs_.filesFolder = Utf8ToWide(local.string());
  dialogs_.files = {L"up1.bin", L"up2.bin"};
  MenuCommand(EmptyPoint(), 3);
  ASSERT_TRUE(
      RunUntil([&] { return UploadsFinished(1) && RowIndex(L"up1.bin") >= 0 && RowIndex(L"up2.bin") >= 0; }, 60000));
  EXPECT_EQ(Md5(project_ / "up1.bin"), Md5(local / "up1.bin"));
  EXPECT_EQ(Md5(project_ / "up2.bin"), Md5(local / "up2.bin"));
  dialogs_.folder = Utf8ToWide((local / "updir").string());
  MenuCommand(EmptyPoint(), 4);
  ASSERT_TRUE(RunUntil([&] { return UploadsFinished(2) && RowIndex(L"updir") >= 0; }, 60000));
  EXPECT_EQ(Digests(project_ / "updir"), Digests(local / "updir"));

  // Download a file and a folder into a chosen folder: what comes back is what went up.
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  dialogs_.folder = Utf8ToWide(out.string());
  MenuCommand(RowPoint(L"up1.bin"), 7);
  MenuCommand(RowPoint(L"updir"), 7);
  MenuCommand(RowPoint(L"remote.bin"), 7);
  // A file shows before its last byte is written: the wait is for the same bytes.
  RunUntil([&] { return Md5(out / "remote.bin") == Md5(project_ / "remote.bin") &&
                        Md5(out / "up1.bin") == Md5(local / "up1.bin") &&
                        Digests(out / "updir") == Digests(local / "updir"); },
           60000);
  EXPECT_EQ(Md5(out / "up1.bin"), Md5(local / "up1.bin"));
  EXPECT_EQ(Md5(out / "remote.bin"), Md5(project_ / "remote.bin"));
  EXPECT_EQ(Digests(out / "updir"), Digests(local / "updir"));

  // An automatic download of a folder runs at once and stays with the automatic-download manager.
  const fs::path autoOut = root_ / "auto";
  fs::create_directories(autoOut);
  dialogs_.folder = Utf8ToWide(autoOut.string());
  MenuCommand(RowPoint(L"scenes"), 8);
  RunUntil([&] { return Digests(autoOut / "scenes") == Digests(project_ / "scenes"); }, 60000);
  EXPECT_EQ(Digests(autoOut / "scenes"), Digests(project_ / "scenes"));
  EXPECT_EQ(CAutoDownloadManager::Instance()->Packets().size(), 1u);

  // Rename in place: F2 on the selected row, a new name, Enter.
  ClickAt(RowPoint(L"up2.bin"));
  XdoWhilePumping({"key", "F2", "sleep", "0.3", "key", "ctrl+a", "type", "--delay", "50", "renamed.bin"});
  XdoWhilePumping({"key", "Return"});
  ASSERT_TRUE(RunUntil([&] { return RowIndex(L"renamed.bin") >= 0 && fs::exists(project_ / "renamed.bin"); }, 20000));
  EXPECT_FALSE(fs::exists(project_ / "up2.bin"));
  EXPECT_EQ(Md5(project_ / "renamed.bin"), Md5(local / "up2.bin"));

  // A new folder: the box proposes the current folder and a name; its OK button is clicked.
  static POINT okButton;
  CMessageBox::SetShownHook([](CMessageBox* box) {
    RECT w{};
    GetWindowRect(box->window, &w);
    const RECT b = box->firstButton->GetAbsoluteRect();
    okButton = POINT{w.left + (b.left + b.right) / 2, w.top + (b.top + b.bottom) / 2};
    testing_support::SpawnChild("/usr/bin/xdotool", {"sleep", "0.6", "mousemove", std::to_string(okButton.x),
                                                     std::to_string(okButton.y), "sleep", "0.3", "click", "1"});
  });
  MenuCommand(EmptyPoint(), 2);
  CMessageBox::SetShownHook(nullptr);
  const std::wstring made = GetUiText(10159);
  ASSERT_TRUE(RunUntil([&] { return RowIndex(made) >= 0; }, 20000));
  EXPECT_TRUE(fs::is_directory(project_ / WideToUtf8(made)));

  // Unzip with progress: the archive's line shows the unzip running, then done; the folder is listed
  // again with what it unpacked.
  ASSERT_TRUE(RunUntil([&] { return List()->unzipReady.load(); }, 15000));
  MenuCommand(RowPoint(L"pack.zip"), 8);
  ASSERT_TRUE(RunUntil([&] {
    const int i = RowIndex(L"pack.zip");
    return i >= 0 && List()->Row(i)->unzip != nullptr && List()->Row(i)->unzip->running.load() &&
           List()->Row(i)->unzip->percent.load() > 0;
  }, 20000));
  EXPECT_TRUE(Save("fv_ui_unzip.png"));
  ASSERT_TRUE(RunUntil([&] { return RowIndex(L"part5.bin") >= 0; }, 30000));
  const int zipRow = RowIndex(L"pack.zip");
  ASSERT_GE(zipRow, 0);
  ASSERT_NE(List()->Row(zipRow)->unzip, nullptr);
  EXPECT_TRUE(List()->Row(zipRow)->unzip->done.load());
  EXPECT_EQ(Digests(project_ / "part0.bin").size(), 0u);  // a file, not a folder
  EXPECT_EQ(Md5(project_ / "part3.bin"), Md5(root_ / "zipsrc" / "part3.bin"));
  EXPECT_TRUE(Save("fv_ui_unzipped.png"));

  // Dropped from a drag source: a file and a folder become uploads into the folder shown.
  testing_support::WriteRandomFile(local / "dropped.bin", 9000, 31);
  testing_support::WriteRandomFile(local / "dropdir" / "c.bin", 7000, 32);
  const std::vector<std::string> uris = {"file://" + (local / "dropped.bin").string(), "file://" + (local / "dropdir").string()};
  const POINT t = EmptyPoint();
  const int uploads = main_->taskPages[0]->control->list->Count();
  ASSERT_NO_FATAL_FAILURE(app_testing::DragFromSource(uris, t.x, t.y));
  ASSERT_TRUE(RunUntil([&] { return UploadsFinished(uploads + 1); }, 60000));
  EXPECT_EQ(Md5(project_ / "dropped.bin"), Md5(local / "dropped.bin"));
  EXPECT_EQ(Digests(project_ / "dropdir"), Digests(local / "dropdir"));

  // A web request, as a second start hands it over, runs as a task: an upload, then its download.
  platform::CopyDataCommand command;
  testing_support::WriteRandomFile(local / "web.bin", 12000, 41);
  ASSERT_TRUE(platform::MakeCopyDataCommand(platform::enCmdUploadFile, Utf8ToWide((local / "web.bin").string()),
                                            L"proj/web", &command));
  COPYDATASTRUCT data;
  data.cbData = sizeof command;
  data.lpData = &command;
  const int webUploads = main_->taskPages[0]->control->list->Count();
  SendMessageW(main_->window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  EXPECT_TRUE(main_->taskPages[0]->visible);
  // The upload mirrors the local folder (as the machine's mounts place it) under the destination's top folder.
  std::wstring remote = L"proj\\web";
  BuildWebRemotePath(remote, Utf8ToWide((local / "web.bin").string()), Page()->drives);
  NormalizeRemoteTopFolder(remote);
  const fs::path webRemote =
      storage_ / ("u" + std::to_string(kUser)) / WideToUtf8(RemoteToLocalSeparators(remote)) / "web.bin";
  ASSERT_TRUE(RunUntil([&] { return UploadsFinished(webUploads + 1); }, 60000));
  EXPECT_EQ(Md5(webRemote), Md5(local / "web.bin"));
}
