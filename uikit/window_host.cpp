/*
 * Turns the messages of one native window into calls on a tree of windowless elements and paints
 * that tree into a layered surface. HostWindowProc finds the object in the window's extra bytes,
 * calls HandleMessage and then AfterDispatch, which repaints the gathered dirty rectangle or
 * starts a drag. DispatchMessage routes by focus, capture and hit test. The element pointers kept
 * between messages are raw, so OnElementDestroyed has to clear them when an element goes. Messages
 * meant for later travel as heap records through the window's queue.
 */
#include "uikit/window_host.h"

#include <algorithm>

#include "platform/ui/gdi.h"

// ---- deferred element messages --------------------------------------------------------------------
bool PostDeferredElementMessage(CWindowLessElement* element, UINT message, WPARAM wParam, LPARAM lParam) {
  if (element == nullptr || element->container == nullptr) return false;
  auto* record = new CDeferredElementMsg{element, message, wParam, lParam};
  // Once the post succeeds the record belongs to the queue, and DispatchMessage or a purge loop
  // deletes it; on failure nobody else has seen it, so it is deleted here.
  if (!PostMessageW(element->container->GetHwnd(), WM_ELEMENT_DEFERRED, 0, reinterpret_cast<LPARAM>(record))) {
    delete record;
    return false;
  }
  return true;
}

// ---- tooltip --------------------------------------------------------------------------------------
bool CWindowLessToolTip::Create(HWND owner) {
  // Shared by all tooltips; it stays false after a failed initialisation, so the next Create tries
  // again.
  static bool controlsReady = false;
  if (!controlsReady) {
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = 8;
    icc.dwICC = ICC_BAR_CLASSES;
    controlsReady = InitCommonControlsEx(&icc);
  }
  tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr, nullptr);
  if (tip_ == nullptr) return false;
  SetWindowPos(tip_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SendMessageW(tip_, TTM_SETMAXTIPWIDTH, 0, 240);
  return true;
}

