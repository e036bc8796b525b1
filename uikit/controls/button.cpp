/*
 * Draws the clickable controls and turns mouse and key input into events. A press takes the
 * container's capture and sets the pressed flag; a release inside the rectangle with that flag
 * still set becomes EVT_CLICK. Hover, press and enabled flags are folded into one state number,
 * which selects the part of the skin strip to draw. The tab button rewrites its text from its
 * count and then draws through the push button, while the check box listens to its own click event
 * and changes its state there.
 */
#include "uikit/controls/button.h"

#include <cstdio>

#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/draw_helpers.h"
#include "uikit/resources/skin_help.h"

namespace {

// Reorders a COLORREF, which keeps red in its low byte, into ARGB with alpha 0xFE. RGB(172, 168,
// 153) comes out as 0xFEACA899.
gfx::ARGB TextArgb(COLORREF c) {
  return 0xFE000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
         static_cast<uint32_t>(GetBValue(c));
}

constexpr COLORREF kDisabledText = RGB(172, 168, 153);

}  // namespace

// ---- push button ----------------------------------------------------------------------------------
CWindowLessButton::CWindowLessButton(CWindowLessContainer* c) : CWindowLessStatic(c) { staticTextColor = 0xFFFFFF; }

// A null value clears an image name. Names not matched here go on to the static text's attributes.
void CWindowLessButton::SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) {
  if (AttributeNameIs(name, L"Img")) image = value ? value : L"";
  else if (AttributeNameIs(name, L"Img2")) secondImage = value ? value : L"";
  else CWindowLessStatic::SetAttribute(name, value, flag);
}

// The tests run from weakest to strongest, each overwriting the last: a button that is hovered,
// pressed and disabled ends at 3.
int CWindowLessButton::State() const {
  int s = 0;
  if (hovered) s = 1;
  if (pressed) s = 2;
  if (!enabled) s = 3;
  return s;
}

gfx::Image* CWindowLessButton::FaceImage() {
  // The sign is tested before the cast, since -1 as size_t would be clamped to the last entry. An
  // index past the end takes the last image: 7 in a list of three gives entry 2.
  if (imageListIndex >= 0 && !imageList.empty()) {
    const size_t i = std::min(static_cast<size_t>(imageListIndex), imageList.size() - 1);
    return GetSkinImage(imageList[i].c_str());
  }
  // There is no fallback between the two names: with useSecondImage set and secondImage empty, the
  // button has no face and shows just its text.
  const std::wstring& name = useSecondImage ? secondImage : image;
  return name.empty() ? nullptr : GetSkinImage(name.c_str());
}

void CWindowLessButton::DrawButtonText(gfx::Graphics* g, bool centred) {
  if (text.empty() || g == nullptr) return;
  int32_t flags = format;
  // The right-align bit is taken out first, so that the format never asks for right and centre
  // together.
  if (centred) flags = (flags & ~kFormatRight) | kFormatCenter;
  gfx::StringFormat fmt;
  ApplyFormatFlags(&fmt, flags);
  fmt.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  gfx::Font font(ToolkitFontFamily(), static_cast<float>(fontSize), fontStyle);
  gfx::SolidBrush brush(TextArgb(staticTextColor));
  const RECT r = GetAbsoluteRect();
  // The text moves down one pixel while the button is pressed.
  const float top = static_cast<float>(r.top + 1 + (pressed ? 1 : 0));
  // The indent moves the left edge and narrows the width by the same amount, so the right edge
  // stays put. Centred text therefore shifts by half the indent.
  g->DrawString(text, font,
                gfx::RectF(static_cast<float>(r.left + textIndent), top, static_cast<float>(r.right - r.left - textIndent),
                           static_cast<float>(r.bottom - r.top)),
                &fmt, brush);
}

void CWindowLessButton::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  const int state = State();
  gfx::Image* face = FaceImage();
  if (face != nullptr && face->Ok()) {
    if (!singleImage) {
      if (threePartFace) {
        DrawImageThreePart(face, g, r.left, r.top, r.right - r.left, state);
      } else {
        // The strip holds four equal cells side by side, in the order of State(). With an image 80
        // wide, a cell is 20 and the pressed state (2) is read from x = 40.
        const int cell = face->GetWidth() / 4;
        g->DrawImage(face, gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top), state * cell, 0, cell,
                     face->GetHeight());
        face->GetLastStatus();  // a failed draw leaves no status behind
      }
    } else if (threePartFace) {
      // A single image has no state cells, so cell 0 is used whatever the state.
      DrawImageThreePart(face, g, r.left, r.top, r.right - r.left, 0);
    } else {
      DrawImageStretched(face, r, g);
    }
  }
  // A missing face still shows the text.
  DrawButtonText(g, !singleImage);
}

LRESULT CWindowLessButton::HandleMessage(HWND, UINT msg, WPARAM, LPARAM lParam, bool& handled) {
  switch (msg) {
    case WM_LBUTTONDOWN:
      handled = true;
      // A refused capture leaves the button unpressed: no click can follow.
      if (container && container->SetCapture(this)) pressed = true;
      Invalidate();
      // Reports the mouse press itself, so it is sent even when the capture was refused.
      FireEvent(EVT_PRESSED, 0, 0);
      return 0;
    case WM_LBUTTONUP: {
      handled = true;
      POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // Moves the point from window coordinates into those of the parent, in which rect is kept.
      // The topmost element is left out of the sum. With one parent at (10, 20) below it, (35, 50)
      // becomes (25, 30).
      for (const CWindowLessElement* a = parent; a != nullptr && a->parent != nullptr; a = a->parent) {
        pt.x -= a->rect.left;
        pt.y -= a->rect.top;
      }
      // Worked out before pressed is cleared below, as the answer depends on it.
      const bool click = PtInRect(&rect, pt) && pressed;
      if (!click) hovered = false;
      if (pressed) {
        pressed = false;
        if (container) container->ReleaseCapture(this);
      }
      Invalidate();
      // Fired last, so that a handler finds the button released and the capture given back.
      if (click) FireEvent(EVT_CLICK, 0, 0);
      return 0;
    }
    // Leaves pressed false, so the release that follows fails the click test above.
    case WM_LBUTTONDBLCLK:
      // The second press of a double click gives no click.
      handled = true;
      return 0;
    default: return 0;
  }
}

