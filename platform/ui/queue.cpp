// The user-interface thread's message queue, its loops, timers and paint messages.
//
// Order of what GetMessage and PeekMessage hand out: posted messages (input included) in their order,
// then WM_QUIT, then WM_PAINT for a visible window that needs painting, then WM_TIMER for a due timer.
// Native events are only collected here (the back end turns them into posted messages), so every window
// procedure runs from one of the layer's own loops, never from inside a native callback.
#include <algorithm>

#include "platform/sync/thread.h"
#include "platform/ui/gdi.h"
#include "platform/ui/internal.h"

namespace platform::ui::detail {

// Holds the message queue and the loops that empty it. Posting appends under queueLock and wakes
// the back end; TakeNext picks the next message for GetMessageW, PeekMessageW and WaitMessage,
// building hover, paint and timer messages on demand from the window and timer records. A queued
// mouse message being removed passes the hooks first, and key messages update the key state,
// before DispatchMessageW carries the message to its window. With nothing to hand out, the loops
// wait in the back end's Pump for as long as NextDeadline allows.
bool IsMouseMessage(UINT msg) {
  return (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || (msg >= WM_NCMOUSEMOVE && msg <= 0x00AD);
}

// Unlike PostMessageW, this does not check that the window is live and takes the pointer position
// from the caller. Wake comes after the lock is released, so a thread it wakes does not run into
// queueLock.
void PostInternal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, POINT pt) {
  State& s = S();
  MSG m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = CurrentBackend().TickCount();
  m.pt = pt;
  {
    std::lock_guard<std::mutex> lock(s.queueLock);
    s.queue.push_back(m);
  }
  CurrentBackend().Wake();
}

void RemoveTimersOf(HWND hwnd) {
  auto& t = S().timers;
  t.erase(std::remove_if(t.begin(), t.end(), [hwnd](const Timer& x) { return x.hwnd == hwnd; }), t.end());
}

namespace {

// Two zeros mean no range at all; otherwise both ends are included. Messages that fail stay queued
// in their place.
bool PassesFilter(const MSG& m, HWND hwnd, UINT minMsg, UINT maxMsg) {
  if (hwnd != nullptr && m.hwnd != hwnd) return false;
  if (minMsg == 0 && maxMsg == 0) return true;
  return m.message >= minMsg && m.message <= maxMsg;
}

// The signed difference keeps this right when the tick count wraps: now 5 and due 0xFFFFFFF0 give
// 21, so it is due. It holds for distances under 2^31 ms, about 24 days.
bool Due(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// Runs the thread's mouse hooks over a mouse message taken from the queue; true when one drops it.
bool HookDrops(const MSG& m) {
  State& s = S();
  if (s.hooks.empty() || !IsMouseMessage(m.message)) return false;
  MOUSEHOOKSTRUCT info;
  info.pt = m.pt;
  info.hwnd = m.hwnd;
  // Messages below WM_MOUSEFIRST that get here are the non-client ones, whose wParam already
  // carries the hit-test code.
  info.wHitTestCode = m.message >= WM_MOUSEFIRST ? HTCLIENT : static_cast<UINT>(m.wParam);
  // Only the newest hook is called; older ones see the message if it passes it on with
  // CallNextHookEx.
  return s.hooks.front().proc(HC_ACTION, m.message, reinterpret_cast<LPARAM>(&info)) != 0;
}

// Runs as a message is removed, not as it arrives, so GetKeyState matches the message the program
// is handling rather than the keyboard at this instant.
void NoteKeyState(const MSG& m) {
  State& s = S();
  if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) s.keyDown[m.wParam & 0xFF] = 1;
  if (m.message == WM_KEYUP || m.message == WM_SYSKEYUP) s.keyDown[m.wParam & 0xFF] = 0;
  s.lastMessageTime = m.time;
}

// One step of the queue: true with *out filled when something is there.
bool TakeNext(MSG* out, HWND hwnd, UINT minMsg, UINT maxMsg, bool remove) {
  State& s = S();
  Backend& backend = CurrentBackend();
  // Collects waiting native events without blocking, so fresh input is in the queue before it is
  // searched.
  backend.Pump(0);
  for (;;) {
    MSG m;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(s.queueLock);
      for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        if (!PassesFilter(*it, hwnd, minMsg, maxMsg)) continue;
        m = *it;
        found = true;
        // Erasing invalidates the iterator; the break leaves the loop before it is advanced.
        if (remove) s.queue.erase(it);
        break;
      }
    }
    if (!found) break;
    // The lock is already released, so a hook may post messages itself. A dropped message is gone
    // and the search starts over; a mere peek runs no hook.
    if (remove && HookDrops(m)) continue;
    if (remove) NoteKeyState(m);
    *out = m;
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(s.queueLock);
    // Quit is a flag rather than a queue entry, so it waits until no queued message matches. A
    // call limited to one window never sees it, and a peek leaves it set.
    if (s.quitPosted && hwnd == nullptr) {
      if (remove) s.quitPosted = false;
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(s.quitCode);
      out->time = backend.TickCount();
      return true;
    }
  }
  const uint32_t now = backend.TickCount();
  // Hover notifications of TrackMouseEvent ride along with the timers.
  for (auto& [h, w] : s.windows) {
    if (!w->trackHover || !Due(now, w->hoverDue)) continue;
    if (hwnd != nullptr && h != hwnd) continue;
    MSG hm;
    hm.hwnd = h;
    hm.message = WM_MOUSEHOVER;
    hm.time = now;
    hm.pt = backend.CursorPos();
    POINT c = hm.pt;
    ScreenToClient(h, &c);
    hm.lParam = MAKELPARAM(c.x, c.y);
    hm.wParam = CurrentMouseKeyState();
    if (!PassesFilter(hm, hwnd, minMsg, maxMsg)) continue;
    // One hover per request: the window must call TrackMouseEvent again for the next.
    if (remove) w->trackHover = false;
    *out = hm;
    return true;
  }
  if ((minMsg == 0 && maxMsg == 0) || (WM_PAINT >= minMsg && WM_PAINT <= maxMsg)) {
    for (auto& [h, w] : s.windows) {
      if (!w->needsPaint || !w->visible || w->destroying) continue;
      if (hwnd != nullptr && h != hwnd) continue;
      *out = MSG{};
      out->hwnd = h;
      out->message = WM_PAINT;
      out->time = now;
      return true;  // stays until the window validates, as on Win32
    }
  }
  if ((minMsg == 0 && maxMsg == 0) || (WM_TIMER >= minMsg && WM_TIMER <= maxMsg)) {
    for (auto& t : s.timers) {
      if (!Due(now, t.due)) continue;
      if (hwnd != nullptr && t.hwnd != hwnd) continue;
      *out = MSG{};
      out->hwnd = t.hwnd;
      out->message = WM_TIMER;
      out->wParam = t.id;
      out->lParam = reinterpret_cast<LPARAM>(t.proc);
      out->time = now;
      // One WM_TIMER per timer however late the loop is: the next is due a whole period from now.
      if (remove) t.due = now + t.period;
      return true;
    }
  }
  return false;
}