void CWindowLessToolTip::ShowTip(const std::wstring& text, HWND owner, CWindowLessElement* element, const RECT& rect) {
  // The tool is given a pointer into this member, because the caller's string may be a temporary.
  text_ = text;
  if (tip_ == nullptr && !Create(owner)) return;
  // A tool is identified by its window and uId, and uId is 0 throughout, so the old one has to be
  // removed under the previous owner before owner_ is overwritten.
  if (registered_ && (owner_ != owner || element_ != element)) {
    TOOLINFOW ti;
    ti.hwnd = owner_;
    ti.uId = 0;
    SendMessageW(tip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    registered_ = false;
  }
  owner_ = owner;
  element_ = element;
  TOOLINFOW ti;
  ti.cbSize = 44;
  // With TTF_SUBCLASS the control watches the owner's mouse messages itself, so nothing has to
  // relay them.
  ti.uFlags = TTF_SUBCLASS;
  ti.hwnd = owner;
  ti.uId = 0;
  ti.rect = rect;
  ti.lpszText = text_.c_str();
  SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  registered_ = true;
  ++registrations_;
}

void CWindowLessToolTip::HideTip() {
  text_.clear();
  if (tip_ != nullptr && owner_ != nullptr && registered_) {
    TOOLINFOW ti;
    ti.hwnd = owner_;
    ti.uId = 0;
    SendMessageW(tip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    registered_ = false;
  }
  // Cleared even when no tool was registered, so that the next move over the same element shows
  // its tip again.
  element_ = nullptr;
}

void CWindowLessToolTip::Destroy() {
  // The system destroys an owned window together with its owner, so the handle may already be
  // dead. A second call finds null and does no harm; the host's destructor and the tooltip's own
  // both come here.
  if (tip_ != nullptr && IsWindow(tip_)) DestroyWindow(tip_);
  tip_ = nullptr;
  registered_ = false;
  element_ = nullptr;
  text_.clear();
}

// ---- host -----------------------------------------------------------------------------------------
CWindowLessContainerImp::CWindowLessContainerImp() : CWindowLessElement(static_cast<CWindowLessContainer*>(this)) {
  hitTestable = false;  // a click on the bare window hits no element
}

CWindowLessContainerImp::~CWindowLessContainerImp() {
  // Set first, because OnElementDestroyed returns at once while it is true and so leaves alone the
  // lists being torn down here.
  destroying_ = true;
  // The extra bytes must still name this object; otherwise the window is no longer bound to it and
  // must not be touched.
  const bool windowLives = hwnd_ != nullptr && IsWindow(hwnd_) &&
                           GetWindowLongPtrW(hwnd_, 0) == reinterpret_cast<LONG_PTR>(this);
  // A window that outlives its object stops the element timers, which have no one to go to now.
  if (windowLives)
    for (const ElementTimer& t : timers_) ::KillTimer(hwnd_, t.windowId);
  timers_.clear();
  names_.clear();
  tooltip.Destroy();
  if (windowLives) {
    // Later messages then find a null slot and go to DefWindowProcW instead of a deleted object.
    SetWindowLongPtrW(hwnd_, 0, 0);
    if (captureHeld_ && GetCapture() == hwnd_) ::ReleaseCapture();
  }
  // The tree goes while the host part still exists; the element base must not call back into it.
  for (CWindowLessElement* child : children) delete child;
  children.clear();
  container = nullptr;
}

LRESULT CWindowLessContainerImp::DefaultWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

void CWindowLessContainerImp::Redraw(const RECT*) {}

// Compares addresses only and never reads through element, so a pointer to an element already
// deleted can be tested. The root counts as part of its own tree.
bool CWindowLessContainerImp::InTree(CWindowLessElement* element) const {
  if (element == this) return true;
  std::vector<const CWindowLessElement*> stack{this};
  while (!stack.empty()) {
    const CWindowLessElement* e = stack.back();
    stack.pop_back();
    for (const CWindowLessElement* c : e->children) {
      if (c == element) return true;
      stack.push_back(c);
    }
  }
  return false;
}

// The switch does the host's own bookkeeping; cases that break go on to the focused element, and
// mouse messages then to the capture holder or the element hit. The handled flag decides whether
// HostWindowProc returns this result or that of DefWindowProcW.
LRESULT CWindowLessContainerImp::DispatchMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  handled = false;
  switch (msg) {
    case WM_ELEMENT_DEFERRED: {
      auto* record = reinterpret_cast<CDeferredElementMsg*>(lParam);
      if (record != nullptr && InTree(record->element)) {
        // The inner flag is dropped: the message was posted, so no sender waits for an answer.
        bool inner = false;
        record->element->HandleMessage(hwnd, record->message, record->wParam, record->lParam, inner);
      }
      delete record;
      handled = true;
      return 1;
    }
    case WM_TIMER: {
      if (wParam < kFirstElementTimerId) return 1;  // the window's own timers
      for (const ElementTimer& t : timers_) {
        if (t.windowId != wParam) continue;
        handled = true;
        // The loop ends right after this call, since the element may start or kill timers in it
        // and so invalidate the iteration over timers_.
        t.element->OnTimer(t.id);
        break;
      }
      return 1;
    }
    case WM_SIZE:
      GetClientRect(hwnd, &rect);
      break;
    case WM_PAINT: {
      // The window shows its layered surface, presented by Redraw; a paint request is only validated.
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      handled = true;
      return 0;
    }
    case WM_MOUSEMOVE:
      // Leave tracking lasts until the pointer leaves, so one request is enough. If it fails the
      // flag stays false and the next move asks again.
      if (!tracking_) {
        TRACKMOUSEEVENT tme;
        tme.dwFlags = TME_HOVER | TME_LEAVE;
        tme.hwndTrack = hwnd;
        tme.dwHoverTime = 1;
        tracking_ = TrackMouseEvent(&tme);
      }
      break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      if (msg == WM_LBUTTONDOWN) ::SetFocus(hwnd);
      if (focus_ != nullptr) {
        // Tested here because lastHit still holds the result of an earlier message, and the
        // routing below comes too late for this decision.
        lastHit = HitTest(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        if (focus_ != lastHit) focus_->OnKillFocus();
      }
      break;
    case WM_MOUSELEAVE:
      // No move message arrives once the pointer is outside, so the hover has to end here.
      // Clearing tracking_ lets the next move request tracking again.
      if (hover_ != nullptr) hover_->SetHover(false);
      hover_ = nullptr;
      tracking_ = false;
      break;
    case WM_GETDLGCODE:
      if (focus_ != nullptr) {
        handled = true;
        // Keeps a dialog's keyboard handling from taking Tab, Enter and the arrow keys away from
        // the focused element.
        return DLGC_WANTALLKEYS;
      }
      break;
    case WM_KILLFOCUS:
      if (focus_ != nullptr) focus_->OnKillFocus();
      break;
    case WM_CAPTURECHANGED:
      // The window lost the mouse (disabled under a box, or taken by another window): the element that
      // held it stops, and the window's next clicks go where they fall.
      if (capture_ != nullptr && captureHeld_ && reinterpret_cast<HWND>(lParam) != hwnd) {
        // The fields are cleared before the element is told, so a ReleaseCapture call it makes
        // from CancelCapture no longer matches and returns at once.
        CWindowLessElement* held = capture_;
        capture_ = nullptr;
        captureHeld_ = false;
        held->CancelCapture();
      }
      break;
    default:
      break;
  }
  // Everything reaches the focused element first: keys, characters and the rest.
  if (focus_ != nullptr && focus_->OnKeyMessage(msg, wParam, lParam)) {
    handled = true;
    return 1;
  }
  // Other messages end here unhandled and go to DefWindowProcW. WM_MOUSELEAVE and the non-client
  // mouse messages also lie outside this range.
  if (msg < WM_MOUSEMOVE || msg > WM_MOUSEHWHEEL) return 0;
  // While an element holds the capture there is no hit test below, so hover and tooltip stay as
  // they were during a drag.
  if (capture_ != nullptr) {
    bool inner = false;
    LRESULT r = capture_->HandleMessage(hwnd, msg, wParam, lParam, inner);
    handled = inner;
    return inner ? r : 0;
  }
  // The wheel goes to the focused element first, and to the one under the pointer only if that
  // leaves it unhandled.
  if (msg == WM_MOUSEWHEEL && focus_ != nullptr) {
    bool inner = false;
    LRESULT r = focus_->HandleMessage(hwnd, msg, wParam, lParam, inner);
    if (inner) {
      handled = true;
      return r;
    }
  }
  POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  // Wheel messages carry screen coordinates, the others client ones. With the client area at (100,
  // 50), a wheel turn at (130, 90) becomes (30, 40).
  if (msg == WM_MOUSEWHEEL || msg == WM_MOUSEHWHEEL) ScreenToClient(hwnd, &pt);
  CWindowLessElement* hit = HitTest(pt.x, pt.y);
  lastHit = hit;
  if (hit != hover_) {
    if (hover_ != nullptr) hover_->SetHover(false);
    hover_ = hit;
    if (hover_ != nullptr) hover_->SetHover(true);
  }
  if (hit == nullptr) {
    tooltip.HideTip();
    return 0;
  }
  // The tool is registered again only when the element changes, not on each move within it.
  if (tooltip.CurrentElement() != hit) tooltip.ShowTip(hit->GetTipText(), hwnd, hit, hit->GetAbsoluteRect());
  return hit->HandleMessage(hwnd, msg, wParam, lParam, handled);
}

void CWindowLessContainerImp::AfterDispatch(HWND hwnd, UINT msg, bool handled, LPARAM lParam) {
  // A left press that hit no element and was not handled is passed on as a press on the caption,
  // which starts the system's own window move.
  if (dragByAnyPoint && msg == WM_LBUTTONDOWN && !handled && lastHit == nullptr)
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, lParam);
  if (dirty_) {
    // The rectangle is copied and reset before painting, so an Invalidate call made during Redraw
    // is kept for the next pass instead of being wiped.
    RECT taken = dirtyRect_;
    dirty_ = false;
    SetRectEmpty(&dirtyRect_);
    if (directRedraw) Redraw(&taken);
    else InvalidateRect(hwnd, &taken, false);
  }
}

void CWindowLessContainerImp::Invalidate(CWindowLessElement* element) {
  if (hwnd_ == nullptr) return;
  RECT r;
  if (element != nullptr) r = element->GetAbsoluteRect();
  else GetClientRect(hwnd_, &r);
  // Grows to the bounding box of both: (0, 0, 10, 10) and (20, 5, 30, 15) give (0, 0, 30, 15).
  UnionRect(&dirtyRect_, &dirtyRect_, &r);
  dirty_ = true;
  // Brings a WM_PAINT even when the change was made outside message handling; AfterDispatch then
  // does the repaint.
  InvalidateRect(hwnd_, nullptr, false);
}

bool CWindowLessContainerImp::SetCapture(CWindowLessElement* element) {
  if (element != capture_) {
    // The former holder is told before capture_ changes. An element that already holds the capture
    // skips all this and still gets true.
    if (capture_ != nullptr) capture_->CancelCapture();
    ::SetCapture(hwnd_);
    captureHeld_ = true;
    capture_ = element;
  }
  return capture_ != nullptr;
}

void CWindowLessContainerImp::ReleaseCapture(CWindowLessElement* element) {
  if (element == nullptr || element != capture_) return;
  // Both fields are cleared before the Win32 call, because that sends WM_CAPTURECHANGED to this
  // window straight away, and the case there would otherwise cancel an element that let go by
  // itself.
  capture_ = nullptr;
  if (captureHeld_) {
    captureHeld_ = false;
    ::ReleaseCapture();
  }
}

void CWindowLessContainerImp::SetFocus(CWindowLessElement* element) {
  if (element != focus_) {
    // The old element is told while focus_ still names it, so a ReleaseFocus call from there
    // matches; the new one is told once it is stored.
    if (focus_ != nullptr) focus_->OnKillFocus();
    focus_ = element;
    if (focus_ != nullptr) focus_->OnSetFocus();
  }
  // Asked for even when the element is unchanged, as the window may have lost the keyboard in the
  // meantime.
  if (hwnd_ != nullptr) ::SetFocus(hwnd_);
}

void CWindowLessContainerImp::ReleaseFocus(CWindowLessElement* element) {
  if (element == focus_) focus_ = nullptr;
}

UINT_PTR CWindowLessContainerImp::SetTimer(CWindowLessElement* element, int32_t id, UINT periodMs) {
  // Starting a running timer again replaces it: its old slot is freed first, so one element and id
  // never hold two.
  KillTimer(element, id);
  int slot = 0;
  while (slot < kElementTimerCount && timerIdUsed_[slot]) ++slot;
  // With every id in use the timer is not started.
  if (slot == kElementTimerCount || element == nullptr || hwnd_ == nullptr) return 0;
  timerIdUsed_[slot] = true;
  // The lowest free slot gives the window's id: with slots 0 and 1 taken, slot 2 makes 1002.
  // WM_TIMER maps it back to the element and its own id.
  const UINT_PTR windowId = kFirstElementTimerId + slot;
  timers_.push_back(ElementTimer{element, id, windowId});
  return ::SetTimer(hwnd_, windowId, periodMs, nullptr);
}

void CWindowLessContainerImp::KillTimer(CWindowLessElement* element, int32_t id) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const ElementTimer& t) { return t.element == element && t.id == id; });
  if (it == timers_.end()) return;
  if (hwnd_ != nullptr) ::KillTimer(hwnd_, it->windowId);
  // Ids 1000 to 1799 map to slots 0 to 799, so the check keeps the index inside the array.
  if (it->windowId >= kFirstElementTimerId && it->windowId < kFirstElementTimerId + kElementTimerCount)
    timerIdUsed_[it->windowId - kFirstElementTimerId] = false;
  timers_.erase(it);
}

