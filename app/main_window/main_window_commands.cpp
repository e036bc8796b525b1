// The main window's services and commands: the services' start and stop, the quit and restart, the
// requests of other instances, files dropped on the window, the tray menu and the engine label.
#include <memory>
#include <vector>

#include "app/entry/app_instance.h"
#include "app/main_window/main_window.h"
#include "app/settings/config_set_wnd.h"
#include "app/update_check/update_check_wnd.h"
#include "core/balance/balance_checker.h"
#include "core/history/history_manager.h"
#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_center.h"
#include "core/scheduler/transfer_manager.h"
#include "core/sitelist/server_file_manager.h"
#include "core/speedtest/test_speed_manager.h"
#include "core/update/update_manager.h"
#include "core/watch/auto_transfer_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/local_agent.h"
#include "foundation/system/shell_ui.h"
#include "platform/os/copy_data_command.h"
#include "platform/os/registry_file.h"
#include "uikit/controls/message_box.h"

#include <sys/stat.h>

namespace {

constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync";
// The 32-bit registry view of the same uninstall entry on 64-bit Windows; ClearFirstRun writes
// here only when the plain key is missing.
constexpr char kUninstallKeyWow[] =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync";
// DoDropFiles compares this as a prefix, so the folder itself and everything below it refuse
// drops.
constexpr wchar_t kOutputFolder[] = L"Remote:\\Output";

// A path that stat cannot read counts as no directory. Links are followed, so a link to a folder
// counts as a folder.
bool IsDirectory(const std::wstring& path) {
  struct stat st;
  return ::stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Kept outside the window so that the order can still be read once the window is gone. Only a
// BeepOff that really stops something clears it.
std::vector<std::string> g_stopped;

}  // namespace

namespace app {
std::vector<std::string> StoppedServices() { return g_stopped; }
}  // namespace app

// Returns true whether it started the services or did nothing, so callers who need to know ask
// ServicesRunning.
bool CMainWindow::BeepOn() {
  LOG4("Enter");
  // Only a window that exists starts services: they post to it, and only its Destroy stops them.
  if (window == nullptr || servicesOn_) {
    LOG4("Set MainWnd Error, null");
    return true;
  }
  servicesOn_ = true;
  // Set before the services start, so that a message posted through the process-wide handle has a
  // target from the first one.
  SetMainWindowHandle(window);
  CConfigDb* config = CConfigDb::Instance();
  CHistoryManager* history = CHistoryManager::Instance();
  // The window comes before BeepOn, because the history posts to it while starting.
  history->SetOwnerWindow(window);
  history->BeepOn(config->GetUserName());
  CUpdateManager::Instance()->SetOwnerWindow(window);
  CTransferManager::Instance()->BeepOn();
  history->SetTransferManage(CTransferManager::Instance());
  CTestSpeedManager* speed = CTestSpeedManager::Instance();
  speed->SetTargetWindow(window);
  speed->BeepOn();
  CServerFileManager* sites = CServerFileManager::Instance();
  // An override counts only with both an address and a port above 0; with an address and port 0
  // the speed test still gets the site's agent list.
  if (config->GetRelayOverrideIp().empty() || config->GetRelayOverridePort() <= 0)
    speed->SetAgentList(sites->GetSiteDocument());
  // The callback looks the window up when it runs instead of capturing this one, so a late refresh
  // with no current window does nothing.
  sites->SetEngineLabelRefresh([] {
    if (CMainWindow* w = CMainWindow::Current()) w->UpdateEngineLabel();
  });
  sites->ParseOrvixServers();
  sites->SetWindow(window);
  CAutoTransferManager::Instance()->BeepOn(CTransferCenter::Instance());
  CBalanceChecker* balance = CBalanceChecker::Instance();
  balance->SetFileControl(CTransferCenter::Instance());
  balance->BeepOn();
  if (folderPage != nullptr) folderPage->AttachUnzipQueue();
  LOG4("Out");
  return true;
}

// The flag drops first, so a second call, such as Destroy after an explicit stop, returns at once
// and leaves the recorded order as it was.
bool CMainWindow::BeepOff() {
  if (!servicesOn_) return true;
  servicesOn_ = false;
  LOG4("Enter");
  g_stopped.clear();
  // Called even for a manager that did not exist, so a full stop records the same eight names in
  // the same order.
  auto stopped = [](const char* name) {
    g_stopped.push_back(name);
    LOG4("%s OK", name);
  };
  // No request job may run while its owner goes.
  CThreadPoolHelp::Instance()->Uninit();
  stopped("CThreadPoolHelp");
  if (CUpdateManager::Exists()) {
    CUpdateManager::Instance()->BeepOff();
    CUpdateManager::Destroy();
  }
  stopped("CUpdateManager");
  if (CTestSpeedManager::Exists()) {
    CTestSpeedManager::Instance()->BeepOff();
    CTestSpeedManager::Destroy();
  }
  stopped("CTestSpeedManager");
  if (CAutoTransferManager::Exists()) CAutoTransferManager::Instance()->BeepOff();
  stopped("CAutoTransferManager");
  // The checker loses the scheduler before the transfers stop, though it is itself destroyed only
  // after the history.
  if (CBalanceChecker::Exists()) CBalanceChecker::Instance()->SetFileControl(nullptr);
  // The transfers stop before the history: their last task states still reach it.
  if (CHistoryManager::Exists()) CHistoryManager::Instance()->SetTransferManage(nullptr);
  // The unzip queue goes with the scheduler.
  if (folderPage != nullptr) folderPage->DetachUnzipQueue();
  if (CTransferManager::Exists()) {
    CTransferManager::Instance()->BeepOff();
    CTransferManager::Destroy();
  }
  stopped("CTransferManager");
  // The history queues every task's final row and writes everything queued before it goes.
  if (CHistoryManager::Exists()) {
    CHistoryManager::Instance()->BeepOff();
    CHistoryManager::Destroy();
  }
  stopped("CHistoryManager");
  CBalanceChecker::Destroy();
  stopped("CBalanceChecker");
  // The site list is not destroyed here, so its callback and window handle are cleared; otherwise
  // it would keep a handle to a destroyed window.
  CServerFileManager::Instance()->SetEngineLabelRefresh(nullptr);
  CServerFileManager::Instance()->SetWindow(nullptr);
  // Shut down first but deleted last, so the pool object still exists while the other services
  // stop.
  CThreadPoolHelp::Destroy();
  stopped("CThreadPoolHelp deleted");
  SetMainWindowHandle(nullptr);
  LOG4("Out");
  return true;
}

// The services stop while the window still exists, since they hold its handle and may post to it
// until they end. Hiding comes next, so the user does not watch the rest of the teardown.
bool CMainWindow::Destroy() {
  LOG4("");
  BeepOff();
  app::CAppInstance::Get().CloseInstance();
  if (window != nullptr) ShowWindow(window, SW_HIDE);
  // Closed here, deleted with the main window: Destroy may run inside the settings window's own OK.
  if (configWnd != nullptr && configWnd->IsOpen()) {
    ShowWindow(configWnd->window, SW_HIDE);
    configWnd->OnCancel(nullptr);
  }
  trayIcon.SetVisible(false);
  DestroyMainWindow();
  return true;
}

void CMainWindow::DestroyMainWindow() {
  // The IsWindow check lets a repeated Destroy pass without destroying the window twice.
  if (window == nullptr || !IsWindow(window)) return;
  DestroyWindow(window);
  // A listing or folder event posted just before (the transfers stopped only now) is freed, not lost.
  FreeQueuedUIMsgItems(window, WM_FOLDER_UPDATE);
}

// The size is checked before the cast, so a record of 10 bytes is refused unread. The result is 0
// on every path; handled becomes true only for a request passed to the folder page.
LRESULT CMainWindow::OnCopyData(const COPYDATASTRUCT* data, bool& handled) {
  if (data == nullptr || data->lpData == nullptr || data->cbData < sizeof(platform::CopyDataCommand)) return 0;
  const auto* command = static_cast<const platform::CopyDataCommand*>(data->lpData);
  // Quit is tested before the window is raised, so a window about to go is not brought to the
  // front first.
  if (command->command == platform::enCmdQuit) {
    Destroy();
    return 0;
  }
  SetForegroundWindow(window);
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  tabStrip->OnTab2Click();
  folderPage->OnWebRequest(command->command, platform::CopyDataPath(command->firstPath),
                           platform::CopyDataPath(command->secondPath));
  handled = true;
  return 0;
}

void CMainWindow::DoDropFiles(HDROP drop) {
  // The index 0xFFFFFFFF asks for the number of files instead of a name.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
  if (count == 0) {
    LOG4("Drag count <= 0");
    return;
  }
  const std::wstring shown = folderPage->GetShownPath();
  // The remote root is no folder that can receive an upload, so the status line says so and
  // nothing is queued.
  if (shown == CFolderViewPage::kRemoteRoot) {
    folderPage->ShowStatusText(GetUiText(10199));
    return;
  }
  if (shown.compare(0, std::wcslen(kOutputFolder), kOutputFolder) == 0) {
    LOG4("Drag in Output dir.");
    CMessageBox::Show(window, L"不能拖入上传到Output", L"错误", 0x10);
    return;
  }
  LOG4("Drag begin.");
  // Read once and copied into each item, so the whole drop goes to the folder shown now, even if
  // the user moves on before the posted items are handled.
  const std::wstring remote = folderPage->GetCurrentRemotePath();
  for (UINT i = 0; i < count; ++i) {
    // Each path at its whole length.
    std::vector<wchar_t> buffer(DragQueryFileW(drop, i, nullptr, 0) + 1);
    // The first call gave the length without the terminator, hence the added 1: a path of 300
    // characters gets a buffer of 301.
    DragQueryFileW(drop, i, buffer.data(), static_cast<UINT>(buffer.size()));
    // The item travels by pointer in the message and must outlive this function; items still
    // queued when the window goes are freed by DestroyMainWindow.
    auto* item = new _UIMsgItem();
    // Kind 6 asks for an upload: text1 is the local path, text2 the remote folder, and value is 1
    // for a folder and 0 for a file.
    item->kind = 6;
    item->text1 = buffer.data();
    item->text2 = remote;
    item->value = IsDirectory(item->text1) ? 1 : 0;
    PostUIMsgItem(window, WM_FOLDER_UPDATE, 0, item);
  }
  PostMessageW(window, WM_TASK_UPDATE, 9, 0);
}

void CMainWindow::OnTrayIconRButtonUp(CTrayIcon*) {
  POINT pt;
  if (!GetCursorPos(&pt)) return;
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kTrayQuit, GetUiText(10113).c_str());
  AppendMenuW(menu, MF_STRING, kTraySwitchPlatform, GetUiText(10119).c_str());
  AppendMenuW(menu, MF_STRING, kTrayUpdateCheck, GetUiText(TrayUpdateTextId()).c_str());
  // Without a foreground window of this program, a pop-up menu opened from the tray would stay
  // open when the user clicks elsewhere.
  SetForegroundWindow(CTrayIcon::GetMessageWindow());
  // TPM_RETURNCMD hands back the chosen id instead of sending WM_COMMAND. A dismissed menu gives
  // 0, which RunTrayCommand ignores.
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, window, nullptr);
  // Freed before the command runs, because quit and switch destroy the window that owns the menu.
  DestroyMenu(menu);
  RunTrayCommand(chosen);
}

