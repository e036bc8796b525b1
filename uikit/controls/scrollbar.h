#pragma once
// The vertical scrollbar that the toolkit's scrollable controls carry inside them. It is not an element:
// a plain record embedded in its owner, with no window, timer or event of its own. The owner places it,
// hands it the mouse messages that fall on it (owner-local coordinates), has it draw into the owner's
// graphics, and hears back through CScrollbarContainer. Keeping it a record lets one code serve both
// windowless owners (lists, scrolling text) and the combo box's real drop-down window.
//
// Products of positions and track lengths are taken in 64 bits: a tall content (millions of pixels of
// rows) times a track of a few hundred pixels does not fit 32 bits.
#include <cstdint>

#include "platform/ui/winuser.h"

namespace gfx {
class Graphics;
class Image;
}  // namespace gfx

class CWindowLessElement;

class CScrollbarContainer {
 public:
  virtual void OnThumbCapture() = 0;
  virtual void OnThumbRelease() = 0;
  virtual void OnScrollChanged() = 0;
  virtual HWND GetHostWindow() = 0;

 protected:
  virtual ~CScrollbarContainer() = default;
};

class CWindowLessScrollbar {
 public:
  static constexpr int kArrow = 16;  // arrow height and the drawn width
  // The thumb never gets shorter, so that it shows and can be taken at any length of content; its
  // position is mapped over the track that is left beside it.
  static constexpr int kMinThumb = 16;

  // The owner's constructor: step 200, the skin image "scrollbar.png", zero scroll information.
  explicit CWindowLessScrollbar(CScrollbarContainer* owner);

  void SetScrollInfo(const SCROLLINFO& info);
  // Clamps to [nMin, nMax - nPage]; tells the owner whether or not the position changed.
  void SetPos(int position);
  RECT GetThumbRect() const;
  bool HandleMouse(UINT msg, WPARAM wParam, int x, int y);
  void OnMouseWheel(WPARAM wParam);
  void Draw(gfx::Graphics* graphics);
  // The range exceeds the page (unsigned, as the range rules have it).
  bool IsActive() const { return static_cast<uint32_t>(info.nMax) > info.nPage; }

  bool HitThumb(POINT pt) const;
  bool HitUpArrow(POINT pt) const;
  bool HitDownArrow(POINT pt) const;
  bool HitTrackAbove(POINT pt) const;
  bool HitTrackBelow(POINT pt) const;

  int32_t step = 200;
  RECT rect;
  SCROLLINFO info;
  gfx::Image* image = nullptr;  // the skin store's
  bool dragging = false;
  CScrollbarContainer* owner = nullptr;

  // Shared by every scrollbar: only one thumb is dragged at a time.
  static int32_t dragOffset;

 private:
  void StorePos(int64_t position);
  void InvalidateHost();
  // The thumb's length and the distance its top travels from the first position to the last.
  int64_t ThumbLength() const;
  int64_t ThumbTravel() const;
};

// What the toolkit's element owners (list box base, scrolling text) do for their scrollbar: the mouse
// capture through the host, a repaint on scroll, the host's window, and the routing of mouse messages
// to the bar. They keep their own flag that the thumb holds the mouse.
void ElementThumbCapture(CWindowLessElement* owner, bool* hasMouse);
void ElementThumbRelease(CWindowLessElement* owner, bool* hasMouse);
void ElementScrollChanged(CWindowLessElement* owner);
HWND ElementHostWindow(CWindowLessElement* owner);
// Feeds the bar the messages the owner must pass: button-down, button-up and move on the bar or while
// the thumb holds the mouse, and every wheel message; nothing while the bar is inactive. Sets handled
// to the bar's answer.
void RouteElementScrollbarMouse(CWindowLessElement* owner, CWindowLessScrollbar& bar, bool hasMouse, UINT msg,
                                WPARAM wParam, LPARAM lParam, bool& handled);