UINT_PTR CWindowLessContainerImp::WindowTimerId(CWindowLessElement* element, int32_t id) const {
  for (const ElementTimer& t : timers_)
    if (t.element == element && t.id == id) return t.windowId;
  // Zero cannot be mistaken for a timer, as element ids start at 1000.
  return 0;
}

void CWindowLessContainerImp::OnElementDestroyed(CWindowLessElement* element) {
  if (destroying_) return;
  if (capture_ == element) {
    capture_ = nullptr;
    // The pointer grab must not outlive the element that asked for it.
    if (captureHeld_) {
      captureHeld_ = false;
      ::ReleaseCapture();
    }
  }
  if (focus_ == element) focus_ = nullptr;
  if (hover_ == element) hover_ = nullptr;
  if (lastHit == element) lastHit = nullptr;
  if (tooltip.CurrentElement() == element) tooltip.HideTip();
  Unregister(element);
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    // The ids are collected first because KillTimer erases from timers_, which would break a loop
    // running over it.
    std::vector<int32_t> ids;
    for (const ElementTimer& t : timers_)
      if (t.element == element) ids.push_back(t.id);
    for (int32_t id : ids) KillTimer(element, id);
  }
}

void CWindowLessContainerImp::RegisterName(const std::wstring& name, CWindowLessElement* element) {
  // A name registered again goes to the later element.
  names_[name] = element;
}

