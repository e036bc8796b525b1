// Window classes, handles and placement.
#include <algorithm>

#include "platform/os/debug_output.h"
#include "platform/sync/thread.h"
#include "platform/ui/internal.h"

namespace platform::ui::detail {

// C++ makes the first call's construction thread-safe, but nothing more: the code here takes
// queueLock only around live, and the other fields are used without a lock.
State& S() {
  static State* state = new State();  // lives as long as the process: posting threads may outlive main
  return *state;
}

// The pointer is borrowed from the windows map and dies when DestroyWindow erases the entry. Any
// message sent in between can run a procedure that does so, which is why callers test IsWindow
// again after sending. A window in the middle of its destruction is still found.
WindowRec* Find(HWND hwnd) {
  auto it = S().windows.find(hwnd);
  return it == S().windows.end() ? nullptr : it->second.get();
}

HWND WindowFromScreenPoint(POINT pt) {
  WindowRec* best = nullptr;
  for (auto& [h, w] : S().windows) {
    if (!w->visible || w->destroying) continue;
    if (!PtInRect(&w->rect, pt)) continue;
    // Pairs compare the topmost flag first and the stacking number second, so a topmost window
    // with zOrder 3 (true, 3) beats an ordinary one with zOrder 9 (false, 9).
    auto key = [](WindowRec* r) { return std::pair<bool, uint64_t>(r->topmost, r->zOrder); };
    if (best == nullptr || key(w.get()) > key(best)) best = w.get();
  }
  return best ? best->hwnd : nullptr;
}

// Clears each reference the shared state holds to the handle, but leaves the window's own record
// and its entry in live to the caller. It sends no messages, so it can run both before and after
// WM_DESTROY.
void ForgetWindow(HWND hwnd) {
  State& s = S();
  RemoveTimersOf(hwnd);
  if (s.capture == hwnd) {
    s.capture = nullptr;
    CurrentBackend().UngrabPointer();
  }
  if (s.focus == hwnd) s.focus = nullptr;
  if (s.active == hwnd) s.active = nullptr;
  if (s.hover == hwnd) s.hover = nullptr;
  if (s.dragWindow == hwnd) s.dragWindow = nullptr;
  if (s.moveAsked == hwnd) s.moveAsked = nullptr;
  if (s.managerMove == hwnd) s.managerMove = nullptr;
  if (s.lastDownWindow == hwnd) s.lastDownWindow = nullptr;
  if (s.cursorWindow == hwnd) s.cursorWindow = nullptr;
  // Other windows may still relay their mouse input to this one, so the handle is taken out of
  // each list.
  for (auto& [h, w] : s.windows) {
    auto& relays = w->mouseRelays;
    relays.erase(std::remove(relays.begin(), relays.end(), hwnd), relays.end());
  }
}

}  // namespace platform::ui::detail

namespace platform::ui {

// Both windows must exist. A watcher is listed once however often it is added, so a single
// RemoveMouseRelay undoes repeated calls.
void AddMouseRelay(HWND watched, HWND watcher) {
  detail::WindowRec* w = detail::Find(watched);
  if (w == nullptr || detail::Find(watcher) == nullptr) return;
  if (std::find(w->mouseRelays.begin(), w->mouseRelays.end(), watcher) == w->mouseRelays.end())
    w->mouseRelays.push_back(watcher);
}

void RemoveMouseRelay(HWND watched, HWND watcher) {
  detail::WindowRec* w = detail::Find(watched);
  if (w == nullptr) return;
  w->mouseRelays.erase(std::remove(w->mouseRelays.begin(), w->mouseRelays.end(), watcher), w->mouseRelays.end());
}

}  // namespace platform::ui

using namespace platform::ui;
using namespace platform::ui::detail;

