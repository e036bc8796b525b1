/*
 * Draws wrapped text on a filled background and scrolls it with an embedded scrollbar. Whatever
 * changes the text or the size goes through UpdateScrollInfo, which measures the text and gives
 * the bar its range and page. Drawing then reads the bar's position and shifts the text up by it.
 * Mouse messages are routed to the bar, which calls back to have the element repainted.
 */
#include "uikit/controls/static_scrollbar.h"

#include <algorithm>
#include <cmath>

#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/controls/image_controls.h"
#include "uikit/draw_helpers.h"

namespace {
// COLORREF keeps red in the lowest byte and ARGB keeps it in the third, so the channels are
// reordered: 0x0000FF becomes 0xFEFF0000, with alpha fixed at 254.
gfx::ARGB Alpha254(COLORREF c) {
  return 0xFE000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
         static_cast<uint32_t>(GetBValue(c));
}
}  // namespace

CWindowLessStaticScrollbar::CWindowLessStaticScrollbar(CWindowLessContainer* c)
    : CWindowLessElement(c), scrollbar(this) {}

// The image belongs to the skin store, so the pointer is dropped and not deleted.
CWindowLessStaticScrollbar::~CWindowLessStaticScrollbar() { scrollbar.image = nullptr; }

void CWindowLessStaticScrollbar::SetPos(int x, int y, int width, int height) {
  CWindowLessElement::SetPos(x, y, width, height);
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  // In the element's own coordinates: at 360 by 230 the bar covers 344 to 360. The width also
  // decides the wrapping, hence the new measurement after it.
  scrollbar.rect = RECT{w - CWindowLessScrollbar::kArrow, 0, w, h};
  UpdateScrollInfo();
}

void CWindowLessStaticScrollbar::SetText(const std::wstring& t) {
  text = t;
  UpdateScrollInfo();
  Invalidate();
}

void CWindowLessStaticScrollbar::SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) {
  if (AttributeNameIs(name, L"FontSize")) {
    fontSize = AttributeInt(value);
  } else if (AttributeNameIs(name, L"FontStyle")) {
    fontStyle = AttributeInt(value);
  } else if (AttributeNameIs(name, L"Format")) {
    format = ParseFormatFlags(value);
  } else if (AttributeNameIs(name, L"TextColor")) {
    textColor = ParseColor(value);
  } else {
    CWindowLessElement::SetAttribute(name, value, flag);
  }
}

void CWindowLessStaticScrollbar::OnLanguageChanged() {
  // A key of -1 means none is set, so a text given through SetText survives a language change.
  if (languageKey != -1) SetText(GetUiText(languageKey));
  if (languageKeyTip != -1) tipText = GetUiText(languageKeyTip);
}

int CWindowLessStaticScrollbar::GetContentHeight() {
  if (text.empty()) return 0;
  // Measured wrapped at the width beside the bar: a text that needs the bar is drawn there, and one
  // that fits there fits the full width too.
  const int width = std::max<int>(rect.right - rect.left - CWindowLessScrollbar::kArrow, 1);
  // The one-pixel image only supplies a Graphics to measure with; nothing is drawn on it.
  gfx::Image scratch(1, 1);
  gfx::Graphics g(&scratch);
  gfx::StringFormat fmt;
  ApplyFormatFlags(&fmt, static_cast<int32_t>(format));
  const gfx::Font font(ToolkitFontFamily(), static_cast<float>(fontSize), fontStyle);
  const gfx::RectF size = g.MeasureString(text, font, gfx::RectF(0, 0, static_cast<float>(width), 0), &fmt);
  return static_cast<int>(std::ceil(size.Height));
}

void CWindowLessStaticScrollbar::UpdateScrollInfo() {
  SCROLLINFO si;
  si.cbSize = 28;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
  si.nMin = 0;
  si.nMax = GetContentHeight();
  // Ten less than the height, so that the last position leaves room under the text: height 230 and
  // text 1100 end at position 880, which shows 880 to 1110. A height below 10 wraps to a huge
  // page, which keeps the bar inactive.
  si.nPage = static_cast<UINT>(rect.bottom - rect.top - 10);
  // Keeps the reader's place across a resize or new text; SetScrollInfo pulls it back if the
  // content became shorter.
  si.nPos = scrollbar.info.nPos;
  scrollbar.SetScrollInfo(si);
  Invalidate();
}

LRESULT CWindowLessStaticScrollbar::HandleMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  RouteElementScrollbarMouse(this, scrollbar, scrollbarHasMouse, msg, wParam, lParam, handled);
  return 0;
}

void CWindowLessStaticScrollbar::CancelCapture() {
  // Both flags must go together: one lets moves outside the bar through, the other makes the bar
  // treat them as a drag.
  scrollbarHasMouse = false;
  scrollbar.dragging = false;
}

void CWindowLessStaticScrollbar::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  const gfx::GraphicsState state = g->Save();
  // The clip is set in the container's coordinates, before the translation that lets DrawContent
  // work from 0, 0.
  g->IntersectClip(gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
  g->TranslateTransform(static_cast<float>(r.left), static_cast<float>(r.top));
  DrawContent(g);
  g->Restore(state);
}

void CWindowLessStaticScrollbar::DrawContent(gfx::Graphics* g) {
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  g->FillRectangle(gfx::SolidBrush(Alpha254(backColor)), gfx::Rect(0, 0, w, h));
  const bool active = scrollbar.IsActive();
  const int pos = scrollbar.info.nPos;
  // At position 440 in a box 230 high the layout starts at -440 and is 670 high, so it still ends
  // at the box's bottom. Its width without the bar's 16 is the one GetContentHeight wrapped at, so
  // the lines match the measured range.
  const gfx::RectF layout = active ? gfx::RectF(0, static_cast<float>(-pos), static_cast<float>(w - 16), static_cast<float>(h + pos))
                                   : gfx::RectF(0, 0, static_cast<float>(w), static_cast<float>(h));
  if (!text.empty()) {
    const gfx::Font font(ToolkitFontFamily(), static_cast<float>(fontSize), fontStyle);
    gfx::StringFormat fmt;  // near both ways: the format flags only shape the measuring
    g->DrawString(text, font, layout, &fmt, gfx::SolidBrush(Alpha254(textColor)));
  }
  if (active) scrollbar.Draw(g);
}
