/*
 * Draws skin images, texts, links and a strip animation through gfx, and keeps the font family and
 * URL opener they share. Attributes and setters only store state; the Draw methods read it afresh
 * on each paint, so a changed image name, colour or font family shows at the next repaint. Statics
 * and links share one text routine, and a link adds hover colour and click handling to it. The
 * animation needs its image set before it can show a frame, and its timer callback moves it on.
 */
#include "uikit/controls/image_controls.h"

#include <cmath>

#include "foundation/system/system_util.h"
#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/draw_helpers.h"
#include "uikit/resources/skin_help.h"

namespace {

// The function-local static is built on first use, so other static initialisers may call this
// early. It returns the variable itself, and the setter assigns through that reference.
std::wstring& FontFamily() {
  static std::wstring family = L"微软雅黑";
  return family;
}

std::function<void(const std::wstring&)>& UrlOpener() {
  static std::function<void(const std::wstring&)> opener;
  return opener;
}

// COLORREF keeps red in the low byte while ARGB keeps it in bits 16 to 23, so the channels are
// repacked: RGB(255, 0, 0), stored as 0x000000FF, becomes 0xFEFF0000.
gfx::ARGB TextBrushColor(COLORREF c) {
  // Text is drawn with alpha 254.
  return 0xFE000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
         static_cast<uint32_t>(GetBValue(c));
}

}  // namespace

const std::wstring& ToolkitFontFamily() { return FontFamily(); }
void SetToolkitFontFamily(const std::wstring& family) { FontFamily() = family; }

// An empty std::function tests false, so the browser is used until an opener is installed, and
// again after an empty one is set.
void OpenUrl(const std::wstring& url) {
  if (UrlOpener()) UrlOpener()(url);
  else OpenUrlInBrowser(url);
}
void SetUrlOpener(std::function<void(const std::wstring&)> opener) { UrlOpener() = std::move(opener); }

// ---- bitmap ---------------------------------------------------------------------------------------
CWindowLessBitmapControl::CWindowLessBitmapControl(CWindowLessContainer* c) : CWindowLessElement(c) {
  hitTestable = false;  // the window can be dragged by its background
}

CWindowLessBitmapControl::~CWindowLessBitmapControl() { delete ownImage; }

// The control's own image wins over the skin name. Callers borrow the pointer and must not delete
// it; null means there is nothing to draw.
gfx::Image* CWindowLessBitmapControl::CurrentImage() {
  if (ownImage != nullptr) return ownImage;
  if (imageName.empty()) return nullptr;
  return GetSkinImage(imageName.c_str());  // looked up at every draw; the store owns it
}

void CWindowLessBitmapControl::SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) {
  if (AttributeNameIs(name, L"Img")) imageName = value ? value : L"";
  else if (AttributeNameIs(name, L"FillType")) fillType = AttributeInt(value);
  else CWindowLessElement::SetAttribute(name, value, flag);
}

