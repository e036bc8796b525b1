// Capture, focus, the cursor, mouse tracking and the conversion of native input into queued messages.
#include <cstdlib>

#include "platform/ui/internal.h"

namespace platform::ui {

// Turns native pointer, key and focus events into Win32-style messages, and keeps the capture,
// focus, active and hover windows that decide who receives them. Mouse events pass the two
// window-move handlers first, then go to the capture window or the one under the pointer; keys go
// to the focus window. Input is queued through PostInternal and reaches window procedures from the
// message loop, while focus, activation and capture changes are sent directly. All of it shares
// the one State record, and native work goes through CurrentBackend.
std::unique_ptr<Backend> MakeHeadlessBackend();

namespace {
std::unique_ptr<Backend>& BackendSlot() {
  static std::unique_ptr<Backend>* slot = new std::unique_ptr<Backend>();
  return *slot;
}
}  // namespace

Backend& CurrentBackend() {
  auto& slot = BackendSlot();
  // The headless back end is made on first use when nothing is installed. Installing null
  // therefore brings a new headless one at the next call.
  if (!slot) slot = MakeHeadlessBackend();
  return *slot;
}

void InstallBackend(std::unique_ptr<Backend> backend) {
  // The old back end is kept alive: a posting thread may be inside its Wake.
  static std::vector<std::unique_ptr<Backend>>* retired = new std::vector<std::unique_ptr<Backend>>();
  if (BackendSlot()) retired->push_back(std::move(BackendSlot()));
  BackendSlot() = std::move(backend);
}

// Buttons come from mouseKeys, set as native events arrive; Shift and Control come from keyDown,
// which NoteKeyState changes only when a key message is taken from the queue.
WPARAM CurrentMouseKeyState() {
  detail::State& s = detail::S();
  WPARAM keys = s.mouseKeys;
  if (s.keyDown[VK_SHIFT]) keys |= MK_SHIFT;
  if (s.keyDown[VK_CONTROL]) keys |= MK_CONTROL;
  return keys;
}

using namespace detail;

namespace {

WPARAM ButtonFlag(MouseButton b) {
  switch (b) {
    case MouseButton::kLeft: return MK_LBUTTON;
    case MouseButton::kRight: return MK_RBUTTON;
    case MouseButton::kMiddle: return MK_MBUTTON;
    default: return 0;
  }
}

UINT DownMessage(MouseButton b) {
  switch (b) {
    case MouseButton::kLeft: return WM_LBUTTONDOWN;
    case MouseButton::kRight: return WM_RBUTTONDOWN;
    default: return WM_MBUTTONDOWN;
  }
}

void SendLeave(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr || !w->trackLeave) return;
  w->trackLeave = false;
  w->trackHover = false;
  PostInternal(hwnd, WM_MOUSELEAVE, 0, 0, CurrentBackend().CursorPos());
}

}  // namespace

