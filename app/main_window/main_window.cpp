// The main window itself: construction, the element tree, layout, painting and the routing of posted
// messages. Its services and commands are in main_window_commands.cpp.
#include "app/main_window/main_window.h"

#include <algorithm>

#include "app/entry/app_instance.h"
#include "app/login/login_window.h"
#include "app/login/refresh_texts.h"
#include "app/settings/config_set_wnd.h"
#include "app/update_check/update_check_wnd.h"
#include "core/history/history_item.h"
#include "core/messages/window_messages.h"
#include "core/speedtest/test_speed_manager.h"
#include "core/tasks/file_packet.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "platform/os/debug_output.h"
#include "uikit/resources/program_icon.h"

namespace {

// Set by the constructor and cleared by the destructor, so Current() gives null while no main
// window object exists.
CMainWindow* g_mainWindow = nullptr;

constexpr COLORREF kStatusTextColor = 0xFEFEFE;
// COLORREF keeps blue in the high byte: 0xFDA00D is red 0x0D, green 0xA0, blue 0xFD, a light blue.
constexpr COLORREF kLinkColor = 0xFDA00D;
constexpr int kTitleBandHeight = 53;
// The web domain of the international service, for the web link outside the Chinese language.
constexpr char kInternationalDomainSetting[] = "intlwebdomain";
constexpr char kInternationalDomain[] = "corvane.example.com";

// Takes edges, not a size: the logo's 15, 15, 176, 38 becomes a box of 161 by 23 at (15, 15). The
// element comes back under its own type, so callers can go on setting it up without a cast.
template <typename T>
T* Add(CWindowLessElement* parent, T* element, int l, int t, int r, int b) {
  element->SetPos(l, t, r - l, b - t);
  parent->AddChild(element);
  return element;
}

// The logo keeps to its place left of the tab strip: a skin image larger than that place is scaled
// down into it, its proportions kept, instead of running on under the first tab.
class CLogo : public CWindowLessBitmapControl {
 public:
  using CWindowLessBitmapControl::CWindowLessBitmapControl;
  void Draw(gfx::Graphics* g) override {
    gfx::Image* image = CurrentImage();
    if (image == nullptr || g == nullptr) return;
    const RECT r = GetAbsoluteRect();
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int iw = static_cast<int>(image->GetWidth()), ih = static_cast<int>(image->GetHeight());
    // Keeps both divisors of the scale below above zero.
    if (iw <= 0 || ih <= 0) return;
    if (iw <= w && ih <= h) {
      DrawImageAt(image, g, r.left, r.top);
      return;
    }
    // The tighter of the two ratios wins, so neither side overflows. In a box of 161 by 23 an
    // image of 322 by 23 gives 0.5 and 1.0; it is drawn 161 by 11, and top moves down by (23 - 11)
    // / 2 = 6.
    const double scale = std::min(static_cast<double>(w) / iw, static_cast<double>(h) / ih);
    const int dw = static_cast<int>(iw * scale), dh = static_cast<int>(ih * scale);
    const int top = r.top + (h - dh) / 2;
    DrawImageStretched(image, RECT{r.left, top, r.left + dw, top + dh}, g);
  }
};

// The tip is the number of a text, written as a string, not the text itself. The left edge holds
// only until Layout places the button from the window's right side.
CWindowLessButton* CaptionButton(CMainWindow* w, CWindowLessElement* root, int left, const wchar_t* image,
                                 const wchar_t* tip) {
  auto* b = Add(root, new CWindowLessButton(w), left, 4, left + 30, 34);
  b->image = image;
  b->SetAttribute(L"LanguageKeyTip", tip, 0);
  return b;
}

}  // namespace

CMainWindow* CMainWindow::Current() { return g_mainWindow; }

CMainWindow::CMainWindow() {
  if (!RegisterWindowClass(kClassName)) LOG4("hInstance:%d,loadIcon error:%d", 0, 0);
  g_mainWindow = this;
}

CMainWindow::~CMainWindow() {
  // A window that was never destroyed through Destroy still stops its services here, once.
  BeepOff();
  // Cleared before the window goes: its last messages (activation) still look at them.
  delete configWnd;
  configWnd = nullptr;
  delete updateCheckWnd;
  updateCheckWnd = nullptr;
  DestroyMainWindow();
  // A window constructed later may already have taken the pointer over; that one stays current.
  if (g_mainWindow == this) g_mainWindow = nullptr;
}

