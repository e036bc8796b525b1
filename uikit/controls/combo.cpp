/*
 * Implements a drop-down choice: an element inside the host window and a separate layered pop-up
 * window with the rows. A press on the element leads through DropDown to CreateListWindow and
 * ShowList, which also starts a mouse hook on the thread. A chosen row goes the other way: the
 * list hides first, then Choose hands the index to the owner, which changes its text and fires
 * EVT_SELCHANGE. The hook and the pointer to the open list are shared by all combos and are set
 * and cleared together.
 */
#include "uikit/controls/combo.h"

#include <algorithm>
#include <cstdlib>

#include "platform/gfx/gfx.h"
#include "platform/ui/gdi.h"
#include "uikit/container.h"
#include "uikit/resources/skin_help.h"

namespace {

// Set together with g_openList in ShowList and cleared together in RemoveHook. The hook procedure
// has no argument for a list, so it finds its target through these globals.
HHOOK g_hook = nullptr;
CComboList* g_openList = nullptr;

// Turns a COLORREF, with red in the low byte, into ARGB. 0x42B7F8 with the default alpha gives
// 0xFFF8B742.
gfx::ARGB Argb(COLORREF c, uint32_t alpha = 0xFF) {
  return (alpha << 24) | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
         static_cast<uint32_t>(GetBValue(c));
}

// Limits the height of the drop-down, not the number of items: further rows are reached by
// scrolling.
constexpr int kMaxRows = 12;

LRESULT CALLBACK ComboMouseHook(int code, WPARAM wParam, LPARAM lParam) {
  // Called first, while g_hook is still set: hiding the list below removes the hook and clears the
  // handle. The press itself is not swallowed and still reaches its window.
  const LRESULT next = CallNextHookEx(g_hook, code, wParam, lParam);
  if (code == HC_ACTION && g_openList != nullptr) {
    const UINT msg = static_cast<UINT>(wParam);
    const auto* info = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
    const bool press = msg == WM_LBUTTONDOWN || msg == WM_NCLBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_NCRBUTTONDOWN;
    // Presses on the list's own window are left to its message handler. SendMessageW returns after
    // the list is hidden, so that is done before the press is delivered.
    if (press && info != nullptr && info->hwnd != g_openList->window)
      SendMessageW(g_openList->window, WM_COMBO_LIST_HIDE, 0, 0);
  }
  return next;
}

// May be called with no hook installed. Clearing both globals lets the next ShowList install a
// hook again.
void RemoveHook() {
  if (g_hook != nullptr) UnhookWindowsHookEx(g_hook);
  g_hook = nullptr;
  g_openList = nullptr;
}

void DrawRowText(gfx::Graphics* g, const std::wstring& text, const gfx::Font& font, int left, int top, int right,
                 int bottom, COLORREF color) {
  gfx::StringFormat fmt(gfx::StringFormatFlagsNoWrap);
  fmt.SetLineAlignment(gfx::StringAlignment::Center);
  g->DrawString(text, font,
                gfx::RectF(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right - left),
                           static_cast<float>(bottom - top)),
                &fmt, gfx::SolidBrush(Argb(color)));
}

}  // namespace

// ---- list -----------------------------------------------------------------------------------------
CComboList::CComboList() : scrollbar(this) {}

// The window's back pointer is zeroed before DestroyWindow, so the messages sent during
// destruction go to DefWindowProcW and not to an object that is being torn down.
CComboList::~CComboList() {
  // Checked because another combo's list may be the open one, and its hook has to stay.
  if (g_openList == this) RemoveHook();
  if (window != nullptr && IsWindow(window)) {
    SetWindowLongPtrW(window, 0, 0);
    DestroyWindow(window);
  }
  window = nullptr;
}

CComboList* CComboList::OpenList() { return g_openList; }

// Capturing the mouse keeps a thumb drag going when the pointer leaves the list. While
// scrollbarHasMouse is set, mouse moves go to the scrollbar instead of the rows.
void CComboList::OnThumbCapture() {
  scrollbarHasMouse = true;
  SetCapture(window);
}

void CComboList::OnThumbRelease() {
  scrollbarHasMouse = false;
  // The capture is given back only if this window still holds it, so another window's capture is
  // left alone.
  if (window != nullptr && GetCapture() == window) ReleaseCapture();
}

void CComboList::AddString(const std::wstring& text) {
  items.push_back(text);
  UpdateScrollInfo();
}