void NativeMouse(HWND window, MouseAction action, MouseButton button, POINT screenPt, int delta) {
  State& s = S();
  // A move by hand consumes the event here, before the button state is updated, which is why
  // HandleManualDrag clears the left button itself.
  if (HandleManualDrag(action, screenPt) || HandleAskedMove(action, screenPt)) return;
  if (action == MouseAction::kDown) s.mouseKeys |= ButtonFlag(button);
  if (action == MouseAction::kUp) s.mouseKeys &= ~ButtonFlag(button);

  HWND target = s.capture;
  if (target == nullptr) {
    target = window != nullptr && Find(window) != nullptr ? window : WindowFromScreenPoint(screenPt);
    // A native event on one of our windows that lies outside it (an implicit grab) goes to the window
    // under the pointer, as Win32 has it without capture.
    if (window != nullptr && Find(window) != nullptr) {
      RECT r;
      GetWindowRect(window, &r);
      if (!PtInRect(&r, screenPt)) target = WindowFromScreenPoint(screenPt);
    }
  }
  // Leaving one window for another.
  if (s.hover != nullptr && s.hover != target && s.capture == nullptr) SendLeave(s.hover);
  // Set before the enabled check, so a disabled window still counts as the one under the pointer.
  // A null target clears it, so the leave just posted is not repeated.
  if (s.capture == nullptr) s.hover = target;
  if (target == nullptr) return;
  WindowRec* w = Find(target);
  if (w == nullptr || !w->enabled) return;

  POINT client = screenPt;
  ScreenToClient(target, &client);
  const LPARAM clientLp = MAKELPARAM(client.x, client.y);
  // Read after mouseKeys was updated: a press reports its own button as held, a release does not.
  const WPARAM keys = CurrentMouseKeyState();
  switch (action) {
    case MouseAction::kMove:
      // Each move restarts the wait, so the hover comes only once the pointer rests: a last move
      // at tick 1000 with a hoverTime of 400 makes it due at 1400.
      if (w->trackHover) w->hoverDue = CurrentBackend().TickCount() + w->hoverTime;
      PostInternal(target, WM_MOUSEMOVE, keys, clientLp, screenPt);
      break;
    case MouseAction::kDown: {
      UINT msg = DownMessage(button);
      const uint32_t now = CurrentBackend().TickCount();
      const bool sameSpot = std::abs(screenPt.x - s.lastDownPt.x) <= GetSystemMetrics(SM_CXDOUBLECLK) &&
                            std::abs(screenPt.y - s.lastDownPt.y) <= GetSystemMetrics(SM_CYDOUBLECLK);
      // A press after a double click never makes another, so three quick presses give down,
      // double, down. The unsigned subtraction survives a wrap of the tick count: 5 - 0xFFFFFFFB
      // is 10 ms.
      const bool isDouble = (w->cls.style & CS_DBLCLKS) && !s.lastWasDouble && s.lastDownWindow == target &&
                            s.lastDownMessage == msg && now - s.lastDownTime <= GetDoubleClickTime() && sameSpot;
      s.lastDownWindow = target;
      s.lastDownMessage = msg;
      s.lastDownTime = now;
      s.lastDownPt = screenPt;
      s.lastWasDouble = isDouble;
      // Win32 numbers down, up and double click in a row: WM_LBUTTONDOWN 0x0201 plus 2 is
      // WM_LBUTTONDBLCLK 0x0203. The double click replaces the second down message.
      PostInternal(target, isDouble ? msg + 2 : msg, keys, clientLp, screenPt);
      break;
    }
    case MouseAction::kUp: PostInternal(target, DownMessage(button) + 1, keys, clientLp, screenPt); break;
    case MouseAction::kWheel:
    case MouseAction::kHWheel:
      // Wheel messages carry screen coordinates, as on Win32.
      PostInternal(target, action == MouseAction::kWheel ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL,
                   MAKEWPARAM(static_cast<int>(keys), delta), MAKELPARAM(screenPt.x, screenPt.y), screenPt);
      break;
  }
}

void NativeMouseLeave(HWND window) {
  State& s = S();
  // Leaves are held back during capture; ReleaseCapture compares the pointer's place with hover
  // and posts the one still owed.
  if (s.capture != nullptr) return;
  if (window == nullptr) window = s.hover;
  if (window == nullptr) return;
  // A late leave of some other window must not wipe out the newer hover window.
  if (s.hover == window) s.hover = nullptr;
  SendLeave(window);
}

void NativeKey(HWND window, bool down, WPARAM vk, uint32_t scanCode, bool repeat) {
  State& s = S();
  // The focus window gets the key whichever native window reported it; the reported one serves
  // only when nothing has the focus.
  HWND target = s.focus ? s.focus : window;
  if (target == nullptr || Find(target) == nullptr) return;
  const bool alt = s.keyDown[VK_MENU] && vk != VK_MENU;
  // Win32 key layout: repeat count 1 in the low word, scan code in bits 16 to 23, then Alt,
  // previously down and released in bits 29 to 31. Releasing scan code 0x1E gives 0xC01E0001.
  uint32_t lp = 1 | ((scanCode & 0xFF) << 16);
  if (!down || repeat) lp |= 1u << 30;
  if (!down) lp |= 1u << 31;
  if (alt) lp |= 1u << 29;
  UINT msg = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
  PostInternal(target, msg, vk, static_cast<LPARAM>(static_cast<int32_t>(lp)), CurrentBackend().CursorPos());
}

void NativeChar(HWND window, wchar_t ch) {
  State& s = S();
  HWND target = s.focus ? s.focus : window;
  if (target == nullptr || Find(target) == nullptr) return;
  PostInternal(target, WM_CHAR, static_cast<WPARAM>(ch), 1, CurrentBackend().CursorPos());
}

// State changes before the messages go out, so handlers that ask for the focus see the new window.
// A handler may destroy windows, hence IsWindow before the later sends. A report for a window
// already active and focused sends nothing.
void NativeFocus(HWND window, bool gained) {
  State& s = S();
  if (Find(window) == nullptr) return;
  if (gained) {
    if (s.active != window) {
      HWND oldActive = s.active;
      s.active = window;
      if (oldActive && IsWindow(oldActive))
        SendMessageW(oldActive, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(window));
      if (IsWindow(window)) SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(oldActive));
    }
    if (IsWindow(window) && s.focus != window) {
      HWND old = s.focus;
      s.focus = window;
      if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
      if (IsWindow(window)) SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    }
  } else {
    if (s.focus == window) {
      s.focus = nullptr;
      SendMessageW(window, WM_KILLFOCUS, 0, 0);
    }
    if (s.active == window) {
      s.active = nullptr;
      if (IsWindow(window)) SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
    }
  }
}