int32_t CMainWindow::TrayUpdateTextId() { return NewerVersionKnown() ? 10132 : 10122; }

void CMainWindow::RunTrayCommand(int32_t id) {
  switch (id) {
    // Quit and switch tear down alike and differ only in the restart flag, which is set before
    // control returns to the message loop and decides whether another life follows.
    case kTrayQuit:
      LOG4("TrayMenu Quit.");
      Destroy();
      app::SetRestartFlag(false);
      break;
    case kTraySwitchPlatform:
      LOG4("TrayMenu SwitchPlatform.");
      Destroy();
      app::SetRestartFlag(true);
      break;
    case kTrayUpdateCheck:
      // Closing the update window leaves its object behind. That object is replaced here, while a
      // window still open is kept and only centred again.
      if (updateCheckWnd != nullptr && (updateCheckWnd->window == nullptr || !IsWindow(updateCheckWnd->window))) {
        delete updateCheckWnd;
        updateCheckWnd = nullptr;
      }
      if (updateCheckWnd == nullptr) {
        updateCheckWnd = new CUpdateCheckWnd(window, nullptr);
        updateCheckWnd->Create();
      }
      CenterWindow(updateCheckWnd->window, window);
      break;
    default: break;
  }
}

void CMainWindow::OnSettingsClick(CWindowLessEvent*) {
  // A closed settings window is deleted here rather than in its own handlers, where its code would
  // still be running; an open one is reused.
  if (configWnd != nullptr && !configWnd->IsOpen()) {
    delete configWnd;
    configWnd = nullptr;
  }
  if (configWnd == nullptr) configWnd = new CConfigSetWnd(this);
  configWnd->mainWindowHandle = window;
  // Shown before it is centred: the window manager places a window when it is first mapped.
  if (configWnd->window != nullptr && !IsWindowVisible(configWnd->window)) ShowWindow(configWnd->window, SW_SHOW);
  CenterWindow(configWnd->window, window);
}

