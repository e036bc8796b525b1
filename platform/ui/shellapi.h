#pragma once
// Icons and the notification area: the layer's icon pictures (stock icons, the program's icon
// resources, icons made from pixels), icons in the notification area with their mouse messages, and
// balloon notices. A back end shows them (a status icon on an XEmbed tray, notices through the
// desktop's notification server); the headless one records them. When a new tray host appears, every
// icon is forgotten, as a restarted shell forgets them, and each top-level window is sent the
// message registered as "TaskbarCreated" so that its owner adds its icons again.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/winuser.h"

// ---- icons ----------------------------------------------------------------------------------------
constexpr intptr_t IDI_APPLICATION = 32512;
constexpr intptr_t IDI_WINLOGO = 32517;
// A copy of the pixels (premultiplied BGRA, rows from the top); null for an empty picture.
HICON CreateIconFromPixels(int width, int height, const uint8_t* bgra, int stride);
bool DestroyIcon(HICON icon);  // stock icons and icon resources are never destroyed
// The icon's pixels (owned by the icon): false for an unknown icon.
bool GetIconPixels(HICON icon, int* width, int* height, const std::vector<uint8_t>** bgra);
// Stock icons, and the program's icon resources by number (null when none was given).
HICON LoadIconW(HINSTANCE instance, intptr_t id);
// Makes an icon the program's icon resource of that number; the layer keeps it for the process.
void SetIconResource(intptr_t id, HICON icon);

// ---- registered messages --------------------------------------------------------------------------
// The same name gives the same number (0xC000 and up) for the process.
UINT RegisterWindowMessageW(const wchar_t* name);

// ---- the notification area ------------------------------------------------------------------------
constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_INFO = 0x10;
constexpr DWORD NIIF_INFO = 0x01;
// Notifications in lParam of the callback message beside the mouse messages.
constexpr UINT NIN_SELECT = WM_USER + 0;
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2;
constexpr UINT NIN_BALLOONHIDE = WM_USER + 3;
constexpr UINT NIN_BALLOONTIMEOUT = WM_USER + 4;
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5;

struct NOTIFYICONDATAW {
  DWORD cbSize = 956;
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  wchar_t szTip[128] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  wchar_t szInfo[256] = {};
  UINT uTimeout = 0;
  wchar_t szInfoTitle[64] = {};
  DWORD dwInfoFlags = 0;
};
// NIM_ADD fails for an icon (window, id) already shown, NIM_MODIFY and NIM_DELETE for one not shown.
// Clicks on the icon are posted to the window as its callback message: wParam the id, lParam the mouse
// message (button down, up and double click of the left, right and middle buttons). A balloon posts
// NIN_BALLOONSHOW when it is shown, NIN_BALLOONUSERCLICK when it is clicked, NIN_BALLOONTIMEOUT when
// it expires or is dismissed and NIN_BALLOONHIDE when it is taken away with its icon.
bool Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

struct NOTIFYICONIDENTIFIER {
  DWORD cbSize = 28;
  HWND hWnd = nullptr;
  UINT uID = 0;
};
// Where the icon is on the screen; false when it is not shown in a tray.
bool Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect);

namespace platform::ui {

// What the notification area holds and shows, as a back end keeps it.
struct NotifyIconState {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT callbackMessage = 0;
  HICON icon = nullptr;
  std::wstring tip;
};
struct BalloonRecord {
  HWND hwnd = nullptr;
  UINT id = 0;
  std::wstring title;
  std::wstring text;
  HICON icon = nullptr;
};

class NotifyArea {
 public:
  virtual ~NotifyArea() = default;
  virtual bool Add(const NotifyIconState& icon) = 0;
  virtual bool Modify(const NotifyIconState& icon) = 0;
  virtual bool Remove(HWND hwnd, UINT id) = 0;
  virtual bool ShowBalloon(const NotifyIconState& icon, const BalloonRecord& balloon) = 0;
  virtual bool IconRect(HWND hwnd, UINT id, RECT* rect) = 0;
};

// The notification area in use: the back end's, or a recording one without a display.
NotifyArea& CurrentNotifyArea();
void InstallNotifyArea(NotifyArea* area);  // not owned; null: the recording one again

// The recording notification area (headless runs and tests).
const std::vector<NotifyIconState>& RecordedNotifyIcons();
const std::vector<BalloonRecord>& RecordedBalloons();
// Forgets every icon (as a restarted shell does) and sends "TaskbarCreated" to the top-level windows.
void SimulateTrayRestart();
// Called by a back end when a new tray host appeared: forgets the icons and tells the windows.
void NotifyTrayRestarted();

}  // namespace platform::ui
