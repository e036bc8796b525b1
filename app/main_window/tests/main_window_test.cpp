// The main window on a real X server with a real window manager (openbox): its elements and picture
// after a sign-in, the routing of the core's messages, files dropped from a GTK drag source through
// XDND, minimising and restoring through the tray, the tray menu as a system pop-up menu, and the
// services' stop order with the tasks' last states in the history.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/entry/app_instance.h"
#include "app/entry/tests/window_program.h"
#include "app/main_window/main_window.h"
#include "app/folder_view/folder_ctrl.h"
#include "app/folder_view/folder_events.h"
#include "app/folder_view/folder_listbox.h"
#include "app/folder_view/tests/fake_dialogs.h"
#include "app/main_window/tests/drag_from_source.h"
#include "app/settings/config_set_wnd.h"
#include "app/update_check/update_check_wnd.h"
#include "core/history/history_item.h"
#include "core/history/history_manager.h"
#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_manager.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/update/update_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "platform/os/registry_file.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/testing/sqlite_files.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/copy_data_command.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/message_box.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

constexpr char kSite[] = "Main site";

using testing_support::Capture;
using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

// xdotool on its own, while this thread pumps the windows it drives.
pid_t XdoLater(const std::vector<std::string>& args) { return testing_support::SpawnChild("/usr/bin/xdotool", args); }

void ClickAt(HWND window, const RECT& e) { testing_support::ClickAt(window, e, 1, 150); }

using testing_support::SavePicture;

using testing_support::QueryRows;

using testing_support::WmState;

// Frees a packet the test caught at the folder view's seam, with its task and its task-page rows.
void ForgetPacket(CMainWindow& w, CFilePacket* packet) {
  if (CTaskState* task = packet->taskState.load()) {
    for (CTaskViewPage* page : w.taskPages) {
      CTaskListBox* list = page->control->list;
      for (int i = list->Count() - 1; i >= 0; --i)
        if (list->RowTask(i) == task) list->RemoveRow(i);
    }
    CTaskStateManager::Instance()->DeleteHistory(task);
    CTaskStateManager::Instance()->DeleteTaskState(task);
  }
  CFilePacketManager::Instance()->DeleteFilePacket(packet);
}

class MainWindowTest : public testing_support::WindowManagerSuite {
 protected:
  void SetUp() override {
    app_testing::StartWindowProgram(CORVANE_TEST_DIST_DIR, dir_.path(), {kSite, 1, nullptr});
  }
  void TearDown() override {
    main_.reset();
    Settle(100);
    app_testing::StopWindowProgram();
  }

  CMainWindow& Open() {
    main_ = std::make_unique<CMainWindow>();
    EXPECT_TRUE(main_->Create());
    EXPECT_TRUE(RunUntil([&] { return WmState("Corvane Sync") == "Normal"; }, testing_support::kLongWait));
    Settle(300);
    return *main_;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<CMainWindow> main_;
};

}  // namespace

