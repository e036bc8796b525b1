/*
 * Manages notification area icons that share one hidden window. Each icon enters a registry under
 * its id, and the shell sends its notifications to that window, whose procedure finds the icon by
 * id and passes them to OnMessage. From there they reach the callback and the listener, where
 * OnTrayIconMessage splits them into single events. Tooltip and icon changes are stored at once
 * but sent to the shell only while the icon is shown.
 */
#include "uikit/controls/tray_icon.h"

#include <algorithm>
#include <map>

namespace {

struct TrayRegistry {
  std::map<uint32_t, CTrayIcon*> icons;
  // Counts up and is not reused after an icon is deleted, so a late notification for a dead icon
  // cannot reach a newer one.
  uint32_t nextId = 1;
  HWND window = nullptr;
};

TrayRegistry& Registry() {
  static TrayRegistry* r = new TrayRegistry();  // the hidden window stays for the process
  return *r;
}

constexpr const wchar_t* kClass = L"TRAY_ICON_MESSAGE_PROCESSOR_WND_CLASS";

void CopyBounded(wchar_t* out, size_t capacity, const std::wstring& text) {
  // The capacity must be at least 1, as the subtraction would wrap at 0. A text of 200 characters
  // copied into 128 keeps 127 and the terminator.
  const size_t n = std::min(text.size(), capacity - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = 0;
}

}  // namespace

void ITrayIconListener::OnTrayIconMessage(CTrayIcon* icon, LPARAM n) {
  // The notification code is the mouse or balloon message itself; codes not listed are dropped.
  switch (static_cast<UINT>(n)) {
    case WM_MOUSEMOVE: OnTrayIconMouseMove(icon); break;
    case WM_LBUTTONDOWN: OnTrayIconLButtonDown(icon); break;
    case WM_LBUTTONUP: OnTrayIconLButtonUp(icon); break;
    case WM_LBUTTONDBLCLK: OnTrayIconLButtonDblClk(icon); break;
    case WM_RBUTTONDOWN: OnTrayIconRButtonDown(icon); break;
    case WM_RBUTTONUP: OnTrayIconRButtonUp(icon); break;
    case WM_RBUTTONDBLCLK: OnTrayIconRButtonDblClk(icon); break;
    case WM_MBUTTONDOWN: OnTrayIconMButtonDown(icon); break;
    case WM_MBUTTONUP: OnTrayIconMButtonUp(icon); break;
    case WM_MBUTTONDBLCLK: OnTrayIconMButtonDblClk(icon); break;
    case NIN_SELECT: OnTrayIconSelect(icon); break;
    case NIN_BALLOONSHOW: OnTrayIconBalloonShow(icon); break;
    case NIN_BALLOONHIDE: OnTrayIconBalloonHide(icon); break;
    case NIN_BALLOONTIMEOUT: OnTrayIconBalloonTimeout(icon); break;
    case NIN_BALLOONUSERCLICK: OnTrayIconBalloonUserClick(icon); break;
    default: break;
  }
}

CTrayIcon::CTrayIcon() : id(Registry().nextId++) {
  CopyBounded(tooltip, kTipSize, L"tray_icon");
  Registry().icons[id] = this;
  SetVisible(false);
}

CTrayIcon::~CTrayIcon() {
  if (shown) {
    // Cleared before SetIcon runs below, which would otherwise send a change for an icon already
    // removed from the shell.
    shown = false;
    NOTIFYICONDATAW data = MakeData();
    data.uFlags = 0;
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  SetIcon(nullptr, destroyIcon);
  // From here on the window procedure finds no entry for this id and ignores what is still queued
  // for it.
  Registry().icons.erase(id);
}

NOTIFYICONDATAW CTrayIcon::MakeData() const {
  NOTIFYICONDATAW data;
  // The layer's notification area speaks the newest form of the record.
  data.cbSize = 956;
  // The shell knows an icon by window and id together, so every call must fill in the same pair.
  // The first use also creates the hidden window.
  data.hWnd = GetMessageWindow();
  data.uID = id;
  return data;
}

bool CTrayIcon::Add() {
  NOTIFYICONDATAW data = MakeData();
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_TRAY_ICON_NOTIFY;
  // The stock application icon stands in while no icon has been set.
  data.hIcon = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  CopyBounded(data.szTip, 128, tooltip);
  return Shell_NotifyIconW(NIM_ADD, &data);
}

void CTrayIcon::SetTooltip(const wchar_t* tip) {
  CopyBounded(tooltip, kTipSize, tip ? tip : L"");
  // The text is already stored, so a hidden icon gets it from Add when it is shown.
  if (!shown) return;
  NOTIFYICONDATAW data = MakeData();
  data.uFlags = NIF_TIP;
  CopyBounded(data.szTip, 128, tooltip);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool CTrayIcon::SetVisible(bool visible) {
  if (visible == shown) return true;
  // Records the request, not the outcome: an icon whose Add failed is tried again when the taskbar
  // is recreated.
  shown = visible;
  if (visible) return Add();
  NOTIFYICONDATAW data = MakeData();
  return Shell_NotifyIconW(NIM_DELETE, &data);
}

void CTrayIcon::SetIcon(HICON h, bool destroyOld) {
  // Setting the same handle again must stop here, or destroyOld would destroy the icon still in
  // use.
  if (h == icon) return;
  if (destroyOld && icon != nullptr) DestroyIcon(icon);
  icon = h;
  if (!shown) return;
  NOTIFYICONDATAW data = MakeData();
  data.uFlags = NIF_ICON;
  data.hIcon = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void CTrayIcon::OnMessage(LPARAM notification) {
  // The callback runs first and must not delete the icon, because listener is read after it
  // returns.
  if (callback) callback(this, notification);
  if (listener) listener->OnTrayIconMessage(this, notification);
}

void CTrayIcon::ShowBalloon(std::wstring text, std::wstring title) {
  NOTIFYICONDATAW data = MakeData();
  // Sent as a change to an existing icon, so the icon has to be in the notification area already.
  // The text is cut to 255 characters and the title to 63.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO;
  data.uCallbackMessage = WM_TRAY_ICON_NOTIFY;
  data.hIcon = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  data.dwInfoFlags = NIIF_INFO;
  CopyBounded(data.szInfo, 256, text);
  CopyBounded(data.szInfoTitle, 64, title);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

HWND CTrayIcon::GetMessageWindow() {
  TrayRegistry& r = Registry();
  // One window serves all icons; it is made again only if it has been destroyed.
  if (r.window != nullptr && IsWindow(r.window)) return r.window;
  if (!GetClassInfoExW(nullptr, kClass, nullptr)) {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = MessageWindowProc;
    wc.hIcon = LoadIconW(nullptr, IDI_WINLOGO);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    if (RegisterClassExW(&wc) == 0) return nullptr;
  }
  // A real top-level window, though without size and never shown: a message-only window would not
  // receive the TaskbarCreated broadcast.
  r.window = CreateWindowExW(0, kClass, L"TRAY_ICON_MESSAGE_PROCESSOR_WND", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr, nullptr);
  return r.window;
}

LRESULT CTrayIcon::MessageWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TRAY_ICON_NOTIFY) {
    TrayRegistry& r = Registry();
    // wParam carries the uID given by MakeData, and lParam the notification code.
    auto it = r.icons.find(static_cast<uint32_t>(wParam));
    if (it != r.icons.end()) it->second->OnMessage(lParam);
    return 0;
  }
  // The system assigns the number for this name at run time, so it cannot be a case label; it is
  // looked up once and kept.
  static const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  if (msg == taskbarCreated) {
    // The tray host started again and knows no icon: the shown ones come back, in id order.
    for (auto& [iconId, trayIcon] : Registry().icons)
      if (trayIcon->shown) trayIcon->Add();
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}