void CComboList::AddListener(int32_t id, std::function<void(CWindowLessEvent*)> handler) {
  bindings.emplace_back(id, std::move(handler));
}

void CComboList::Notify(int32_t id, intptr_t param1) {
  // The event lives on the stack: a listener may use it during the call but must not keep the
  // pointer.
  CWindowLessEvent e{id, nullptr, param1, 0};
  // Goes by index and reads the size anew on each turn, so a binding that a handler adds is
  // reached in the same pass.
  for (size_t i = 0; i < bindings.size(); ++i)
    if (bindings[i].first == id && bindings[i].second) bindings[i].second(&e);
}

void CComboList::UpdateScrollInfo() {
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  // The scroll range is in pixels, not rows: 30 items of 20 pixels give 600.
  si.nMax = static_cast<int>(items.size()) * itemHeight;
  RECT c;
  if (window != nullptr) GetClientRect(window, &c);
  // The 10 pixels are the margins of 5 above and below the rows, so a client height of 250 gives a
  // page of 240. The page is never less than 1.
  si.nPage = static_cast<UINT>(std::max<LONG>(c.bottom - c.top - 10, 1));
  si.nPos = scrollbar.info.nPos;
  scrollbar.SetScrollInfo(si);
}

bool CComboList::IsShown() const { return window != nullptr && IsWindowVisible(window); }

// Creates the window once and reuses it on later drops. The size given here is provisional, since
// ShowList sets position and size each time.
bool CComboList::CreateListWindow(int width) {
  if (window != nullptr) return true;
  if (!GetClassInfoExW(nullptr, kClassName, nullptr)) {
    WNDCLASSEXW wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    // Room for one pointer at offset 0, where WindowProc keeps the list that belongs to the
    // window.
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (RegisterClassExW(&wc) == 0) return false;
  }
  // Shown through the layer's layered presentation, as every window of the toolkit is.
  CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_LAYERED, kClassName, L"", WS_POPUP | WS_CLIPCHILDREN, 0, 0,
                  width, 200, nullptr, nullptr, nullptr, this);
  // The handle was stored by WindowProc during WM_NCCREATE, from the pointer passed as the
  // creation parameter. If it is still null, the creation failed.
  return window != nullptr;
}

void CComboList::ScrollToSelection() {
  if (!scrollbar.IsActive()) return;
  // Aims to put the selected row 100 pixels below the top, so that rows before it stay in view.
  // With 30 rows of 20 and a page of 240, index 20 gives 300, while index 29 wants 480 and is held
  // at the last position, 360. With no selection (-1) the result is 0.
  const int64_t want = std::max<int64_t>(static_cast<int64_t>(itemHeight) * selectedIndex - 100, 0);
  // Computed in 64 bits because nPage is unsigned: a page larger than the range has to give a
  // negative number here, which the next line lifts to nMin.
  const int64_t last = static_cast<int64_t>(scrollbar.info.nMax) - scrollbar.info.nPage;
  scrollbar.info.nPos = static_cast<int>(std::max<int64_t>(std::min(want, last), scrollbar.info.nMin));
  if (window) InvalidateRect(window, nullptr, false);
}