void CWindowLessBitmapControl::Draw(gfx::Graphics* g) {
  gfx::Image* image = CurrentImage();
  if (image == nullptr || g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  const int iw = image->GetWidth(), ih = image->GetHeight();
  switch (fillType) {
    case 0: DrawImageAt(image, g, r.left, r.top); break;
    // Horizontal three-slice at the image's own height. An image 30 wide in a control 100 wide
    // gives cap 10: source columns 10 to 19 tile across x 10 to 99, then the two end caps are
    // drawn. An image at least as wide as the control is stretched instead.
    case 1:
      if (iw < r.right - r.left) {
        const int cap = iw / 3;
        gfx::TextureBrush brush(image, gfx::WrapMode::Tile, gfx::Rect(cap, 0, cap, ih));
        // Moves the tile origin to the start of the filled strip; without it the pattern's phase
        // would depend on where the control lies.
        brush.TranslateTransform(static_cast<float>(r.left + cap), static_cast<float>(r.top));
        // The fill runs on to the right edge, under the right cap, so the caps must be drawn after
        // it.
        g->FillRectangle(brush, gfx::Rect(r.left + cap, r.top, r.right - (r.left + cap), ih));
        g->DrawImage(image, gfx::Rect(r.left, r.top, cap, ih), 0, 0, cap, ih);
        g->DrawImage(image, gfx::Rect(r.right - cap, r.top, cap, ih), iw - cap, 0, cap, ih);
      } else {
        DrawImageStretched(image, r, g);
      }
      break;
    case 2:
      // The same scheme turned vertical: the top and bottom thirds stay fixed, the middle third
      // tiles downwards, and the width is the image's own.
      if (ih < r.bottom - r.top) {
        const int cap = ih / 3;
        gfx::TextureBrush brush(image, gfx::WrapMode::Tile, gfx::Rect(0, cap, iw, cap));
        brush.TranslateTransform(static_cast<float>(r.left), static_cast<float>(r.top + cap));
        g->FillRectangle(brush, gfx::Rect(r.left, r.top + cap, iw, r.bottom - (r.top + cap)));
        g->DrawImage(image, gfx::Rect(r.left, r.top, iw, cap), 0, 0, iw, cap);
        g->DrawImage(image, gfx::Rect(r.left, r.bottom - cap, iw, cap), 0, ih - cap, iw, cap);
      } else {
        DrawImageStretched(image, r, g);
      }
      break;
    case 3: DrawImageStretched(image, r, g); break;
    // Any other fill type draws nothing.
    default: break;
  }
}

void CWindowLessBitmapControlCut::Draw(gfx::Graphics* g) {
  gfx::Image* image = CurrentImage();
  if (image == nullptr || g == nullptr || image->GetLastStatus() != gfx::Status::Ok || !image->Ok()) return;
  const RECT r = GetAbsoluteRect();
  const int W = image->GetWidth(), H = image->GetHeight();
  const int w = r.right - r.left, h = r.bottom - r.top;
  constexpr int c = 20;
  // Destination rectangle first, then source rectangle. Corners are copied 1:1, edges stretch
  // along one axis and the centre along both. With W = 60 and w = 200, the 20 middle source
  // columns cover 160 pixels. Image and control should both exceed 40 pixels each way, or the
  // middle sizes reach zero or below.
  auto piece = [&](int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh) {
    g->DrawImage(image, gfx::Rect(dx, dy, dw, dh), sx, sy, sw, sh);
  };
  piece(r.left, r.top, c, c, 0, 0, c, c);
  piece(r.left + c, r.top, w - 2 * c, c, c, 0, W - 2 * c, c);
  piece(r.right - c, r.top, c, c, W - c, 0, c, c);
  piece(r.left, r.top + c, c, h - 2 * c, 0, c, c, H - 2 * c);
  piece(r.left + c, r.top + c, w - 2 * c, h - 2 * c, c, c, W - 2 * c, H - 2 * c);
  piece(r.right - c, r.top + c, c, h - 2 * c, W - c, c, c, H - 2 * c);
  piece(r.left, r.bottom - c, c, c, 0, H - c, c, c);
  piece(r.left + c, r.bottom - c, w - 2 * c, c, c, H - c, W - 2 * c, c);
  piece(r.right - c, r.bottom - c, c, c, W - c, H - c, c, c);
}

// ---- static ---------------------------------------------------------------------------------------
CWindowLessStatic::CWindowLessStatic(CWindowLessContainer* c) : CWindowLessElement(c) {}

void CWindowLessStatic::SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) {
  if (AttributeNameIs(name, L"FontSize")) {
    fontSize = AttributeInt(value);
  } else if (AttributeNameIs(name, L"FontStyle")) {
    fontStyle = AttributeInt(value);
  } else if (AttributeNameIs(name, L"Format")) {
    format = ParseFormatFlags(value);
  } else if (AttributeNameIs(name, L"TextColor")) {
    staticTextColor = ParseColor(value);
  } else {
    CWindowLessElement::SetAttribute(name, value, flag);
  }
}

void CWindowLessStatic::SetText(const wchar_t* t) {
  text = t ? t : L"";
  if (container) container->Invalidate(this);
}

// A key of -1 means that the text or tip has no translation and keeps its present value. The text
// goes through the virtual SetText, which also asks for a repaint.
void CWindowLessStatic::OnLanguageChanged() {
  if (languageKey != -1) SetText(GetUiText(languageKey).c_str());
  if (languageKeyTip != -1) tipText = GetUiText(languageKeyTip);
}

