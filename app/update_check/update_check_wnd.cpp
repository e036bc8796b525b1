/*
 * Builds the window hidden, then either starts the process's one update check or shows at once
 * what the manager already knows. While a check runs, two messages compete: the timer shows the
 * waiting text, and WM_UPDATE_CHECKED brings the offer, a silent close or a forced acceptance. The
 * buttons only set the result and post WM_CLOSE; WM_DESTROY then clears the window pointer and,
 * without an owner, ends the message loop. RunStartupUpdateCheck returns the result after that.
 */
#include "app/update_check/update_check_wnd.h"

#include <algorithm>

#include "app/entry/app_instance.h"
#include "app/login/refresh_texts.h"
#include "app/update_check/text_format.h"
#include "core/messages/window_messages.h"
#include "core/update/update_manager.h"
#include "core/update/update_version.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/shell_ui.h"
#include "foundation/system/system_util.h"

namespace {

// Belongs to the process and not to the manager, so a new manager does not bring a new check.
bool g_firstCheck = true;
UINT g_showCheckingAfterMs = CUpdateCheckWnd::kShowCheckingAfterMs;

// The whole screen is the starting value and stays in use if the system call does not fill in a
// work area.
RECT WorkArea() {
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

// Takes edges, while SetPos takes a width and a height. Edges that cross give size zero, never a
// negative one.
void Place(CWindowLessElement* e, int l, int t, int r, int b) { e->SetPos(l, t, std::max(r - l, 0), std::max(b - t, 0)); }

}  // namespace

bool CUpdateCheckWnd::IsFirstCheckPending() { return g_firstCheck; }
void CUpdateCheckWnd::ResetFirstCheckForTesting() { g_firstCheck = true; }
void CUpdateCheckWnd::SetShowCheckingAfterForTesting(UINT ms) { g_showCheckingAfterMs = ms; }

CUpdateCheckWnd::CUpdateCheckWnd(HWND o, HINSTANCE) : owner(o) { RegisterWindowClass(kClassName); }

// The pointer is null once WM_DESTROY has run, so a window that closed normally is not destroyed
// twice.
CUpdateCheckWnd::~CUpdateCheckWnd() {
  if (window != nullptr && IsWindow(window)) DestroyWindow(window);
}

bool CUpdateCheckWnd::Create() {
  const RECT work = WorkArea();
  // An owned window is a tool window without a taskbar entry; the start-up window stands alone and
  // gets one.
  const DWORD exStyle = WS_EX_LAYERED | (owner ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW);
  const std::wstring caption = GetUiText(app::kWindowTitleText);
  window = CreateHostWindow(kClassName, caption.c_str(), exStyle, WS_POPUP, (work.right - work.left - 400) / 2,
                            (work.bottom - work.top - 150) / 2, 400, 150, owner);
  if (window == nullptr) return false;
  ShowWindow(window, SW_HIDE);
  InitUI();
  Redraw(nullptr);
  return true;
}

void CUpdateCheckWnd::InitUI() {
  // A second run would add every element again. The same flag keeps WM_SIZE from laying out
  // elements that do not exist yet.
  if (built) return;
  background = new CWindowLessBitmapControlCut(this);
  background->imageName = L"CommonDialog3.png";
  AddChild(background);

  title = new CWindowLessStatic(this);
  title->staticTextColor = RGB(255, 255, 255);
  title->SetAttribute(L"LanguageKey", L"10047", 0);
  background->AddChild(title);

  status = new CWindowLessStatic(this);
  status->staticTextColor = RGB(255, 255, 255);
  status->format = 0;
  status->singleLine = false;
  background->AddChild(status);

  closeButton = new CWindowLessButton(this);
  closeButton->image = L"close.png";
  closeButton->SetAttribute(L"LanguageKeyTip", L"10006", 0);
  closeButton->Bind(EVT_CLICK, this, &CUpdateCheckWnd::Close);
  background->AddChild(closeButton);

  changeLog = new CWindowLessStaticScrollbar(this);
  changeLog->visible = false;
  background->AddChild(changeLog);

  updateButton = new CWindowLessButton(this);
  updateButton->image = L"CommonButton.png";
  updateButton->SetAttribute(L"LanguageKey", L"10004", 0);
  updateButton->format = 5;
  updateButton->Bind(EVT_CLICK, this, &CUpdateCheckWnd::OnUpdate);
  background->AddChild(updateButton);

  cancelButton = new CWindowLessButton(this);
  cancelButton->image = L"CommonButton.png";
  cancelButton->SetAttribute(L"LanguageKey", L"10005", 0);
  cancelButton->format = 5;
  cancelButton->Bind(EVT_CLICK, this, &CUpdateCheckWnd::Close);
  background->AddChild(cancelButton);

  RefreshElementTexts(this);
  built = true;
  if (g_firstCheck) {
    // Cleared before the check starts, so no later window can start a second one. The manager gets
    // this window before BeepOn, so it knows where to report.
    g_firstCheck = false;
    CUpdateManager* manager = CUpdateManager::Instance();
    manager->SetOwnerWindow(window);
    manager->BeepOn();
    ::SetTimer(window, kShowCheckingTimer, g_showCheckingAfterMs, nullptr);
  } else {
    ShowUpdateInfo();
  }
}

// Closing is posted and not done here, because this runs inside the button's own click handling
// and the window must survive until that returns.
void CUpdateCheckWnd::Close(CWindowLessEvent*) {
  visible = false;
  PostMessageW(window, WM_CLOSE, 0, 0);
}

bool NewerVersionKnown() {
  // Asked first so that the question itself does not create a manager.
  if (!CUpdateManager::Exists()) return false;
  return IsVersionGreater(CUpdateManager::Instance()->GetNewVersion(), Utf8ToWide(CConfigDb::Instance()->GetVersion()));
}

LRESULT CUpdateCheckWnd::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  const LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
  if (handled) return r;
  switch (msg) {
    case WM_DESTROY:
      // Without an owner the message loop runs only for this window and must end with it. An
      // owner's loop has to go on, so no quit is posted then.
      if (owner == nullptr) PostQuitMessage(0);
      window = nullptr;
      return 0;
    case WM_SIZE:
      if (built) {
        RECT client;
        GetClientRect(hwnd, &client);
        Layout(client.right, client.bottom);
      }
      return 0;
    case WM_TIMER:
      if (wParam != kShowCheckingTimer) return 0;
      ::KillTimer(hwnd, kShowCheckingTimer);
      // The timer is not stopped when the check ends. If the answer came after 150 ms, the tick at
      // 200 ms must not replace the offer with the waiting text.
      if (!checkEnded) ShowChecking();
      handled = true;
      return 0;
    case WM_UPDATE_CHECKED:
      checkEnded = true;
      // Forcing applies only at start-up and only to a version that is really newer; OnUpdate then
      // just sets the result, since there is no owner.
      if (owner == nullptr && CUpdateManager::Exists() && NewerVersionKnown() &&
          CUpdateManager::Instance()->IsForceUpdate()) {
        OnUpdate(nullptr);
      } else {
        ShowUpdateInfo();
      }
      handled = true;
      return 0;
    default:
      return 0;
  }
}