// The order matters: the window comes first because the elements, the timer and the tray icon all
// belong to it, and BeepOn comes last, when the elements it may report to exist. WM_SIZE messages
// that arrive before InitUI has made the root are skipped in HandleMessage.
bool CMainWindow::Create() {
  layoutWidth = kWidth, layoutHeight = kHeight;
  // The whole screen stands in if the work area cannot be read.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = (work.right - work.left - kWidth) / 2;
  const int y = (work.bottom - work.top - kHeight) / 2;
  const std::wstring title = GetUiText(app::kWindowTitleText);
  window = CreateHostWindow(kClassName, title.c_str(), WS_EX_LAYERED | WS_EX_APPWINDOW,
                            WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX |
                                WS_MAXIMIZEBOX,
                            x, y, kWidth, kHeight, nullptr);
  // Without a window nothing else starts: no services that nobody would stop, no tray icon of a window
  // that is not there.
  if (window == nullptr) {
    LOG4("CreateWindow failed.");
    return false;
  }
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  DragAcceptFiles(window, true);

  CConfigDb* config = CConfigDb::Instance();
  // Settled before InitUI builds the engine label. The relay address counts only when there is no
  // Orvix override; with neither, the stored engine is left as it is.
  if (config->HasOrvixOverride()) {
    config->SetMainInt("defaultengine", config->GetLoadedDefaultEngine());
    config->SetAspIndex(0);
  } else if (!config->GetRelayOverrideIp().empty()) {
    config->SetMainInt("defaultengine", 0);
  }

  InitUI();
  Redraw(nullptr);
  Layout(kWidth, kHeight);
  // Every 500 ms OnTimer repaints the first task page.
  CWindowLessContainerImp::SetTimer(this, kRepaintTimer, 500);

  trayIcon.SetTooltip(L"CorvaneSync Client.");
  trayIcon.SetIcon(LoadProgramIcon(), false);
  trayIcon.listener = this;
  trayIcon.SetVisible(true);

  if (app::CAppInstance::Get().IsFirstRun()) {
    config->SetLocalAgent("");
    ClearFirstRun();
  }
  BeepOn();
  return true;
}

