#pragma once
// The headless back end: no display. Time is a manual clock, input is injected, and every picture a
// window presents is recorded, so the toolkit's logic runs in tests as it does on screen.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ui/backend.h"

namespace platform::ui::headless {

struct PresentRecord {
  HWND hwnd = nullptr;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // premultiplied BGRA, rows from the top, width * 4 per row
  uint32_t Pixel(int x, int y) const;  // 0xAARRGGBB as stored
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();

  // The manual clock.
  void Advance(uint32_t ms);
  void SetTick(uint32_t tick);

  const std::vector<PresentRecord>& Presents() const { return presents_; }
  int PresentCount(HWND hwnd) const;
  const PresentRecord* LastPresent(HWND hwnd) const;
  void ClearPresents() { presents_.clear(); }
  bool IsShown(HWND hwnd) const;
  HCURSOR CursorOf(HWND hwnd) const;
  void SetWindowManager(bool present) { windowManager_ = present; }
  void SetScreen(const RECT& screen, const RECT& workArea) { screen_ = screen, work_ = workArea; }
  void SetCursorPosition(POINT pt) { cursor_ = pt; }

  const char* Name() const override { return "headless"; }
  uint32_t TickCount() override;
  bool CreateNative(const NativeWindowParams& params) override;
  void DestroyNative(HWND hwnd) override;
  void ShowNative(HWND hwnd, bool show, bool activate) override;
  void MoveNative(HWND, const RECT&) override {}
  void RaiseNative(HWND, bool) override {}
  void SetTitleNative(HWND, const std::wstring&) override {}
  void FocusNative(HWND) override {}
  void Present(HWND hwnd, const uint8_t* pixels, int width, int height, int stride) override;
  void GrabPointer(HWND hwnd) override { grab_ = hwnd; }
  void UngrabPointer() override { grab_ = nullptr; }
  HWND Grab() const { return grab_; }
  void GrabKeyboard(HWND hwnd) override { keyboardGrab_ = hwnd; }
  void UngrabKeyboard() override { keyboardGrab_ = nullptr; }
  HWND KeyboardGrab() const { return keyboardGrab_; }
  void ApplyCursor(HWND hwnd, HCURSOR cursor) override { cursors_[hwnd] = cursor; }
  POINT CursorPos() override { return cursor_; }
  bool BeginMoveDrag(HWND hwnd, POINT pt) override {
    if (windowManager_) managerMoves_.push_back({hwnd, pt});
    return windowManager_;
  }
  void EndMoveDrag(HWND hwnd) override { endedMoves_.push_back(hwnd); }
  // The moves handed to the window manager (window and start point), and those ended by a release.
  struct ManagerMove {
    HWND hwnd;
    POINT from;
  };
  const std::vector<ManagerMove>& ManagerMoves() const { return managerMoves_; }
  const std::vector<HWND>& EndedMoves() const { return endedMoves_; }
  void Pump(uint32_t timeoutMs) override;
  void Wake() override;
  void SetImeCaret(HWND hwnd, const RECT& r) override { imeWindow_ = hwnd, imeCaret_ = r; }
  HWND ImeWindow() const { return imeWindow_; }
  RECT ImeCaret() const { return imeCaret_; }
  bool SetClipboard(const std::wstring& text) override;
  bool GetClipboard(std::wstring* text) override;
  RECT ScreenRect() override { return screen_; }
  RECT WorkArea() override { return work_; }
  void IconifyNative(HWND hwnd, bool iconic) override { iconic_[hwnd] = iconic; }
  bool IsIconifiedNative(HWND hwnd) const;
  // The next pop-up menu is answered with this item index (-1: dismissed); its items are kept.
  void SetMenuChoice(int index) { menuChoice_ = index; }
  const std::vector<std::wstring>& LastMenuItems() const { return lastMenu_; }
  int MenuCount() const { return menuCount_; }
  int TrackMenuNative(HWND, const std::vector<std::wstring>& items, POINT) override {
    lastMenu_ = items;
    ++menuCount_;
    return menuChoice_;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool woken_ = false;
  uint32_t tick_ = 100000;
  std::vector<PresentRecord> presents_;
  std::map<HWND, bool> shown_;
  std::map<HWND, bool> iconic_;
  int menuChoice_ = -1;
  int menuCount_ = 0;
  std::vector<std::wstring> lastMenu_;
  std::map<HWND, HCURSOR> cursors_;
  HWND grab_ = nullptr;
  HWND keyboardGrab_ = nullptr;
  POINT cursor_{-1000, -1000};
  bool windowManager_ = false;
  std::vector<ManagerMove> managerMoves_;
  std::vector<HWND> endedMoves_;
  std::wstring clipboard_;
  HWND imeWindow_ = nullptr;
  RECT imeCaret_;
  RECT screen_{0, 0, 1920, 1080};
  RECT work_{0, 0, 1920, 1040};
};

// The running timers of the layer (any back end), in the order they were set.
struct TimerRecord {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT periodMs = 0;
};
std::vector<TimerRecord> Timers();

// Installs a fresh headless back end (the layer's windows must all be gone) and returns it.
HeadlessBackend& Install();
// The installed headless back end, or null when another one runs.
HeadlessBackend* Current();

// Input as a user gives it, in the window's client coordinates; each also moves the cursor.
void MouseMove(HWND hwnd, int x, int y);
void MouseDown(HWND hwnd, int x, int y, MouseButton button = MouseButton::kLeft);
void MouseUp(HWND hwnd, int x, int y, MouseButton button = MouseButton::kLeft);
void Click(HWND hwnd, int x, int y);
void Wheel(HWND hwnd, int x, int y, int notches);
void MouseLeave(HWND hwnd);
void Key(HWND hwnd, WPARAM vk, bool down);
void Char(HWND hwnd, wchar_t ch);
// Local paths dropped at a client point, as a file manager drops them; false when the window refuses.
bool DropFiles(HWND hwnd, int x, int y, std::vector<std::wstring> paths);

// Dispatches what the queue holds (timers and paints included) until it is empty or maxMessages ran;
// returns how many were dispatched. WM_QUIT ends it too.
int PumpPending(int maxMessages = 10000);

}  // namespace platform::ui::headless
