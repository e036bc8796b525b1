// Device contexts and 32-bit bitmaps for the layered windows.
#include <cstdlib>
#include <cstring>

#include "platform/ui/gdi.h"
#include "platform/ui/internal.h"

namespace {

// Owns its calloc'd pixels, four bytes each, until DeleteObject frees them.
struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  uint8_t* bits = nullptr;
};

// Borrows the selected bitmap: deleting the context does not free it.
struct DeviceContext {
  HWND hwnd = nullptr;  // a screen context of this window
  bool memory = false;
  Bitmap* selected = nullptr;
};

}  // namespace

using namespace platform::ui;

HDC GetDC(HWND hwnd) {
  if (hwnd != nullptr && !IsWindow(hwnd)) return nullptr;
  auto* dc = new DeviceContext();
  dc->hwnd = hwnd;
  return reinterpret_cast<HDC>(dc);
}

// Ends only contexts from GetDC; a memory context is refused with 0 and left for DeleteDC.
int ReleaseDC(HWND, HDC dc) {
  auto* d = reinterpret_cast<DeviceContext*>(dc);
  if (d == nullptr || d->memory) return 0;
  delete d;
  return 1;
}

HDC CreateCompatibleDC(HDC) {
  auto* dc = new DeviceContext();
  dc->memory = true;
  return reinterpret_cast<HDC>(dc);
}

bool DeleteDC(HDC dc) {
  auto* d = reinterpret_cast<DeviceContext*>(dc);
  if (d == nullptr) return false;
  delete d;
  return true;
}

// Accepts 32-bit bitmaps only. The height may have either sign, but only its magnitude is kept,
// and the pointer returned through bits stays owned by the bitmap.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, void*, DWORD) {
  if (info == nullptr || info->bmiHeader.biBitCount != 32 || info->bmiHeader.biWidth <= 0 ||
      info->bmiHeader.biHeight == 0)
    return nullptr;
  const int w = info->bmiHeader.biWidth;
  const int h = std::abs(info->bmiHeader.biHeight);
  // Bounds the size: 16384 pixels make a stride of 65536 bytes, and as many rows make 1 GiB, so
  // the stride still fits an int.
  if (w > 16384 || h > 16384) return nullptr;
  auto* bmp = new Bitmap();
  bmp->width = w;
  bmp->height = h;
  bmp->stride = w * 4;
  // Zeroed memory makes a new bitmap fully transparent in premultiplied BGRA.
  bmp->bits = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bmp->stride) * h, 1));
  if (bmp->bits == nullptr) {
    delete bmp;
    return nullptr;
  }
  if (bits) *bits = bmp->bits;
  return reinterpret_cast<HBITMAP>(bmp);
}

// Returns the previously selected bitmap, null the first time, so the caller can put it back;
// screen contexts take no bitmap.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto* d = reinterpret_cast<DeviceContext*>(dc);
  if (d == nullptr || !d->memory) return nullptr;
  Bitmap* old = d->selected;
  d->selected = static_cast<Bitmap*>(object);
  return old;
}

bool DeleteObject(HGDIOBJ object) {
  auto* bmp = static_cast<Bitmap*>(object);
  if (bmp == nullptr) return false;
  std::free(bmp->bits);
  delete bmp;
  return true;
}

// Each output pointer may be null. Fails without a selected bitmap, which is always so for a
// screen context.
bool GetDCPixels(HDC dc, uint8_t** bits, int* width, int* height, int* stride) {
  auto* d = reinterpret_cast<DeviceContext*>(dc);
  if (d == nullptr || d->selected == nullptr) return false;
  if (bits) *bits = d->selected->bits;
  if (width) *width = d->selected->width;
  if (height) *height = d->selected->height;
  if (stride) *stride = d->selected->stride;
  return true;
}

// Shows a rectangle of the source bitmap as the window's whole picture, moving or resizing the
// window when needed. A null position or size keeps the window's current one, and a null source
// point means the bitmap's top left corner.
bool UpdateLayeredWindow(HWND hwnd, HDC, const POINT* dst, const SIZE* size, HDC src, const POINT* srcPt, COLORREF,
                         const BLENDFUNCTION* blend, DWORD flags) {
  if (!IsWindow(hwnd) || !(flags & ULW_ALPHA) || blend == nullptr || !(blend->AlphaFormat & AC_SRC_ALPHA))
    return false;
  uint8_t* bits = nullptr;
  int w = 0, h = 0, stride = 0;
  if (!GetDCPixels(src, &bits, &w, &h, &stride)) return false;
  RECT r;
  GetWindowRect(hwnd, &r);
  int x = dst ? dst->x : r.left;
  int y = dst ? dst->y : r.top;
  int cw = size ? size->cx : r.right - r.left;
  int ch = size ? size->cy : r.bottom - r.top;
  const int sx = srcPt ? srcPt->x : 0;
  const int sy = srcPt ? srcPt->y : 0;
  if (sx < 0 || sy < 0 || sx + cw > w || sy + ch > h || cw <= 0 || ch <= 0) return false;
  // The window takes its new place and size before the picture is presented, so that both agree;
  // an unchanged rectangle skips the call.
  if (x != r.left || y != r.top || cw != r.right - r.left || ch != r.bottom - r.top)
    SetWindowPos(hwnd, nullptr, x, y, cw, ch, SWP_NOZORDER | SWP_NOACTIVATE);
  // Starts at the source point but keeps the full bitmap's stride, so each row steps over the
  // pixels outside the rectangle. With stride 400 and source point (2, 3) the offset is 3 * 400 +
  // 2 * 4 = 1208 bytes.
  CurrentBackend().Present(hwnd, bits + static_cast<size_t>(sy) * stride + sx * 4, cw, ch, stride);
  return true;
}