void NativeExpose(HWND window) {
  // The picture is shown again by the back end; the toolkit never repaints on WM_PAINT.
  (void)window;
}

void NativeMoved(HWND window, const RECT& r) {
  WindowRec* w = Find(window);
  if (w == nullptr) return;
  RECT old = w->rect;
  w->rect = r;
  if (old.left != r.left || old.top != r.top) SendMessageW(window, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
}

void NativeClose(HWND window) {
  if (Find(window) != nullptr) PostInternal(window, WM_CLOSE, 0, 0, CurrentBackend().CursorPos());
}

namespace detail {

// Refused unless the left button is held, since only a release ends the drag. The grab keeps moves
// coming when the pointer outruns the window.
void StartManualDrag(HWND hwnd, POINT screenPt) {
  State& s = S();
  if (Find(hwnd) == nullptr || !(s.mouseKeys & MK_LBUTTON)) return;
  s.dragWindow = hwnd;
  s.dragStart = screenPt;
  GetWindowRect(hwnd, &s.dragStartRect);
  CurrentBackend().GrabPointer(hwnd);
}

void AskWindowMove(HWND hwnd) {
  State& s = S();
  // The click is over already (a press and release read together): nothing to move.
  if (Find(hwnd) == nullptr || !(s.mouseKeys & MK_LBUTTON)) return;
  s.moveAsked = hwnd;
  // The caption press is handled from the queue, when the pointer may already be elsewhere, so the
  // recorded press point is preferred.
  s.movePress = s.lastDownWindow == hwnd ? s.lastDownPt : CurrentBackend().CursorPos();
}

bool HandleAskedMove(MouseAction action, POINT pt) {
  State& s = S();
  if (s.managerMove != nullptr && (action == MouseAction::kUp || action == MouseAction::kDown)) {
    // The manager may have taken the move after the button was let go: a release seen here ends it.
    CurrentBackend().EndMoveDrag(s.managerMove);
    s.managerMove = nullptr;
  }
  if (s.moveAsked == nullptr) return false;
  // A release, a new press or a move without the left button drops the request, leaving a plain
  // click; the wheel does not disturb it.
  if (action != MouseAction::kMove || !(s.mouseKeys & MK_LBUTTON)) {
    if (action != MouseAction::kWheel && action != MouseAction::kHWheel) s.moveAsked = nullptr;
    return false;
  }
  // The limit itself still counts as inside: with a metric of 4, a 4 pixel shift waits and 5
  // starts the move.
  if (std::abs(pt.x - s.movePress.x) <= GetSystemMetrics(SM_CXDRAG) &&
      std::abs(pt.y - s.movePress.y) <= GetSystemMetrics(SM_CYDRAG))
    return false;
  const HWND hwnd = s.moveAsked;
  s.moveAsked = nullptr;
  // From the press's point, so that the spot pressed stays under the pointer. The window still sees
  // the move that started the manager's.
  if (CurrentBackend().BeginMoveDrag(hwnd, s.movePress)) {
    s.managerMove = hwnd;
    return false;
  }
  StartManualDrag(hwnd, s.movePress);
  return HandleManualDrag(action, pt);
}

bool HandleManualDrag(MouseAction action, POINT pt) {
  State& s = S();
  if (s.dragWindow == nullptr) return false;
  HWND hwnd = s.dragWindow;
  if (action == MouseAction::kMove) {
    // Worked out from the start of the drag, so rounding or skipped moves never add up: a window
    // at left 100, pressed at x 150 with the pointer now at 180, goes to 130.
    SetWindowPos(hwnd, nullptr, s.dragStartRect.left + pt.x - s.dragStart.x,
                 s.dragStartRect.top + pt.y - s.dragStart.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (action == MouseAction::kUp) {
    s.dragWindow = nullptr;
    s.mouseKeys &= ~MK_LBUTTON;
    // The drag's grab took the place of any capture's, so it is handed back to the capture window
    // if there is one.
    if (s.capture == nullptr) CurrentBackend().UngrabPointer();
    else CurrentBackend().GrabPointer(s.capture);
  }
  // Presses and wheel turns are swallowed too while the drag lasts.
  return true;
}

}  // namespace detail
}  // namespace platform::ui

using namespace platform::ui;
using namespace platform::ui::detail;

HWND SetCapture(HWND hwnd) {
  State& s = S();
  HWND old = s.capture;
  if (Find(hwnd) == nullptr) return old;
  if (old == hwnd) return old;
  // Set before WM_CAPTURECHANGED goes to the old holder, so its handler already finds the new one
  // through GetCapture.
  s.capture = hwnd;
  CurrentBackend().GrabPointer(hwnd);
  if (old && IsWindow(old)) SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return old;
}

bool ReleaseCapture() {
  State& s = S();
  HWND old = s.capture;
  if (old == nullptr) return true;
  s.capture = nullptr;
  // A move by hand relies on the same pointer grab and must keep it.
  if (s.dragWindow == nullptr) CurrentBackend().UngrabPointer();
  if (IsWindow(old)) SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
  // The pointer may have left the window while it was captured.
  POINT pt = CurrentBackend().CursorPos();
  HWND under = WindowFromScreenPoint(pt);
  if (s.hover != nullptr && under != s.hover) {
    HWND h = s.hover;
    s.hover = under;
    WindowRec* w = Find(h);
    if (w && w->trackLeave) {
      w->trackLeave = false;
      PostInternal(h, WM_MOUSELEAVE, 0, 0, pt);
    }
  }
  return true;
}

HWND GetCapture() { return S().capture; }

bool SetKeyboardGrab(HWND hwnd) {
  if (hwnd == nullptr) {
    CurrentBackend().UngrabKeyboard();
    return true;
  }
  if (Find(hwnd) == nullptr) return false;
  CurrentBackend().GrabKeyboard(hwnd);
  return true;
}

HWND SetFocus(HWND hwnd) {
  State& s = S();
  HWND old = s.focus;
  if (hwnd != nullptr && Find(hwnd) == nullptr) return nullptr;
  if (hwnd == old) return old;
  // Recorded before FocusNative, so that a native focus report for this window finds it in place
  // and NativeFocus does not send the focus messages twice.
  s.focus = hwnd;
  if (hwnd != nullptr) {
    HWND top = hwnd;
    if (!(Find(hwnd)->exStyle & WS_EX_NOACTIVATE)) s.active = top;
    CurrentBackend().FocusNative(hwnd);
  }
  if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  // The WM_KILLFOCUS handler may have destroyed this window or moved the focus on; the gain is
  // then no longer true and is not sent.
  if (hwnd && IsWindow(hwnd) && s.focus == hwnd) SendMessageW(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() { return S().focus; }

bool TrackMouseEvent(TRACKMOUSEEVENT* tme) {
  if (tme == nullptr) return false;
  WindowRec* w = Find(tme->hwndTrack);
  if (w == nullptr) return false;
  if (tme->dwFlags & TME_CANCEL) {
    if (tme->dwFlags & TME_LEAVE) w->trackLeave = false;
    if (tme->dwFlags & TME_HOVER) w->trackHover = false;
    return true;
  }
  State& s = S();
  if (tme->dwFlags & TME_LEAVE) {
    // Asking while the pointer is already outside gives the leave at once.
    POINT pt = CurrentBackend().CursorPos();
    w->trackLeave = true;
    if (s.capture == nullptr && WindowFromScreenPoint(pt) != tme->hwndTrack) {
      w->trackLeave = false;
      PostInternal(tme->hwndTrack, WM_MOUSELEAVE, 0, 0, pt);
    }
  }
  if (tme->dwFlags & TME_HOVER) {
    w->trackHover = true;
    // All bits set asks for the default wait, 400 ms here; 0 is raised to 1.
    w->hoverTime = tme->dwHoverTime == 0xFFFFFFFFu ? 400 : std::max<uint32_t>(tme->dwHoverTime, 1);
    w->hoverDue = CurrentBackend().TickCount() + w->hoverTime;
  }
  return true;
}

HCURSOR LoadCursorW(HINSTANCE, HCURSOR id) { return id; }

// Only records the choice. DispatchMessageW hands it to the back end through ApplyPendingCursor
// once the window procedure has returned.
HCURSOR SetCursor(HCURSOR cursor) {
  State& s = S();
  HCURSOR old = s.cursor;
  s.cursor = cursor;
  return old;
}

HCURSOR GetCursor() { return S().cursor; }

bool SetImeCaretRect(HWND hwnd, const RECT* clientRect) {
  if (clientRect == nullptr || Find(hwnd) == nullptr) return false;
  CurrentBackend().SetImeCaret(hwnd, *clientRect);
  return true;
}

bool SetClipboardText(const std::wstring& text) { return CurrentBackend().SetClipboard(text); }
bool GetClipboardText(std::wstring* text) { return text != nullptr && CurrentBackend().GetClipboard(text); }
