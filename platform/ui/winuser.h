#pragma once
// The window layer: window classes and handles, the user-interface thread's message queue and loops,
// timers, capture, focus, keys, the cursor, the clipboard and screen geometry, with the message numbers
// and parameter packing that the windows are written against (wParam and lParam pointer-sized).
//
// The queue part (handles, PostMessage, IsWindow) needs no display: the core posts its results through
// it. A back end (platform/ui/gtk or platform/ui/headless) turns native input into queued messages and
// shows what a layered window presents; without one chosen, the headless back end runs.
#include <cstdint>
#include <string>

// ---- basic types ----------------------------------------------------------------------------------
struct HWND__;
using HWND = HWND__*;
struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HHOOK__;
using HHOOK = HHOOK__*;
using HCURSOR = intptr_t;  // a cursor id (IDC_*)
using HICON = void*;
using HINSTANCE = void*;
using HMENU = void*;
using HGDIOBJ = void*;

using UINT = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using BOOL = int;
using LONG = int32_t;
using ATOM = uint16_t;
using COLORREF = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define CALLBACK

struct POINT {
  LONG x = 0;
  LONG y = 0;
};
struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
};
struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using HOOKPROC = LRESULT (*)(int code, WPARAM, LPARAM);

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
};

// ---- packing --------------------------------------------------------------------------------------
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr int GET_X_LPARAM(LPARAM lp) { return static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lp))); }
constexpr int GET_Y_LPARAM(LPARAM lp) { return static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lp))); }
constexpr LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<int32_t>((static_cast<uint32_t>(hi & 0xFFFF) << 16) |
                                                  static_cast<uint32_t>(lo & 0xFFFF)));
}
constexpr WPARAM MAKEWPARAM(int lo, int hi) {
  return static_cast<WPARAM>((static_cast<uint32_t>(hi & 0xFFFF) << 16) | static_cast<uint32_t>(lo & 0xFFFF));
}
constexpr int GET_WHEEL_DELTA_WPARAM(WPARAM wp) { return static_cast<int16_t>(HIWORD(wp)); }
constexpr int GET_KEYSTATE_WPARAM(WPARAM wp) { return LOWORD(wp); }
constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

// ---- messages -------------------------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_CANCELMODE = 0x001F;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_ACTIVATEAPP = 0x001C;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_MOUSEACTIVATE = 0x0021;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCLBUTTONUP = 0x00A2;
constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
constexpr UINT WM_NCRBUTTONDOWN = 0x00A4;
constexpr UINT WM_NCRBUTTONUP = 0x00A5;
constexpr UINT WM_NCRBUTTONDBLCLK = 0x00A6;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_IME_STARTCOMPOSITION = 0x010D;
constexpr UINT WM_IME_ENDCOMPOSITION = 0x010E;
constexpr UINT WM_IME_COMPOSITION = 0x010F;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MENUSELECT = 0x011F;
constexpr UINT WM_ENTERIDLE = 0x0121;
constexpr UINT WM_MOUSEFIRST = 0x0200;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_XBUTTONDOWN = 0x020B;
constexpr UINT WM_XBUTTONUP = 0x020C;
constexpr UINT WM_XBUTTONDBLCLK = 0x020D;
constexpr UINT WM_MOUSEHWHEEL = 0x020E;
constexpr UINT WM_MOUSELAST = 0x020E;
constexpr UINT WM_CAPTURECHANGED = 0x0215;
constexpr UINT WM_ENTERMENULOOP = 0x0211;
constexpr UINT WM_EXITMENULOOP = 0x0212;
constexpr WPARAM MSGF_MENU = 2;  // WM_ENTERIDLE: a menu's loop is idle
constexpr UINT WM_MOUSEHOVER = 0x02A1;
constexpr UINT WM_MOUSELEAVE = 0x02A3;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// Tooltip control messages (class "tooltips_class32").
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_DELTOOLW = WM_USER + 51;
constexpr UINT TTM_POP = WM_USER + 28;
constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;

constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_RBUTTON = 0x0002;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;
constexpr WPARAM MK_MBUTTON = 0x0010;
constexpr int WHEEL_DELTA = 120;

constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT MA_NOACTIVATE = 3;
constexpr WPARAM HTCAPTION = 2;
constexpr WPARAM HTCLIENT = 1;
constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_RESTORE = 0xF120;
constexpr UINT WM_DROPFILES = 0x0233;
constexpr WPARAM WA_INACTIVE = 0;
constexpr WPARAM WA_ACTIVE = 1;