// Builds the tree once; a second call returns at the built flag. Most positions given here are
// provisional, since RefreshLanguage at the end loads the texts and runs Layout, which places the
// caption buttons and the status line anew.
void CMainWindow::InitUI() {
  CORVANE_LOG(2, "Begin");
  if (built) return;
  layoutWidth = kWidth, layoutHeight = kHeight;
  built = true;
  CConfigDb* config = CConfigDb::Instance();

  root = Add(this, new CWindowLessBitmapControlCut(this), 0, 0, kWidth, kHeight);
  root->imageName = L"CommonDialog.png";
  root->hitTestable = false;
  closeButton = CaptionButton(this, root, 913, L"close.png", L"10006");
  // Posted rather than called, so the click handler has returned before the window reacts. The
  // wParam of 0 matters: HandleMessage hides the window only for that value.
  closeButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { PostMessageW(window, WM_CLOSE, 0, 0); });
  maxButton = CaptionButton(this, root, 883, L"max.png", L"10017");
  maxButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { PostMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0); });
  restoreButton = CaptionButton(this, root, 883, L"restore.png", L"10019");
  // Shares its place with maxButton, and just one of the two is shown. Its visible flag is also
  // the record of the maximised state that Layout and OnTitleDoubleClick read, so the pair must be
  // switched together.
  restoreButton->visible = false;
  restoreButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0); });
  minButton = CaptionButton(this, root, 853, L"min.png", L"10018");
  minButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0); });
  settingsButton = CaptionButton(this, root, 823, L"setting_btn.png", L"10007");
  settingsButton->Bind(EVT_CLICK, this, &CMainWindow::OnSettingsClick);

  auto* logo = Add(root, new CLogo(this), 15, 15, 176, 38);
  logo->imageName = L"Hestorn\\Sync_logo.png";
  logo->hitTestable = false;

  tabStrip = new CTableControl(this);
  root->AddChild(tabStrip);
  tabStrip->Layout();
  tabStrip->Bind(EVT_TAB_SELECTED, this, &CMainWindow::OnTabChanged);

  folderPage = new CFolderViewPage(this);
  root->AddChild(folderPage);
  folderPage->SetSize(kWidth - 4, kHeight - 85);
  // The page looks up tasks through this window, and the callback holds a bare this: it must not
  // be called after the window is gone.
  folderPage->findTask = [this](const std::wstring& path, bool upload, bool& third) {
    return FindTaskByPath(path, upload, third);
  };
  for (int kind = 0; kind < 3; ++kind) {
    taskPages[kind] = new CTaskViewPage(this, kind);
    root->AddChild(taskPages[kind]);
    taskPages[kind]->Layout(kWidth - 4, kHeight - 85);
    taskPages[kind]->Bind(EVT_TASK_COUNT, this, &CMainWindow::OnTaskCountChanged);
  }
  ShowPage(0);

  // Mind the argument order: left, right, top, bottom, unlike Add, which takes left, top, right,
  // bottom.
  auto status = [&](CWindowLessStatic* s, int l, int r, int top, int bottom) {
    s->staticTextColor = kStatusTextColor;
    return Add(root, s, l, top, r, bottom);
  };
  siteName = status(new CWindowLessStatic(this), 2, 50, 576, 591);
  siteName->SetAttribute(L"LanguageKeyTip", L"10060", 0);
  SiteInfo site;
  if (config->GetCurrentSite(site)) siteName->SetText(Utf8ToWide(site.name).c_str());
  userName = status(new CWindowLessStatic(this), 50, 110, 576, 591);
  userName->SetText(Utf8ToWide(config->GetUserName()).c_str());
  engineLabel = status(new CWindowLessStatic(this), 50, 130, 576, 591);
  UpdateEngineLabel();
  connectionState = status(new CWindowLessStatic(this), 207, 457, 576, 591);
  connectionState->SetAttribute(L"LanguageKey", L"10085", 0);
  webLink = Add(root, new CWindowLessUrlLink(this), 894, 570, 954, 597);
  webLink->staticTextColor = kLinkColor;
  webLink->SetAttribute(L"LanguageKey", L"10044", 0);
  webLink->url = WebLinkAddress();
  // The helper returns the base type; the cast back is valid because the object was created as a
  // CWindowLessStaticVersion in this very call.
  versionLabel = static_cast<CWindowLessStaticVersion*>(status(new CWindowLessStaticVersion(this), 694, 894, 570, 600));
  versionLabel->SetVersion(Utf8ToWide(config->GetVersion()).c_str());
  versionLabel->SetAttribute(L"LanguageKey", L"10045", 0);

  ready = true;
  // Must follow the last element: once root is set, Layout uses the buttons, pages and labels
  // without checking them for null.
  RefreshLanguage();
  CORVANE_LOG(2, "End");
}

// Cuts the site's address after the first "com", which drops any path: "a.b.com/x" becomes
// "a.b.com". Language 1 uses that as it is. For the others everything behind the first dot gives
// way to the international domain, so the result is "a." followed by that domain. Without a
// current site the address is empty, and they get the domain alone.
std::wstring CMainWindow::WebLinkAddress() const {
  CConfigDb* config = CConfigDb::Instance();
  const SiteInfo* site = config->FindSiteById(config->GetCurrentSiteId());
  std::string address = site ? site->url : "";
  const size_t com = address.find("com");
  if (com != std::string::npos) address.resize(com + 3);
  if (config->GetMainInt("language") != 1) {
    bool found = false;
    std::string domain = config->GetMainValue(kInternationalDomainSetting, found);
    // An empty setting counts as a missing one.
    if (!found || domain.empty()) domain = kInternationalDomain;
    const size_t dot = address.find('.');
    address = dot == std::string::npos ? domain : address.substr(0, dot + 1) + domain;
  }
  return Utf8ToWide(address);
}

// Index 0 is the folder page, 1 to 3 are the task pages of kind 0 to 2. An index outside 0 to 3
// would hide all four.
void CMainWindow::ShowPage(int index) {
  CWindowLessElement* pages[4] = {folderPage, taskPages[0], taskPages[1], taskPages[2]};
  for (int i = 0; i < 4; ++i)
    if (pages[i]) pages[i]->SetVisible(i == index);
}

