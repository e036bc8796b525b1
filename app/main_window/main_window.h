#pragma once
// The main window: the one top-level window once the user has signed in. A borderless layered window of
// class "CorvaneSync" whose elements are the skinned background with its caption buttons, the tab strip,
// the folder view and three task pages, and a status bar; it owns the tray icon. The core reaches it
// through the process-wide main-window pointer (and the handle the core posts to), and the window routes
// each posted message to the page that shows it.
//
// Closing it only hides it: the program ends or restarts only through Destroy (the tray menu, a quit
// request), which stops the services first. The services start only once the window exists, and stop
// only through BeepOff, once.
#include <cstdint>
#include <string>
#include <vector>

#include "app/main_window/pages.h"
#include "app/main_window/tab_strip.h"
#include "app/main_window/version_label.h"
#include "uikit/controls/button.h"
#include "uikit/controls/image_controls.h"
#include "uikit/controls/tray_icon.h"
#include "uikit/draw_helpers.h"
#include "uikit/window_host.h"

class CUpdateCheckWnd;
class CConfigSetWnd;

constexpr UINT WM_APP_QUIT = WM_USER + 1117;

class CMainWindow : public CWindowLessContainerImp, public ITrayIconListener {
 public:
  static constexpr const wchar_t* kClassName = L"CorvaneSync";
  static constexpr int kWidth = 960;
  static constexpr int kHeight = 600;
  static constexpr UINT_PTR kRepaintTimer = 1;
  static constexpr int32_t kTrayQuit = 1, kTraySwitchPlatform = 2, kTrayUpdateCheck = 3;

  CMainWindow();
  ~CMainWindow() override;
  static CMainWindow* Current();

  // ---- 6.120: the window ----
  bool Create();
  void InitUI();
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnTimer(int32_t id) override;
  LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  void ShowPage(int index);
  void Layout(int width, int height);
  void RefreshLanguage();

  // ---- 6.121: services and commands ----
  bool BeepOn();
  bool BeepOff();
  bool Destroy();
  LRESULT OnCopyData(const COPYDATASTRUCT* data, bool& handled);
  void DoDropFiles(HDROP drop);
  void OnSettingsClick(CWindowLessEvent* event);
  LRESULT OnUpdateAvailable();
  void ClearFirstRun();
  void UpdateEngineLabel();
  bool FindTaskByPath(std::wstring path, bool upload, bool& inThirdPage);
  void OnTrayIconLButtonUp(CTrayIcon*) override;
  void OnTrayIconLButtonDblClk(CTrayIcon*) override;
  void OnTrayIconRButtonUp(CTrayIcon*) override;

  bool ServicesRunning() const { return servicesOn_; }
  // The tray menu's own choice, and the settings window (a later window): seams of the commands.
  void RunTrayCommand(int32_t id);
  // The tray menu's update item: "Update now" only when a newer version is known, else "Check for updates".
  static int32_t TrayUpdateTextId();

  // State kept visible for the pages and the tests.
  HWND window = nullptr;
  CMemoryDib surface;
  bool built = false;
  bool minimised = false;
  bool updateNoticeShown = false;
  bool ready = false;
  int layoutWidth = kWidth;
  int layoutHeight = kHeight;
  CUpdateCheckWnd* updateCheckWnd = nullptr;
  // Deleted only outside its own handlers: by the next settings click or with the main window.
  CConfigSetWnd* configWnd = nullptr;
  CWindowLessButton* closeButton = nullptr;
  CWindowLessButton* maxButton = nullptr;
  CWindowLessButton* restoreButton = nullptr;
  CWindowLessButton* minButton = nullptr;
  CWindowLessButton* settingsButton = nullptr;
  CWindowLessBitmapControlCut* root = nullptr;
  CWindowLessStatic* siteName = nullptr;
  CWindowLessStatic* userName = nullptr;
  CWindowLessStatic* engineLabel = nullptr;
  CWindowLessStatic* connectionState = nullptr;
  CWindowLessStaticVersion* versionLabel = nullptr;
  CWindowLessUrlLink* webLink = nullptr;
  CTableControl* tabStrip = nullptr;
  CFolderViewPage* folderPage = nullptr;
  CTaskViewPage* taskPages[3] = {};
  CTrayIcon trayIcon;

 private:
  void OnSize(WPARAM type, int width, int height);
  void OnActivate();
  void OnSysCommand(WPARAM command);
  void OnTitleDoubleClick();
  void OnClose(bool& handled);
  void OnLanguageChange();
  void OnFolderUpdate(_UIMsgItem* item);
  void OnTaskUpdate(WPARAM code, LPARAM item);
  void OnFileListConnect(int32_t state);
  void OnSiteInfo(const char* text);
  void OnTabChanged(CWindowLessEvent* event);
  void OnTaskCountChanged(CWindowLessEvent* event);
  std::wstring WebLinkAddress() const;
  // The window destroyed, with the records still queued for it.
  void DestroyMainWindow();

  bool servicesOn_ = false;
};

namespace app {
class CAppInstance;
// The services stopped by the last BeepOff, in order (the same names its log lines give).
std::vector<std::string> StoppedServices();
// The main window of one life: created after a successful sign-in, run until it is destroyed.
void RunMainWindow(CAppInstance& instance);
}  // namespace app
