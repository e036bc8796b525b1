/*
 * Gives window tests a real host window and an element that logs what it is sent. Messages enter
 * the window's handler, go through the container's dispatch and from there reach child elements
 * such as the probe. Tests then read the public logs, and set the probe's flags beforehand to
 * choose how it answers.
 */
#pragma once
// A window of the toolkit as every window of the system is built: the host's dispatch first (which only
// validates WM_PAINT), and repaints into the layered surface. It counts its repaints for the tests.
#include <vector>

#include "platform/ui/headless/headless.h"
#include "uikit/window_host.h"

class CTestWindow : public CWindowLessContainerImp {
 public:
  static constexpr const wchar_t* kClass = L"CorvaneTestWindow";

  bool Create(int x, int y, int w, int h) {
    RegisterWindowClass(kClass);
    return CreateHostWindow(kClass, L"test", WS_EX_TOOLWINDOW, WS_POPUP, x, y, w, h, nullptr) != nullptr;
  }
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
    if (handled) return r;
    // Reached only when dispatch leaves the message unhandled.
    if (msg == WM_DESTROY) destroyedSeen = true;
    return 0;
  }
  void Redraw(const RECT* dirty) override {
    // A null rectangle is logged as all -1, which keeps it apart from a partial repaint.
    redraws.push_back(dirty ? *dirty : RECT{-1, -1, -1, -1});
    RedrawLayered(surface, dirty);
  }
  CMemoryDib surface;
  std::vector<RECT> redraws;
  bool destroyedSeen = false;
};

// Records what an element gets.
class CProbe : public CWindowLessElement {
 public:
  // The counter, if given, is raised by the destructor, so it must outlive the probe.
  explicit CProbe(CWindowLessContainer* c, int* deleted = nullptr) : CWindowLessElement(c), deleted_(deleted) {}
  ~CProbe() override {
    if (deleted_) ++*deleted_;
  }
  LRESULT HandleMessage(HWND, UINT msg, WPARAM, LPARAM, bool& handled) override {
    messages.push_back(msg);
    if (handles) handled = true;
    // Returned even when the message is not marked handled.
    return 7;
  }
  void SetHover(bool h) override { hovers.push_back(h ? this : nullptr), hoverLog.push_back(h); }
  void OnTimer(int32_t id) override { timers.push_back(id); }
  void CancelCapture() override { ++cancels; }
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM) override {
    if (msg == WM_KEYDOWN) keys.push_back(static_cast<int>(wParam));
    // Other key messages are refused whatever consumeKeys says.
    return consumeKeys && msg == WM_KEYDOWN;
  }
  void OnSetFocus() override {
    CWindowLessElement::OnSetFocus();
    ++setFocus;
  }
  void OnKillFocus() override {
    // Counted before the base class runs, while OnSetFocus counts after it.
    ++killFocus;
    CWindowLessElement::OnKillFocus();
  }
  std::wstring GetTipText() override { return tip; }
  std::vector<UINT> messages;
  std::vector<void*> hovers;
  std::vector<bool> hoverLog;
  std::vector<int32_t> timers;
  std::vector<int> keys;
  int cancels = 0, setFocus = 0, killFocus = 0;
  bool handles = false;
  bool consumeKeys = false;
  std::wstring tip;

 private:
  int* deleted_;
};