void CWindowLessStatic::DrawText(gfx::Graphics* g, COLORREF color, bool oneLine) {
  if (text.empty() || g == nullptr) return;
  gfx::StringFormat fmt;
  ApplyFormatFlags(&fmt, format);
  if (oneLine) fmt.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  gfx::SolidBrush brush(TextBrushColor(color));
  gfx::Font font(ToolkitFontFamily(), static_cast<float>(fontSize), fontStyle);
  const RECT r = GetAbsoluteRect();
  g->DrawString(text, font, gfx::RectF(r.left, r.top, r.right - r.left, r.bottom - r.top), &fmt, brush);
}

void CWindowLessStatic::Draw(gfx::Graphics* g) { DrawText(g, staticTextColor, singleLine); }

// The one-pixel image only supplies a Graphics to measure with; nothing is drawn.
SIZE CWindowLessStatic::MeasureText() {
  gfx::Image scratch(1, 1);
  gfx::Graphics g(&scratch);
  gfx::StringFormat fmt;
  ApplyFormatFlags(&fmt, format);
  if (singleLine) fmt.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  gfx::Font font(ToolkitFontFamily(), static_cast<float>(fontSize), fontStyle);
  // The layout width is 1024, not the control's width, so text wider than the control can still be
  // measured; the height is the control's own.
  const gfx::RectF box(0, 0, 1024, static_cast<float>(rect.bottom - rect.top));
  const gfx::RectF size = g.MeasureString(text, font, box, &fmt);
  // The casts drop fractions: a width of 57.8 is returned as 57.
  return SIZE{static_cast<LONG>(size.Width), static_cast<LONG>(size.Height)};
}

CWindowLessStaticDrag::CWindowLessStaticDrag(CWindowLessContainer* c) : CWindowLessStatic(c) { hitTestable = false; }

// ---- hyperlink ------------------------------------------------------------------------------------
void CWindowLessUrlLink::Draw(gfx::Graphics* g) { DrawText(g, hovered ? hoverColor : staticTextColor, true); }

LRESULT CWindowLessUrlLink::HandleMessage(HWND, UINT msg, WPARAM, LPARAM, bool& handled) {
  if (msg == WM_MOUSEMOVE) {
    handled = true;
    SetCursor(LoadCursorW(nullptr, IDC_HAND));
    return 0;
  }
  if (msg == WM_LBUTTONDOWN) {
    // fireEvent takes precedence: when it is set the url is not opened, even if there is one.
    if (fireEvent) FireEvent(EVT_CLICK, eventParam1, eventParam2);
    else if (!url.empty()) OpenUrl(url);
  }
  return 0;
}

void CWindowLessUrlLink::SetHover(bool hover) {
  hovered = hover;
  Invalidate();
}

// ---- frame animation ------------------------------------------------------------------------------
CWindowLessGif::~CWindowLessGif() { delete image; }

// Takes ownership and deletes the previous image first, so never pass the pointer already held.
// Division rounds down: a strip 115 wide has 5 frames of 22. Null gives 0 frames, and Draw then
// paints nothing.
void CWindowLessGif::SetImage(gfx::Image* img) {
  delete image;
  image = img;
  frameCount = image ? image->GetWidth() / kFrameWidth : 0;
  currentFrame = 0;
}

void CWindowLessGif::Draw(gfx::Graphics* g) {
  if (image == nullptr || frameCount <= 0) return;
  const RECT r = GetAbsoluteRect();
  DrawImageCell(image, g, r.left, r.top, currentFrame, frameCount);
}

void CWindowLessGif::OnTimer(int32_t id) {
  if (id != kTimerId) return;
  // Wraps to the first frame: with 5 frames, 4 is followed by 0. With no frames the index stays 0.
  if (++currentFrame >= frameCount) currentFrame = 0;
  Invalidate();
}

// Hides the control and ends its timer but keeps the image and current frame.
void CWindowLessGif::Stop() {
  if (container) container->KillTimer(this, kTimerId);
  SetVisible(false);
}