void CWindowLessButton::SetHover(bool hover) {
  if (hover == hovered) return;
  hovered = hover;
  Invalidate();
}

// Drops the press without an event. A release that still arrives finds pressed false and fires
// nothing.
void CWindowLessButton::CancelCapture() {
  if (!pressed) return;
  pressed = false;
  Invalidate();
}

void CWindowLessButton::Click() { FireEvent(EVT_CLICK, 0, 0); }

// Enter and Space click on the way down, without passing through the pressed state. Every key-down
// and key-up is reported as taken, whichever the key; WM_CHAR is not.
bool CWindowLessButton::OnKeyMessage(UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_KEYDOWN && (wParam == VK_RETURN || wParam == VK_SPACE)) FireEvent(EVT_CLICK, 0, 0);
  return msg == WM_KEYDOWN || msg == WM_KEYUP;
}

// ---- tab button -----------------------------------------------------------------------------------
void CWindowLessTabButton::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  // Keeps the plain caption from the first draw, because text is rewritten below on each draw.
  // Without it the counts would pile up, as in "Mail(3)(4)". From then on a tab with an image
  // takes its caption from baseText, so a new caption has to be put there.
  if (baseText.empty()) baseText = text;
  const RECT r = GetAbsoluteRect();
  if (!image.empty()) {
    // A count of 5 adds "(5)", 100 adds "(99+)", and zero or less restores the bare caption.
    if (count > 99) {
      text = baseText + L"(99+)";
    } else if (count >= 1) {
      wchar_t n[16];
      std::swprintf(n, 16, L"(%d)", count);
      text = baseText + n;
    } else {
      text = baseText;
    }
    CWindowLessButton::Draw(g);
    // Drawn after the face so that it lies on top: a 12-pixel square starting 22 pixels from the
    // right edge and 8 from the top.
    if (showBadge) {
      if (gfx::Image* badge = GetSkinImage(L"tip4.png"))
        DrawImageStretched(badge, RECT{r.right - 22, r.top + 8, r.right - 22 + 12, r.top + 8 + 12}, g);
    }
    return;
  }
  // Without an image the tab is flat: the fill marks the selection, and neither count, badge nor
  // hover is shown.
  if (selected) g->FillRectangle(gfx::SolidBrush(selectedFill), gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
  if (text.empty()) return;
  gfx::StringFormat fmt;
  ApplyFormatFlags(&fmt, kFormatCenter | kFormatVCenter);
  fmt.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  gfx::Font font(ToolkitFontFamily(), 14.0f, gfx::FontStyleRegular);
  g->DrawString(text, font,
                gfx::RectF(static_cast<float>(r.left), static_cast<float>(r.top + 1), static_cast<float>(r.right - r.left),
                           static_cast<float>(r.bottom - r.top)),
                &fmt, gfx::SolidBrush(TextArgb(staticTextColor)));
}

// ---- check box ------------------------------------------------------------------------------------
CWindowLessCheckBox::CWindowLessCheckBox(CWindowLessContainer* c) : CWindowLessButton(c) {
  Bind(EVT_CLICK, this, &CWindowLessCheckBox::Toggle);
}

void CWindowLessCheckBox::Toggle(CWindowLessEvent*) {
  // Unchecked and indeterminate both become checked, and checked becomes unchecked. A click never
  // leads back to indeterminate.
  state = state != 1 ? 1 : 0;
  Invalidate();
  // Sent after state has changed, so a handler can read the new value from either the parameter or
  // the field.
  FireEvent(EVT_CHECKCHANGED, state == 1 ? 1 : 0, 0);
}

void CWindowLessCheckBox::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  // The strip has nine cells: unchecked, indeterminate and checked, first normal, then disabled
  // (+3), then hovered (+6). A checked box is cell 2, disabled 5, hovered 8.
  int cell = state == 1 ? 2 : state == -1 ? 1 : 0;
  if (!enabled) cell += 3;
  else if (hovered) cell += 6;
  // Centres a box 13 pixels high: in a control 21 high it starts 4 pixels down.
  DrawImageCell(GetSkinImage(L"COMMON_BTN_CHECK.png"), g, r.left, r.top + (r.bottom - r.top - 13) / 2, cell, 9);
  if (text.empty()) return;
  gfx::StringFormat fmt;
  ApplyFormatFlags(&fmt, format);
  fmt.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  gfx::Font font(ToolkitFontFamily(), static_cast<float>(fontSize), fontStyle);
  g->DrawString(text, font,
                gfx::RectF(static_cast<float>(r.left + 15), static_cast<float>(r.top + 1),
                           static_cast<float>(r.right - r.left - 15), static_cast<float>(r.bottom - r.top)),
                &fmt, gfx::SolidBrush(TextArgb(enabled ? staticTextColor : kDisabledText)));
}