// ---- classes and styles ---------------------------------------------------------------------------
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;

constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000u;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
constexpr DWORD WS_EX_TOPMOST = 0x00000008u;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;  // no taskbar entry
constexpr DWORD WS_EX_APPWINDOW = 0x00040000u;
constexpr DWORD WS_EX_LAYERED = 0x00080000u;
constexpr DWORD WS_EX_NOACTIVATE = 0x08000000u;
constexpr DWORD TTS_ALWAYSTIP = 0x01;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

struct WNDCLASSEXW {
  UINT cbSize = sizeof(WNDCLASSEXW);
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  HICON hIcon = nullptr;
  HCURSOR hCursor = 0;
  intptr_t hbrBackground = 0;
  const wchar_t* lpszMenuName = nullptr;
  const wchar_t* lpszClassName = nullptr;
  HICON hIconSm = nullptr;
};

struct CREATESTRUCTW {
  void* lpCreateParams = nullptr;
  HINSTANCE hInstance = nullptr;
  HMENU hMenu = nullptr;
  HWND hwndParent = nullptr;
  int cy = 0;
  int cx = 0;
  int y = 0;
  int x = 0;
  LONG style = 0;
  const wchar_t* lpszName = nullptr;
  const wchar_t* lpszClass = nullptr;
  DWORD dwExStyle = 0;
};

struct COPYDATASTRUCT {
  uintptr_t dwData = 0;
  DWORD cbData = 0;
  void* lpData = nullptr;
};

constexpr int GWLP_USERDATA = -21;
constexpr int GWLP_WNDPROC = -4;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;

// Cursors.
constexpr HCURSOR IDC_ARROW = 32512;
constexpr HCURSOR IDC_IBEAM = 32513;
constexpr HCURSOR IDC_WAIT = 32514;
constexpr HCURSOR IDC_SIZEWE = 32644;
constexpr HCURSOR IDC_SIZENS = 32645;
constexpr HCURSOR IDC_SIZEALL = 32646;
constexpr HCURSOR IDC_HAND = 32649;
HCURSOR LoadCursorW(HINSTANCE instance, HCURSOR id);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

ATOM RegisterClassExW(const WNDCLASSEXW* wc);
bool UnregisterClassW(const wchar_t* className, HINSTANCE instance);
// Whether the class is registered (for windows that register their class once per process).
bool GetClassInfoExW(HINSTANCE instance, const wchar_t* className, WNDCLASSEXW* out);

// A WS_POPUP with WS_EX_NOACTIVATE, or with WS_EX_TOOLWINDOW and WS_EX_TOPMOST (drop-down lists,
// menus), and every tooltip become pop-ups that no window manager places or decorates.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);  // any thread
bool IsWindowVisible(HWND hwnd);
HWND FindWindowW(const wchar_t* className, const wchar_t* title);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
bool SetWindowTextW(HWND hwnd, const wchar_t* text);
std::wstring GetWindowTextW(HWND hwnd);
HWND GetParent(HWND hwnd);  // the owner of a top-level window
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- placement ------------------------------------------------------------------------------------
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;
// SW_MINIMIZE and SW_SHOWMINIMIZED iconify a window (it stays visible, as on Win32); SW_RESTORE and the
// showing commands bring it back.
bool ShowWindow(HWND hwnd, int cmd);
bool IsIconic(HWND hwnd);

inline HWND const HWND_TOP = reinterpret_cast<HWND>(0);
inline HWND const HWND_BOTTOM = reinterpret_cast<HWND>(1);
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr UINT SWP_NOOWNERZORDER = 0x0200;
bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint);
bool GetWindowRect(HWND hwnd, RECT* rect);  // screen coordinates
bool GetClientRect(HWND hwnd, RECT* rect);  // origin (0, 0)
bool ScreenToClient(HWND hwnd, POINT* pt);
bool ClientToScreen(HWND hwnd, POINT* pt);
bool GetCursorPos(POINT* pt);
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
bool EnableWindow(HWND hwnd, bool enable);

