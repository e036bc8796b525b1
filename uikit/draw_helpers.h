#pragma once
// Drawing helpers of the controls: skin images (often strips of equal cells, one per state or frame),
// the grey look of disabled controls, the text placement flags, and the memory bitmap that every
// layered window paints into before it presents its picture.
#include <cstdint>

#include "platform/gfx/gfx.h"
#include "platform/ui/gdi.h"

// Text placement flags of the text controls' "Format": 1 centre, 2 right (1 wins), none left; 4 vertical
// centre, 8 bottom (4 wins), none top.
constexpr int32_t kFormatCenter = 1;
constexpr int32_t kFormatRight = 2;
constexpr int32_t kFormatVCenter = 4;
constexpr int32_t kFormatBottom = 8;

// Every helper draws nothing for a null image or one that failed (its status is read, which resets it).
void DrawImageAt(gfx::Image* image, gfx::Graphics* graphics, int x, int y);
void DrawImagePart(gfx::Image* image, gfx::Graphics* graphics, int x, int y, int w, int h, int srcW, int srcH);
void DrawImageStretched(gfx::Image* image, const RECT& rect, gfx::Graphics* graphics);
void DrawImageCell(gfx::Image* image, gfx::Graphics* graphics, int x, int y, int index, int count);
void DrawImageThreePart(gfx::Image* image, gfx::Graphics* graphics, int x, int y, int width, int state);
void DrawImageGray(gfx::Image* image, const RECT& rect, gfx::Graphics* graphics);
// A vertical gradient over the rectangle from the top colour to the bottom colour (GDI colours
// 0x00BBGGRR). Drawn opaque: the surfaces here carry per-pixel alpha, where a colour of alpha 0 would
// not show at all.
void FillVerticalGradient(gfx::Graphics* graphics, int left, int top, int right, int bottom, COLORREF topColor,
                          COLORREF bottomColor);
void ApplyFormatFlags(gfx::StringFormat* format, int32_t flags);
// A "Format" attribute's text to those flags: the words "Right", "Center", "Vcenter" and "Bottom" found
// anywhere in it, case-sensitive, so "Vcenter" alone does not centre horizontally. Null gives 0.
int32_t ParseFormatFlags(const wchar_t* value);

// The off-screen surface of a layered window: a memory context with a 32-bit bitmap selected. Its rows
// are stored from the top (as the window shows them), in premultiplied blue, green, red, alpha.
class CMemoryDib {
 public:
  CMemoryDib() = default;
  ~CMemoryDib() { Release(); }
  CMemoryDib(const CMemoryDib&) = delete;
  CMemoryDib& operator=(const CMemoryDib&) = delete;

  bool Create(HDC screen, int width, int height);
  void ClearRect(int x, int y, int w, int h);
  void Release();

  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  BITMAPINFOHEADER info;
  uint8_t* bits = nullptr;
};