void CComboList::ShowList(int height, int x, int y, int width) {
  if (window == nullptr) return;
  // Sent before scrolling and showing, so a change that a listener makes to the selection still
  // counts.
  Notify(COMBO_LIST_SHOWING, 0);
  hoverIndex = -1;
  ScrollToSelection();
  // Shown without activation, so the host window stays active and its combo keeps receiving the
  // keys. The size change also brings WM_SIZE, which places the scrollbar.
  SetWindowPos(window, HWND_TOPMOST, x, y, width, height, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  // Has to follow SetWindowPos, as the page size is read from the client area.
  UpdateScrollInfo();
  InvalidateRect(window, nullptr, false);
  if (g_hook == nullptr) {
    g_openList = this;
    // Limited to the current thread: presses in windows of other threads do not pass through this
    // hook.
    g_hook = SetWindowsHookExW(WH_MOUSE, ComboMouseHook, nullptr, GetCurrentThreadId());
  }
}

// Listeners are told while the window is still visible, so IsShown may yet return true inside a
// COMBO_LIST_HIDDEN handler.
void CComboList::HideList() {
  Notify(COMBO_LIST_HIDDEN, 0);
  if (window) ShowWindow(window, SW_HIDE);
  RemoveHook();
}

RECT CComboList::RowRect(int index) const {
  RECT c;
  if (window) GetClientRect(window, &c);
  const bool active = scrollbar.IsActive();
  // Rows start 5 pixels down and move up by the scroll position. With rowOffset 0, position 20 and
  // rows of 20, index 3 has its top at 5 - 20 + 60 = 45.
  const int top = 5 + rowOffset - (active ? scrollbar.info.nPos : 0) + index * itemHeight;
  return RECT{2, top, c.right - 2 - (active ? 18 : 0), top + itemHeight};
}

int CComboList::HitRow(POINT pt) const {
  RECT c;
  if (window) GetClientRect(window, &c);
  const bool active = scrollbar.IsActive();
  const RECT inside{c.left + 2, c.top + 5, c.right - 2 - (active ? 16 : 0), c.bottom - 5};
  // The margins are turned away before the division, which rounds toward zero: at y = 2
  // unscrolled, (2 - 5) / 20 is 0 and would name the first row.
  if (!PtInRect(&inside, pt)) return -1;
  // Reverses the sum in RowRect: y = 47 at scroll position 20 gives 62 / 20, row 3.
  const int index = (pt.y + (active ? scrollbar.info.nPos : 0) - 5) / itemHeight;
  // The empty space below the last row yields -1 as well.
  return index >= 0 && index < static_cast<int>(items.size()) ? index : -1;
}

// The owner is updated first, so listeners to COMBO_LIST_CHOSEN find the combo's new text in
// place. Callers hide the list before they come here.
void CComboList::Choose(int index) {
  if (owner) {
    owner->SelectAndNotify(index);
    owner->tipText = owner->text;
  }
  Notify(COMBO_LIST_CHOSEN, index);
}

// The arrows move just the highlight in the list; the combo's own index and text change on Enter,
// through Choose. Enter without a valid selection leaves the list open. The hover row is cleared
// so that it does not compete with the keyboard selection.
void CComboList::HandleKey(WPARAM vk) {
  hoverIndex = -1;
  const int count = static_cast<int>(items.size());
  if (vk == VK_DOWN || vk == VK_UP) {
    if (vk == VK_DOWN && selectedIndex < count - 1) ++selectedIndex;
    if (vk == VK_UP && selectedIndex > 0 && count > 0) --selectedIndex;
    ScrollToSelection();
    if (window) InvalidateRect(window, nullptr, false);
  } else if (vk == VK_RETURN && selectedIndex >= 0 && selectedIndex < count) {
    const int chosen = selectedIndex;
    HideList();
    Choose(chosen);
  }
}

void CComboList::Paint(gfx::Graphics* g) {
  RECT c;
  GetClientRect(window, &c);
  g->FillRectangle(gfx::SolidBrush(0xFFFFFFFFu), gfx::Rect(0, 0, c.right, c.bottom));
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const RECT row = RowRect(i);
    // Rows scrolled wholly out of the window are skipped; those cut by an edge are still drawn.
    if (row.bottom < 0 || row.top > c.bottom) continue;
    rowTextColor_ = 0;
    // On a row that is both selected and under the mouse, the hover colours win.
    if (i == selectedIndex || i == hoverIndex) {
      const bool hover = i == hoverIndex;
      FillVerticalGradient(g, row.left, row.top, row.right, row.bottom, hover ? hoverTop : selectedTop,
                           hover ? hoverBottom : selectedBottom);
      // The colour reaches DrawItem through this member, so overrides should draw their text with
      // rowTextColor_ to stay readable on the highlight.
      rowTextColor_ = 0xFFFFFF;
    }
    DrawItem(g, row, i);
  }
  rowTextColor_ = 0;
  // The scrollbar and the frame come last, to cover rows that run over the edges.
  if (scrollbar.IsActive()) scrollbar.Draw(g);
  g->DrawRectangle(gfx::Pen(Argb(0xD0D0D0)), gfx::Rect(0, 0, c.right - 1, c.bottom - 1));
}

void CComboList::DrawItem(gfx::Graphics* g, const RECT& row, int index) {
  const gfx::Font font(ToolkitFontFamily(), 12.0f);
  DrawRowText(g, items[static_cast<size_t>(index)], font, row.left + 8, row.top, row.right, row.bottom, rowTextColor_);
}