namespace {
// Drop-down lists, menus and other pop-ups that the window manager must leave alone.
bool IsTransientPopup(DWORD style, DWORD exStyle) {
  // WS_POPUP is required in either case. WS_EX_NOACTIVATE then suffices alone, while
  // WS_EX_TOOLWINDOW counts only together with WS_EX_TOPMOST: a tool window that is not topmost
  // stays under the window manager.
  if (!(style & WS_POPUP)) return false;
  return (exStyle & WS_EX_NOACTIVATE) || ((exStyle & WS_EX_TOOLWINDOW) && (exStyle & WS_EX_TOPMOST));
}
}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) return 0;
  State& s = S();
  if (s.classes.count(wc->lpszClassName)) return 0;  // as Win32: a second registration fails
  ClassRec rec;
  rec.name = wc->lpszClassName;
  rec.style = wc->style;
  rec.proc = wc->lpfnWndProc;
  rec.extraBytes = std::max(0, wc->cbWndExtra);
  rec.cursor = wc->hCursor ? wc->hCursor : IDC_ARROW;
  s.classes[rec.name] = rec;
  // The size is read after the insertion, so the first class gets 0xC001, distinct from the 0 that
  // reports failure.
  return static_cast<ATOM>(0xC000 + s.classes.size());
}

// A class stays registered while any window record carries its name, including a window whose
// destruction is still running.
bool UnregisterClassW(const wchar_t* className, HINSTANCE) {
  if (className == nullptr) return false;
  State& s = S();
  for (auto& [h, w] : s.windows)
    if (w->cls.name == className) return false;
  return s.classes.erase(className) > 0;
}

// With a null out this only answers whether the class exists. Otherwise just the fields below are
// filled, and lpszClassName points into the class record, so it must not be used after the class
// is unregistered.
bool GetClassInfoExW(HINSTANCE, const wchar_t* className, WNDCLASSEXW* out) {
  if (className == nullptr) return false;
  auto it = S().classes.find(className);
  if (it == S().classes.end()) return false;
  if (out != nullptr) {
    out->style = it->second.style;
    out->lpfnWndProc = it->second.proc;
    out->cbWndExtra = it->second.extraBytes;
    out->hCursor = it->second.cursor;
    out->lpszClassName = it->second.name.c_str();
  }
  return true;
}