// Milliseconds until the nearest timer or hover, at most 1000. Something overdue gives 0: at tick
// 1000, a timer due at 1250 gives 250 and one due at 990 gives 0.
uint32_t NextDeadline(uint32_t now) {
  State& s = S();
  uint32_t wait = 1000;
  for (auto& t : s.timers) {
    const int32_t left = static_cast<int32_t>(t.due - now);
    wait = std::min<uint32_t>(wait, left < 0 ? 0 : static_cast<uint32_t>(left));
  }
  for (auto& [h, w] : s.windows) {
    if (!w->trackHover) continue;
    const int32_t left = static_cast<int32_t>(w->hoverDue - now);
    wait = std::min<uint32_t>(wait, left < 0 ? 0 : static_cast<uint32_t>(left));
  }
  return wait;
}

}  // namespace

// Runs after a dispatch, so several SetCursor calls within one message reach the back end as one
// change, and an unchanged cursor as none.
void ApplyPendingCursor() {
  State& s = S();
  if (s.cursorWindow == nullptr) return;
  if (s.appliedCursor != s.cursor) {
    s.appliedCursor = s.cursor;
    CurrentBackend().ApplyCursor(s.cursorWindow, s.cursor);
  }
}

}  // namespace platform::ui::detail

using namespace platform::ui;
using namespace platform::ui::detail;