void CWindowLessContainerImp::Unregister(CWindowLessElement* element) {
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    if (it->second == element) {
      names_.erase(it);
      return;
    }
  }
}

// ---- window skeleton ------------------------------------------------------------------------------
bool CWindowLessContainerImp::RegisterWindowClass(const wchar_t* className) {
  if (GetClassInfoExW(nullptr, className, nullptr)) return true;
  WNDCLASSEXW wc;
  // Without CS_DBLCLKS the window would get no double-click messages.
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = HostWindowProc;
  wc.cbWndExtra = sizeof(LONG_PTR);  // holds the object
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  return RegisterClassExW(&wc) != 0;
}

HWND CWindowLessContainerImp::CreateHostWindow(const wchar_t* className, const wchar_t* title, DWORD exStyle,
                                               DWORD style, int x, int y, int w, int h, HWND owner) {
  // The object travels as the creation parameter, where HostWindowProc picks it up. WS_EX_LAYERED
  // is added for each window because RedrawLayered presents with UpdateLayeredWindow.
  return CreateWindowExW(exStyle | WS_EX_LAYERED, className, title, style, x, y, w, h, owner, nullptr, nullptr, this);
}

void CWindowLessContainerImp::AttachWindow(HWND hwnd) {
  // Runs before WM_NCCREATE is handled, so hwnd_ can be used during creation, before
  // CreateWindowExW has returned.
  hwnd_ = hwnd;
  GetClientRect(hwnd, &rect);
}