// The order matters: the record enters the maps first, then the native window is made, then
// WM_NCCREATE and WM_CREATE are sent, and showing comes last. SendMessageW finds the procedure
// through the record, and the procedure may itself call functions on the new handle.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  State& s = S();
  if (className == nullptr) return nullptr;
  auto cit = s.classes.find(className);
  if (cit == s.classes.end()) return nullptr;
  if (parent != nullptr && Find(parent) == nullptr) return nullptr;

  // The first creation that gets this far fixes the user-interface thread for good; SendMessageW
  // refuses calls from any other.
  if (s.uiThread == 0) s.uiThread = platform::CurrentThreadId();
  auto rec = std::make_unique<WindowRec>();
  HWND hwnd = reinterpret_cast<HWND>(s.nextHandle);
  s.nextHandle += 4;  // handles are never reused, so a stale one is never taken for a new window
  rec->hwnd = hwnd;
  rec->cls = cit->second;
  rec->proc = cit->second.proc;
  // Rounds the bytes up to whole slots and adds one. With 8-byte slots, 12 extra bytes give (12 +
  // 7) / 8 + 1 = 3 slots, and 0 bytes still give one, which Get/SetWindowLongPtrW rely on when
  // they accept offset 0 for every class.
  rec->extra.assign((cit->second.extraBytes + sizeof(LONG_PTR) - 1) / sizeof(LONG_PTR) + 1, 0);
  rec->style = style;
  rec->exStyle = exStyle;
  rec->topmost = (exStyle & WS_EX_TOPMOST) != 0;
  rec->owner = parent;
  rec->title = title ? title : L"";
  // A default x discards the given y as well; both become 0.
  if (x == CW_USEDEFAULT) x = 0, y = 0;
  if (width == CW_USEDEFAULT || width < 0) width = 0;
  if (height == CW_USEDEFAULT || height < 0) height = 0;
  SetRect(&rec->rect, x, y, x + width, y + height);
  rec->zOrder = s.nextZ++;
  // Moving the unique_ptr into the map does not move the record, so this pointer stays good until
  // the entry is erased.
  WindowRec* w = rec.get();
  s.windows[hwnd] = std::move(rec);
  {
    // IsWindow may be called from any thread and reads only live, hence the lock here and not
    // around the windows map.
    std::lock_guard<std::mutex> lock(s.queueLock);
    s.live.insert(hwnd);
  }

  CREATESTRUCTW cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.x = x;
  cs.y = y;
  cs.cx = width;
  cs.cy = height;
  cs.style = static_cast<LONG>(style);
  // These strings belong to the record: a procedure that wants the name after the creation
  // messages must copy it.
  cs.lpszName = w->title.c_str();
  cs.lpszClass = w->cls.name.c_str();
  cs.dwExStyle = exStyle;

  NativeWindowParams params;
  params.hwnd = hwnd;
  params.owner = parent;
  params.rect = w->rect;
  params.style = style;
  params.exStyle = exStyle;
  params.title = w->title;
  params.className = w->cls.name;
  params.overrideRedirect = IsTransientPopup(style, exStyle) || w->cls.name == TOOLTIPS_CLASSW;
  // No message has been sent yet, so failure is undone by hand; the procedure never hears of this
  // window.
  if (!CurrentBackend().CreateNative(params)) {
    ForgetWindow(hwnd);
    std::lock_guard<std::mutex> lock(s.queueLock);
    s.live.erase(hwnd);
    s.windows.erase(hwnd);
    return nullptr;
  }

  // WM_CREATE is sent only if WM_NCCREATE returned something other than 0. For WM_CREATE only -1
  // refuses the window, so a plain 0 means success.
  if (SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
      SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // The procedure may have destroyed its window and still reported success. From here on the
  // record is looked up afresh instead of through w.
  if (!IsWindow(hwnd)) return nullptr;
  if (style & WS_VISIBLE) {
    // The window is not shown yet, so the style bit is taken off until ShowWindow sets it together
    // with the visible flag.
    Find(hwnd)->style &= ~WS_VISIBLE;
    ShowWindow(hwnd, SW_SHOW);
  }
  return hwnd;
}

bool DestroyWindow(HWND hwnd) {
  State& s = S();
  WindowRec* w = Find(hwnd);
  if (w == nullptr || w->destroying) return false;
  // Set before anything else runs: a nested DestroyWindow from a message handler now returns
  // false, which also keeps the record behind w alive until the end of this call.
  w->destroying = true;
  // Owned windows go first, as they do on Win32.
  std::vector<HWND> owned;
  // Handles are collected first because each nested DestroyWindow erases from the map being
  // walked. If one owned window's handler destroys another on the list, the later call finds
  // nothing and returns false.
  for (auto& [h, other] : s.windows)
    if (other->owner == hwnd && !other->destroying) owned.push_back(h);
  for (HWND h : owned) DestroyWindow(h);

  if (w->visible) {
    w->visible = false;
    CurrentBackend().ShowNative(hwnd, false, false);
  }
  // Focus, capture and timers are dropped before WM_DESTROY, so the handler already sees a state
  // without this window.
  ForgetWindow(hwnd);
  SendMessageW(hwnd, WM_DESTROY, 0, 0);
  SendMessageW(hwnd, WM_NCDESTROY, 0, 0);
  ForgetWindow(hwnd);  // whatever WM_DESTROY set up again
  CurrentBackend().DestroyNative(hwnd);
  {
    // The handle leaves live before the record is freed; until then IsWindow is true, even inside
    // WM_DESTROY and WM_NCDESTROY.
    std::lock_guard<std::mutex> lock(s.queueLock);
    s.live.erase(hwnd);
  }
  s.windows.erase(hwnd);
  return true;
}

bool IsWindow(HWND hwnd) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.queueLock);
  return hwnd != nullptr && s.live.count(hwnd) > 0;
}

bool IsWindowVisible(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  return w != nullptr && w->visible;
}

