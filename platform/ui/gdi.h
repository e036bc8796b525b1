#pragma once
// The device contexts and bitmaps that a layered window paints into before it presents its picture.
// A memory context holds one selected 32-bit bitmap; UpdateLayeredWindow hands that bitmap's pixels
// (premultiplied blue, green, red, alpha, rows from the top) to the back end, which shows it with
// per-pixel alpha.
#include "platform/ui/winuser.h"

struct BITMAPINFOHEADER {
  DWORD biSize = 40;
  LONG biWidth = 0;
  LONG biHeight = 0;  // rows are always stored from the top here, whatever the sign
  WORD biPlanes = 1;
  WORD biBitCount = 32;
  DWORD biCompression = 0;
  DWORD biSizeImage = 0;
  LONG biXPelsPerMeter = 0;
  LONG biYPelsPerMeter = 0;
  DWORD biClrUsed = 0;
  DWORD biClrImportant = 0;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
};
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;

struct BLENDFUNCTION {
  BYTE BlendOp = 0;
  BYTE BlendFlags = 0;
  BYTE SourceConstantAlpha = 255;
  BYTE AlphaFormat = 0;
};
constexpr BYTE AC_SRC_OVER = 0x00;
constexpr BYTE AC_SRC_ALPHA = 0x01;
constexpr DWORD ULW_ALPHA = 0x00000002;

// The window's screen context (null window: the screen).
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
HDC CreateCompatibleDC(HDC dc);
bool DeleteDC(HDC dc);
// A 32-bit bitmap of width x |height| pixels, zero-filled; *bits receives its pixels.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, void* section, DWORD offset);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
bool DeleteObject(HGDIOBJ object);
// The pixels of the bitmap selected into a memory context: false when none is selected.
bool GetDCPixels(HDC dc, uint8_t** bits, int* width, int* height, int* stride);
// Shows the source context's bitmap as the window's picture at dst (screen) with size; moves the
// window when dst differs from its position. Only ULW_ALPHA with AC_SRC_ALPHA is supported.
bool UpdateLayeredWindow(HWND hwnd, HDC screen, const POINT* dst, const SIZE* size, HDC src,
                         const POINT* srcPt, COLORREF key, const BLENDFUNCTION* blend, DWORD flags);