void CWindowLessContainerImp::PurgeDeferred(HWND hwnd) {
  // Deferred records still queued for a window that goes are freed, not leaked.
  MSG m;
  for (int i = 0; i < 100000 && PeekMessageW(&m, hwnd, WM_ELEMENT_DEFERRED, WM_ELEMENT_DEFERRED, PM_REMOVE); ++i)
    delete reinterpret_cast<CDeferredElementMsg*>(m.lParam);
}

LRESULT CWindowLessContainerImp::HostWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CWindowLessContainerImp*>(GetWindowLongPtrW(hwnd, 0));
  // The slot is null before WM_NCCREATE and again after the object has let go; such messages get
  // the system's default handling.
  if (self == nullptr) {
    if (msg != WM_NCCREATE) {
      // No object is left to free queued records, and this is the window's last message, so it is
      // done here.
      if (msg == WM_NCDESTROY) {
        MSG m;
        for (int i = 0; i < 100000 && PeekMessageW(&m, hwnd, WM_ELEMENT_DEFERRED, WM_ELEMENT_DEFERRED, PM_REMOVE); ++i)
          delete reinterpret_cast<CDeferredElementMsg*>(m.lParam);
      }
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    self = static_cast<CWindowLessContainerImp*>(cs->lpCreateParams);
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(self));
    self->AttachWindow(hwnd);
  }
  bool handled = false;
  LRESULT result = self->HandleMessage(hwnd, msg, wParam, lParam, handled);
  // The window's handling may have deleted the object (windows that delete themselves when destroyed).
  if (GetWindowLongPtrW(hwnd, 0) == reinterpret_cast<LONG_PTR>(self)) {
    self->AfterDispatch(hwnd, msg, handled, lParam);
    // Purges first, then unbinds both ways; the null hwnd_ tells the destructor that no window is
    // left to clean up.
    if (msg == WM_NCDESTROY) {
      self->PurgeDeferred(hwnd);
      SetWindowLongPtrW(hwnd, 0, 0);
      self->hwnd_ = nullptr;
    }
  }
  // Uses only locals, since self may be deleted by now.
  return handled ? result : DefWindowProcW(hwnd, msg, wParam, lParam);
}