// A null className or title matches everything, and a given one must match exactly. With several
// matches the map's order decides, not the stacking order.
HWND FindWindowW(const wchar_t* className, const wchar_t* title) {
  for (auto& [h, w] : S().windows) {
    if (w->destroying) continue;
    if (className != nullptr && w->cls.name != className) continue;
    if (title != nullptr && w->title != title) continue;
    return h;
  }
  return nullptr;
}

// Returns 0 for a failed lookup as well as for a stored 0, so the result alone does not tell them
// apart.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return 0;
  switch (index) {
    case GWLP_USERDATA: return w->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    default: break;
  }
  // Extra bytes are addressed by byte offset; each pointer-sized slot starts at a multiple of its size.
  if (index < 0 || index % static_cast<int>(sizeof(LONG_PTR)) != 0 ||
      index + static_cast<int>(sizeof(LONG_PTR)) > std::max<int>(w->cls.extraBytes, sizeof(LONG_PTR)))
    return 0;
  // With 8-byte slots and 16 extra bytes, offset 0 reads slot 0 and offset 8 slot 1; 12 is refused
  // as misaligned and 16 as past the end.
  return w->extra[index / sizeof(LONG_PTR)];
}

// Changes the record only: no message is sent and the back end is not told. The old value is
// returned, so code that replaces the procedure can keep the previous one and forward to it with
// CallWindowProcW.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return 0;
  LONG_PTR old = GetWindowLongPtrW(hwnd, index);
  switch (index) {
    case GWLP_USERDATA: w->userData = value; return old;
    case GWLP_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); return old;
    case GWL_STYLE: w->style = static_cast<DWORD>(value); return old;
    case GWL_EXSTYLE:
      w->exStyle = static_cast<DWORD>(value);
      // WindowFromScreenPoint ranks windows by this flag, not by the style, so the two are kept in
      // step.
      w->topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
      return old;
    default: break;
  }
  if (index < 0 || index % static_cast<int>(sizeof(LONG_PTR)) != 0 ||
      index + static_cast<int>(sizeof(LONG_PTR)) > std::max<int>(w->cls.extraBytes, sizeof(LONG_PTR)))
    return 0;
  w->extra[index / sizeof(LONG_PTR)] = value;
  return old;
}

bool SetWindowTextW(HWND hwnd, const wchar_t* text) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  // Null text becomes an empty title. The change is made directly, without sending WM_SETTEXT.
  w->title = text ? text : L"";
  CurrentBackend().SetTitleNative(hwnd, w->title);
  return true;
}

std::wstring GetWindowTextW(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  return w ? w->title : std::wstring();
}

HWND GetParent(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  return w ? w->owner : nullptr;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    // CreateWindowExW gives up on 0, so procedures that pass WM_NCCREATE on depend on this answer.
    case WM_NCCREATE: return TRUE;
    // A window that should merely hide on close must handle WM_CLOSE itself and not pass it on.
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_PAINT: ValidateRect(hwnd, nullptr); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETCURSOR: {
      WindowRec* w = Find(hwnd);
      if (w) SetCursor(w->cls.cursor);
      return TRUE;
    }
    case WM_SYSCOMMAND: {
      WindowRec* w = Find(hwnd);
      if (w == nullptr) return 0;
      // The low four bits are masked off before comparing: 0xF122 is treated as 0xF120,
      // SC_RESTORE.
      switch (wParam & 0xFFF0) {
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: {
          // A second maximize must stop here, or the work area would be saved as normalRect and
          // the old placement lost.
          if (w->maximized) break;
          w->normalRect = w->rect;
          const RECT work = CurrentBackend().WorkArea();
          w->maximized = true;
          SetWindowPos(hwnd, nullptr, work.left, work.top, work.right - work.left, work.bottom - work.top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
          // SetWindowPos has already sent WM_SIZE with SIZE_RESTORED if the size changed; this
          // second one tells the window that it is maximized. The handlers may have destroyed it,
          // hence the test.
          if (IsWindow(hwnd))
            SendMessageW(hwnd, WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(work.right - work.left, work.bottom - work.top));
          break;
        }
        case SC_RESTORE:
          // Iconified is checked before maximized, so a maximized window that was minimized
          // returns maximized, and it takes another restore to bring back normalRect.
          if (w->iconic) {
            ShowWindow(hwnd, SW_RESTORE);
          } else if (w->maximized) {
            w->maximized = false;
            // Copied out of the record, because the handlers that SetWindowPos runs may change or
            // free it.
            const RECT r = w->normalRect;
            SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
          }
          // A restore shows a hidden window too (a window closed to the tray comes back this way).
          if (IsWindow(hwnd) && !IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_RESTORE);
          break;
        default: break;
      }
      return 0;
    }
    case WM_CANCELMODE:
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_NCLBUTTONDOWN:
      // A press on the caption asks for a move; it starts only once the pointer is dragged.
      if (wParam == HTCAPTION) AskWindowMove(hwnd);
      return 0;
    default: return 0;
  }
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Windows live on the user-interface thread; other threads post.
  if (S().uiThread != 0 && platform::CurrentThreadId() != S().uiThread) {
    platform::OutputDebugString("SendMessage from another thread refused; post instead.\n");
    return 0;
  }
  WindowRec* w = Find(hwnd);
  if (w == nullptr || w->proc == nullptr) return 0;
  // Nothing in the record is touched once the procedure runs: it may replace itself or destroy the
  // window.
  WNDPROC proc = w->proc;
  return proc(hwnd, msg, wParam, lParam);
}

