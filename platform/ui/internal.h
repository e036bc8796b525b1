#pragma once
// The layer's own state, shared by its units. Windows, timers, capture and focus are touched on the
// user-interface thread only; the queue and the set of live handles also by posting threads, under
// queueLock.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/winuser.h"

namespace platform::ui::detail {

struct ClassRec {
  std::wstring name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int extraBytes = 0;
  uint32_t uiThread = 0;  // the thread that created the first window
  HCURSOR cursor = IDC_ARROW;
};

struct WindowRec {
  HWND hwnd = nullptr;
  ClassRec cls;
  WNDPROC proc = nullptr;
  std::vector<LONG_PTR> extra;
  LONG_PTR userData = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect;  // screen
  bool visible = false;
  bool enabled = true;
  bool topmost = false;
  bool destroying = false;
  bool iconic = false;
  bool maximized = false;
  RECT normalRect;  // the place a maximised window is restored to
  bool acceptFiles = false;
  HWND owner = nullptr;
  std::wstring title;
  bool needsPaint = false;
  RECT updateRect;
  uint64_t zOrder = 0;  // higher lies above
  bool trackLeave = false;
  bool trackHover = false;
  uint32_t hoverTime = 0;
  uint32_t hoverDue = 0;
  // Windows that watch this window's mouse messages (tooltips with TTF_SUBCLASS).
  std::vector<HWND> mouseRelays;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT period = 0;
  uint32_t due = 0;
  TIMERPROC proc = nullptr;
};

struct Hook {
  HHOOK handle = nullptr;
  HOOKPROC proc = nullptr;
};

struct State {
  std::mutex queueLock;
  std::deque<MSG> queue;   // guarded by queueLock
  std::set<HWND> live;     // guarded by queueLock
  bool quitPosted = false; // guarded by queueLock
  int quitCode = 0;

  std::map<std::wstring, ClassRec> classes;
  std::map<HWND, std::unique_ptr<WindowRec>> windows;
  uintptr_t nextHandle = 0x1000;
  uint64_t nextZ = 1;
  std::vector<Timer> timers;
  UINT_PTR nextThreadTimer = 0x7F00;
  std::vector<Hook> hooks;  // newest first
  uintptr_t nextHook = 1;

  HWND capture = nullptr;
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND hover = nullptr;  // the window the pointer was last over

  // The last button-down, for double-click synthesis.
  HWND lastDownWindow = nullptr;
  UINT lastDownMessage = 0;
  uint32_t lastDownTime = 0;
  POINT lastDownPt;
  bool lastWasDouble = false;

  // A move asked for by a caption press: it starts once the pointer has left the drag threshold around
  // the press with the button held, and a release first makes it a plain click.
  HWND moveAsked = nullptr;
  POINT movePress;
  // A move the window manager runs; a release that still reaches the layer ends it.
  HWND managerMove = nullptr;
  // A move of a window by hand (no window manager).
  HWND dragWindow = nullptr;
  POINT dragStart;
  RECT dragStartRect;

  uint32_t uiThread = 0;  // the thread that created the first window
  HCURSOR cursor = IDC_ARROW;
  HWND cursorWindow = nullptr;
  HCURSOR appliedCursor = 0;
  WPARAM mouseKeys = 0;
  uint8_t keyDown[256] = {};
  DWORD lastMessageTime = 0;
};

State& S();
WindowRec* Find(HWND hwnd);
bool IsMouseMessage(UINT msg);
void PostInternal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, POINT pt);
HWND WindowFromScreenPoint(POINT pt);
// Removes everything the layer keeps for a window that goes (timers, capture, focus, hover).
void ForgetWindow(HWND hwnd);
void RemoveTimersOf(HWND hwnd);
void ApplyPendingCursor();
// A caption press's move, started when the pointer is dragged with the left button held.
void AskWindowMove(HWND hwnd);
// Starts or drops an asked move, and ends the manager's move on a release: true when the event was
// consumed by it (a move by hand).
bool HandleAskedMove(MouseAction action, POINT screenPt);
// The manual window move: true when the mouse event was consumed by it.
bool HandleManualDrag(MouseAction action, POINT screenPt);
void StartManualDrag(HWND hwnd, POINT screenPt);

}  // namespace platform::ui::detail