void CWindowLessContainerImp::DrawTree(gfx::Graphics* graphics, const RECT& paint) {
  struct Walker {
    gfx::Graphics* g;
    const RECT& paint;
    void Walk(CWindowLessElement* e) {
      for (CWindowLessElement* c : e->children) {
        if (!c->visible) continue;  // hides its whole subtree
        RECT abs = c->GetAbsoluteRect(), overlap;
        // Parents are drawn before their children and later siblings over earlier ones. An element
        // outside the paint rectangle is skipped, but its children are still visited because they
        // may reach beyond it.
        if (IntersectRect(&overlap, &abs, &paint)) c->Draw(g);
        Walk(c);
      }
    }
  };
  Walker{graphics, paint}.Walk(this);
}

void CWindowLessContainerImp::RedrawLayered(CMemoryDib& surface, const RECT* dirty) {
  if (hwnd_ == nullptr) return;
  HDC screen = GetDC(hwnd_);
  if (screen == nullptr) return;
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  if (w <= 0 || h <= 0) {
    ReleaseDC(hwnd_, screen);
    return;
  }
  // The surface is made on first use and again whenever the window's size changes; otherwise it
  // keeps the last frame.
  if (surface.dc == nullptr) {
    surface.dc = CreateCompatibleDC(screen);
    surface.Create(screen, w, h);
    surface.ClearRect(0, 0, w, h);
  } else if (surface.width != w || surface.height != h) {
    surface.Create(screen, w, h);
    surface.ClearRect(0, 0, w, h);
  }
  if (surface.bits != nullptr) {
    RECT paint;
    if (dirty != nullptr) paint = *dirty;
    else GetClientRect(hwnd_, &paint);
    // The old pixels have to go first, or translucent elements would blend over their own previous
    // image.
    surface.ClearRect(paint.left, paint.top, paint.right - paint.left, paint.bottom - paint.top);
    {
      gfx::Graphics graphics(surface.bits, surface.width, surface.height, surface.width * 4);
      const gfx::GraphicsState state = graphics.Save();
      // Elements draw themselves whole, so without the clip one that only partly overlaps would
      // blend a second time over pixels that were not cleared.
      graphics.SetClip(gfx::Rect(paint.left, paint.top, paint.right - paint.left, paint.bottom - paint.top));
      DrawTree(&graphics, paint);
      graphics.Restore(state);
    }
    // The window's current position is passed back, so presenting does not move it.
    POINT dst{wr.left, wr.top}, src{0, 0};
    SIZE size{w, h};
    // The constant alpha of 255 adds no fading; transparency comes from each pixel's own alpha.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(hwnd_, screen, &dst, &size, surface.dc, &src, 0, &blend, ULW_ALPHA);
  }
  ReleaseDC(hwnd_, screen);
}