// True means that the message was delivered or queued. The procedure's result is dropped, since a
// posted message has none to give yet.
bool SendNotifyMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (S().uiThread != 0 && platform::CurrentThreadId() != S().uiThread) return PostMessageW(hwnd, msg, wParam, lParam);
  if (Find(hwnd) == nullptr) return false;
  SendMessageW(hwnd, msg, wParam, lParam);
  return true;
}

// Returns whether the window was visible before, not whether the call worked.
bool ShowWindow(HWND hwnd, int cmd) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  const bool wasVisible = w->visible;
  const bool minimize = cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED;
  // Taken when minimizing, and when any command but SW_HIDE reaches an iconified window. Hiding
  // leaves the iconic flag set, so a later show still passes through here.
  if (minimize || (cmd != SW_HIDE && w->iconic)) {
    // Iconified windows stay visible; the back end hands them to the window manager's icon (or tray).
    w->iconic = minimize;
    CurrentBackend().IconifyNative(hwnd, minimize);
    const RECT r = w->rect;
    SendMessageW(hwnd, WM_SIZE, minimize ? SIZE_MINIMIZED : SIZE_RESTORED,
                 minimize ? 0 : MAKELPARAM(r.right - r.left, r.bottom - r.top));
    if (!IsWindow(hwnd)) return wasVisible;
    // A visible window is done once minimized; a hidden one goes on below to become visible too.
    if (minimize && wasVisible) return wasVisible;
  }
  const bool show = cmd != SW_HIDE;
  // Showing a window that is already visible ends here, without raising or activating it;
  // SetForegroundWindow does that.
  if (show == wasVisible) return wasVisible;
  w->visible = show;
  if (show) w->style |= WS_VISIBLE;
  else w->style &= ~WS_VISIBLE;
  // Tooltips, WS_EX_NOACTIVATE windows and SW_SHOWNA appear without taking the focus.
  const bool activate = show && cmd != SW_SHOWNA && (w->exStyle & WS_EX_NOACTIVATE) == 0 &&
                        w->cls.name != TOOLTIPS_CLASSW;
  if (show) w->zOrder = S().nextZ++;
  CurrentBackend().ShowNative(hwnd, show, activate);
  SendMessageW(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
  if (!IsWindow(hwnd)) return wasVisible;
  if (show && activate) SetFocus(hwnd);
  if (!show) {
    State& s = S();
    if (s.focus == hwnd) {
      // Cleared before the message, so the handler no longer finds the window recorded as focused.
      // If it destroys the window, ForgetWindow clears capture as well and the test below fails
      // harmlessly.
      s.focus = nullptr;
      SendMessageW(hwnd, WM_KILLFOCUS, 0, 0);
    }
    if (s.capture == hwnd) ReleaseCapture();
  }
  return wasVisible;
}