void CUpdateCheckWnd::ShowUpdateInfo() {
  if (NewerVersionKnown()) {
    CUpdateManager* manager = CUpdateManager::Instance();
    std::wstring offer = FillTextPlaceholders(GetUiText(100481), {manager->GetNewVersion(),
                                                                  Utf8ToWide(CConfigDb::Instance()->GetVersion())});
    if (offer.size() > 127) offer.resize(127);
    status->SetText(offer.c_str());
    const std::wstring log = manager->GetUpdateLog();
    if (!log.empty()) {
      changeLog->SetText(log);
      changeLog->visible = true;
      // The position arguments are ignored, so the window grows from its old corner; the start-up
      // window is therefore centred again before it is shown.
      SetWindowPos(window, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER);
      if (owner == nullptr) {
        CenterWindow(window, nullptr);
        ShowWindow(window, SW_SHOW);
      }
      RECT client;
      GetClientRect(window, &client);
      Layout(client.right, client.bottom);
    } else {
      Layout(400, 150);
      ShowWindow(window, SW_SHOW);
    }
  } else if (owner == nullptr) {
    visible = false;
    // At start-up this can run inside Create, before the message loop; the posted message waits
    // until the loop starts.
    PostMessageW(window, WM_CLOSE, 0, 0);
  } else {
    // The text must be set before Layout, which measures it to centre it.
    status->SetText(GetUiText(10128).c_str());
    Layout(400, 150);
  }
}

void CUpdateCheckWnd::ShowChecking() {
  status->SetText(GetUiText(10317).c_str());
  // Layout comes first because it makes the update button visible again and hides Cancel when
  // nothing newer is known; the lines below override both.
  Layout(400, 150);
  // Nothing is known to accept: only Cancel, where the accept button stands otherwise.
  updateButton->visible = false;
  Place(cancelButton, (400 - 80) / 2, 100, (400 - 80) / 2 + 80, 130);
  cancelButton->visible = true;
  ShowWindow(window, SW_SHOW);
  Invalidate(this);
}

void CUpdateCheckWnd::Layout(int w, int h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  Place(background, 0, 0, w, h);
  Place(title, 5, 2, 105, 32);
  Place(closeButton, w - 34, 5, w - 4, 35);
  // At 500 by 400 the log gets 440 by 250; at a height of 150 nothing is left for it.
  Place(changeLog, 30, 80, 30 + std::max(w - 60, 0), 80 + std::max(h - 150, 0));
  updateButton->visible = true;
  if (NewerVersionKnown()) {
    Place(status, 20, 40, 420, 100);
    Place(updateButton, 100, h - 50, 180, h - 20);
    Place(cancelButton, w - 180, h - 50, w - 100, h - 20);
    cancelButton->visible = true;
  } else {
    // A text 200 wide in a window 400 wide starts at 100.
    const int x = (w - static_cast<int>(status->MeasureText().cx)) / 2;
    Place(status, x, 40, x + 400, 100);
    const int bx = (w - 80) / 2;
    Place(updateButton, bx, h - 50, bx + 80, h - 20);
    cancelButton->visible = false;
  }
  Invalidate(this);
}

// An owned window starts the updater itself, and only for a newer version. At start-up the result
// alone carries the acceptance to the caller.
void CUpdateCheckWnd::OnUpdate(CWindowLessEvent*) {
  result = kAccepted;
  if (owner != nullptr && NewerVersionKnown()) {
    const bool english = CConfigDb::Instance()->GetMainInt("language") == 0;
    RunHidden(GetModuleDir(L"Update"), english ? L"/update /english" : L"/update", L"");
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
}

namespace app {

int32_t RunStartupUpdateCheck(CAppInstance& instance) {
  CUpdateCheckWnd check(nullptr, instance.Instance());
  // The loop runs only if the window exists, since its destruction is what ends the loop. A failed
  // Create returns 0, as if nothing had been accepted.
  if (check.Create()) instance.RunMessageLoop();
  return check.result;
}

}  // namespace app