LRESULT CMainWindow::OnUpdateAvailable() {
  if (updateNoticeShown || !CUpdateManager::Exists()) return 0;
  const std::wstring version = CUpdateManager::Instance()->GetNewVersion();
  // With no version known the notice flag stays clear, so a later message can still show the
  // balloon. Once shown, it does not come back for this window.
  if (version.empty()) return 0;
  updateNoticeShown = true;
  trayIcon.ShowBalloon(GetUiText(10144) + version, GetUiText(10145));
  return 0;
}

void CMainWindow::ClearFirstRun() {
  std::string value;
  // The key decides, not the value: an existing key without FirstRun still counts as present and
  // receives the "0".
  const bool first = platform::ReadMachineRegistryString(kUninstallKey, "FirstRun", &value) !=
                     platform::RegistryRead::kKeyMissing;
  platform::WriteMachineRegistryString(first ? kUninstallKey : kUninstallKeyWow, "FirstRun", "0");
}

// Engine 0 gives, for example, "Engine:UDP[Direct]", where an override address takes the place of
// the agent's name. Any other number gives "Engine:OXTP[Near]" from the server at aspindex.
void CMainWindow::UpdateEngineLabel() {
  CConfigDb* config = CConfigDb::Instance();
  std::wstring text = L"Engine:";
  if (config->GetMainInt("defaultengine") == 0) {
    std::string name = config->GetRelayOverrideIp();
    if (name.empty()) name = LoadLocalAgent().GetName();
    text += L"UDP[" + Utf8ToWide(name) + L"]";
  } else {
    text += L"OXTP[" + config->GetOrvixServerName(config->GetMainInt("aspindex")) + L"]";
  }
  if (engineLabel != nullptr) engineLabel->SetText(text.c_str());
  // Before the window is ready only the label's text changes.
  if (ready) RefreshLanguage();
}

// Looks in the upload or download page first and in the third page only if that fails, so
// inThirdPage is true only for a task found there alone.
bool CMainWindow::FindTaskByPath(std::wstring path, bool upload, bool& inThirdPage) {
  inThirdPage = false;
  bool found = taskPages[upload ? 0 : 1] != nullptr && taskPages[upload ? 0 : 1]->HasActiveTask(path);
  if (!found && taskPages[2] != nullptr) {
    found = taskPages[2]->HasActiveTask(path);
    inThirdPage = found;
  }
  return found;
}

namespace app {

// The window object outlives the message loop and is deleted on return. A request from the command
// line is handed over before the loop starts, and a failed creation skips the loop.
void RunMainWindow(CAppInstance& instance) {
  auto main = std::make_unique<CMainWindow>();
  const bool created = main->Create();
  if (created && instance.IsWebRequest()) {
    // The web page's request of the command line: shown on the upload page, carried out by the folder view.
    main->tabStrip->OnTab2Click();
    const WebRequest& request = instance.Request();
    main->folderPage->OnWebRequest(request.transferKind, request.source, request.destination);
  }
  if (created) instance.RunMessageLoop();
  else if (!instance.IsWebRequest()) LOG4("Create MainWindow error.");
}

}  // namespace app
