#pragma once
// What a back end of the window layer does: native windows that show presented pictures, native input
// turned into queued messages (through the Native* entries below), the wait for input, the cursor, the
// clipboard and the screen. The layer's own code keeps the windows, the queue, timers, capture and
// focus; a back end only mirrors them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace platform::ui {

struct NativeWindowParams {
  HWND hwnd = nullptr;
  HWND owner = nullptr;
  RECT rect;  // screen
  DWORD style = 0;
  DWORD exStyle = 0;
  std::wstring title;
  std::wstring className;
  // A pop-up that the window manager must not place or decorate (drop-down lists, menus, tooltips).
  bool overrideRedirect = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  virtual uint32_t TickCount() = 0;

  virtual bool CreateNative(const NativeWindowParams& params) = 0;
  virtual void DestroyNative(HWND hwnd) = 0;
  virtual void ShowNative(HWND hwnd, bool show, bool activate) = 0;
  virtual void MoveNative(HWND hwnd, const RECT& screenRect) = 0;
  virtual void RaiseNative(HWND hwnd, bool topmost) = 0;
  virtual void SetTitleNative(HWND hwnd, const std::wstring& title) = 0;
  virtual void FocusNative(HWND hwnd) = 0;
  // Premultiplied BGRA rows from the top (Cairo's ARGB32 in memory), the window's whole picture.
  virtual void Present(HWND hwnd, const uint8_t* pixels, int width, int height, int stride) = 0;

  virtual void GrabPointer(HWND hwnd) = 0;
  virtual void UngrabPointer() = 0;
  // The keyboard of the whole display for this window while a menu tracks (SetKeyboardGrab); a back end
  // without a display has nothing to grab.
  virtual void GrabKeyboard(HWND) {}
  virtual void UngrabKeyboard() {}
  virtual void ApplyCursor(HWND hwnd, HCURSOR cursor) = 0;
  virtual POINT CursorPos() = 0;
  // Lets the window manager move the window with the pointer from the point of the left button's last
  // press, which is still held; false when no window manager runs (the layer then moves it by hand).
  virtual bool BeginMoveDrag(HWND hwnd, POINT screenPt) = 0;
  // Ends a move the manager runs (the button was let go before it took the pointer).
  virtual void EndMoveDrag(HWND) {}

  // Collects native events for up to timeoutMs (0: only what is there); returns early on Wake.
  virtual void Pump(uint32_t timeoutMs) = 0;
  // Any thread: ends a Pump that waits.
  virtual void Wake() = 0;

  // The caret of the focused window, for the input method's candidates (client coordinates).
  virtual void SetImeCaret(HWND hwnd, const RECT& clientRect) = 0;

  virtual bool SetClipboard(const std::wstring& text) = 0;
  virtual bool GetClipboard(std::wstring* text) = 0;
  virtual RECT ScreenRect() = 0;
  virtual RECT WorkArea() = 0;

  virtual void IconifyNative(HWND, bool) {}
  // The system pop-up menu at a screen point, modal: the chosen item's index, -1 when dismissed.
  virtual int TrackMenuNative(HWND owner, const std::vector<std::wstring>& items, POINT screenPt) = 0;

  // The system's modal file pickers, run on the user-interface thread. Paths are native bytes (not
  // always UTF-8), the title UTF-8; an empty start folder leaves the picker's own choice. A back end
  // without pickers (headless) shows none.
  // Several files of one folder: the folder and the chosen names; false when cancelled or not shown.
  virtual bool ChooseFiles(HWND /*owner*/, const std::string& /*title*/, const std::string& /*startFolder*/,
                           std::string* /*folder*/, std::vector<std::string>* /*names*/) {
    return false;
  }
  // One folder: 0 chosen, 1 cancelled, -1 no picker.
  virtual int ChooseFolder(HWND /*owner*/, const std::string& /*title*/, const std::string& /*startFolder*/,
                           std::string* /*folder*/) {
    return -1;
  }
};

// The back end in use; the headless one until another is installed. Install before the first window.
Backend& CurrentBackend();
void InstallBackend(std::unique_ptr<Backend> backend);

// ---- native input, called by back ends on the user-interface thread --------------------------------
enum class MouseAction { kMove, kDown, kUp, kWheel, kHWheel };
enum class MouseButton { kNone, kLeft, kRight, kMiddle };
// window: where the native event happened (null: the topmost window under the point); the capture
// window, when set, receives it instead. delta: wheel notches times 120.
void NativeMouse(HWND window, MouseAction action, MouseButton button, POINT screenPt, int delta = 0);
// The pointer left the window (or the layer's windows altogether).
void NativeMouseLeave(HWND window);
void NativeKey(HWND window, bool down, WPARAM vk, uint32_t scanCode, bool repeat);
void NativeChar(HWND window, wchar_t ch);
void NativeFocus(HWND window, bool gained);
void NativeExpose(HWND window);
void NativeMoved(HWND window, const RECT& screenRect);
void NativeClose(HWND window);
// Local paths dropped on a window at a screen point: a window that accepts files gets WM_DROPFILES; false
// when it does not (the back end then refuses the drop).
bool NativeDropFiles(HWND window, POINT screenPt, std::vector<std::wstring> paths);
// The window manager iconified or restored a window.
void NativeIconified(HWND window, bool iconic);

// A window that watches another window's mouse messages (and its WM_MOUSELEAVE) before that window
// gets them: tooltips with TTF_SUBCLASS.
void AddMouseRelay(HWND watched, HWND watcher);
void RemoveMouseRelay(HWND watched, HWND watcher);

// The key and button state as input left it (used for the key state of mouse messages).
WPARAM CurrentMouseKeyState();

}  // namespace platform::ui