TEST_F(MainWindowTest, OpensWithItsElementsAndStopsItsServicesInOrder) {
  // The installer's first-run mark is there: the main window clears it and the chosen line.
  ASSERT_TRUE(app::CAppInstance::Get().ReadFirstRun());
  CConfigDb::Instance()->SetLocalAgent("<agent/>");
  CMainWindow& w = Open();
  ASSERT_NE(w.window, nullptr);
  EXPECT_EQ(CMainWindow::Current(), &w);
  EXPECT_EQ(GetMainWindowHandle(), w.window);
  RECT r{};
  GetWindowRect(w.window, &r);
  EXPECT_EQ(r.right - r.left, 960);
  EXPECT_EQ(r.bottom - r.top, 600);
  // Caption buttons, 30 pixels each, right to left, 4 pixels below the top.
  EXPECT_EQ(w.closeButton->rect.left, 925);
  EXPECT_EQ(w.settingsButton->rect.left, 835);
  EXPECT_EQ(w.closeButton->rect.top, 4);
  EXPECT_TRUE(w.maxButton->visible);
  EXPECT_FALSE(w.restoreButton->visible);
  EXPECT_TRUE(w.tabStrip->Tab(1)->selected);
  EXPECT_EQ(w.tabStrip->rect.left, 220);
  EXPECT_TRUE(w.folderPage->visible);
  for (CTaskViewPage* page : w.taskPages) EXPECT_FALSE(page->visible);
  EXPECT_EQ(w.siteName->text, L"Main site");
  EXPECT_EQ(w.userName->text, L"tester");
  // Each engine by the name the settings window and the guide give it.
  EXPECT_EQ(w.engineLabel->text, L"Engine:UDP[Direct]");
  CConfigDb::Instance()->AddOrvixServer(L"Near", L"127.0.0.1", 1, 1);
  CConfigDb::Instance()->SetMainInt("defaultengine", 1);
  w.UpdateEngineLabel();
  EXPECT_EQ(w.engineLabel->text, L"Engine:OXTP[Near]");
  CConfigDb::Instance()->SetMainInt("defaultengine", 0);
  w.UpdateEngineLabel();
  EXPECT_EQ(w.versionLabel->text, GetUiText(10045) + L":" + w.versionLabel->Version());
  EXPECT_FALSE(w.versionLabel->Version().empty());
  // The status bar runs left to right without overlaps.
  EXPECT_LE(w.siteName->rect.right, w.userName->rect.left + 2);
  EXPECT_LE(w.versionLabel->rect.right, w.webLink->rect.left);
  // Outside Chinese everything after the first "." becomes the international web domain.
  EXPECT_EQ(w.webLink->url, L"http://127.corvane.example.com");
  EXPECT_TRUE(w.trayIcon.shown);
  // The first run is over once the main window has opened.
  std::string firstRun;
  platform::ReadMachineRegistryString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync",
                                      "FirstRun", &firstRun);
  EXPECT_EQ(firstRun, "0");
  EXPECT_EQ(CConfigDb::Instance()->GetLocalAgent(), "");
  ASSERT_TRUE(SavePicture(w.surface, CORVANE_TEST_OUTPUT_DIR "/main_window.png"));
  // The logo's word mark spells the name: right of the round mark, one run of light columns a letter.
  gfx::Image* logo = GetSkinImage(L"Hestorn\\Sync_logo.png");
  ASSERT_NE(logo, nullptr);
  int letters = 0;
  bool inLetter = false;
  for (int x = 26; x < logo->GetWidth(); ++x) {
    bool light = false;
    for (int y = 0; y < logo->GetHeight(); ++y) {
      const gfx::ARGB p = logo->GetPixel(x, y);
      light = light || ((p >> 24) > 0x80 && (p & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) > 0xC0);
    }
    letters += light && !inLetter;
    inLetter = light;
  }
  EXPECT_EQ(letters, 7) << "the letters of \"Corvane\"";
  // The logo keeps to its place: between it and the tab strip, above the page (from y 55), only the bare
  // background shows.
  const auto* pixels = reinterpret_cast<const uint32_t*>(w.surface.bits);
  const uint32_t bare = pixels[12 * w.surface.width + 200];
  int covered = 0;
  for (int y = 8; y < 55; ++y)
    for (int x = 176; x < 220; ++x) covered += pixels[y * w.surface.width + x] != bare;
  EXPECT_EQ(covered, 0);

  // A task whose last progress nobody handed to the history yet.
  ASSERT_TRUE(w.ServicesRunning());
  CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
  packet->kind = enDownload;
  packet->fileFlag = true;
  packet->AddFileName(L"a.bin", false);
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  task->SetTexts(L"/home/ann/a", L"proj\\out", L"a.bin", L"a.bin");
  task->packet = packet;
  task->kind = enDownload;
  packet->taskState = task;
  CTaskStateManager::Instance()->AddHistory(task);
  task->progress = 64.0f;
  const std::wstring historyFile = CHistoryManager::Instance()->DatabasePath();

  w.RunTrayCommand(CMainWindow::kTrayQuit);
  EXPECT_FALSE(app::GetRestartFlag());
  app::SetRestartFlag(true);
  EXPECT_FALSE(IsWindow(w.window));
  EXPECT_FALSE(w.ServicesRunning());
  EXPECT_FALSE(CTransferManager::Exists());
  EXPECT_FALSE(CHistoryManager::Exists());
  EXPECT_EQ(app::StoppedServices(),
            (std::vector<std::string>{"CThreadPoolHelp", "CUpdateManager", "CTestSpeedManager", "CAutoTransferManager",
                                      "CTransferManager", "CHistoryManager", "CBalanceChecker",
                                      "CThreadPoolHelp deleted"}));
  EXPECT_EQ(QueryRows(WideToUtf8(historyFile), "select local,request,progress from \"Main site\""), "/home/ann/a,a.bin,64.0");
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // A second stop stops nothing twice.
  EXPECT_TRUE(w.BeepOff());
  CTaskStateManager::Instance()->DeleteTaskState(task);
  CFilePacketManager::Instance()->DeleteFilePacket(packet);
}

