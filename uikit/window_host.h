#pragma once
// The window host: one top-level layered window that is the root of an element tree. It routes the
// window's messages to the elements (hover, capture, focus, keys, timers), keeps the dirty rectangle and
// repaints it, shows element tooltips, and lets the user drag the window by any point no element claims.
#include <map>
#include <string>
#include <vector>

#include "uikit/container.h"
#include "uikit/draw_helpers.h"
#include "uikit/element.h"

// The deferred element message: lParam points to a CDeferredElementMsg made with new; the host hands it
// to the element if that is still in its tree, and frees the record either way.
constexpr UINT WM_ELEMENT_DEFERRED = WM_APP + 0x12C;
struct CDeferredElementMsg {
  CWindowLessElement* element = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
// Posts a deferred element message to the element's window; false (and the record freed) when the
// window is gone.
bool PostDeferredElementMessage(CWindowLessElement* element, UINT message, WPARAM wParam, LPARAM lParam);

// Element timers are window timers with ids from here, handed out by the host.
constexpr UINT_PTR kFirstElementTimerId = 1000;
constexpr int kElementTimerCount = 800;

class CWindowLessToolTip {
 public:
  CWindowLessToolTip() = default;
  ~CWindowLessToolTip() { Destroy(); }
  CWindowLessToolTip(const CWindowLessToolTip&) = delete;
  CWindowLessToolTip& operator=(const CWindowLessToolTip&) = delete;

  bool Create(HWND owner);
  void ShowTip(const std::wstring& text, HWND owner, CWindowLessElement* element, const RECT& rect);
  void HideTip();
  std::wstring GetText() const { return text_; }
  void Destroy();
  CWindowLessElement* CurrentElement() const { return element_; }
  HWND Window() const { return tip_; }
  int Registrations() const { return registrations_; }  // tools added so far

 private:
  HWND tip_ = nullptr;
  HWND owner_ = nullptr;
  CWindowLessElement* element_ = nullptr;
  bool registered_ = false;
  int registrations_ = 0;
  std::wstring text_;
};

class CWindowLessContainerImp : public CWindowLessElement, public CWindowLessContainer {
 public:
  CWindowLessContainerImp();
  ~CWindowLessContainerImp() override;

  // The window's own handling beyond the host's dispatch; the window procedure returns DefWindowProc's
  // result for what a window leaves unhandled.
  virtual LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Repaints the dirty rectangle (null: the whole window). Windows paint into their layered surface with
  // RedrawLayered.
  virtual void Redraw(const RECT* dirty);

  LRESULT DispatchMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
  void AfterDispatch(HWND hwnd, UINT msg, bool handled, LPARAM lParam);

  // CWindowLessContainer
  HWND GetHwnd() override { return hwnd_; }
  void Invalidate(CWindowLessElement* element) override;
  bool SetCapture(CWindowLessElement* element) override;
  void ReleaseCapture(CWindowLessElement* element) override;
  void SetFocus(CWindowLessElement* element) override;
  void ReleaseFocus(CWindowLessElement* element) override;
  UINT_PTR SetTimer(CWindowLessElement* element, int32_t id, UINT periodMs) override;
  void KillTimer(CWindowLessElement* element, int32_t id) override;
  void OnElementDestroyed(CWindowLessElement* element) override;
  void RegisterName(const std::wstring& name, CWindowLessElement* element) override;
  void Unregister(CWindowLessElement* element) override;

  // ---- the window skeleton ----
  // Registers a host window class (double clicks, pointer-sized extra bytes for the object, arrow
  // cursor) once per process.
  static bool RegisterWindowClass(const wchar_t* className);
  // Creates the layered window with this object bound at WM_NCCREATE.
  HWND CreateHostWindow(const wchar_t* className, const wchar_t* title, DWORD exStyle, DWORD style, int x, int y,
                        int w, int h, HWND owner);
  static LRESULT HostWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Paints the dirty rectangle (null: the client rectangle) of the tree into the surface and presents it.
  void RedrawLayered(CMemoryDib& surface, const RECT* dirty);
  // Draws the tree (not the root itself) over the paint rectangle.
  void DrawTree(gfx::Graphics* graphics, const RECT& paint);
  bool InTree(CWindowLessElement* element) const;

  // State kept visible for the windows and the tests.
  CWindowLessToolTip tooltip;
  CWindowLessElement* lastHit = nullptr;
  bool dragByAnyPoint = true;
  bool directRedraw = true;
  CWindowLessElement* CaptureElement() const { return capture_; }
  CWindowLessElement* FocusElement() const { return focus_; }
  CWindowLessElement* HoverElement() const { return hover_; }
  const RECT& DirtyRect() const { return dirtyRect_; }
  bool IsDirty() const { return dirty_; }
  size_t TimerCount() const { return timers_.size(); }
  UINT_PTR WindowTimerId(CWindowLessElement* element, int32_t id) const;
  size_t NameCount() const { return names_.size(); }

 protected:
  struct ElementTimer {
    CWindowLessElement* element;
    int32_t id;
    UINT_PTR windowId;
  };
  void AttachWindow(HWND hwnd);
  void PurgeDeferred(HWND hwnd);

  HWND hwnd_ = nullptr;
  std::map<std::wstring, CWindowLessElement*> names_;
  std::vector<ElementTimer> timers_;
  bool timerIdUsed_[kElementTimerCount] = {};
  bool tracking_ = false;
  bool dirty_ = true;
  bool captureHeld_ = false;
  bool destroying_ = false;
  CWindowLessElement* capture_ = nullptr;
  CWindowLessElement* focus_ = nullptr;
  CWindowLessElement* hover_ = nullptr;
  RECT dirtyRect_;
};
