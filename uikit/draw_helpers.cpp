/*
 * Draws skin images whole, in part, by cell or greyed, fills gradients, and manages the pixels of
 * an off-screen bitmap. The image helpers first ask Drawable, then work out destination and source
 * rectangles in pixels. ParseFormatFlags gives the number that ApplyFormatFlags takes. In
 * CMemoryDib, Create replaces the bitmap, ClearRect writes through its pixel pointer and Release
 * gives up context and bitmap.
 */
#include "uikit/draw_helpers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// True when the image can be drawn; a failed image's status is read (and so reset) here.
bool Drawable(gfx::Image* image, gfx::Graphics* graphics) {
  if (image == nullptr || graphics == nullptr) return false;
  if (image->GetLastStatus() != gfx::Status::Ok) return false;
  return image->Ok();
}

// COLORREF is 0x00BBGGRR and ARGB is 0xAARRGGBB, so red and blue change places: 0x000080FF becomes
// 0xFFFF8000.
gfx::ARGB Opaque(COLORREF c) {
  return 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
         static_cast<uint32_t>(GetBValue(c));
}

}  // namespace

void DrawImageAt(gfx::Image* image, gfx::Graphics* graphics, int x, int y) {
  if (!Drawable(image, graphics)) return;
  graphics->DrawImage(image, gfx::Rect(x, y, image->GetWidth(), image->GetHeight()), 0, 0, image->GetWidth(),
                      image->GetHeight());
}

void DrawImagePart(gfx::Image* image, gfx::Graphics* graphics, int x, int y, int w, int h, int srcW, int srcH) {
  if (!Drawable(image, graphics)) return;
  graphics->DrawImage(image, gfx::Rect(x, y, w, h), 0, 0, srcW, srcH);
}

void DrawImageStretched(gfx::Image* image, const RECT& r, gfx::Graphics* graphics) {
  if (!Drawable(image, graphics)) return;
  graphics->DrawImage(image, gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top), 0, 0, image->GetWidth(),
                      image->GetHeight());
}

void DrawImageCell(gfx::Image* image, gfx::Graphics* graphics, int x, int y, int index, int count) {
  if (!Drawable(image, graphics) || count <= 0) return;
  // Whole pixels only: a strip 100 wide with 3 cells has cells of 33, index 2 starts at 66 and the
  // last column stays unused.
  const int cell = image->GetWidth() / count;
  if (index < 0 || index >= count) index = 0;
  const int h = image->GetHeight();
  graphics->DrawImage(image, gfx::Rect(x, y, cell, h), index * cell, 0, cell, h);
}

// The image holds four state cells. If it is 120 wide, state 2 lies at 60 to 90: caps 60-63 and
// 87-90, middle 63-87. Drawn at x 10 with width 100, the middle fills 13 to 107 and the right cap
// 107 to 110.
void DrawImageThreePart(gfx::Image* image, gfx::Graphics* graphics, int x, int y, int width, int state) {
  if (!Drawable(image, graphics)) return;
  if (state < 0 || state > 3) state = 0;
  const int cell = image->GetWidth() / 4;
  const int h = image->GetHeight();
  if (width == cell) {
    graphics->DrawImage(image, gfx::Rect(x, y, cell, h), state * cell, 0, cell, h);
    return;
  }
  // The middle is tiled, not stretched, so the face keeps its pattern at any width; 3-pixel caps.
  gfx::TextureBrush brush(image, gfx::WrapMode::Tile, gfx::Rect(state * cell + 3, 0, cell - 6, h));
  brush.TranslateTransform(static_cast<float>(x), static_cast<float>(y));
  graphics->FillRectangle(brush, gfx::Rect(x + 3, y, width - 6, h));
  graphics->DrawImage(image, gfx::Rect(x, y, 3, h), state * cell, 0, 3, h);
  graphics->DrawImage(image, gfx::Rect(x + width - 3, y, 3, h), (state + 1) * cell - 3, 0, 3, h);
}