// Works out the new rectangle, updates the stacking, then moves and notifies, and shows or hides
// last. From the rectangle (10, 10, 110, 60), moving to 30, 20 gives (30, 20, 130, 70); sizing to
// 50 by 50 then gives (30, 20, 80, 70).
bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  RECT old = w->rect;
  RECT r = old;
  if (!(flags & SWP_NOMOVE)) OffsetRect(&r, x - r.left, y - r.top);
  if (!(flags & SWP_NOSIZE)) {
    r.right = r.left + std::max(cx, 0);
    r.bottom = r.top + std::max(cy, 0);
  }
  // A null insertAfter equals HWND_TOP, so a caller that only wants to move or size must pass
  // SWP_NOZORDER or the window is raised.
  if (!(flags & SWP_NOZORDER)) {
    if (insertAfter == HWND_TOPMOST) w->topmost = true, w->exStyle |= WS_EX_TOPMOST;
    else if (insertAfter == HWND_NOTOPMOST) w->topmost = false, w->exStyle &= ~WS_EX_TOPMOST;
    if (insertAfter != HWND_BOTTOM) w->zOrder = S().nextZ++;
    CurrentBackend().RaiseNative(hwnd, w->topmost);
  }
  if (!EqualRect(&old, &r)) {
    // Stored before the messages go out, so handlers that ask for the rectangle get the new one.
    w->rect = r;
    CurrentBackend().MoveNative(hwnd, r);
    // Each message goes out only if its part changed, position before size. Coordinates are packed
    // into 16 bits: a left of -5 travels as 0xFFFB and GET_X_LPARAM turns it back into -5.
    if (old.left != r.left || old.top != r.top) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    if (IsWindow(hwnd) && (old.right - old.left != r.right - r.left || old.bottom - old.top != r.bottom - r.top))
      SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(r.right - r.left, r.bottom - r.top));
  }
  // A handler that destroyed the window does not make the call fail; only the showing and hiding
  // are skipped.
  if (!IsWindow(hwnd)) return true;
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return true;
}

bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint) {
  if (!SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE)) return false;
  if (repaint) InvalidateRect(hwnd, nullptr, false);
  return true;
}

bool GetWindowRect(HWND hwnd, RECT* rect) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr || rect == nullptr) return false;
  *rect = w->rect;
  return true;
}

// The client area is the whole window rectangle shifted to the origin. ScreenToClient and
// ClientToScreen rest on the same rule and use the window's top left corner as their offset.
bool GetClientRect(HWND hwnd, RECT* rect) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr || rect == nullptr) return false;
  SetRect(rect, 0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top);
  return true;
}

bool ScreenToClient(HWND hwnd, POINT* pt) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr || pt == nullptr) return false;
  pt->x -= w->rect.left;
  pt->y -= w->rect.top;
  return true;
}

bool ClientToScreen(HWND hwnd, POINT* pt) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr || pt == nullptr) return false;
  pt->x += w->rect.left;
  pt->y += w->rect.top;
  return true;
}

bool GetCursorPos(POINT* pt) {
  if (pt == nullptr) return false;
  *pt = CurrentBackend().CursorPos();
  return true;
}

bool SetForegroundWindow(HWND hwnd) {
  if (Find(hwnd) == nullptr) return false;
  // The zeros are ignored because of the two flags; only the raise takes effect.
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetActiveWindow(hwnd);
  return true;
}

HWND GetForegroundWindow() { return S().active; }

