/*
 * Runs a context menu as a modal loop over its own pop-up windows and returns the chosen id.
 * SkinTrackPopupMenu creates, sizes, places and paints the top pop-up; RunLoop then takes messages
 * from the queue, and Route passes them to the pop-up concerned. SelectItem, OpenSubmenu and
 * CloseSubmenus move the selection and grow or shrink the chain of nested pop-ups, which shares
 * one tracking state. EndMenu closes the windows and stores the result, while the pop-up states
 * are freed later, because handlers on the stack may still use them.
 */
#include "uikit/menu/skin_menu_window.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/os/debug_output.h"
#include "uikit/menu/skin_menu_paint.h"

namespace {

constexpr const wchar_t* kClassName = L"Skin_Menu";
constexpr DWORD kPopupExStyle = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;  // 0x80088
constexpr UINT kShowFlags = SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_NOOWNERZORDER;  // 0x251
// Route swallows this message, and RunLoop then goes straight to its idle branch without counting
// it as activity.
constexpr UINT kSystemTimer = 0x118;

// The innermost tracking that is running. SkinTrackPopupMenu saves the previous value and puts it
// back, so a menu opened from inside another menu's loop leaves the outer one current again.
SkinMenuTrackState* g_current = nullptr;

bool Enabled(const SkinMenuItem& item) { return (item.state & MFS_GRAYED) == 0; }
bool Separator(const SkinMenuItem& item) { return (item.type & MFT_SEPARATOR) != 0; }

// Gives null for -1 and for the other negative codes of FindPopup, so callers can pass a hit-test
// result or focusIndex unchecked and test the pointer.
SkinMenuItem* ItemAt(SkinPopupState* p, int index) {
  if (p == nullptr || p->menu == nullptr || index < 0 || index >= static_cast<int>(p->menu->count)) return nullptr;
  return &p->menu->items[index];
}

SkinMenuTrackState* TrackingOf(SkinPopupState* p) {
  return p != nullptr && p->windowObject != nullptr ? p->windowObject->tracking : nullptr;
}

void Repaint(SkinPopupState* p) {
  if (p != nullptr && p->windowObject != nullptr) SkinMenuPaint(p->windowObject);
}

// The area in which PlaceTop and PlaceNested keep the pop-ups: the primary screen, with its corner
// at 0,0.
RECT MonitorRect() { return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

POINT PointOf(LPARAM lp) { return POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}; }

void NotifyMenuSelect(SkinPopupState* p, WPARAM wParam, LPARAM lParam) {
  if (p != nullptr && p->ownerWindow != nullptr) SendNotifyMessageW(p->ownerWindow, WM_MENUSELECT, wParam, lParam);
}

// WM_MENUSELECT for one item of the pop-up (or for none).
void NotifyItemSelect(SkinPopupState* p, int index) {
  SkinMenuItem* item = ItemAt(p, index);
  if (item == nullptr) {
    NotifyMenuSelect(p, 0, 0);
    return;
  }
  // A nested item gets 0x10 added. The 0xA000 bits are cleared so that 0x8000 in the result comes
  // from the input mode alone.
  uint32_t flags = (item->type | item->state | (item->submenu ? 0x10u : 0u)) & ~0xA000u;
  SkinMenuTrackState* t = TrackingOf(p);
  if (t != nullptr && t->inputMode == -1) flags |= 0x8000;  // MF_MOUSESELECT
  // WM_MENUSELECT names an item that opens a menu by its position and a command by its id. For a
  // nested menu at index 2 the low word is 2, whatever its id field holds.
  const uint32_t id = item->submenu ? static_cast<uint32_t>(index) : item->id;
  NotifyMenuSelect(p, MAKEWPARAM(static_cast<int>(id), static_cast<int>(flags)), reinterpret_cast<LPARAM>(p->menu));
}

// The flag records that the timer runs, so stopping one that was not started does nothing. Flag
// and timer have to change together, because StartOpenTimer takes a set flag for a pending
// opening.
void StopTimer(SkinPopupState* p, UINT_PTR id, uint32_t flag) {
  if (!(p->flags & flag)) return;
  p->flags &= ~flag;
  if (p->window != nullptr) KillTimer(p->window, id);
}

// ---- placement ------------------------------------------------------------------------------------

void PlaceTop(SkinPopupState* p, int* x, int* y, int cx, int cy) {
  // Both axes work alike: a pop-up that passes the far edge is flipped to the other side of the
  // point, or pushed against the edge if it does not fit there. On a screen 1920 wide, x 1850 with
  // cx 100 becomes 1750 and the direction becomes left, which nested pop-ups then follow.
  const RECT m = MonitorRect();
  if (*x + cx > m.right) {
    *x = (*x - cx >= m.left && *x < m.right) ? *x - cx : m.right - cx;
    p->flags = (p->flags & ~(kPopupRight | kPopupLeft)) | kPopupLeft;
  }
  if (*x < m.left) {
    *x += cx;
    // This also catches a pop-up wider than the screen: the step above left x at right - cx, which
    // is negative, adding cx gives the right edge itself, and so the pop-up starts at the left
    // edge.
    if (*x >= m.right || *x < m.left) *x = m.left;
    p->flags = (p->flags & ~(kPopupRight | kPopupLeft)) | kPopupRight;
  }
  if (*y + cy > m.bottom) {
    *y = (*y - cy >= m.top && *y < m.bottom) ? *y - cy : m.bottom - cy;
    p->flags = (p->flags & ~(kPopupUp | kPopupDown)) | kPopupUp;
  }
  if (*y < m.top) {
    *y += cy;
    if (*y >= m.bottom || *y < m.top) *y = m.top;
    p->flags = (p->flags & ~(kPopupUp | kPopupDown)) | kPopupDown;
  }
}

POINT PlaceNested(SkinPopupState* parent, const SkinMenuItem& item, int width, int height) {
  const RECT m = MonitorRect();
  RECT pr{};
  GetWindowRect(parent->window, &pr);
  int x = pr.left + item.x + item.width;
  int y = pr.top + item.y;
  // Right of the item is the normal side; left is taken when the parent already went left and
  // there is room, or when the right side is too small. Leftwards the pop-up overlaps its parent
  // by 6 pixels: a parent at 500 and a width of 120 give x 386, with the right edge at 506.
  if (((parent->flags & kPopupLeft) && pr.left - width + 6 >= m.left) || x + width > m.right) x = pr.left - width + 6;
  if (y + height > m.bottom) {
    // Lines up the bottoms of pop-up and item: y 1000, item height 22 and height 200 give 822,
    // which ends at 1022. If that does not fit, the pop-up ends at the screen's bottom edge.
    const int aligned = y + item.height - height;
    y = (aligned >= m.top && aligned + height <= m.bottom) ? aligned : m.bottom - height;
  }
  // For a pop-up larger than the screen the top left corner wins, so its first items stay visible.
  return POINT{std::max<LONG>(x, m.left), std::max<LONG>(y, m.top)};
}

// ---- pop-ups --------------------------------------------------------------------------------------

void FreePopup(SkinPopupState* p);

// Makes a pop-up object, its state and its window; null (nothing left behind) when any cannot be made.
CSkinMenuWindow* MakePopup(SkinMenuTrackState* t, CSkinMenu* menu, HWND owner) {
  auto* object = new (std::nothrow) CSkinMenuWindow();
  auto* p = new (std::nothrow) SkinPopupState();
  // Deleting null does nothing, so one test covers the failure of either allocation.
  if (object == nullptr || p == nullptr) {
    delete object;
    delete p;
    return nullptr;
  }
  object->popup = p;
  object->tracking = t;
  p->windowObject = object;
  p->ownerWindow = owner;
  p->menu = menu;
  // The pop-up holds its own reference to the menu, given back in FreePopup. It is taken before
  // the window is made so that the failure path below, which also goes through FreePopup, stays
  // balanced.
  ++menu->useCount;
  // The object travels as the creation parameter, and SkinMenuWindowProc ties it to the window in
  // WM_CREATE. The size of 100 by 100 is provisional until MN_SIZEWINDOW.
  HWND hwnd = CreateWindowExW(kPopupExStyle, kClassName, L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                              object);
  if (hwnd == nullptr) {
    FreePopup(p);
    return nullptr;
  }
  p->window = hwnd;
  // Flags, top and the links to a parent are left for the caller to set.
  return object;
}

void CloseSubmenus(SkinPopupState* p);
int32_t SelectItem(SkinPopupState* p, int index);

// Frees the state and the object of a pop-up whose window is gone (or was never made).
void FreePopup(SkinPopupState* p) {
  if (p == nullptr) return;
  // The top pop-up owns the list of nested ones. Those whose windows are gone are unlinked and
  // freed here; for one that still has a window the deferral is lifted, so that its own WM_DESTROY
  // frees it.
  if (p->top == p) {
    for (SkinPopupState** link = &p->next; *link != nullptr;) {
      SkinPopupState* q = *link;
      if (q->flags & kPopupDestroyed) {
        *link = q->next;
        q->top = nullptr;
        FreePopup(q);
      } else {
        q->flags &= ~kPopupDeferFree;
        link = &q->next;
      }
    }
  }
  p->window = p->childWindow = p->parentWindow = nullptr;
  if (p->menu != nullptr) {
    // Cleared before the release, which may free the menu record.
    p->menu->ownerWindow = nullptr;
    SkinReleaseMenu(p->menu);
    p->menu = nullptr;
  }
  p->ownerWindow = p->deepestWindow = nullptr;
  CSkinMenuWindow* object = p->windowObject;
  p->windowObject = nullptr;
  if (object != nullptr) {
    object->popup = nullptr;
    delete object;
  }
  delete p;
}

// The loop is idle: the nested pop-ups that have gone are freed.
void FreeDestroyedNested(SkinPopupState* top) {
  // The variable link addresses the pointer that leads to q, so the first entry is unlinked like a
  // later one. RunLoop calls this between messages, not from inside a pop-up's handler.
  for (SkinPopupState** link = &top->next; *link != nullptr;) {
    SkinPopupState* q = *link;
    if (q->flags & kPopupDestroyed) {
      *link = q->next;
      FreePopup(q);
    } else {
      link = &q->next;
    }
  }
  top->flags &= ~kPopupFreePending;
}

// The window of a pop-up got WM_DESTROY.
void OnPopupDestroyed(CSkinMenuWindow* object, HWND hwnd) {
  SkinPopupState* p = object->popup;
  // The tie between window and object is cut first: later messages to this window go to
  // DefWindowProcW, because the object may be deleted before this function returns.
  object->window = nullptr;
  SetWindowLongPtrW(hwnd, 0, 0);
  if (p == nullptr) return;
  if (p->flags & kPopupChildOpen) CloseSubmenus(p);
  // The menu record can outlive the window, and a highlight left in it would be painted the next
  // time the menu is shown.
  if (SkinMenuItem* item = ItemAt(p, p->focusIndex)) item->state &= ~MFS_HILITE;
  // The timers are stopped while p->window is still set, since StopTimer needs it for KillTimer.
  StopTimer(p, kSkinMenuOpenTimer, kPopupOpenTimer);
  StopTimer(p, kSkinMenuHideTimer, kPopupHideTimer);
  p->flags |= kPopupDestroyed;
  p->window = nullptr;
  // A deferred pop-up is just marked, and its state is freed once the loop or SkinTrackPopupMenu
  // gets to it. Otherwise it is freed here, after which neither p nor object may be touched.
  if (p->flags & kPopupDeferFree) {
    if (p->top != nullptr) p->top->flags |= kPopupFreePending;
  } else {
    FreePopup(p);
  }
}

// MN_SIZEWINDOW: lays the menu out and sizes the window; MAKELONG(width, height), 0 for nothing to show.
LRESULT SizeWindow(SkinPopupState* p, bool apply) {
  CSkinMenu* menu = p->menu;
  SkinMenuCalcSize(menu, p->ownerWindow);
  const int cx = menu->count > 0 ? menu->width : 0, cy = menu->count > 0 ? menu->height : 0;
  // OpenSubmenu and SkinTrackPopupMenu take 0 as the sign to give up and destroy the window.
  if (cx == 0 || cy == 0) return 0;
  if (apply && p->window != nullptr) {
    RECT r{};
    GetWindowRect(p->window, &r);
    const bool visible = IsWindowVisible(p->window);
    int x = visible ? r.left : 0, y = visible ? r.top : 0;
    // A window already on screen could pass an edge with its new size, so it is placed again. A
    // hidden one is just resized; the caller moves it when showing it.
    if (visible) PlaceTop(p, &x, &y, cx, cy);
    const SkinMenuItem& first = menu->items[0];
    char line[200];
    std::snprintf(line, sizeof line,
                  "x=%d,y=%d,cx=%d,cy=%d xItem=%d yItem=%d, cxItem=%d,cyItem=%d, cxMenu=%d,cyMenu=%d\n", x, y, cx, cy,
                  first.x, first.y, first.width, first.height, cx, cy);
    platform::OutputDebugString(std::string_view(line));
    if (visible) SetWindowPos(p->window, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    else SetWindowPos(p->window, nullptr, 0, 0, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_NOMOVE);
  }
  return static_cast<LRESULT>(MAKEWPARAM(cx, cy));
}

// ---- ending ---------------------------------------------------------------------------------------

void ReleaseTrackingCapture(SkinMenuTrackState* t) {
  // EndMenu and RunLoop both call this. The second call finds the flag clear and leaves alone a
  // capture that another window may have taken since.
  if (!(t->flags & kTrackCapture)) return;
  t->flags &= ~kTrackCapture;
  SetKeyboardGrab(nullptr);
  ReleaseCapture();
}

void EndMenu(SkinMenuTrackState* t, UINT commandMessage, uint32_t id) {
  SkinPopupState* top = t->top;
  // Clearing the loop flag first stops RunLoop, keeps OpenSubmenu from opening more pop-ups and
  // silences the selection messages that CloseSubmenus would send during the teardown.
  t->flags &= ~(kTrackLoop | kTrackPress);
  if (top == nullptr) return;
  top->flags |= kPopupDestroyed;
  // The messages sent below can lead back into this function. Such an inner call returns here, so
  // the owner gets one WM_EXITMENULOOP and the result of the outer call stands.
  if (top->flags & kPopupEnding) return;
  top->flags |= kPopupEnding;
  CloseSubmenus(top);
  SelectItem(top, -1);
  t->flags &= ~kTrackOn;
  ReleaseTrackingCapture(t);
  const HWND owner = top->ownerWindow;
  // The state behind top stays valid after this, because kPopupDeferFree leaves its freeing to
  // SkinTrackPopupMenu.
  if (top->window != nullptr && IsWindow(top->window)) DestroyWindow(top->window);
  if (owner != nullptr) {
    // Flags of 0xFFFF with a null menu handle are how WM_MENUSELECT says that the menu has closed.
    SendNotifyMessageW(owner, WM_MENUSELECT, 0xFFFF0000u, 0);
    SendMessageW(owner, WM_EXITMENULOOP, 1, 0);
  }
  // The command is returned, never sent.
  t->result = commandMessage != 0 ? id : 0;
}

void Choose(SkinPopupState* p, const SkinMenuItem& item) {
  // A command whose id is 0 gives the same result as a cancelled menu.
  if (SkinMenuTrackState* t = TrackingOf(p)) EndMenu(t, WM_COMMAND, item.id);
}

// ---- selection and nested pop-ups -----------------------------------------------------------------

void StartHideTimer(SkinPopupState* p) {
  // When the selection leaves the item of an open child, the child is not closed at once but after
  // a delay in which the pointer can still reach it. The mark on the child tells SelectItem there
  // to call the closing off. A timer already running is not restarted.
  if (!(p->flags & kPopupChildOpen)) return;
  if (!(p->flags & kPopupHideTimer) && SetTimer(p->window, kSkinMenuHideTimer, kSkinMenuTimerMs, nullptr) != 0)
    p->flags |= kPopupHideTimer;
  if (SkinPopupState* child = SkinPopupOf(p->childWindow)) child->flags |= kPopupAboutToHide;
}

int32_t SelectItem(SkinPopupState* p, int index) {
  // A null pop-up is accepted because callers pass the result of SkinPopupOf straight in.
  if (p == nullptr || index == p->focusIndex) return index;
  // A pending opening belongs to the item that has the focus now, so it is dropped before the
  // focus moves.
  StopTimer(p, kSkinMenuOpenTimer, kPopupOpenTimer);
  if (p->flags & kPopupAboutToHide) {
    // The pointer came back into a pop-up that was about to close: it stays, its parent keeps it open.
    if (SkinPopupState* parent = SkinPopupOf(p->parentWindow)) {
      StopTimer(parent, kSkinMenuHideTimer, kPopupHideTimer);
      StopTimer(parent, kSkinMenuOpenTimer, kPopupOpenTimer);
      // On its way into the child the pointer may have crossed other items of the parent. If the
      // child was opened from item 2 and the focus is now on 3, it goes back to 2, so that the
      // highlight matches the open pop-up.
      if (parent->focusIndex != parent->openIndex) {
        if (SkinMenuItem* old = ItemAt(parent, parent->focusIndex)) old->state &= ~MFS_HILITE;
        parent->focusIndex = parent->openIndex;
        if (SkinMenuItem* back = ItemAt(parent, parent->focusIndex)) back->state |= MFS_HILITE;
        Repaint(parent);
      }
    }
    // Keys go to the deepest pop-up, which is this one again.
    if (p->top != nullptr) p->top->deepestWindow = p->window;
    p->flags &= ~kPopupAboutToHide;
  }
  if (SkinMenuItem* old = ItemAt(p, p->focusIndex)) {
    StartHideTimer(p);
    old->state &= ~MFS_HILITE;
    Repaint(p);
  }
  p->focusIndex = index;
  if (SkinMenuItem* item = ItemAt(p, index)) {
    // Set before Repaint, since SkinMenuPaint reads the highlight from the item's state.
    item->state |= MFS_HILITE;
    Repaint(p);
  } else if (index == -1 && (p->flags & kPopupNested)) {
    // With nothing selected in a nested pop-up, the parent's item is the current one again, and
    // the owner is told so.
    SkinPopupState* parent = SkinPopupOf(p->parentWindow);
    if (parent != nullptr) NotifyItemSelect(parent, parent->focusIndex);
  }
  return index;
}

// MN_STARTOPENTIMER: 1 started, 0 nothing to open (or already open or pending), -1 no timer.
int StartOpenTimer(SkinPopupState* p) {
  SkinMenuItem* item = ItemAt(p, p->focusIndex);
  if (item == nullptr || item->submenu == nullptr || !Enabled(*item)) return 0;
  // A second request must not restart the delay, or small pointer movements over the item would
  // keep putting the opening off.
  if ((p->flags & kPopupOpenTimer) || ((p->flags & kPopupChildOpen) && p->openIndex == p->focusIndex)) return 0;
  if (SetTimer(p->window, kSkinMenuOpenTimer, kSkinMenuTimerMs, nullptr) == 0) return -1;
  p->flags |= kPopupOpenTimer;
  return 1;
}

void CloseSubmenus(SkinPopupState* p) {
  if (p == nullptr || !(p->flags & kPopupChildOpen)) return;
  StopTimer(p, kSkinMenuHideTimer, kPopupHideTimer);
  const HWND child = p->childWindow;
  // The links are cleared before the messages go out, so a call that comes back into this function
  // finds nothing left to close.
  p->flags &= ~kPopupChildOpen;
  p->childWindow = nullptr;
  if (child != nullptr && IsWindow(child)) {
    // The child closes its own nested pop-ups first, so the chain unwinds from the innermost
    // window outwards.
    SendMessageW(child, MN_CLOSESUBMENU, 0, 0);
    DestroyWindow(child);
  }
  if (p->top != nullptr) p->top->deepestWindow = p->window;
  SkinMenuTrackState* t = TrackingOf(p);
  // While the loop runs, the owner learns that this pop-up's item is current again. During EndMenu
  // the loop flag is already clear and this stays silent.
  if (t != nullptr && (t->flags & kTrackLoop) && ItemAt(p, p->focusIndex) != nullptr)
    NotifyItemSelect(p, p->focusIndex);
}

// Opens the focused item's nested pop-up; its window, or null.
HWND OpenSubmenu(SkinPopupState* p) {
  if (p->flags & kPopupChildOpen) {
    // Without a hide timer the child is meant to stay open and there is nothing to do. With one
    // running, the selection has left the child's item, so the child is closed now instead of
    // after the delay.
    if (!(p->flags & kPopupHideTimer)) return nullptr;
    CloseSubmenus(p);
  }
  StopTimer(p, kSkinMenuOpenTimer, kPopupOpenTimer);
  SkinMenuTrackState* t = TrackingOf(p);
  if (t == nullptr || !(t->flags & kTrackLoop)) return nullptr;
  SkinMenuItem* item = ItemAt(p, p->focusIndex);
  if (item == nullptr || !Enabled(*item) || item->submenu == nullptr || item->submenu->count == 0) return nullptr;
  CSkinMenuWindow* object = MakePopup(t, item->submenu, p->ownerWindow);
  if (object == nullptr) return nullptr;
  SkinPopupState* child = object->popup;
  SkinPopupState* top = p->top;
  // The deferral has to be set before the window can be destroyed: otherwise the failure path
  // below would free the child at once while it is still linked in the top pop-up's list.
  child->flags = kPopupDeferFree | kPopupNested;
  child->parentWindow = p->window;
  child->top = top;
  // Nested pop-ups of whatever depth go into this one list, which is there for freeing. The
  // nesting itself is kept in parentWindow and childWindow.
  child->next = top->next;
  top->next = child;
  p->childWindow = child->window;
  // SelectItem uses this to bring the highlight back to the item that opened the child.
  p->openIndex = p->focusIndex;
  const HWND hwnd = child->window;
  if (SendMessageW(hwnd, MN_SIZEWINDOW, 1, 0) == 0) {
    p->childWindow = nullptr;
    // The child's state stays in the list, marked as destroyed, until RunLoop is idle.
    DestroyWindow(hwnd);
    return nullptr;
  }
  p->flags |= kPopupChildOpen;
  const POINT at = PlaceNested(p, *item, child->menu->width, child->menu->height);
  // The child inherits the direction, so a cascade that has turned left goes on leftwards while
  // there is room.
  child->flags |= p->flags & (kPopupDirections | kPopupDirectionValid);
  top->deepestWindow = hwnd;
  SetWindowPos(hwnd, HWND_TOPMOST, at.x, at.y, 0, 0, kShowFlags);
  // A pop-up opened by key starts with its first item selected, which gives the arrow keys a place
  // to start; one opened by mouse starts with none.
  if (t->inputMode == 1) {
    platform::OutputDebugString(std::string_view("pMenuState->mnFocus == KEYBDHOLD...\n"));
    SelectItem(child, 0);
  }
  Repaint(child);
  return hwnd;
}

// MN_FINDWINDOW: the pop-up under the screen point (the innermost first) and the item index there.
HWND FindPopup(SkinPopupState* p, POINT pt, int* index) {
  *index = 0;
  if (p == nullptr || p->window == nullptr) return nullptr;
  // Nested pop-ups overlap their parent, so the inner one is asked first and a point in the
  // overlap belongs to it.
  if (p->flags & kPopupChildOpen) {
    if (HWND inner = FindPopup(SkinPopupOf(p->childWindow), pt, index)) return inner;
  }
  RECT r{};
  GetWindowRect(p->window, &r);
  *index = 0;
  if (!PtInRect(&r, pt)) return nullptr;
  const int x = pt.x - r.left, y = pt.y - r.top;
  if (y < 0) *index = -3;
  else if (y >= p->menu->height) *index = -4;
  else {
    *index = -1;
    for (uint32_t i = 0; i < p->menu->count; ++i) {
      const SkinMenuItem& it = p->menu->items[i];
      const RECT ir{it.x, it.y, it.x + it.width, it.y + it.height};
      if (PtInRect(&ir, POINT{x, y})) {
        *index = static_cast<int>(i);
        break;
      }
    }
  }
  return p->window;
}

// ---- mouse ----------------------------------------------------------------------------------------

void MouseMove(SkinMenuTrackState* t, POINT pt) {
  // Mouse moves can be reported although the pointer stands still, for instance when a window
  // appears beneath it. Ignoring them keeps a selection made by key.
  if (pt.x == t->lastPoint.x && pt.y == t->lastPoint.y) return;
  t->lastPoint = pt;
  int index = 0;
  SkinPopupState* top = t->top;
  HWND under = FindPopup(top, pt, &index);
  // After a key press, a pointer outside the pop-ups changes nothing. Over a pop-up the mouse
  // takes control again.
  if (t->inputMode == 1 && under == nullptr) return;
  t->inputMode = -1;
  if (under == nullptr) {
    // The selection is cleared in the deepest pop-up alone; its parents keep theirs, which mark
    // the path to it.
    SelectItem(SkinPopupOf(top->deepestWindow), -1);
    return;
  }
  SkinPopupState* p = SkinPopupOf(under);
  SelectItem(p, index);
  SkinMenuItem* item = ItemAt(p, index);
  if (item != nullptr && item->submenu != nullptr && Enabled(*item)) {
    // If the pointer is on the item whose child is already showing, StartOpenTimer answers 0. The
    // child then stays, but its own nested pop-ups close and its selection is dropped.
    if (StartOpenTimer(p) == 0 && (p->flags & kPopupChildOpen)) {
      SkinPopupState* child = SkinPopupOf(p->childWindow);
      CloseSubmenus(child);
      SelectItem(child, -1);
    }
  }
}

void ButtonDown(SkinPopupState* p, int index) {
  SkinMenuTrackState* t = TrackingOf(p);
  if (t == nullptr || p->menu == nullptr) return;
  // The negative codes down to -4 pass, so a press inside the pop-up but on no item still counts
  // as a press.
  if (index >= static_cast<int>(p->menu->count) || index < -4) return;
  // A press on the focused item opens its nested pop-up, or, if one is open already, folds the
  // chain back to that level.
  if (index >= 0 && index == p->focusIndex) {
    p->flags |= kPopupPressOnFocused;
    if (p->flags & kPopupChildOpen) {
      SkinPopupState* child = SkinPopupOf(p->childWindow);
      CloseSubmenus(child);
      SelectItem(child, -1);
    } else if (OpenSubmenu(p) != nullptr) {
      p->flags &= ~kPopupPressOnFocused;
    }
  } else if (index >= 0) {
    p->flags &= ~kPopupPressOnFocused;
    // The item is selected first because OpenSubmenu works on focusIndex. If nothing opens, the
    // early return leaves kTrackPress as it was.
    SelectItem(p, index);
    SkinMenuItem* item = ItemAt(p, index);
    if (item != nullptr && item->submenu != nullptr && Enabled(*item) && OpenSubmenu(p) == nullptr) return;
  }
  // From here until the release, Route holds back keys other than F1, and ButtonUp will act.
  t->flags |= kTrackPress;
}

void ButtonUp(SkinPopupState* p, int index) {
  SkinMenuTrackState* t = TrackingOf(p);
  // A release needs a press before it. SkinTrackPopupMenu sets the flag too when the button is
  // already down, so a user can press, drag to an item and let go.
  if (t == nullptr || !(t->flags & kTrackPress)) return;
  if (index >= 0 && index == p->focusIndex) {
    // The delay is still running, so the release opens the nested pop-up right away.
    if (p->flags & kPopupOpenTimer) {
      p->flags &= ~kPopupPressOnFocused;
      OpenSubmenu(p);
    } else if (SkinMenuItem* item = ItemAt(p, index); !Separator(*item) && Enabled(*item) && !item->submenu) {
      // Cleared before the choice, because Choose ends the menu and destroys the window. The
      // return keeps p from being used after that.
      t->flags &= ~(kTrackPress | kTrackButtonDownAtStart);
      Choose(p, *item);
      return;
    }
  }
  t->flags &= ~(kTrackPress | kTrackButtonDownAtStart);
}

// Removes the next queued message when it has that id.
void RemoveIfNext(UINT message) {
  MSG m;
  // Looking before removing limits this to a message at the head of the queue; one further back
  // keeps its place.
  if (PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE) && m.message == message)
    PeekMessageW(&m, nullptr, message, message, PM_REMOVE);
}

void DoubleClick(SkinPopupState* p, int index) {
  // The release that belongs to the double click is taken away, or it could reach another window
  // once the menu has closed.
  RemoveIfNext(WM_LBUTTONUP);
  RemoveIfNext(WM_NCLBUTTONUP);
  SkinMenuItem* item = ItemAt(p, index);
  if (item == nullptr || !Enabled(*item)) return;
  // On a nested menu the click follows the first enabled default item of each level down to a
  // command. A level without one ends the search and nothing is chosen.
  while (item->submenu != nullptr) {
    SkinMenuItem* next = nullptr;
    for (uint32_t i = 0; i < item->submenu->count && next == nullptr; ++i) {
      SkinMenuItem& it = item->submenu->items[i];
      if ((it.state & MFS_DEFAULT) && Enabled(it)) next = &it;
    }
    if (next == nullptr) return;
    item = next;
  }
  Choose(p, *item);
}

// ---- keys -----------------------------------------------------------------------------------------

int NextFocus(SkinPopupState* p, bool down) {
  const int n = static_cast<int>(p->menu->count);
  const int from = p->focusIndex;
  // Down comes back to the focused item itself when nothing else qualifies; Up does not.
  const int steps = from < 0 ? n : (down ? n : n - 1);
  for (int k = 1; k <= steps; ++k) {
    // The search wraps round. With 4 items, Down from 3 gives (3 + 1) % 4 = 0, and Up from 0 gives
    // -1, which adding 4 turns into 3. Without a focus, Down starts at 0 and Up at 3. Separators
    // are skipped, disabled items are not.
    const int i = from < 0 ? (down ? k - 1 : n - k) : ((from + (down ? k : -k)) % n + n) % n;
    if (!Separator(p->menu->items[i])) return i;
  }
  return -1;
}

void Key(SkinPopupState* p, WPARAM vk) {
  SkinMenuTrackState* t = TrackingOf(p);
  if (t == nullptr || (t->flags & kTrackPress) || p->menu == nullptr) return;
  SkinMenuItem* item = ItemAt(p, p->focusIndex);
  switch (vk) {
    case VK_RETURN:
      // Return on a disabled item, or with nothing selected, ends the menu with result 0.
      if (item != nullptr && Enabled(*item)) {
        if (item->submenu != nullptr) OpenSubmenu(p);
        else Choose(p, *item);
      } else {
        EndMenu(t, 0, 0);
      }
      break;
    case VK_MENU:
    case VK_F10: EndMenu(t, 0, 0); break;
    case VK_ESCAPE:
      // The parent closes this pop-up, so p has lost its window when the call returns. In the top
      // pop-up Escape ends the whole menu.
      if (p->flags & kPopupNested) SendMessageW(p->parentWindow, MN_CLOSESUBMENU, 0, 0);
      else EndMenu(t, 0, 0);
      break;
    case VK_RIGHT:
      if (!(p->flags & kPopupChildOpen)) OpenSubmenu(p);
      break;
    case VK_LEFT:
      if (p->flags & kPopupChildOpen) CloseSubmenus(p);
      break;
    case VK_UP:
    // NextFocus may return -1, which SelectItem takes as clearing the selection.
    case VK_DOWN: SelectItem(p, NextFocus(p, vk == VK_DOWN)); break;
    default: break;
  }
}

bool TextHas(const SkinMenuItem& item, wchar_t ch) {
  if (item.text == nullptr) return false;
  uint32_t i = item.text[0] == L'\b' ? 1 : 0;
  for (; i < item.textLength; ++i)
    if (item.text[i] == ch) return true;
  return false;
}

void Char(SkinPopupState* p, wchar_t ch) {
  SkinMenuTrackState* t = TrackingOf(p);
  if (t == nullptr) return;
  if (p->menu == nullptr) {
    EndMenu(t, 0, 0);
    return;
  }
  const int n = static_cast<int>(p->menu->count);
  int first = -1, enabledMatches = 0, matches = 0;
  for (int k = 1; k <= n; ++k) {
    // The search starts after the focus and comes to the focused item last: with 5 items and focus
    // 3 the order is 4, 0, 1, 2, 3. An empty menu skips the loop, so there is no division by zero.
    const int i = ((p->focusIndex < 0 ? -1 : p->focusIndex) + k) % n;
    const SkinMenuItem& it = p->menu->items[i];
    if (!TextHas(it, ch)) continue;
    ++matches;
    if (!Enabled(it)) continue;
    ++enabledMatches;
    if (first < 0) first = i;
  }
  if (matches == 0) return;
  // The character occurs in disabled items alone, which ends the menu. One that occurs in none
  // leaves it open.
  if (enabledMatches == 0) {
    EndMenu(t, 0, 0);
    return;
  }
  SelectItem(p, first);
  // With several enabled matches the selection just moves, and since the search starts after the
  // focus, repeating the key steps through them. A single match is opened or chosen at once.
  if (enabledMatches > 1 || (t->flags & kTrackPress)) return;
  SkinMenuItem* item = ItemAt(p, first);
  if (item->submenu != nullptr) OpenSubmenu(p);
  else Choose(p, *item);
}

// ---- the loop -------------------------------------------------------------------------------------

bool IsMouse(UINT m) { return (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || (m >= WM_NCMOUSEMOVE && m <= 0xA9); }

// Screen point of a mouse message: client messages carry their window's client coordinates.
POINT ScreenPointOf(const MSG& m) {
  POINT pt = PointOf(m.lParam);
  if (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST && m.message != WM_MOUSEWHEEL &&
      m.message != WM_MOUSEHWHEEL && m.hwnd != nullptr)
    ClientToScreen(m.hwnd, &pt);
  return pt;
}

// The pop-ups are shown without activation, so keys are sent to the deepest one whichever window
// has the focus.
HWND KeyTarget(SkinMenuTrackState* t) { return t->top->deepestWindow; }

// Handles a message of the queue while the menu tracks; false when it is left to the normal dispatch.
// downQueued: a button-down that is still in the queue (removed here when it is taken).
bool Route(SkinMenuTrackState* t, const MSG& m, bool* downQueued) {
  SkinPopupState* top = t->top;
  if (top == nullptr || top->menu == nullptr) return false;
  POINT pt{};
  if (IsMouse(m.message)) pt = ScreenPointOf(m);
  auto removeDown = [&] {
    if (!*downQueued) return;
    MSG taken;
    PeekMessageW(&taken, nullptr, m.message, m.message, PM_REMOVE);
    *downQueued = false;
  };
  int index = 0;
  switch (m.message) {
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE: MouseMove(t, pt); return true;
    case WM_LBUTTONDOWN:
    case WM_NCLBUTTONDOWN: {
      t->inputMode = -1;
      HWND under = FindPopup(top, pt, &index);
      if (under == nullptr) {
        EndMenu(t, 0, 0);  // the press stays queued for the window under the pointer
        return true;
      }
      // The press leaves the queue before it is handled, or RunLoop would find it again on its
      // next turn.
      removeDown();
      SendMessageW(under, MN_BUTTONDOWN, static_cast<WPARAM>(index), 0);
      return true;
    }
    case WM_LBUTTONUP:
    case WM_NCLBUTTONUP: {
      if (!(t->flags & kTrackPress)) return true;
      HWND under = FindPopup(top, pt, &index);
      // When the button was already down as the menu opened, its first release outside is forgiven
      // and the menu stays open. Without that mark a release outside cancels.
      if (under == nullptr && !(top->flags & kPopupButtonDownAtStart)) {
        SendMessageW(top->window, MN_CANCELMENU, 0, 0);
        return true;
      }
      top->flags &= ~kPopupButtonDownAtStart;
      if (under == nullptr) t->flags &= ~(kTrackPress | kTrackButtonDownAtStart);
      else SendMessageW(under, MN_BUTTONUP, static_cast<WPARAM>(index), MAKELPARAM(pt.x, pt.y));
      return true;
    }
    case WM_LBUTTONDBLCLK:
    case WM_NCLBUTTONDBLCLK: {
      t->inputMode = -1;
      HWND under = FindPopup(top, pt, &index);
      if (under == nullptr) EndMenu(t, 0, 0);
      else SendMessageW(under, MN_DBLCLK, static_cast<WPARAM>(index), 0);
      return true;
    }
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONDBLCLK:
      t->inputMode = -1;
      // A right press inside the menu is swallowed. One outside ends the menu and stays queued for
      // the window beneath.
      if (FindPopup(top, pt, &index) == nullptr) EndMenu(t, 0, 0);
      else removeDown();
      return true;
    case WM_RBUTTONUP:
    case WM_NCRBUTTONUP:
      if (!(t->flags & kTrackPress)) return false;
      RemoveIfNext(m.message);
      return true;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if ((t->flags & kTrackPress) && m.wParam != VK_F1) return true;
      // Keyboard mode makes OpenSubmenu select the first item and MouseMove ignore a pointer
      // outside the pop-ups.
      t->inputMode = 1;
      switch (m.wParam) {
        case VK_CANCEL:
        case VK_RETURN:
        case VK_MENU:
        case VK_ESCAPE:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_F1:
        case VK_F10:
          if (HWND target = KeyTarget(t)) SendMessageW(target, m.message, m.wParam, m.lParam);
          else Key(top, m.wParam);
          return true;
        // The resulting WM_CHAR comes back through Route and ends in Char.
        default: TranslateMessage(&m); return true;
      }
    case WM_KEYUP: TranslateMessage(&m); return true;
    case WM_CHAR:
    case WM_SYSCHAR:
      if (HWND target = KeyTarget(t)) SendMessageW(target, m.message, m.wParam, m.lParam);
      else Char(top, static_cast<wchar_t>(m.wParam));
      return true;
    case WM_SYSKEYUP:
      if (m.wParam != VK_MENU && m.wParam != VK_F10) TranslateMessage(&m);
      return true;
    case kSystemTimer: return true;
    default: return false;
  }
}

bool IsButtonDown(UINT m) {
  return m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_NCLBUTTONDOWN || m == WM_NCRBUTTONDOWN;
}

uint32_t RunLoop(SkinMenuTrackState* t) {
  SkinPopupState* top = t->top;
  const HWND owner = top->ownerWindow;
  bool idle = true;
  // The starting position, so that a first mouse message without movement selects nothing.
  GetCursorPos(&t->lastPoint);
  t->flags |= kTrackLoop;
  t->result = 0;
  // Only this program's windows are known to the layer: with none of them in the foreground another
  // program's window is, and the menu does not track.
  const HWND foreground = GetForegroundWindow();
  const bool run = foreground != nullptr;
  // Reading top is valid even after its window has gone, since its state is kept until the loop
  // has returned.
  auto over = [&] { return !(t->flags & kTrackLoop) || (top->flags & kPopupDestroyed); };
  while (run && (t->flags & kTrackLoop)) {
    MSG m;
    if (PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) {
      if (over()) break;
      // A button press stays in the queue until Route has decided, because one outside the menu
      // must still reach its window. Another message is removed at once, and if it has vanished in
      // the meantime the loop starts over.
      bool downQueued = IsButtonDown(m.message);
      if (!downQueued && !PeekMessageW(&m, nullptr, m.message, m.message, PM_REMOVE)) continue;
      if (!Route(t, m, &downQueued)) {
        // Route did not want the press, so it is taken now and dispatched like other messages;
        // left queued, it would be seen again.
        if (downQueued) PeekMessageW(&m, nullptr, m.message, m.message, PM_REMOVE);
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (over() || GetForegroundWindow() != foreground) break;
      if (m.message == kSystemTimer) goto empty;
      // Timer and paint messages do not count as activity, so the owner gets one WM_ENTERIDLE for
      // a quiet spell and not another after each timer tick.
      if (m.message != WM_TIMER && m.message != WM_PAINT) idle = true;
      continue;
    }
  empty:
    if (over()) break;
    if (top->flags & kPopupFreePending) FreeDestroyedNested(top);
    if (idle) {
      if (owner != nullptr) SendMessageW(owner, WM_ENTERIDLE, MSGF_MENU, reinterpret_cast<LPARAM>(top->deepestWindow));
      idle = false;
      // The owner's handler may have posted messages, so the queue is looked at once more before
      // waiting.
      continue;
    }
    WaitMessage();
  }
  t->flags &= ~kTrackLoop;
  // Reached without a previous EndMenu when the foreground window changed or tracking did not
  // start; the result is then 0. Otherwise the stored result stands.
  if (!(top->flags & kPopupEnding)) EndMenu(t, 0, 0);
  ReleaseTrackingCapture(t);
  return t->result;
}

}  // namespace

// ---- the window object ----------------------------------------------------------------------------

CSkinMenuWindow::~CSkinMenuWindow() { platform::OutputDebugString(std::string_view("CSkinMenuWindow Delete\n")); }

LRESULT CSkinMenuWindow::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  SkinPopupState* p = popup;
  const HWND hwnd = window;
  // Handled before the checks below, since the cleanup must also run without a menu or a tracking
  // state. The object may be deleted inside the call, hence the immediate return.
  if (msg == WM_DESTROY) {
    OnPopupDestroyed(this, hwnd);
    return 0;
  }
  if (p == nullptr || tracking == nullptr || p->menu == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case MN_SETMENU:
      if (wParam != 0) {
        platform::OutputDebugString(std::string_view("Using MN_SETMENU .......\n"));
        CSkinMenu* old = p->menu;
        p->menu = reinterpret_cast<CSkinMenu*>(wParam);
        SkinReleaseMenu(old);
      }
      return 0;
    case MN_GETHMENU: return reinterpret_cast<LRESULT>(p->menu);
    case MN_SIZEWINDOW: return SizeWindow(p, wParam != 0);
    case MN_OPENSUBMENU: return reinterpret_cast<LRESULT>(OpenSubmenu(p));
    case MN_CLOSESUBMENU: CloseSubmenus(p); return 0;
    case MN_SELECTITEM: {
      // Going through intptr_t turns a -1 that was sent as WPARAM back into -1.
      SelectItem(p, static_cast<int>(static_cast<intptr_t>(wParam)));
      SkinMenuItem* item = ItemAt(p, p->focusIndex);
      return item == nullptr ? 0 : static_cast<LRESULT>(LOWORD(item->state) + (item->submenu ? 0x10 : 0));
    }
    // With a nonzero wParam the low word of lParam becomes the result; zero cancels.
    case MN_CANCELMENU: EndMenu(tracking, static_cast<UINT>(wParam), LOWORD(static_cast<uintptr_t>(lParam))); return 0;
    case MN_SELECTFIRST: return SelectItem(p, p->menu->count > 0 ? 0 : -1);
    case MN_GETPOPUP: return reinterpret_cast<LRESULT>(p);
    case MN_FINDWINDOW: {
      int index = 0;
      HWND found = FindPopup(p, PointOf(lParam), &index);
      if (wParam != 0) *reinterpret_cast<int*>(wParam) = index;
      return reinterpret_cast<LRESULT>(found);
    }
    case MN_SHOWNOACTIVATE: ShowWindow(hwnd, SW_SHOWNA); return 0;
    case MN_BUTTONDOWN: ButtonDown(p, static_cast<int>(static_cast<intptr_t>(wParam))); return 0;
    case MN_MOUSEMOVE: MouseMove(tracking, PointOf(lParam)); return 0;
    case MN_BUTTONUP: ButtonUp(p, static_cast<int>(static_cast<intptr_t>(wParam))); return 0;
    case MN_STARTOPENTIMER: return StartOpenTimer(p);
    case MN_DBLCLK: DoubleClick(p, static_cast<int>(static_cast<intptr_t>(wParam))); return 0;
    case 0x1F3: return 0;
    case MN_ENDMENU:
      if (!(p->top->flags & kPopupEnding)) EndMenu(tracking, 0, 0);
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: Key(p, wParam); return 0;
    case WM_CHAR:
    case WM_SYSCHAR: Char(p, static_cast<wchar_t>(wParam)); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The pair just validates the window; without it WM_PAINT would keep coming.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_TIMER:
      if (wParam == kSkinMenuHideTimer) {
        p->flags &= ~kPopupPressOnFocused;
        // A window timer repeats until it is killed, so it is stopped before its action runs.
        StopTimer(p, kSkinMenuHideTimer, kPopupHideTimer);
        CloseSubmenus(p);
        return 0;
      }
      if (wParam == kSkinMenuOpenTimer) {
        p->flags &= ~kPopupPressOnFocused;
        StopTimer(p, kSkinMenuOpenTimer, kPopupOpenTimer);
        OpenSubmenu(p);
        return 0;
      }
      break;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT SkinMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* object = static_cast<CSkinMenuWindow*>(cs->lpCreateParams);
    // CreateWindowExW has not returned yet, so the object learns its window here.
    object->window = hwnd;
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(object));
    return 0;
  }
  auto* object = reinterpret_cast<CSkinMenuWindow*>(GetWindowLongPtrW(hwnd, 0));
  // Null for messages that come before WM_CREATE or after WM_DESTROY.
  if (object == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return object->OnMessage(msg, wParam, lParam);
}

bool RegisterSkinMenuClass() {
  WNDCLASSEXW wc;
  // Registering the same class name twice fails, so an existing class counts as success.
  if (GetClassInfoExW(nullptr, kClassName, &wc)) return true;
  wc = WNDCLASSEXW();
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = SkinMenuWindowProc;
  wc.cbWndExtra = 4;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClassName;
  return RegisterClassExW(&wc) != 0;
}

SkinPopupState* SkinPopupOf(HWND hwnd) {
  // The handles kept in pop-up states can outlive their windows; the check turns such a handle
  // into null.
  if (hwnd == nullptr || !IsWindow(hwnd)) return nullptr;
  auto* object = reinterpret_cast<CSkinMenuWindow*>(GetWindowLongPtrW(hwnd, 0));
  return object != nullptr ? object->popup : nullptr;
}

SkinMenuTrackState* CurrentSkinMenuTracking() { return g_current; }

uint32_t SkinTrackPopupMenu(SkinMenuTrackState** holder, CSkinMenu* menu, int x, int y, HWND owner) {
  if (holder == nullptr || menu == nullptr) return 0;
  const bool buttonDown = (GetKeyState(VK_LBUTTON) & 0x8000) != 0;
  // With an empty holder the state is made here and deleted by finish; a state the caller passes
  // in is reused and left alone.
  const bool ownState = *holder == nullptr;
  if (ownState) {
    *holder = new (std::nothrow) SkinMenuTrackState();
    if (*holder == nullptr) return 0;
    (*holder)->holder = holder;
  }
  SkinMenuTrackState* t = *holder;
  SkinMenuTrackState* outer = g_current;
  g_current = t;
  auto finish = [&](uint32_t result) {
    g_current = outer;
    if (ownState) {
      delete t;
      *holder = nullptr;
    }
    return result;
  };
  RegisterSkinMenuClass();
  CSkinMenuWindow* object = MakePopup(t, menu, owner);
  SkinPopupState* top = object != nullptr ? object->popup : nullptr;
  if (top != nullptr) {
    top->deepestWindow = top->window;
    // Pointing to itself is how FreePopup recognises the top pop-up.
    top->top = top;
    top->flags = kPopupDeferFree | kPopupTop | kPopupReturnCommand | (buttonDown ? kPopupButtonDownAtStart : 0);
    menu->ownerWindow = owner;
    t->top = top;
  }
  if (owner != nullptr) SendMessageW(owner, WM_ENTERMENULOOP, 1, 0);
  // The owner's handler for WM_ENTERMENULOOP runs before the layout and may already have ended the
  // menu, hence the test.
  if (top != nullptr && !(top->flags & kPopupDestroyed)) {
    t->flags |= kTrackOn;
    t->inputMode = -1;
    if (buttonDown) t->flags |= kTrackButtonDownAtStart | kTrackPress;
    const HWND holderWindow = owner != nullptr ? owner : top->window;
    SetCapture(holderWindow);
    SetKeyboardGrab(holderWindow);
    t->flags |= kTrackCapture;
  }
  // No pop-up or nothing to show: capture is given back, and WM_EXITMENULOOP balances the message
  // sent above.
  if (top == nullptr || SendMessageW(top->window, MN_SIZEWINDOW, 1, 0) == 0) {
    ReleaseTrackingCapture(t);
    if (owner != nullptr) SendMessageW(owner, WM_EXITMENULOOP, 1, 0);
    if (top != nullptr) {
      if (top->window != nullptr) DestroyWindow(top->window);
      FreePopup(top);
      t->top = nullptr;
    }
    return finish(0);
  }
  // The menu stands on the point: y 700 and height 150 give 550. At y 100 the result is -50, and
  // PlaceTop adds the height back, so the menu hangs below the point.
  y -= menu->height;
  top->flags = (top->flags & ~kPopupDirections) | kPopupRight | kPopupDown;
  PlaceTop(top, &x, &y, menu->width, menu->height);
  top->flags |= kPopupDirectionValid;
  SetWindowPos(top->window, HWND_TOPMOST, x, y, 0, 0, kShowFlags);
  SkinMenuPaint(object);
  const uint32_t result = RunLoop(t);
  if (top->window != nullptr && IsWindow(top->window)) DestroyWindow(top->window);
  // The state is freed here, once RunLoop no longer reads it, together with nested pop-ups still
  // waiting in its list.
  FreePopup(top);
  t->top = nullptr;
  return finish(result);
}

uint32_t ShowSkinContextMenu(CSkinMenu* menu, HWND owner, int x, int y) {
  if (menu == nullptr) return 0;
  // RunLoop does not track unless a window of this program is in the foreground. The call blocks
  // until the menu has ended.
  if (owner != nullptr) SetForegroundWindow(owner);
  SkinMenuTrackState* holder = nullptr;
  return SkinTrackPopupMenu(&holder, menu, x, y, owner);
}