void DrawImageGray(gfx::Image* image, const RECT& r, gfx::Graphics* graphics) {
  if (!Drawable(image, graphics)) return;
  gfx::ColorMatrix m;
  // Red, green and blue all receive the same weighted sum, which gives grey. The weights add up to
  // 1, so white stays white and pure red 255 becomes about 76.
  for (int c = 0; c < 3; ++c) {
    m.m[0][c] = 0.3f;
    m.m[1][c] = 0.59f;
    m.m[2][c] = 0.11f;
  }
  m.m[3][3] = 1;
  m.m[4][4] = 1;
  gfx::ImageAttributes attributes;
  attributes.SetColorMatrix(m);
  graphics->DrawImage(image, gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top), 0, 0, image->GetWidth(),
                      image->GetHeight(), &attributes);
}

void FillVerticalGradient(gfx::Graphics* graphics, int left, int top, int right, int bottom, COLORREF topColor,
                          COLORREF bottomColor) {
  if (graphics == nullptr || right <= left || bottom <= top) return;
  const gfx::Rect r(left, top, right - left, bottom - top);
  gfx::LinearGradientBrush brush(r, Opaque(topColor), Opaque(bottomColor), gfx::LinearGradientMode::Vertical);
  graphics->FillRectangle(brush, r);
}

void ApplyFormatFlags(gfx::StringFormat* format, int32_t flags) {
  if (format == nullptr) return;
  format->SetAlignment((flags & kFormatCenter)  ? gfx::StringAlignment::Center
                       : (flags & kFormatRight) ? gfx::StringAlignment::Far
                                                : gfx::StringAlignment::Near);
  format->SetLineAlignment((flags & kFormatVCenter)  ? gfx::StringAlignment::Center
                           : (flags & kFormatBottom) ? gfx::StringAlignment::Far
                                                     : gfx::StringAlignment::Near);
}

int32_t ParseFormatFlags(const wchar_t* value) {
  const std::wstring v = value ? value : L"";
  // The words add up: "Right" with "Bottom" gives 2 | 8 = 10. "VCenter" with a capital C contains
  // "Center" but not "Vcenter", so it centres horizontally only.
  int32_t flags = 0;
  if (v.find(L"Right") != std::wstring::npos) flags |= kFormatRight;
  if (v.find(L"Center") != std::wstring::npos) flags |= kFormatCenter;
  if (v.find(L"Vcenter") != std::wstring::npos) flags |= kFormatVCenter;
  if (v.find(L"Bottom") != std::wstring::npos) flags |= kFormatBottom;
  return flags;
}

// The old bitmap is given up even when this fails; bits is then null and ClearRect does nothing.
// The context is not made here: dc must be set beforehand for the bitmap to be selected into it.
bool CMemoryDib::Create(HDC screen, int w, int h) {
  if (bitmap) {
    if (dc) SelectObject(dc, nullptr);
    DeleteObject(bitmap);
    bitmap = nullptr;
    bits = nullptr;
  }
  info = BITMAPINFOHEADER{};
  info.biSize = 40;
  info.biWidth = w;
  info.biHeight = h;
  info.biPlanes = 1;
  info.biBitCount = 32;
  info.biCompression = BI_RGB;
  info.biSizeImage = 0;
  BITMAPINFO bi;
  bi.bmiHeader = info;
  void* pixels = nullptr;
  bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &pixels, nullptr, 0);
  bits = static_cast<uint8_t*>(pixels);
  if (bitmap) {
    width = w;
    height = h;
  }
  if (dc && bitmap) SelectObject(dc, bitmap);
  return bitmap != nullptr;
}

void CMemoryDib::ClearRect(int x, int y, int w, int h) {
  if (bits == nullptr) return;
  x = std::max(x, 0), y = std::max(y, 0), w = std::max(w, 0), h = std::max(h, 0);
  const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
  // A negative width would turn into a huge byte count in the cast to size_t below.
  if (x1 <= x) return;
  // 32-bit rows need no padding: with width 200, pixel (10, 2) starts at byte (2 * 200 + 10) * 4 =
  // 1640. Four zero bytes are a fully transparent pixel.
  for (int r = y; r < y1; ++r)
    std::memset(bits + (static_cast<size_t>(r) * width + x) * 4, 0, static_cast<size_t>(x1 - x) * 4);
}

// The context goes before the bitmap, since a bitmap cannot be deleted while it is selected into
// one. The nulls let a later call, such as the destructor's, do nothing.
void CMemoryDib::Release() {
  if (dc) {
    SelectObject(dc, nullptr);
    DeleteDC(dc);
    dc = nullptr;
  }
  if (bitmap) {
    DeleteObject(bitmap);
    bitmap = nullptr;
  }
  bits = nullptr;
}