// ---- files dropped on a window --------------------------------------------------------------------
// A window that accepts files gets WM_DROPFILES with an HDROP in wParam: the local paths of one drop.
// The receiver frees it with DragFinish.
struct HDROP__;
using HDROP = HDROP__*;
void DragAcceptFiles(HWND hwnd, bool accept);
bool AcceptsFiles(HWND hwnd);
// index 0xFFFFFFFF: the count. Otherwise the length of path index (without the terminating zero); with a
// buffer, as much of the path as fits, zero-terminated. Paths have no length limit.
UINT DragQueryFileW(HDROP drop, UINT index, wchar_t* buffer, UINT size);
// The point of the drop in the window's client coordinates.
bool DragQueryPoint(HDROP drop, POINT* pt);
void DragFinish(HDROP drop);

// ---- the system pop-up menu -----------------------------------------------------------------------
constexpr UINT MF_STRING = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_RETURNCMD = 0x0100;
HMENU CreatePopupMenu();
bool AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text);
bool DestroyMenu(HMENU menu);
// With TPM_RETURNCMD the chosen id, 0 when the menu was dismissed; the menu runs modally.
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
bool IsWindowEnabled(HWND hwnd);

// ---- rectangles -----------------------------------------------------------------------------------
bool SetRect(RECT* r, int left, int top, int right, int bottom);
bool SetRectEmpty(RECT* r);
bool IsRectEmpty(const RECT* r);
bool PtInRect(const RECT* r, POINT pt);  // right and bottom edges are outside
bool UnionRect(RECT* out, const RECT* a, const RECT* b);
bool IntersectRect(RECT* out, const RECT* a, const RECT* b);
bool OffsetRect(RECT* r, int dx, int dy);
bool EqualRect(const RECT* a, const RECT* b);

// ---- the queue ------------------------------------------------------------------------------------
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
// Blocks until a message is there; false for WM_QUIT. Filters as Win32: hwnd null takes every window's
// messages, a range of 0, 0 every message.
bool GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// PM_NOREMOVE peeks the head; PM_REMOVE takes the first message that passes the filter.
bool PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlag);
bool WaitMessage();
// Any thread. False for a window that is gone (the sender still owns any payload then); a null window
// posts a message for the thread.
bool PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once; 0 for a window that is gone and, refused, from any thread but the
// user-interface thread (the one that created the first window).
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Sent at once to a window of the user-interface thread, posted to it from any other thread.
bool SendNotifyMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DispatchMessageW(const MSG* msg);
bool TranslateMessage(const MSG* msg);  // characters come queued already; kept for the loops' shape
void PostQuitMessage(int exitCode);
DWORD GetMessageTime();
DWORD GetTickCount();  // the window layer's clock (manual in headless tests)

// ---- timers ---------------------------------------------------------------------------------------
// WM_TIMER is synthesised only when the queue is empty, at most one per timer at a time.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
bool KillTimer(HWND hwnd, UINT_PTR id);

// ---- painting -------------------------------------------------------------------------------------
struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;
  RECT rcPaint;
};
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
bool ValidateRect(HWND hwnd, const RECT* rect);
bool UpdateWindow(HWND hwnd);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);

// ---- input ----------------------------------------------------------------------------------------
HWND SetCapture(HWND hwnd);
bool ReleaseCapture();
HWND GetCapture();
// The layer's own, for pop-up menus: while set, the display's keys reach this program (the window with
// the focus) whichever window the display's keyboard focus is on, as they reach the foreground program
// on Win32 while its menu tracks. Null ends it; it ends by itself when the window goes.
bool SetKeyboardGrab(HWND hwnd);
HWND SetFocus(HWND hwnd);
HWND GetFocus();

constexpr DWORD TME_HOVER = 0x00000001;
constexpr DWORD TME_LEAVE = 0x00000002;
constexpr DWORD TME_CANCEL = 0x80000000u;
struct TRACKMOUSEEVENT {
  DWORD cbSize = sizeof(TRACKMOUSEEVENT);
  DWORD dwFlags = 0;
  HWND hwndTrack = nullptr;
  DWORD dwHoverTime = 0;
};
// TME_LEAVE posts one WM_MOUSELEAVE when the pointer leaves the window; TME_HOVER one WM_MOUSEHOVER
// when it rests in it for the hover time.
bool TrackMouseEvent(TRACKMOUSEEVENT* tme);