bool GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) return false;
  for (;;) {
    if (TakeNext(msg, hwnd, filterMin, filterMax, true)) return msg->message != WM_QUIT;
    // A message posted meanwhile calls Wake; timers and hovers need the time limit, since nothing
    // is posted for them.
    CurrentBackend().Pump(NextDeadline(CurrentBackend().TickCount()));
  }
}

bool PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlag) {
  // Filled here first, so msg may be null and is left alone when nothing is found.
  MSG local;
  if (!TakeNext(&local, hwnd, filterMin, filterMax, (removeFlag & PM_REMOVE) != 0)) return false;
  if (msg) *msg = local;
  return true;
}

bool WaitMessage() {
  MSG m;
  if (TakeNext(&m, nullptr, 0, 0, false)) return true;
  // Waits once only, so the call can return at the deadline without a message; callers must peek
  // again.
  CurrentBackend().Pump(NextDeadline(CurrentBackend().TickCount()));
  return true;
}

bool PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = S();
  MSG m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  {
    std::lock_guard<std::mutex> lock(s.queueLock);
    // Posting threads may not touch the windows map, which belongs to the user-interface thread,
    // so liveness is read from the set under queueLock.
    if (hwnd != nullptr && s.live.count(hwnd) == 0) return false;
    m.time = CurrentBackend().TickCount();
    s.queue.push_back(m);
  }
  CurrentBackend().Wake();
  return true;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  State& s = S();
  WindowRec* w = Find(msg->hwnd);
  // The window may have gone while the message was queued; it is then dropped.
  if (w == nullptr) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  if (msg->message == WM_MOUSEMOVE) {
    // The class cursor comes back before every move; a window that wants another sets it again.
    s.cursorWindow = msg->hwnd;
    s.cursor = w->cls.cursor;
  }
  // Tooltips that watch this window see its mouse messages first.
  if ((IsMouseMessage(msg->message) || msg->message == WM_MOUSELEAVE) && !w->mouseRelays.empty()) {
    // Copied because a relay's handler may change the list while it is being walked. It may also
    // destroy the watched window, hence the check that follows.
    std::vector<HWND> relays = w->mouseRelays;
    for (HWND r : relays) SendMessageW(r, msg->message, msg->wParam, msg->lParam);
    if (!IsWindow(msg->hwnd)) return 0;
  }
  LRESULT result = SendMessageW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  ApplyPendingCursor();
  return result;
}

// Makes no characters: NativeChar posts WM_CHAR by itself.
bool TranslateMessage(const MSG*) { return false; }

void PostQuitMessage(int exitCode) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.queueLock);
    s.quitPosted = true;
    s.quitCode = exitCode;
  }
  CurrentBackend().Wake();
}