void CComboListEx::DrawItem(gfx::Graphics* g, const RECT& row, int index) {
  const gfx::Font font(ToolkitFontFamily(), 14.0f);
  const std::wstring& text = items[static_cast<size_t>(index)];
  // Looks for two characters, a backslash and an n, not a line feed; hence the step of 2 below. In
  // "Rome\nItaly" the split is at 4 and the second line starts at 6. Later marks stay in the
  // second line as plain text.
  const size_t split = text.find(L"\\n");
  const int middle = (row.top + row.bottom) / 2;
  if (split != std::wstring::npos) {
    // Each line gets 16 pixels on its side of the middle: in a row from 0 to 40, the lines take 4
    // to 20 and 20 to 36. Two-line rows thus need an itemHeight of at least 32.
    DrawRowText(g, text.substr(0, split), font, row.left + 8, middle - 16, row.right, middle, rowTextColor_);
    DrawRowText(g, text.substr(split + 2), font, row.left + 8, middle, row.right, middle + 16, rowTextColor_);
  } else {
    DrawRowText(g, text, font, row.left + 8, row.top, row.right, row.bottom, rowTextColor_);
  }
  // The last row gets no separator.
  if (index + 1 < static_cast<int>(items.size()))
    g->DrawLine(gfx::Pen(0xFEC8C8C8u), row.left, row.bottom - 1, row.right, row.bottom - 1);
}

// Paints into a memory bitmap and passes it to the layered window with its alpha. The bitmap is
// kept between paints and made anew when the window size changes.
void CComboList::PaintWindow() {
  HDC screen = GetDC(window);
  if (screen == nullptr) return;
  RECT wr;
  GetWindowRect(window, &wr);
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  if (w > 0 && h > 0) {
    if (surface_.dc == nullptr) surface_.dc = CreateCompatibleDC(screen);
    if (surface_.width != w || surface_.height != h) surface_.Create(screen, w, h);
    if (surface_.bits != nullptr) {
      surface_.ClearRect(0, 0, w, h);
      {
        // The inner scope ends the drawing object before the bitmap is handed to
        // UpdateLayeredWindow.
        gfx::Graphics g(surface_.bits, surface_.width, surface_.height, surface_.width * 4);
        Paint(&g);
      }
      // The destination is the window's present corner, so the update changes the picture and not
      // the position.
      POINT dst{wr.left, wr.top}, src{0, 0};
      SIZE size{w, h};
      BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      UpdateLayeredWindow(window, screen, &dst, &size, surface_.dc, &src, 0, &blend, ULW_ALPHA);
    }
  }
  ReleaseDC(window, screen);
}