// Thread mouse hook: run as a filter when a mouse message is taken from the queue; a result other than 0
// drops the message.
constexpr int WH_MOUSE = 7;
constexpr int HC_ACTION = 0;
struct MOUSEHOOKSTRUCT {
  POINT pt;  // screen coordinates
  HWND hwnd = nullptr;
  UINT wHitTestCode = 0;
  uintptr_t dwExtraInfo = 0;
};
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE instance, DWORD threadId);
bool UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
DWORD GetCurrentThreadId();

// Virtual-key codes.
constexpr WPARAM VK_LBUTTON = 0x01;
constexpr WPARAM VK_RBUTTON = 0x02;
constexpr WPARAM VK_CANCEL = 0x03;
constexpr WPARAM VK_BACK = 0x08;
constexpr WPARAM VK_TAB = 0x09;
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_SHIFT = 0x10;
constexpr WPARAM VK_CONTROL = 0x11;
constexpr WPARAM VK_MENU = 0x12;
constexpr WPARAM VK_ESCAPE = 0x1B;
constexpr WPARAM VK_SPACE = 0x20;
constexpr WPARAM VK_PRIOR = 0x21;
constexpr WPARAM VK_NEXT = 0x22;
constexpr WPARAM VK_END = 0x23;
constexpr WPARAM VK_HOME = 0x24;
constexpr WPARAM VK_LEFT = 0x25;
constexpr WPARAM VK_UP = 0x26;
constexpr WPARAM VK_RIGHT = 0x27;
constexpr WPARAM VK_DOWN = 0x28;
constexpr WPARAM VK_INSERT = 0x2D;
constexpr WPARAM VK_DELETE = 0x2E;
constexpr WPARAM VK_F1 = 0x70;
constexpr WPARAM VK_F2 = 0x71;
constexpr WPARAM VK_F5 = 0x74;
constexpr WPARAM VK_F10 = 0x79;
// Key state of the last key message taken from the queue (high bit set while held); for the mouse
// buttons (VK_LBUTTON, VK_RBUTTON) their state as input left it.
int16_t GetKeyState(int vk);

// ---- input method ---------------------------------------------------------------------------------
// Where the caret of the focused window stands (client coordinates), so that the input method shows its
// candidates beside it. Committed text arrives as WM_CHAR messages, one per character.
bool SetImeCaretRect(HWND hwnd, const RECT* clientRect);

// ---- clipboard ------------------------------------------------------------------------------------
bool SetClipboardText(const std::wstring& text);
bool GetClipboardText(std::wstring* text);

// ---- scroll information ---------------------------------------------------------------------------
constexpr UINT SIF_RANGE = 0x0001;
constexpr UINT SIF_PAGE = 0x0002;
constexpr UINT SIF_POS = 0x0004;
constexpr UINT SIF_TRACKPOS = 0x0010;
struct SCROLLINFO {
  UINT cbSize = 28;
  UINT fMask = 0;
  int nMin = 0;
  int nMax = 0;
  UINT nPage = 0;
  int nPos = 0;
  int nTrackPos = 0;
};

// ---- screen ---------------------------------------------------------------------------------------
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXFULLSCREEN = 16;
constexpr int SM_CYFULLSCREEN = 17;
constexpr int SM_CXDOUBLECLK = 36;
constexpr int SM_CYDOUBLECLK = 37;
constexpr int SM_CXDRAG = 68;
constexpr int SM_CYDRAG = 69;
int GetSystemMetrics(int index);
constexpr UINT SPI_GETWORKAREA = 0x0030;
bool SystemParametersInfoW(UINT action, UINT param, void* out, UINT winIni);
UINT GetDoubleClickTime();

// ---- common controls ------------------------------------------------------------------------------
struct INITCOMMONCONTROLSEX {
  DWORD dwSize = sizeof(INITCOMMONCONTROLSEX);
  DWORD dwICC = 0;
};
constexpr DWORD ICC_BAR_CLASSES = 0x00000004;
// Registers the tooltip class "tooltips_class32" (platform/ui/tooltip).
bool InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);
constexpr const wchar_t* TOOLTIPS_CLASSW = L"tooltips_class32";
constexpr UINT TTF_SUBCLASS = 0x0010;
struct TOOLINFOW {
  UINT cbSize = 44;
  UINT uFlags = 0;
  HWND hwnd = nullptr;
  UINT_PTR uId = 0;
  RECT rect;
  HINSTANCE hinst = nullptr;
  const wchar_t* lpszText = nullptr;
  LPARAM lParam = 0;
};