// Returns the previously active window, or null if the new one does not exist. A null hwnd just
// deactivates the current window.
HWND SetActiveWindow(HWND hwnd) {
  State& s = S();
  HWND old = s.active;
  if (hwnd == old) return old;
  if (hwnd != nullptr && Find(hwnd) == nullptr) return nullptr;
  // Set before the messages, so a handler that activates the same window again returns at once
  // instead of recursing.
  s.active = hwnd;
  if (old && IsWindow(old)) SendMessageW(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
  // The old window's handler may have destroyed the new one.
  if (hwnd && IsWindow(hwnd)) {
    SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
    // The WM_ACTIVATE handler may already have put the focus on this window, and then it is not
    // set twice.
    if (s.focus != hwnd) SetFocus(hwnd);
  }
  return old;
}

HWND GetActiveWindow() { return S().active; }

// Returns whether the window was disabled before, as Win32 does, so false also comes back for an
// enabled window. WM_ENABLE goes out only on a real change.
bool EnableWindow(HWND hwnd, bool enable) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  const bool wasDisabled = !w->enabled;
  if (w->enabled != enable) {
    w->enabled = enable;
    if (enable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
    // A window disabled under a modal box lets the mouse go: held, every click would still be its.
    if (!enable) SendMessageW(hwnd, WM_CANCELMODE, 0, 0);
    if (IsWindow(hwnd)) SendMessageW(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
  }
  return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  return w != nullptr && w->enabled;
}

// ---- rectangles -----------------------------------------------------------------------------------
bool SetRect(RECT* r, int left, int top, int right, int bottom) {
  if (r == nullptr) return false;
  r->left = left, r->top = top, r->right = right, r->bottom = bottom;
  return true;
}
bool SetRectEmpty(RECT* r) { return SetRect(r, 0, 0, 0, 0); }
// A null, zero-sized or inverted rectangle counts as empty; IntersectRect relies on the inverted
// case.
bool IsRectEmpty(const RECT* r) { return r == nullptr || r->right <= r->left || r->bottom <= r->top; }
// Left and top are inside, right and bottom outside, so two windows side by side never both claim
// the shared edge.
bool PtInRect(const RECT* r, POINT pt) {
  return r != nullptr && pt.x >= r->left && pt.x < r->right && pt.y >= r->top && pt.y < r->bottom;
}
bool UnionRect(RECT* out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return false;
  const bool ea = IsRectEmpty(a), eb = IsRectEmpty(b);
  // Empty inputs are ignored, not merged: joining (0, 0, 0, 0) with (50, 50, 60, 60) gives the
  // second unchanged instead of stretching it to the origin.
  if (ea && eb) return SetRectEmpty(out), false;
  if (ea) return *out = *b, true;
  if (eb) return *out = *a, true;
  SetRect(out, std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
          std::max(a->bottom, b->bottom));
  return true;
}
bool IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return false;
  // Built in a local, so out may be a or b. For (0, 0, 10, 10) and (10, 0, 20, 10) left and right
  // both come out as 10: touching rectangles do not intersect, and out is emptied.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (IsRectEmpty(&r)) return SetRectEmpty(out), false;
  *out = r;
  return true;
}
bool OffsetRect(RECT* r, int dx, int dy) {
  if (r == nullptr) return false;
  r->left += dx, r->right += dx, r->top += dy, r->bottom += dy;
  return true;
}
// A null on either side gives false, even when both are null.
bool EqualRect(const RECT* a, const RECT* b) {
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// ---- screen ---------------------------------------------------------------------------------------
int GetSystemMetrics(int index) {
  RECT screen = CurrentBackend().ScreenRect();
  RECT work = CurrentBackend().WorkArea();
  switch (index) {
    case SM_CXSCREEN: return screen.right - screen.left;
    case SM_CYSCREEN: return screen.bottom - screen.top;
    // The full-screen sizes come from the work area, so they can be smaller than the SM_CXSCREEN
    // and SM_CYSCREEN values.
    case SM_CXFULLSCREEN: return work.right - work.left;
    case SM_CYFULLSCREEN: return work.bottom - work.top;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    default: return 0;
  }
}

// Only the work area query is supported. The buffer is untyped, so the caller must pass a RECT.
bool SystemParametersInfoW(UINT action, UINT, void* out, UINT) {
  if (action != SPI_GETWORKAREA || out == nullptr) return false;
  *static_cast<RECT*>(out) = CurrentBackend().WorkArea();
  return true;
}

UINT GetDoubleClickTime() { return 500; }
