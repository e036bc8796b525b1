/*
 * Draws a pop-up's whole picture in memory and hands it to the layered window in one call.
 * SkinMenuPaint makes a bitmap of the window's size, has DrawSkinMenuFrame put the skin's border
 * into it, then adds strip, separators, highlight and text from the rectangles in the menu record.
 * It therefore has to run after the layout and after the window got its size. It changes neither
 * the menu nor the pop-up state, so a caller sets the highlight bits first and repaints
 * afterwards.
 */
#include "uikit/menu/skin_menu_paint.h"

#include "platform/ui/gdi.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/skin_help.h"

namespace {
// Thickness in pixels of the corners and edges, both in the skin image and on the target.
constexpr int kBorder = 10;
}  // namespace

void DrawSkinMenuFrame(gfx::Image* image, gfx::Graphics* g, const gfx::Rect& dst, int sx, int sy) {
  if (image == nullptr || !image->Ok() || g == nullptr) return;
  const int L = dst.X, T = dst.Y, W = dst.Width, H = dst.Height;
  g->DrawImage(image, L, T, 0, 0, kBorder, kBorder);
  g->DrawImage(image, L + W - kBorder, T, sx, 0, kBorder, kBorder);
  g->DrawImage(image, L, T + H - kBorder, 0, sy, kBorder, kBorder);
  g->DrawImage(image, L + W - kBorder, T + H - kBorder, sx, sy, kBorder, kBorder);
  // Fills one side by repeating a strip of the image. The translation moves the tile grid along
  // with dst. A side without length, as when the target is just two corners wide, is skipped.
  auto edge = [&](const gfx::Rect& source, float ox, float oy, const gfx::Rect& fill) {
    if (source.Width <= 0 || source.Height <= 0 || fill.Width <= 0 || fill.Height <= 0) return;
    gfx::TextureBrush brush(image, gfx::WrapMode::Tile, source);
    if (!brush.Ok()) return;
    brush.TranslateTransform(ox, oy);
    g->FillRectangle(brush, fill);
  };
  edge(gfx::Rect(kBorder, 0, sx - kBorder, kBorder), L, T, gfx::Rect(L + kBorder, T, W - 2 * kBorder, kBorder));
  edge(gfx::Rect(0, kBorder, kBorder, sy - kBorder), L, T, gfx::Rect(L, T + kBorder, kBorder, H - 2 * kBorder));
  edge(gfx::Rect(sx, kBorder, kBorder, sy - kBorder), L + W - kBorder, T + kBorder,
       gfx::Rect(L + W - kBorder, T + kBorder, kBorder, H - 2 * kBorder));
  edge(gfx::Rect(kBorder, sy, sx - kBorder, kBorder), L + kBorder, T + H - kBorder,
       gfx::Rect(L + kBorder, T + H - kBorder, W - 2 * kBorder, kBorder));
  // With an image 40 pixels wide and sx 30, the centre is the 20 columns from 10 to 29. It is left
  // out when the corners already cover the target or the image has no middle.
  if (W > 2 * kBorder && H > 2 * kBorder && sx > kBorder && sy > kBorder)
    g->DrawImage(image, gfx::Rect(L + kBorder, T + kBorder, W - 2 * kBorder, H - 2 * kBorder), kBorder, kBorder,
                 sx - kBorder, sy - kBorder);
}

void SkinMenuPaint(CSkinMenuWindow* object) {
  if (object == nullptr || object->window == nullptr || !IsWindow(object->window) || object->popup == nullptr) return;
  const HWND hwnd = object->window;
  CSkinMenu* menu = object->popup->menu;
  if (menu == nullptr) return;
  RECT wr{};
  GetWindowRect(hwnd, &wr);
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  if (w <= 0 || h <= 0) return;
  HDC screen = GetDC(hwnd);
  if (screen == nullptr) return;
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Tested after both creations, so whichever object was made is deleted again together with the
  // window's DC.
  if (memory == nullptr || bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    ReleaseDC(hwnd, screen);
    return;
  }
  HGDIOBJ old = SelectObject(memory, bitmap);
  {
    gfx::Graphics g(static_cast<uint8_t*>(bits), w, h, w * 4);
    const gfx::SolidBrush separator(kSkinMenuSeparatorColor), text(kSkinMenuTextColor),
        disabled(kSkinMenuDisabledTextColor), strip(kSkinMenuStripColor), highlight(kSkinMenuHighlightColor);
    const gfx::Font font(kSkinMenuFontFamily, kSkinMenuFontSize);
    gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
    format.SetAlignment(gfx::StringAlignment::Near);
    format.SetLineAlignment(gfx::StringAlignment::Center);
    format.SetHotkeyPrefix(gfx::HotkeyPrefix::Show);
    if (gfx::Image* frame = GetSkinImage(L"FeastMenu.png"); frame != nullptr && frame->Ok())
      DrawSkinMenuFrame(frame, &g, gfx::Rect(0, 0, w, h), frame->GetWidth() - kBorder, frame->GetHeight() - kBorder);
    // The strip covers x 6 to 31; text starts 32 pixels into an item, so it begins right of the
    // strip when item.x is 0.
    g.FillRectangle(strip, gfx::Rect(6, 6, 26, h - 12));
    int used = 0;
    for (uint32_t i = 0; i < menu->count; ++i) {
      const SkinMenuItem& item = menu->items[i];
      used += item.height;
      if (used > menu->height) break;
      if (item.type & MFT_SEPARATOR) {
        // An item at x 0 with width 120 gets a line from 30 to 110, clear of the strip and 10
        // pixels short of the right end.
        g.FillRectangle(separator, gfx::Rect(item.x + 30, item.y + item.height / 2, item.width - 40, 1));
        continue;
      }
      if (item.state & MFS_HILITE) g.FillRectangle(highlight, gfx::Rect(item.x, item.y, item.width, item.height));
      if (item.text != nullptr)
        g.DrawString(std::wstring(item.text, item.textLength), font,
                     gfx::RectF(static_cast<float>(item.x + 32), static_cast<float>(item.y),
                                static_cast<float>(item.width - 32), static_cast<float>(item.height)),
                     &format, (item.state & MFS_GRAYED) ? disabled : text);
    }
  }
  POINT at{wr.left, wr.top};
  SIZE size{w, h};
  POINT origin{0, 0};
  BLENDFUNCTION blend;
  blend.BlendOp = AC_SRC_OVER;
  blend.SourceConstantAlpha = 255;
  blend.AlphaFormat = AC_SRC_ALPHA;
  UpdateLayeredWindow(hwnd, screen, &at, &size, memory, &origin, 0, &blend, ULW_ALPHA);
  // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, screen);
}