// Messages that leave handled false go on to DefWindowProcW, and the value returned here is then
// dropped. The combo also calls this directly to pass on the wheel.
LRESULT CComboList::HandleListMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  switch (msg) {
    // Forgets the handle, so the next drop creates a new window and the destructor does not touch
    // the old one.
    case WM_DESTROY: window = nullptr; return 0;
    case WM_SIZE: {
      const int w = LOWORD(static_cast<uintptr_t>(lParam)), h = HIWORD(static_cast<uintptr_t>(lParam));
      // A strip 16 pixels wide inside the frame: in a window 200 wide it runs from 183 to 199.
      scrollbar.rect = RECT{w - 17, 1, w - 1, h - 1};
      scrollbar.info.nPage = static_cast<UINT>(std::max(h - 10, 1));
      return 0;
    }
    case WM_PAINT: {
      handled = true;
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      PaintWindow();
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: handled = true; return 1;
    // A click in the list must not take the activation from the host window.
    case WM_MOUSEACTIVATE: handled = true; return MA_NOACTIVATE;
    case WM_MOUSEMOVE: {
      handled = true;
      if (scrollbarHasMouse) return scrollbar.HandleMouse(msg, wParam, pt.x, pt.y);
      const int hit = HitRow(pt);
      // Repaints when the row under the mouse changes, not on every move.
      if (hit != hoverIndex) {
        hoverIndex = hit;
        InvalidateRect(hwnd, nullptr, false);
      }
      TRACKMOUSEEVENT tme;
      tme.dwFlags = TME_LEAVE;
      tme.hwndTrack = hwnd;
      tme.dwHoverTime = 0xFFFFFFFFu;
      // A leave request is used up once it has been reported, so every move renews it. The
      // resulting WM_MOUSELEAVE closes the lists that have closeOnMouseLeave set.
      TrackMouseEvent(&tme);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      handled = true;
      // The scrollbar is asked first; a press that it takes neither chooses a row nor closes the
      // list.
      if (scrollbar.HandleMouse(msg, wParam, pt.x, pt.y)) return 0;
      selectedIndex = HitRow(pt);
      // Copied because HideList runs listeners before the choice is passed on. A press on the
      // margin gives -1 and closes the list without a choice.
      const int chosen = selectedIndex;
      HideList();
      if (chosen >= 0) Choose(chosen);
      return 0;
    }
    case WM_LBUTTONUP:
      handled = true;
      if (scrollbarHasMouse && scrollbar.IsActive()) {
        if (scrollbar.dragging) {
          scrollbar.dragging = false;
          OnThumbRelease();
        }
        return 1;
      }
      return 0;
    case WM_MOUSEWHEEL:
      if (scrollbar.IsActive()) {
        const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
        // One row per full notch: a delta of 240 moves two rows, while less than WHEEL_DELTA moves
        // none.
        const int notches = std::abs(delta) / WHEEL_DELTA;
        for (int i = 0; i < notches; ++i)
          scrollbar.SetPos(delta > 0 ? scrollbar.info.nPos - itemHeight : scrollbar.info.nPos + itemHeight);
        InvalidateRect(hwnd, nullptr, false);
        UpdateWindow(hwnd);
      }
      return 0;
    // The capture can also be taken away in mid-drag. Without this, later moves would still go to
    // the scrollbar.
    case WM_CAPTURECHANGED:
      scrollbar.dragging = false;
      scrollbarHasMouse = false;
      return 0;
    case WM_MOUSELEAVE:
      if (closeOnMouseLeave) HideList();
      return 0;
    case WM_COMBO_LIST_HIDE:
      handled = true;
      HideList();
      return 0;
    default: return 0;
  }
}

LRESULT CALLBACK CComboList::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CComboList*>(GetWindowLongPtrW(hwnd, 0));
  // Messages that arrive before WM_NCCREATE find no list yet and get default handling. WM_NCCREATE
  // brings the pointer, which is stored for all later messages.
  if (self == nullptr && msg == WM_NCCREATE) {
    self = static_cast<CComboList*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(self));
    if (self) self->window = hwnd;
  }
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  bool handled = false;
  const LRESULT r = self->HandleListMessage(hwnd, msg, wParam, lParam, handled);
  return handled ? r : DefWindowProcW(hwnd, msg, wParam, lParam);
}

// ---- combo ----------------------------------------------------------------------------------------
CComboElement::CComboElement(CWindowLessContainer* c) : CWindowLessStatic(c) {
  list = new CComboList();
  list->owner = this;
}

CComboElement::~CComboElement() { delete list; }

// The caller owns the result; the combo's own list is not replaced.
CComboList* CComboElement::CreateDropList() {
  auto* l = new CComboList();
  l->owner = this;
  return l;
}

// An index out of range is ignored, so -1 does not clear the choice. No event is fired: code that
// sets a value uses this, while a user's choice comes through SelectAndNotify.
void CComboElement::SetCurSel(int index) {
  if (index < 0 || index >= static_cast<int>(list->items.size())) return;
  currentIndex = index;
  list->selectedIndex = index;
  SetText(list->items[static_cast<size_t>(index)].c_str());
  Invalidate();
}

void CComboElement::SelectAndNotify(int index) {
  SetCurSel(index);
  FireEvent(EVT_SELCHANGE, 0, 0);
  // Focus moves on after the event, so handlers run before nextElement receives it.
  if (nextElement && container) container->SetFocus(nextElement);
}

void CComboElement::GetScreenRect(RECT* out) {
  RECT r = GetAbsoluteRect();
  POINT tl{r.left, r.top}, br{r.right, r.bottom};
  if (container) {
    ClientToScreen(container->GetHwnd(), &tl);
    ClientToScreen(container->GetHwnd(), &br);
  }
  *out = RECT{tl.x, tl.y, br.x, br.y};
}

void CComboElement::DropDown() {
  // Comes first so that an override can fill the list before its rows are counted.
  BeforeDropDown();
  RECT screen;
  GetScreenRect(&screen);
  // The focus is taken before the list appears, because losing it hides the list.
  if (container) container->SetFocus(this);
  const int rows = std::min(static_cast<int>(list->items.size()), kMaxRows);
  // Three items give 70 pixels and twelve or more give 250, with the margins of 5 above and below
  // included. The 20 matches the default itemHeight.
  const int height = rows * 20 + 10;
  if (!list->CreateListWindow(screen.right - screen.left)) return;
  list->ShowList(height, screen.left, screen.bottom + 1, screen.right - screen.left);
}