void CMainWindow::Layout(int W, int H) {
  if (root == nullptr) return;
  layoutWidth = W, layoutHeight = H;
  const bool maximised = restoreButton->visible;
  int top = 0;
  if (maximised) {
    root->imageName = L"CommonDialogMax.png";
  } else {
    top = 4;
    root->imageName = L"CommonDialog.png";
    // Outside the maximised state the remembered size goes back to the normal one, so a later
    // RefreshLanguage lays out for kWidth by kHeight. The rest of this call still works with W and
    // H.
    layoutWidth = kWidth, layoutHeight = kHeight;
  }
  closeButton->SetPos(W - 35, top, 30, 30);
  maxButton->SetPos(W - 65, top, 30, 30);
  restoreButton->SetPos(W - 65, top, 30, 30);
  minButton->SetPos(W - 95, top, 30, 30);
  settingsButton->SetPos(W - 125, top, 30, 30);
  root->SetPos(0, 0, std::max(W, 0), std::max(H, 0));
  folderPage->SetSize(W - 4, H - 85);
  for (CTaskViewPage* page : taskPages) page->Layout(W - 4, H - 85);

  // The left part of the status line is a chain in which each label starts where the measured text
  // before it ends, so the order of these steps is fixed. With texts 40, 30 and 50 wide, the site
  // is at 2, the user at 46, the engine at 80 and the connection state at 134.
  const int y = H - 24;
  SIZE s = siteName->MeasureText();
  siteName->SetPos(2, y, s.cx + 2, s.cy);
  const int siteWidth = s.cx;
  s = userName->MeasureText();
  userName->SetPos(siteWidth + 6, y, s.cx + 2, s.cy);
  const int engineLeft = userName->rect.left + s.cx + 4;
  s = engineLabel->MeasureText();
  engineLabel->SetPos(engineLeft, y, s.cx + 10, s.cy);
  const int stateLeft = engineLeft + s.cx + 4;
  s = connectionState->MeasureText();
  connectionState->SetPos(stateLeft, y, s.cx + 2, s.cy);
  s = webLink->MeasureText();
  // The right part runs the other way, from this element's own width rather than W. At a width of
  // 1000, a link text of 60 starts at 936 and a version text of 100 at 832.
  const int linkLeft = (rect.right - rect.left) - s.cx - 4;
  webLink->SetPos(linkLeft, y, s.cx + 2, s.cy);
  s = versionLabel->MeasureText();
  versionLabel->SetPos(linkLeft - 4 - s.cx, y, s.cx + 2, s.cy);
}

// Texts first, then the layout, because the status line is placed by measured text widths. The
// window title is no element of the tree and is set in OnLanguageChange.
void CMainWindow::RefreshLanguage() {
  RefreshElementTexts(this);
  Layout(layoutWidth, layoutHeight);
}

// The element tree sees every message first, and the switch gets only what it left unhandled.
// Cases that do not set handled leave it false, so the message still counts as open for the
// caller.
LRESULT CMainWindow::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  const LRESULT result = DispatchMessage(hwnd, msg, wParam, lParam, handled);
  if (handled) return result;
  switch (msg) {
    case WM_DESTROY: PostQuitMessage(0); break;
    case WM_SIZE:
      if (root != nullptr) OnSize(wParam, LOWORD(lParam), HIWORD(lParam));
      break;
    case WM_ACTIVATE: OnActivate(); break;
    case WM_CLOSE:
      // A WM_CLOSE with a nonzero wParam is not turned into hiding and stays unhandled.
      if (wParam == 0) OnClose(handled);
      break;
    case WM_COPYDATA: return OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam), handled);
    case WM_SYSCOMMAND: OnSysCommand(wParam); break;
    case WM_LBUTTONDBLCLK:
      if (GET_Y_LPARAM(lParam) < kTitleBandHeight) OnTitleDoubleClick();
      break;
    case WM_DROPFILES: {
      HDROP drop = reinterpret_cast<HDROP>(wParam);
      DoDropFiles(drop);
      // Frees the drop handle, so DoDropFiles must be done with it when it returns.
      DragFinish(drop);
      handled = true;
      break;
    }
    case WM_LANGUAGE_CHANGE: OnLanguageChange(); break;
    case WM_FOLDER_UPDATE: OnFolderUpdate(reinterpret_cast<_UIMsgItem*>(lParam)); break;
    case WM_TASK_UPDATE:
      if (wParam <= 12) OnTaskUpdate(wParam, lParam);
      break;
    case WM_FILELIST_CONNECT: OnFileListConnect(static_cast<int32_t>(lParam)); break;
    case WM_UPDATE_AVAILABLE: OnUpdateAvailable(); break;
    case WM_APP_QUIT:
      // Unlike WM_CLOSE, which only hides, this ends the window. The flag is cleared after
      // Destroy, so false stands whatever happened to it during that call.
      Destroy();
      app::SetRestartFlag(false);
      break;
    case WM_SITEINFO_OK: OnSiteInfo(reinterpret_cast<const char*>(lParam)); break;
    default: break;
  }
  return 0;
}