TEST_F(MainWindowTest, RoutesTheCoresMessagesToItsPages) {
  CMainWindow& w = Open();
  // The folder view's packets are caught here; a dropped folder asks no question.
  CConfigDb::Instance()->SetMainInt("showautoupload", 0);
  std::vector<CFilePacket*> sent;
  w.folderPage->sendPacket = [&](CFilePacket* p) { sent.push_back(p); };
  auto sentKinds = [&] {
    std::vector<int32_t> kinds;
    for (CFilePacket* p : sent) kinds.push_back(p->kind.load());
    return kinds;
  };
  // What the history posted at its start is not this test's.
  int rowsBefore[3];
  for (int i = 0; i < 3; ++i) rowsBefore[i] = w.taskPages[i]->control->list->Count();
  auto item = [](int kind, int value = 0) {
    auto* i = new _UIMsgItem();
    i->kind = kind;
    i->value = value;
    i->text1 = L"/tmp/x";
    i->text2 = L"proj";
    return i;
  };
  PostUIMsgItem(w.window, WM_FOLDER_UPDATE, 0, item(5));
  PostUIMsgItem(w.window, WM_FOLDER_UPDATE, 0, item(6, 1));
  PostUIMsgItem(w.window, WM_FOLDER_UPDATE, 0, item(7, 3));
  PostUIMsgItem(w.window, WM_FOLDER_UPDATE, 0, item(42));
  // A code the pages do not know is dropped; a new download packet reaches the download page only.
  PostMessageW(w.window, WM_TASK_UPDATE, 13, 0);
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
  packet->kind = enDownload;
  task->kind = enDownload;
  task->SetTexts(L"/tmp/", L"\\proj\\", L"x.bin", L"x.bin");
  task->status = 11;
  task->packet = packet;
  packet->taskState = task;
  PostMessageW(w.window, WM_TASK_UPDATE, enTaskNewPacket, reinterpret_cast<LPARAM>(packet));
  ASSERT_TRUE(
      RunUntil([&] { return w.taskPages[1]->control->list->Count() == rowsBefore[1] + 1; }, testing_support::kLongWait))
      << w.taskPages[1]->control->list->Count();
  // The upload page holds the dropped folder's upload.
  EXPECT_EQ(w.taskPages[0]->control->list->Count(), rowsBefore[0] + 1);
  EXPECT_EQ(w.taskPages[2]->control->list->Count(), rowsBefore[2]);
  CTaskListBox* downloads = w.taskPages[1]->control->list;
  for (int i = downloads->Count() - 1; i >= 0; --i)
    if (downloads->RowTask(i) == task) downloads->RemoveRow(i);
  CTaskStateManager::Instance()->DeleteTaskState(task);
  CFilePacketManager::Instance()->DeleteFilePacket(packet);
  // Kinds 5 and 7 list the folder again; kind 6 uploads the dropped folder.
  EXPECT_EQ(sentKinds(), (std::vector<int32_t>{enGetFolder, enUpload, enGetFolder}));
  EXPECT_EQ(sent[1]->fileList[0].name, L"/tmp/x/");
  EXPECT_EQ(sent[1]->remotePath, L"proj");
  EXPECT_EQ(w.folderPage->transferPathType, 3);
  for (CFilePacket* p : sent) ForgetPacket(w, p);
  sent.clear();

  // Each listing state's text gets the width it needs, from the same left edge: none is cut.
  const LONG stateLeft = w.connectionState->rect.left;
  for (const auto& [state, text] : {std::pair{6, 10125}, std::pair{4, 10086}, std::pair{5, 10087}, std::pair{4, 10086}}) {
    PostMessageW(w.window, WM_FILELIST_CONNECT, 0, state);
    Settle();
    EXPECT_EQ(w.connectionState->text, GetUiText(text));
    EXPECT_EQ(w.connectionState->rect.left, stateLeft);
    EXPECT_EQ(w.connectionState->rect.right - w.connectionState->rect.left, w.connectionState->MeasureText().cx + 2)
        << "state " << state;
  }

  // Tabs switch pages; a task count raised while history rows come marks no tab.
  ClickAt(w.window, w.tabStrip->Tab(3)->GetAbsoluteRect());
  EXPECT_TRUE(w.taskPages[1]->visible);
  EXPECT_FALSE(w.folderPage->visible);
  EXPECT_EQ(w.tabStrip->Tab(3)->image, L"label1.png");
  EXPECT_EQ(w.tabStrip->Tab(1)->image, L"label2.png");
  // The dropped folder's upload above marked its tab; this part starts from an unmarked one.
  w.tabStrip->Tab(2)->showBadge = false;
  w.tabStrip->markNew = false;
  w.taskPages[0]->FireEvent(EVT_TASK_COUNT, 0, 1);
  w.tabStrip->markNew = true;
  w.taskPages[0]->FireEvent(EVT_TASK_COUNT, 0, 0);
  w.taskPages[0]->FireEvent(EVT_TASK_COUNT, 0, 0);
  EXPECT_EQ(w.tabStrip->Tab(2)->count, 0);
  EXPECT_FALSE(w.tabStrip->Tab(2)->showBadge);
  // A new task counts on its tab and marks it, even while that tab shows; selecting the tab clears the mark.
  const int downloadCount = w.tabStrip->Tab(3)->count;
  w.taskPages[1]->FireEvent(EVT_TASK_COUNT, 1, 1);
  EXPECT_EQ(w.tabStrip->Tab(3)->count, downloadCount + 1);
  EXPECT_TRUE(w.tabStrip->Tab(3)->showBadge);
  EXPECT_FALSE(w.tabStrip->Tab(2)->showBadge);
  ClickAt(w.window, w.tabStrip->Tab(2)->GetAbsoluteRect());
  EXPECT_TRUE(w.tabStrip->Tab(3)->showBadge);
  ClickAt(w.window, w.tabStrip->Tab(3)->GetAbsoluteRect());
  EXPECT_FALSE(w.tabStrip->Tab(3)->showBadge);
  EXPECT_EQ(w.tabStrip->Tab(3)->count, downloadCount + 1);
  w.taskPages[1]->FireEvent(EVT_TASK_COUNT, 1, 0);
  EXPECT_EQ(w.tabStrip->Tab(3)->count, downloadCount);

  // A second instance's upload request brings the window forward on the upload tab.
  platform::CopyDataCommand command;
  platform::MakeCopyDataCommand(platform::enCmdUploadFile, L"/data/a", L"Remote:\\up", &command);
  COPYDATASTRUCT data;
  data.cbData = sizeof command;
  data.lpData = &command;
  EXPECT_EQ(SendMessageW(w.window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 0);
  EXPECT_TRUE(w.taskPages[0]->visible);
  ASSERT_EQ(sentKinds(), std::vector<int32_t>{enUpload});
  EXPECT_EQ(sent[0]->fileList[0].name, L"/data/a");
  // A record too short is refused.
  data.cbData = 10;
  SendMessageW(w.window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  EXPECT_EQ(sent.size(), 1u);
  w.folderPage->sendPacket = nullptr;
  for (CFilePacket* p : sent) ForgetPacket(w, p);

  // A listing posted as the window goes (a quit, a switch of site) is freed with it: left queued, the
  // loop would drop it unfreed, since its window is gone.
  const HWND gone = w.window;
  PostUIMsgItem(gone, WM_FOLDER_UPDATE, 0, item(0));
  main_.reset();
  MSG left;
  EXPECT_FALSE(PeekMessageW(&left, gone, WM_FOLDER_UPDATE, WM_FOLDER_UPDATE, PM_NOREMOVE));
}

TEST_F(MainWindowTest, TakesFilesDroppedFromADragSource) {
  CMainWindow& w = Open();
  const fs::path files = dir_ / "drop";
  std::string deep = (files / "folder").string();
  // Longer than the old 260-character buffer.
  for (int i = 0; i < 30; ++i) deep += "/deeper_folder";
  fs::create_directories(deep);
  std::ofstream(files / "a b.txt") << "a";
  std::ofstream(deep + "/long.bin") << "b";
  const std::vector<std::string> uris = {"file://" + (files / "a%20b.txt").string(), "file://" + (files / "folder").string(),
                                         "file://" + deep + "/long.bin"};
  auto drag = [&] {
    RECT r{};
    GetWindowRect(w.window, &r);
    app_testing::DragFromSource(uris, r.left + 480, r.top + 300);
  };

  // The remote root takes no files: its status line says so.
  CConfigDb::Instance()->SetMainInt("showautoupload", 0);
  std::vector<CFilePacket*> drops;
  w.folderPage->sendPacket = [&](CFilePacket* p) { drops.push_back(p); };
  drag();
  Settle(500);
  EXPECT_EQ(w.folderPage->statusLine->text, GetUiText(10199));
  EXPECT_TRUE(w.folderPage->statusLine->visible);
  EXPECT_TRUE(drops.empty());

  // Dropped in a folder, each item becomes an upload into it.
  w.folderPage->ShowFileList(L"proj\\in\\", 5, L"proj", L"<packetall/>");
  drag();
  ASSERT_TRUE(RunUntil([&] { return drops.size() == 3; }, testing_support::kLongWait));
  EXPECT_EQ(drops[0]->fileList[0].name, Utf8ToWide((files / "a b.txt").string()));
  EXPECT_TRUE(drops[0]->fileFlag);
  EXPECT_TRUE(drops[1]->fileList[0].isFolder);
  EXPECT_EQ(drops[2]->fileList[0].name, Utf8ToWide(deep + "/long.bin"));
  for (CFilePacket* d : drops) EXPECT_EQ(d->remotePath, L"proj\\in\\");
  w.folderPage->sendPacket = nullptr;
  for (CFilePacket* d : drops) ForgetPacket(w, d);
}

TEST_F(MainWindowTest, MinimisesAndHidesToTheTrayAndComesBack) {
  CMainWindow& w = Open();
  ClickAt(w.window, w.minButton->GetAbsoluteRect());
  ASSERT_TRUE(RunUntil([&] { return WmState("Corvane Sync") == "Iconic"; }, testing_support::kLongWait));
  EXPECT_TRUE(IsIconic(w.window));
  EXPECT_TRUE(w.minimised);
  w.OnTrayIconLButtonUp(&w.trayIcon);
  ASSERT_TRUE(RunUntil([&] { return WmState("Corvane Sync") == "Normal"; }, testing_support::kLongWait));
  EXPECT_FALSE(IsIconic(w.window));
  EXPECT_EQ(GetForegroundWindow(), w.window);
  // The restore after a minimise keeps the caption buttons as they were.
  Settle(300);
  EXPECT_TRUE(w.maxButton->visible);

  // The close button hides the window; the services and the tray icon stay.
  ClickAt(w.window, w.closeButton->GetAbsoluteRect());
  ASSERT_TRUE(RunUntil([&] { return !IsWindowVisible(w.window); }, testing_support::kLongWait));
  EXPECT_TRUE(w.ServicesRunning());
  EXPECT_TRUE(w.trayIcon.shown);
  w.OnTrayIconLButtonUp(&w.trayIcon);
  ASSERT_TRUE(RunUntil([&] { return WmState("Corvane Sync") == "Normal"; }, testing_support::kLongWait));
  EXPECT_TRUE(IsWindowVisible(w.window));

  // A double click on the title band maximises to the work area; below it nothing happens.
  RECT r{};
  GetWindowRect(w.window, &r);
  ASSERT_EQ(Xdo({"mousemove", std::to_string(r.left + 400), std::to_string(r.top + 100)}), 0);
  ASSERT_EQ(Xdo({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
  Settle(400);
  EXPECT_FALSE(w.restoreButton->visible);
  ASSERT_EQ(Xdo({"mousemove", std::to_string(r.left + 780), std::to_string(r.top + 30)}), 0);
  ASSERT_EQ(Xdo({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
  ASSERT_TRUE(RunUntil([&] { return w.restoreButton->visible; }, testing_support::kLongWait));
  Settle(300);
  EXPECT_EQ(w.root->imageName, L"CommonDialogMax.png");
  EXPECT_EQ(w.closeButton->rect.top, 0);
  ASSERT_TRUE(SavePicture(w.surface, CORVANE_TEST_OUTPUT_DIR "/main_window_max.png"));
  const RECT work = platform::ui::CurrentBackend().WorkArea();
  GetWindowRect(w.window, &r);
  EXPECT_EQ(r.right - r.left, work.right - work.left);
  // Another double click on the band restores it.
  ASSERT_EQ(Xdo({"mousemove", std::to_string(r.left + 900), std::to_string(r.top + 30)}), 0);
  ASSERT_EQ(Xdo({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
  ASSERT_TRUE(RunUntil([&] { return !w.restoreButton->visible; }, testing_support::kLongWait));
  Settle(300);
  GetWindowRect(w.window, &r);
  EXPECT_EQ(r.right - r.left, 960);
  EXPECT_EQ(w.root->imageName, L"CommonDialog.png");
}

TEST_F(MainWindowTest, TrayMenuIsTheSystemPopUpMenu) {
  CMainWindow& w = Open();
  // The third item: the update check, which opens its window once however often it is chosen.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Xdo({"mousemove", "600", "400"}), 0);
    const pid_t keys = XdoLater({"sleep", "0.8", "key", "Down", "Down", "Down", "Return"});
    w.OnTrayIconRButtonUp(&w.trayIcon);
    testing_support::WaitChild(keys, 5000);
    Settle(300);
    ASSERT_NE(w.updateCheckWnd, nullptr);
  }
  CUpdateCheckWnd* first = w.updateCheckWnd;
  EXPECT_TRUE(IsWindow(first->window));
  EXPECT_EQ(w.updateCheckWnd, first);
  // Switching the platform destroys the window and asks for another life.
  const pid_t keys = XdoLater({"sleep", "0.8", "key", "Down", "Down", "Return"});
  w.OnTrayIconRButtonUp(&w.trayIcon);
  testing_support::WaitChild(keys, 5000);
  EXPECT_FALSE(IsWindow(w.window));
  EXPECT_TRUE(app::GetRestartFlag());
  EXPECT_FALSE(w.ServicesRunning());
}

TEST_F(MainWindowTest, WithoutAWindowNoServiceStarts) {
  // A main window whose window was never made (its creation failed) starts nothing and stops nothing.
  CMainWindow w;
  EXPECT_TRUE(w.BeepOn());
  EXPECT_FALSE(w.ServicesRunning());
  EXPECT_FALSE(CHistoryManager::Exists());
  EXPECT_FALSE(CTransferManager::Exists());
  EXPECT_EQ(GetMainWindowHandle(), nullptr);
  EXPECT_TRUE(w.BeepOff());
}

namespace {

// What each box showed on its buttons, and how the box shown next is answered under the window manager:
// a real click on its first button, or a real key.
std::vector<std::pair<std::wstring, std::wstring>> g_boxButtons;
std::vector<std::wstring> g_boxTexts;
std::string g_answerKey;

void AnswerShownBox(CMessageBox* box) {
  g_boxTexts.push_back(box->text);
  g_boxButtons.emplace_back(box->firstButton ? box->firstButton->text : L"",
                            box->secondButton ? box->secondButton->text : L"");
  if (g_answerKey.empty()) {
    ClickAt(box->window, box->firstButton->GetAbsoluteRect());
    return;
  }
  // A key goes to the window that has the focus: the box, once the window manager has given it.
  RunUntil([&] { return GetForegroundWindow() == box->window; }, 5000);
  Xdo({"key", g_answerKey});
  // A box the key did not answer is cancelled, so that the test fails instead of waiting for ever.
  if (!RunUntil([&] { return !IsWindowVisible(box->window); }, 5000) && box->secondButton != nullptr)
    box->secondButton->Click();
}

}  // namespace

TEST_F(MainWindowTest, EveryOkReadsOkInBothLanguagesAndTheNewFolderBoxTakesEnter) {
  CMainWindow& w = Open();
  CMessageBox::SetShownHook(&AnswerShownBox);
  struct Language {
    int number;
    std::wstring ok, cancel;
  };
  for (const Language& l : {Language{0, L"OK", L"Cancel"}, Language{1, L"确定", L"取消"}}) {
    SCOPED_TRACE(l.number);
    CLanuageHelp::Instance()->SelectLanguage(l.number);
    g_boxButtons.clear();
    g_answerKey.clear();
    EXPECT_EQ(CMessageBox::Show(w.window, L"Wrong password.", L"", 0), 1);
    EXPECT_EQ(CMessageBox::Show(w.window, L"Delete these tasks?", L"", MBF_OKCANCEL), 1);
    EXPECT_EQ(g_boxButtons, (std::vector<std::pair<std::wstring, std::wstring>>{{l.ok, L""}, {l.ok, l.cancel}}));
    {
      CConfigSetWnd settings(&w);
      ASSERT_TRUE(settings.Create());
      EXPECT_EQ(settings.okButton->text, l.ok);
      DestroyWindow(settings.window);
    }
    {
      CUpdateCheckWnd check(w.window, nullptr);
      ASSERT_TRUE(check.Create());
      EXPECT_EQ(check.updateButton->text, l.ok);
      EXPECT_EQ(check.cancelButton->text, l.cancel);
      DestroyWindow(check.window);
    }
    Settle(100);
  }
  CLanuageHelp::Instance()->SelectLanguage(0);

  // Enter in the new-folder box creates the folder typed.
  std::vector<CFilePacket*> sent;
  w.folderPage->ShowFileList(L"proj\\", 5, L"proj", L"<packetall/>");
  w.folderPage->sendPacket = [&](CFilePacket* p) { sent.push_back(p); };
  g_boxButtons.clear();
  g_answerKey = "Return";
  w.folderPage->folderCtrl->FireEvent(EVT_FOLDER_NEW, 0, 0);
  CMessageBox::SetShownHook(nullptr);
  g_answerKey.clear();
  EXPECT_EQ(g_boxButtons.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->kind, enCreateRemoteFolder);
  EXPECT_EQ(sent[0]->remotePath, L"proj\\" + GetUiText(10159));
  w.folderPage->sendPacket = nullptr;
  for (CFilePacket* p : sent) ForgetPacket(w, p);
}

TEST_F(MainWindowTest, TrayOffersUpdateNowOnlyForANewerVersion) {
  Open();
  const std::string running = CConfigDb::Instance()->GetVersion();
  struct Case {
    std::string known;
    int32_t text;
  } cases[] = {{running, 10122}, {"0.0.0.1", 10122}, {"99.0.0.0", 10132}, {running, 10122}};
  for (const Case& c : cases) {
    CUpdateManager::Instance()->RecvUpdateInfoOk("HTTP/1.1 200 OK\r\n\r\n<update><version>" + c.known +
                                                 "</version></update>");
    EXPECT_EQ(CMainWindow::TrayUpdateTextId(), c.text) << c.known;
  }
}

TEST_F(MainWindowTest, AfterARestartEveryTaskOfTheHistoryShowsInOrder) {
  // More finished uploads than many batches hold, and unfinished ones beside them.
  constexpr int kFinished = 256, kUnfinished = 30;
  Open();
  auto queue = [](const std::string& name, float progress) {
    _HistoryItem* item = CHistoryMsgPool::Instance()->GetItem();
    item->requestKind = kHistoryAdd;
    item->local = "/home/ann/" + name;
    item->remote = "proj\\in";
    item->request = name;
    item->type = 0;
    item->progress = progress;
    item->bFile = true;
    CHistoryManager::Instance()->QueueHistoryItem(item);
  };
  for (int i = 0; i < kFinished; ++i) {
    queue("done" + std::to_string(i), 100);
    if (i < kUnfinished) queue("half" + std::to_string(i), 40);
  }
  main_.reset();
  Settle(100);

  CMainWindow& w = Open();
  CTaskListBox* uploads = w.taskPages[0]->control->list;
  ASSERT_TRUE(RunUntil([&] { return uploads->Count() >= kFinished + kUnfinished; }, 30000)) << uploads->Count();
  Settle(300);
  EXPECT_EQ(uploads->Count(), kFinished + kUnfinished);
  std::vector<std::wstring> done, half;
  for (int i = 0; i < uploads->Count(); ++i) {
    const std::wstring name = uploads->RowTask(i)->GetRequestName();
    (name.rfind(L"done", 0) == 0 ? done : half).push_back(name);
  }
  ASSERT_EQ(done.size(), size_t{kFinished});
  ASSERT_EQ(half.size(), size_t{kUnfinished});
  // The newest first, as the tasks of this life show, across every batch.
  for (int i = 0; i < kFinished; ++i) EXPECT_EQ(done[i], L"done" + std::to_wstring(kFinished - 1 - i)) << i;
  for (int i = 0; i < kUnfinished; ++i) EXPECT_EQ(half[i], L"half" + std::to_wstring(kUnfinished - 1 - i)) << i;
  EXPECT_EQ(w.taskPages[0]->control->rightCount, kFinished);
  EXPECT_EQ(w.taskPages[0]->control->leftCount, kUnfinished);
}

TEST_F(MainWindowTest, ARefusedRenameGoesBackAndSaysWhyAndAnyFolderTheSystemTakesCanBePicked) {
  CMainWindow& w = Open();
  CFolderViewPage* page = w.folderPage;
  std::vector<CFilePacket*> sent;
  page->sendPacket = [&](CFilePacket* p) { sent.push_back(p); };
  app_testing::FakeDialogs dialogs;
  IShellDialogs* previous = SetShellDialogs(&dialogs);
  CMessageBox::SetShownHook(&AnswerShownBox);
  g_boxTexts.clear();
  page->ShowFileList(L"proj\\", 5, L"proj", L"<packetall><file filename=\"a.txt\" info=\"1 B\"/></packetall>");
  CFolderListbox* list = page->folderCtrl->list;
  int row = -1;
  for (int i = 0; i < list->Count(); ++i)
    if (list->Row(i)->name == L"a.txt") row = i;
  ASSERT_GE(row, 0);

  // The row renamed in place, committed with a real Enter.
  const auto renameWithEnter = [&](const std::wstring& name) {
    list->currentIndex = row;
    list->BeginRename();
    list->renameEdit->SetText(name, false);
    return list->renameEdit->visible && RunUntil([&] { return GetForegroundWindow() == w.window; }, 5000) &&
           Xdo({"key", "Return"}) == 0;
  };
  // A name with a separator: the row keeps its name and a box says why.
  list->ToggleSelect(row);
  ASSERT_TRUE(renameWithEnter(L"x/y.txt"));
  ASSERT_TRUE(RunUntil([&] { return !g_boxTexts.empty(); }, testing_support::kLongWait));
  EXPECT_EQ(g_boxTexts, std::vector<std::wstring>{GetUiText(10310) + L"\nx/y.txt"});
  EXPECT_EQ(list->Row(row)->name, L"a.txt");
  EXPECT_TRUE(sent.empty());

  // A name the storage refuses: the row shows it until the core reports the refusal, then the old name
  // comes back with the same box.
  ASSERT_TRUE(renameWithEnter(L"b.txt"));
  ASSERT_TRUE(RunUntil([&] { return sent.size() == 1; }, testing_support::kLongWait));
  EXPECT_EQ(list->Row(row)->name, L"b.txt");
  auto* refused = new _UIMsgItem();
  refused->kind = enFolderRenameRefused;
  refused->text1 = L"a.txt";
  refused->text2 = L"b.txt";
  ASSERT_TRUE(PostUIMsgItem(w.window, WM_FOLDER_UPDATE, 0, refused));
  ASSERT_TRUE(RunUntil([&] { return g_boxTexts.size() == 2; }, testing_support::kLongWait));
  EXPECT_EQ(g_boxTexts[1], GetUiText(10310) + L"\nb.txt");
  EXPECT_EQ(list->Row(row)->name, L"a.txt");
  for (CFilePacket* p : sent) ForgetPacket(w, p);
  sent.clear();
  g_boxTexts.resize(1);

  // A folder deeper than the old 259-byte limit is uploaded by its whole path.
  std::string deep = dir_.path() + "/up";
  while (deep.size() < 400) deep += "/deeper_folder";
  fs::create_directories(deep);
  dialogs.folder = Utf8ToWide(deep);
  page->OnUploadFolder(nullptr);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->fileList[0].name, Utf8ToWide(deep) + L"/");
  EXPECT_EQ(g_boxTexts.size(), 1u);

  // A download target that is gone is named with the cause; nothing is downloaded.
  dialogs.folder = Utf8ToWide(dir_.path() + "/gone");
  page->OnDownload(nullptr);
  ASSERT_EQ(g_boxTexts.size(), 2u);
  EXPECT_EQ(g_boxTexts[1], GetUiText(10311) + L"\n" + dialogs.folder);
  EXPECT_EQ(sent.size(), 1u);

  CMessageBox::SetShownHook(nullptr);
  SetShellDialogs(previous);
  page->sendPacket = nullptr;
  for (CFilePacket* p : sent) ForgetPacket(w, p);
}