LRESULT CComboElement::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg == WM_LBUTTONDOWN) {
    if (list->IsShown()) list->HideList();
    else DropDown();
  } else if (msg == WM_MOUSEWHEEL) {
    // The open list scrolls while the mouse is over the combo. The wheel is taken here: the host hands
    // it to the focused combo and then to the one under the mouse, which would scroll twice.
    if (list->IsShown() && list->scrollbar.IsActive()) {
      list->HandleListMessage(list->window, msg, wParam, lParam, handled);
      handled = true;
    }
  }
  (void)hwnd;
  return 0;
}

void CComboElement::OnKillFocus() {
  CWindowLessEvent hidden{COMBO_LIST_HIDDEN, nullptr, 0, 0};
  // This loop uses iterators over bindings, so a COMBO_LIST_HIDDEN handler must not add listeners.
  // It runs on every loss of focus, even if the list was not open.
  for (auto& [id, handler] : list->bindings)
    if (id == COMBO_LIST_HIDDEN && handler) handler(&hidden);
  if (list->window) ShowWindow(list->window, SW_HIDE);
  RemoveHook();
  focused = false;
  if (container) container->ReleaseFocus(this);
}

// ---- skinned combo --------------------------------------------------------------------------------
CComboElementEx::CComboElementEx(CWindowLessContainer* c) : CComboElement(c) {
  // The base constructor has already made a plain list. It is replaced before any listener is
  // added, since listeners belong to the list object and would be lost with it.
  delete list;
  list = new CComboListEx();
  list->owner = this;
  image = GetSkinImage(L"combobox.bmp");
  imagePushed = GetSkinImage(L"combobox_pushed.bmp");
  // These handlers keep the arrow button in step with the list. They hold a bare pointer to the
  // combo, which works because the combo owns the list and the list's destructor sends no
  // notifications.
  list->AddListener(COMBO_LIST_SHOWING, [this](CWindowLessEvent*) {
    pushed = true;
    Invalidate();
  });
  list->AddListener(COMBO_LIST_HIDDEN, [this](CWindowLessEvent*) {
    pushed = false;
    Invalidate();
  });
}

bool CComboElementEx::OnKeyMessage(UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_KEYDOWN) {
    // Arrow keys act while the list is open; all key-downs count as taken either way.
    if ((wParam == VK_UP || wParam == VK_DOWN) && list->IsShown()) list->HandleKey(wParam);
    return true;
  }
  // Enter is acted on as a character and still reported as not taken.
  if (msg == WM_CHAR && wParam == 13 && list->IsShown()) list->HandleKey(VK_RETURN);
  return false;
}

void CComboElementEx::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT R = GetAbsoluteRect();
  const int w = R.right - R.left, h = R.bottom - R.top;
  g->FillRectangle(gfx::SolidBrush(0xFEFFFFFFu), gfx::Rect(R.left, R.top, w, h));
  // The arrow button is 20 pixels wide, just inside the frame: with a right edge of 100 it spans
  // 79 to 99. The text below ends one pixel before it.
  const RECT button{R.right - 21, R.top + 1, R.right - 1, R.bottom - 1};
  gfx::Image* face = pushed ? imagePushed : image;
  if (enabled) DrawImageStretched(face, button, g);
  else DrawImageGray(face, button, g);
  if (!text.empty()) {
    gfx::StringFormat fmt(gfx::StringFormatFlagsNoWrap);
    const gfx::Font font(ToolkitFontFamily(), 12.0f);
    g->DrawString(text, font,
                  gfx::RectF(static_cast<float>(R.left), static_cast<float>(R.top + 3),
                             static_cast<float>(button.left - 1 - R.left), static_cast<float>(R.bottom - 1 - R.top - 3)),
                  &fmt, gfx::SolidBrush(enabled ? 0xFF000000u : Argb(RGB(172, 168, 153), 0xFE)));
  }
  g->DrawRectangle(gfx::Pen(enabled ? 0xFED0D0D0u : 0xFEACA899u), gfx::Rect(R.left, R.top, w - 1, h - 1));
}