void CMainWindow::OnClose(bool& handled) {
  if (configWnd != nullptr && configWnd->IsOpen()) ShowWindow(configWnd->window, SW_HIDE);
  ShowWindow(window, SW_HIDE);
  // Without this the default handling of WM_CLOSE would destroy the window; it is to live on
  // behind its tray icon.
  handled = true;
}

// Raises the open settings and update windows above this one. SWP_NOACTIVATE leaves the focus
// where it is, so raising them does not set off another change of activation.
void CMainWindow::OnActivate() {
  if (configWnd != nullptr && configWnd->IsOpen() && configWnd->visible)
    SetWindowPos(configWnd->window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  if (updateCheckWnd != nullptr && updateCheckWnd->window != nullptr && IsWindow(updateCheckWnd->window) &&
      IsWindowVisible(updateCheckWnd->window))
    SetWindowPos(updateCheckWnd->window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// Only keeps the buttons, the minimised flag and the settings window in step; the command stays
// unhandled, so the system does the resizing itself. The low four bits are masked off because the
// system uses them: 0xF032 is still SC_MAXIMIZE, 0xF030.
void CMainWindow::OnSysCommand(WPARAM command) {
  switch (command & 0xFFF0) {
    case SC_MINIMIZE:
      minimised = true;
      if (configWnd != nullptr && configWnd->IsOpen()) ShowWindow(configWnd->window, SW_HIDE);
      break;
    case SC_MAXIMIZE:
      restoreButton->SetVisible(true);
      maxButton->SetVisible(false);
      minimised = false;
      break;
    case SC_RESTORE:
      // Coming back from the taskbar is not leaving the maximised state: a window maximised, then
      // minimised, returns maximised, so its buttons stay. Only a restore without a minimise
      // before it swaps them.
      if (minimised) {
        minimised = false;
      } else {
        restoreButton->SetVisible(false);
        maxButton->SetVisible(true);
      }
      if (configWnd != nullptr && configWnd->IsOpen()) ShowWindow(configWnd->window, SW_SHOW);
      break;
    default: break;
  }
}

void CMainWindow::OnTitleDoubleClick() {
  PostMessageW(window, WM_SYSCOMMAND, restoreButton->visible ? SC_RESTORE : SC_MAXIMIZE, 0);
}

void CMainWindow::OnSize(WPARAM type, int width, int height) {
  if (type == SIZE_RESTORED) {
    platform::OutputDebugString(("Onsize SIZE_RESTORED: " + std::to_string(width) + "-" + std::to_string(height) + "\n").c_str());
    Layout(width, height);
  } else if (type == SIZE_MINIMIZED) {
    platform::OutputDebugString(("Onsize SIZE_MINIMIZED: " + std::to_string(width) + "-" + std::to_string(height) + "\n").c_str());
    // Leaves the layout and the remembered size as they were before minimising.
    return;
  } else if (type == SIZE_MAXIMIZED) {
    RECT work{0, 0, 0, 0};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Lays out for the work area, not for the size that came with the message.
    Layout(work.right - work.left, work.bottom - work.top);
  }
  CWindowLessContainerImp::Invalidate(this);
}

void CMainWindow::OnTimer(int32_t id) {
  if (id == static_cast<int32_t>(kRepaintTimer) && taskPages[0] != nullptr) taskPages[0]->Invalidate();
}

void CMainWindow::OnLanguageChange() {
  // Runs OnSettingsClick, as if the button had been clicked, before the texts are reloaded.
  settingsButton->FireEvent(EVT_CLICK, 0, 0);
  RefreshLanguage();
  SetWindowTextW(window, GetUiText(app::kWindowTitleText).c_str());
}

void CMainWindow::OnTabChanged(CWindowLessEvent* event) {
  // Tabs count from 1 and pages from 0, so tab 1 shows the folder page; other numbers change
  // nothing.
  if (event->param1 >= 1 && event->param1 <= 4) ShowPage(static_cast<int>(event->param1 - 1));
}

void CMainWindow::OnTaskCountChanged(CWindowLessEvent* event) {
  tabStrip->ChangeCount(static_cast<int32_t>(event->param1), event->param2 != 0);
}

// Takes over the item: the sender allocates it with new and must not touch it after posting. It is
// deleted at the end for unknown kinds too, and when there is no folder page.
void CMainWindow::OnFolderUpdate(_UIMsgItem* item) {
  if (item == nullptr) return;
  if (folderPage != nullptr) {
    switch (item->kind) {
      case 0: folderPage->ShowFileList(item->text1, item->projectId, item->text3, item->text2); break;
      case 1: folderPage->ShowListError(item->text2); break;
      case 5: folderPage->Refresh(); break;
      case 8: folderPage->OnRenameRefused(item->text1, item->text2); break;
      case 6: folderPage->OnDrop(item->text1, item->text2, item->value != 0); break;
      case 7:
        folderPage->SetTransferPathType(item->value);
        folderPage->Refresh();
        break;
      default: break;
    }
  }
  delete item;
}

void CMainWindow::OnTaskUpdate(WPARAM code, LPARAM item) {
  // A history batch does not mark the tabs as new: those tasks were seen before.
  if (code == enTaskHistoryItem) tabStrip->markNew = false;
  DispatchTaskUpdate(taskPages[0], taskPages[1], taskPages[2], code, item);
  // Only count changes raised during the dispatch find the mark off; they reach the tab strip
  // through OnTaskCountChanged.
  if (code == enTaskHistoryItem) tabStrip->markNew = true;
}

void CMainWindow::OnFileListConnect(int32_t state) {
  // States other than 4, 5 and 6 give 0 and leave the label as it is.
  const int32_t text = state == 4 ? 10086 : state == 5 ? 10087 : state == 6 ? 10125 : 0;
  if (text == 0 || connectionState == nullptr) return;
  // Stored in the label, so that a later language change reloads the text of this state and not
  // the first one.
  connectionState->languageKey = text;
  connectionState->OnLanguageChanged();
  // Sized for the text it now shows, whichever state: "connected" in the space of "Connecting" is cut.
  const SIZE s = connectionState->MeasureText();
  const RECT r = connectionState->rect;
  // Only the width changes. The label is the last of the left chain, so no other label has to move
  // with it.
  connectionState->SetPos(r.left, r.top, s.cx + 2, r.bottom - r.top);
  connectionState->Invalidate();
}

void CMainWindow::OnSiteInfo(const char* text) {
  if (text == nullptr) return;
  // The characters are copied into a string here; the pointer is neither kept nor freed.
  CTestSpeedManager::Instance()->SetAgentList(std::string(text));
}

// The tray's left button brings the window back; a hidden or minimised window is shown first.
void CMainWindow::OnTrayIconLButtonUp(CTrayIcon*) {
  // Hidden is tested first because a minimised window still counts as visible; it needs SW_RESTORE
  // instead.
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOW);
  else if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  CWindowLessContainerImp::Invalidate(this);
  SetForegroundWindow(window);
  // Comes after the main window, so that an open settings window, hidden by closing or minimising,
  // ends up in front.
  if (configWnd != nullptr && configWnd->IsOpen()) {
    ShowWindow(configWnd->window, SW_SHOW);
    SetForegroundWindow(configWnd->window);
  }
}

void CMainWindow::OnTrayIconLButtonDblClk(CTrayIcon*) { SetForegroundWindow(window); }
