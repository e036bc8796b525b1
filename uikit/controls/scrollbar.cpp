/*
 * Keeps the range, page and position of a vertical scrollbar and converts between positions and
 * pixels. GetThumbRect maps the position to a thumb on the track, and dragging in HandleMouse
 * applies the reverse mapping. User input ends in StorePos, which clamps the position, after which
 * the owner hears OnScrollChanged. The free functions at the end are shared by element owners:
 * they route mouse messages into the bar and carry out its capture and repaint callbacks.
 */
#include "uikit/controls/scrollbar.h"

#include <algorithm>
#include <cstdlib>

#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/element.h"
#include "uikit/resources/skin_help.h"

int32_t CWindowLessScrollbar::dragOffset = 0;

namespace {
int ClampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

CWindowLessScrollbar::CWindowLessScrollbar(CScrollbarContainer* o) : owner(o) {
  info.cbSize = 0;
  image = GetSkinImage(L"scrollbar.png");
}

// Brings the owner's values into a usable state: a page of at least 1, a maximum above the minimum
// and a position inside the range. With range 0 to 1100, page 220 and position 1000 the position
// becomes 880. The owner is not notified, so it must repaint by itself.
void CWindowLessScrollbar::SetScrollInfo(const SCROLLINFO& in) {
  info = in;
  if (info.nPage < 1) info.nPage = 1;
  if (static_cast<int64_t>(info.nMax) - info.nMin <= 0) info.nMax = ClampToInt(static_cast<int64_t>(info.nMin) + 1);
  if (info.nPos < info.nMin) info.nPos = info.nMin;
  // Unsigned on purpose to follow: with a maximum of 1 and a page of 220 this wraps to a huge
  // number and the next test lets the position pass. The last statement then sets it to 0.
  const uint32_t last = static_cast<uint32_t>(info.nMax) - info.nPage;
  if (static_cast<uint32_t>(info.nPos) > last) info.nPos = static_cast<int>(last);
  // Replaces the initial step, so that arrows and track move by one page.
  step = static_cast<int32_t>(info.nPage);
  if (static_cast<uint32_t>(info.nMax) <= info.nPage) info.nPos = 0;
}

void CWindowLessScrollbar::StorePos(int64_t position) {
  const int64_t last = static_cast<int64_t>(info.nMax) - info.nPage;
  // The upper bound is applied first, so that nMin wins when the page is larger than the range and
  // last falls below nMin.
  position = std::min(position, last);
  position = std::max<int64_t>(position, info.nMin);
  if (position != info.nPos) info.nPos = ClampToInt(position);
}

void CWindowLessScrollbar::SetPos(int position) {
  StorePos(position);
  if (owner) owner->OnScrollChanged();
}

int64_t CWindowLessScrollbar::ThumbLength() const {
  const int64_t track = static_cast<int64_t>(rect.bottom - rect.top) - 2 * kArrow;
  const int64_t range = static_cast<int64_t>(info.nMax) - info.nMin;
  if (track <= 0 || range <= 0) return 0;
  // A bar 230 high has a track of 230 - 32 = 198; page 220 of range 1100 gives a thumb of 39. The
  // lower bound is itself limited to the track, since clamp requires its bounds in order when the
  // track is shorter than kMinThumb.
  return std::clamp<int64_t>(track * info.nPage / range, std::min<int64_t>(kMinThumb, track), track);
}

int64_t CWindowLessScrollbar::ThumbTravel() const {
  return std::max<int64_t>(static_cast<int64_t>(rect.bottom - rect.top) - 2 * kArrow - ThumbLength(), 0);
}

RECT CWindowLessScrollbar::GetThumbRect() const {
  RECT thumb;
  if (!IsActive()) return thumb;
  const int64_t range = static_cast<int64_t>(info.nMax) - info.nMin;
  if (range <= 0) return thumb;
  const int64_t length = ThumbLength(), travel = ThumbTravel();
  // With the thumb of 39 the travel is 159 and the scrollable range 1100 - 220 = 880. Position 440
  // gives 159 * 440 / 880 = 79, so the thumb starts 95 below the bar's top; position 880 gives 175
  // and ends at 214, where the down arrow begins.
  const int64_t scrollable = range - info.nPage;
  const int64_t from = std::max<int64_t>(static_cast<int64_t>(info.nPos) - info.nMin, 0);
  // At the end of the range the thumb sits against the down arrow.
  const int64_t offset = kArrow + (scrollable > 0 ? std::min(travel * from / scrollable, travel) : 0);
  thumb.left = rect.left;
  thumb.right = rect.right;
  thumb.top = ClampToInt(rect.top + offset);
  thumb.bottom = ClampToInt(rect.top + offset + length);
  return thumb;
}

bool CWindowLessScrollbar::HitThumb(POINT pt) const {
  const RECT t = GetThumbRect();
  return !IsRectEmpty(&t) && PtInRect(&t, pt);
}
bool CWindowLessScrollbar::HitUpArrow(POINT pt) const {
  const RECT r{rect.left, rect.top, rect.left + kArrow, rect.top + kArrow};
  return PtInRect(&r, pt);
}
bool CWindowLessScrollbar::HitDownArrow(POINT pt) const {
  const RECT r{rect.left, rect.bottom - kArrow, rect.left + kArrow, rect.bottom};
  return PtInRect(&r, pt);
}
bool CWindowLessScrollbar::HitTrackAbove(POINT pt) const {
  const RECT t = GetThumbRect();
  // PtInRect leaves out the right and bottom edges, so neighbouring zones do not overlap. At the
  // first position the thumb touches the up arrow and this zone is empty.
  const RECT r{rect.left, rect.top + kArrow, rect.left + kArrow, t.top};
  return PtInRect(&r, pt);
}
bool CWindowLessScrollbar::HitTrackBelow(POINT pt) const {
  const RECT t = GetThumbRect();
  const RECT r{rect.left, t.bottom, rect.left + kArrow, rect.bottom - kArrow};
  return PtInRect(&r, pt);
}

void CWindowLessScrollbar::InvalidateHost() {
  if (owner) InvalidateRect(owner->GetHostWindow(), nullptr, false);
}

// Takes the point in the same coordinates as rect and returns whether the message was used. An
// inactive bar uses none.
bool CWindowLessScrollbar::HandleMouse(UINT msg, WPARAM wParam, int x, int y) {
  if (!IsActive()) return false;
  const POINT pt{x, y};
  switch (msg) {
    case WM_LBUTTONDOWN:
      if (HitThumb(pt)) {
        dragging = true;
        // Remembers where the thumb was gripped, so that it does not jump to the pointer on the
        // first move. Pressing at 100 on a thumb that starts at 95 stores 5.
        dragOffset = y - GetThumbRect().top;
        if (owner) owner->OnThumbCapture();
        return true;
      }
      // Arrows and track move by the step, which is the page; a held button does not repeat.
      if (HitUpArrow(pt) || HitTrackAbove(pt)) {
        SetPos(ClampToInt(static_cast<int64_t>(info.nPos) - step));
      } else if (HitDownArrow(pt) || HitTrackBelow(pt)) {
        SetPos(ClampToInt(static_cast<int64_t>(info.nPos) + step));
      } else {
        return false;
      }
      InvalidateHost();
      return true;
    case WM_MOUSEMOVE: {
      if (!dragging) return false;
      // Distance of the thumb's top from the start of the track. With the grip at 5 in a bar at
      // top 0, a pointer at 120 gives 120 - 5 - 16 = 99, and 880 * 99 / 159 makes position 547.
      const int64_t d = static_cast<int64_t>(y) - dragOffset - rect.top - kArrow;
      const int64_t travel = ThumbTravel();
      const int64_t scrollable = static_cast<int64_t>(info.nMax) - info.nMin - info.nPage;
      // Above the track the result is nMin, and limiting d to the travel stops it at nMax - nPage.
      // The travel test also prevents a division by zero when the thumb fills the track.
      const int64_t position = info.nMin + (d <= 0 || travel <= 0 ? 0 : scrollable * std::min(d, travel) / travel);
      SetPos(ClampToInt(position));
      InvalidateHost();
      return true;
    }
    case WM_LBUTTONUP:
      if (dragging) {
        dragging = false;
        if (owner) owner->OnThumbRelease();
      }
      return true;
    case WM_MOUSEWHEEL:
      OnMouseWheel(wParam);
      return false;  // the owner may still act on the wheel
    default: return false;
  }
}

void CWindowLessScrollbar::OnMouseWheel(WPARAM wParam) {
  const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
  // Whole notches only, at most three per message; a delta below 120 moves nothing and is not
  // carried over.
  const int notches = std::min(std::abs(delta) / WHEEL_DELTA, 3);
  if (notches == 0 || !IsActive()) return;
  int distance = 40;
  const int64_t last = static_cast<int64_t>(info.nMax) - info.nPage;
  for (int i = 0; i < notches; ++i) {
    int64_t position = delta > 0 ? static_cast<int64_t>(info.nPos) - distance : static_cast<int64_t>(info.nPos) + distance;
    position = std::max<int64_t>(position, 0);
    position = std::min(position, last);
    if (position != info.nPos) {
      StorePos(position);
      if (owner) owner->OnScrollChanged();
    }
    // Each further notch of one message moves less: 40, 35 and 30, so three notches scroll 105.
    distance = std::max(distance - 5, 0);
  }
}

void CWindowLessScrollbar::Draw(gfx::Graphics* g) {
  if (g == nullptr || image == nullptr || !IsActive()) return;
  const int L = rect.left, T = rect.top, B = rect.bottom, H = B - T;
  gfx::TextureBrush track(image, gfx::WrapMode::Tile, gfx::Rect(0, 64, 16, 16));
  // Shifts the tile origin to the top of the track, so that the pattern moves with the bar.
  track.TranslateTransform(static_cast<float>(L), static_cast<float>(T + kArrow));
  g->DrawImage(image, L, T, 0, 0, 16, 16);
  g->DrawImage(image, L, B - kArrow, 0, 16, 16, 16);
  g->FillRectangle(track, gfx::Rect(L, T + kArrow, 16, H - 2 * kArrow));
  const RECT thumb = GetThumbRect();
  const int h = thumb.bottom - thumb.top;
  // The thumb picture is 16 rows from 32: a cap of 4, a middle of 8 that is tiled, and a cap of 4.
  // A thumb of 39 keeps both caps unscaled and tiles 31 rows between them; at 16 or less the whole
  // picture is scaled to the height.
  if (h > 16) {
    gfx::TextureBrush middle(image, gfx::WrapMode::Tile, gfx::Rect(0, 36, 16, 8));
    middle.TranslateTransform(static_cast<float>(L), static_cast<float>(thumb.top + 4));
    g->FillRectangle(middle, gfx::Rect(thumb.left, thumb.top + 4, 16, h - 8));
    g->DrawImage(image, thumb.left, thumb.top, 0, 32, 16, 4);
    g->DrawImage(image, thumb.left, thumb.bottom - 4, 0, 44, 16, 4);
  } else if (h > 0) {
    g->DrawImage(image, gfx::Rect(thumb.left, thumb.top, 16, h), 0, 32, 16, 16);
  }
}

// ---- element owners -------------------------------------------------------------------------------
void ElementThumbCapture(CWindowLessElement* owner, bool* hasMouse) {
  *hasMouse = true;
  if (owner->container) owner->container->SetCapture(owner);
}

void ElementThumbRelease(CWindowLessElement* owner, bool* hasMouse) {
  *hasMouse = false;
  // Releases only while the host window really holds the capture, so that one taken by another
  // window is left alone.
  if (owner->container && owner->container->GetHwnd() == GetCapture()) owner->container->ReleaseCapture(owner);
}

void ElementScrollChanged(CWindowLessElement* owner) {
  if (owner->container) owner->container->Invalidate(owner);
}

HWND ElementHostWindow(CWindowLessElement* owner) {
  return owner->container ? owner->container->GetHwnd() : nullptr;
}

void RouteElementScrollbarMouse(CWindowLessElement* owner, CWindowLessScrollbar& bar, bool hasMouse, UINT msg,
                                WPARAM wParam, LPARAM lParam, bool& handled) {
  if (!bar.IsActive()) return;
  const RECT abs = owner->GetAbsoluteRect();
  const POINT pt{GET_X_LPARAM(lParam) - abs.left, GET_Y_LPARAM(lParam) - abs.top};
  if (msg >= WM_MOUSEMOVE && msg <= WM_LBUTTONUP) {
    // While the thumb holds the mouse, moves and the button-up pass even outside the bar;
    // otherwise a drag would stall once the pointer left it.
    if (!hasMouse && !PtInRect(&bar.rect, pt)) return;
    handled = bar.HandleMouse(msg, wParam, pt.x, pt.y);
  } else if (msg == WM_MOUSEWHEEL) {
    // No bounds test here: HandleMouse ignores the point for the wheel, so it works with the
    // pointer anywhere.
    handled = bar.HandleMouse(msg, wParam, pt.x, pt.y);
  }
}