DWORD GetMessageTime() { return S().lastMessageTime; }
DWORD GetTickCount() { return CurrentBackend().TickCount(); }
DWORD GetCurrentThreadId() { return platform::CurrentThreadId(); }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  State& s = S();
  if (hwnd != nullptr && Find(hwnd) == nullptr) return 0;
  elapseMs = std::max<UINT>(elapseMs, 10);  // the system's minimum period
  // A timer without a window ignores the caller's id and gets a fresh one, so it never replaces an
  // existing timer by accident.
  if (hwnd == nullptr) id = s.nextThreadTimer++;
  const uint32_t due = CurrentBackend().TickCount() + elapseMs;
  // Setting the same window and id again restarts that timer with the new period and callback
  // instead of adding a second.
  for (auto& t : s.timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.period = elapseMs, t.due = due, t.proc = proc;
      return hwnd ? (id ? id : 1) : id;
    }
  }
  s.timers.push_back(Timer{hwnd, id, elapseMs, due, proc});
  CurrentBackend().Wake();
  // Zero means failure, so a window's timer with id 0 is reported as 1; the stored id stays 0.
  return hwnd ? (id ? id : 1) : id;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  auto& t = S().timers;
  auto it = std::find_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == hwnd && x.id == id; });
  if (it == t.end()) return false;
  t.erase(it);
  // A WM_TIMER of this timer may already be queued by PeekMessage(PM_NOREMOVE); it is synthesised, not
  // queued, so nothing further to remove.
  return true;
}

bool InvalidateRect(HWND hwnd, const RECT* rect, bool) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  RECT client;
  GetClientRect(hwnd, &client);
  RECT r = client;
  if (rect != nullptr) IntersectRect(&r, rect, &client);
  // One bounding rectangle is kept, not a region: 0,0,10,10 joined with 50,50,60,60 makes
  // 0,0,60,60.
  UnionRect(&w->updateRect, &w->updateRect, &r);
  w->needsPaint = true;
  CurrentBackend().Wake();
  return true;
}

bool ValidateRect(HWND hwnd, const RECT*) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  w->needsPaint = false;
  SetRectEmpty(&w->updateRect);
  return true;
}

bool UpdateWindow(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return false;
  // Sent directly, ahead of whatever is queued; a hidden window keeps its needsPaint for later.
  if (w->needsPaint && w->visible) SendMessageW(hwnd, WM_PAINT, 0, 0);
  return true;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return nullptr;
  if (ps) {
    ps->rcPaint = w->updateRect;
    ps->fErase = FALSE;
  }
  // Must follow the copy to rcPaint, as it empties updateRect. It also stops TakeNext from
  // offering WM_PAINT again; a handler that never validates would be given it endlessly.
  ValidateRect(hwnd, nullptr);
  HDC dc = GetDC(hwnd);
  if (ps) ps->hdc = dc;
  return dc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) ReleaseDC(hwnd, ps->hdc);
  return true;
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE, DWORD) {
  if (idHook != WH_MOUSE || proc == nullptr) return nullptr;
  State& s = S();
  HHOOK h = reinterpret_cast<HHOOK>(s.nextHook++);
  s.hooks.insert(s.hooks.begin(), Hook{h, proc});
  return h;
}

bool UnhookWindowsHookEx(HHOOK hook) {
  auto& hooks = S().hooks;
  auto it = std::find_if(hooks.begin(), hooks.end(), [hook](const Hook& h) { return h.handle == hook; });
  if (it == hooks.end()) return false;
  hooks.erase(it);
  return true;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  auto& hooks = S().hooks;
  auto it = std::find_if(hooks.begin(), hooks.end(), [hook](const Hook& h) { return h.handle == hook; });
  // Zero at the end of the chain lets the message through, since a hook drops it by returning
  // nonzero.
  if (it == hooks.end() || ++it == hooks.end()) return 0;
  return it->proc(code, wParam, lParam);
}

// Down is the high bit, which makes the result negative; the low toggle bit is never set.
int16_t GetKeyState(int vk) {
  constexpr int16_t kDown = static_cast<int16_t>(0x8000);
  if (vk == VK_LBUTTON) return (platform::ui::CurrentMouseKeyState() & MK_LBUTTON) ? kDown : 0;
  if (vk == VK_RBUTTON) return (platform::ui::CurrentMouseKeyState() & MK_RBUTTON) ? kDown : 0;
  return S().keyDown[vk & 0xFF] ? kDown : 0;
}
