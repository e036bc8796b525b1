/*
 * Checks the drawing helpers by reading single pixels back from small in-memory images. Most tests
 * build a source image, wrap a fresh target in a Graphics, call one helper and compare pixels with
 * values worked out by hand. A fresh target reads 0 everywhere, so a 0 afterwards proves that
 * nothing was drawn there. The source strips carry their cell number in red and their column in
 * blue, so one pixel tells which part of the source it came from. Tests share no state.
 */
#include <gtest/gtest.h>

#include <memory>

#include "uikit/draw_helpers.h"

namespace {

// A strip of `cells` cells of width w: cell i is opaque with red = 40 * (i + 1); inside each cell the
// blue channel counts the column (so edges and middles can be told apart).
std::unique_ptr<gfx::Image> Strip(int cells, int w, int h) {
  auto img = std::make_unique<gfx::Image>(cells * w, h);
  // Red must fit its byte, which allows six cells (40 * 6 = 240); a seventh would give 280 and
  // read back as 24. Blue likewise limits w to 256.
  for (int c = 0; c < cells; ++c)
    for (int x = 0; x < w; ++x)
      for (int y = 0; y < h; ++y) img->SetPixel(c * w + x, y, 0xFF000000u | ((40u * (c + 1)) << 16) | x);
  return img;
}

uint32_t Red(uint32_t p) { return (p >> 16) & 0xFF; }
uint32_t Blue(uint32_t p) { return p & 0xFF; }

}  // namespace

TEST(DrawHelpers, CellIndexOutsideTheStripDrawsCellZero) {
  auto strip = Strip(3, 10, 4);
  struct Case {
    int index;
    uint32_t red;
  } cases[] = {{5, 40}, {-1, 40}, {0, 40}, {1, 80}, {2, 120}};
  for (const Case& c : cases) {
    // A new target for each case, so that paint from an earlier one cannot satisfy the checks.
    gfx::Image target(20, 4);
    gfx::Graphics g(&target);
    // The last argument is the number of cells: 30 / 3 makes each 10 wide, so drawing at x = 2
    // covers columns 2 to 11.
    DrawImageCell(strip.get(), &g, 2, 0, c.index, 3);
    EXPECT_EQ(Red(target.GetPixel(2, 0)), c.red) << c.index;
    EXPECT_EQ(Red(target.GetPixel(11, 3)), c.red) << c.index;
    EXPECT_EQ(target.GetPixel(12, 0), 0u) << c.index;  // one cell wide only
  }
}

TEST(DrawHelpers, ThreePartKeepsTheCellsEdgesAndTilesItsMiddle) {
  auto strip = Strip(4, 12, 5);  // cell width 12
  {
    gfx::Image target(40, 5);
    gfx::Graphics g(&target);
    DrawImageThreePart(strip.get(), &g, 0, 0, 12, 2);  // a quarter of the width: the cell as it is
    for (int x = 0; x < 12; ++x) EXPECT_EQ(Blue(target.GetPixel(x, 0)), static_cast<uint32_t>(x));
    EXPECT_EQ(Red(target.GetPixel(0, 0)), 120u);
    EXPECT_EQ(target.GetPixel(12, 0), 0u);
  }
  gfx::Image target(60, 5);
  gfx::Graphics g(&target);
  // The face covers x 5 to 44: three columns of cap at each end (5 to 7 and 42 to 44) and the
  // tiled middle from 8 to 41.
  DrawImageThreePart(strip.get(), &g, 5, 0, 40, 1);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(Blue(target.GetPixel(5 + x, 2)), static_cast<uint32_t>(x));       // left cap: the cell's own edge
    EXPECT_EQ(Blue(target.GetPixel(42 + x, 2)), static_cast<uint32_t>(9 + x));  // right cap
  }
  // The middle tiles columns 3..8 with the tile's origin at the face's left corner (x = 5).
  EXPECT_EQ(Blue(target.GetPixel(8, 0)), 6u);
  // The source column is 3 + (x - 5) mod 6: x = 8 gives 6, x = 10 gives 8, and x = 11 wraps to 3.
  // The middle therefore starts partway through a tile.
  EXPECT_EQ(Blue(target.GetPixel(10, 0)), 8u);
  EXPECT_EQ(Blue(target.GetPixel(11, 0)), 3u);
  EXPECT_EQ(Red(target.GetPixel(20, 4)), 80u);
  // The first columns past either end of the face stay untouched.
  EXPECT_EQ(target.GetPixel(45, 0), 0u);
  EXPECT_EQ(target.GetPixel(4, 0), 0u);
  // A state outside 0..3 draws state 0.
  gfx::Image t2(12, 5);
  gfx::Graphics g2(&t2);
  DrawImageThreePart(strip.get(), &g2, 0, 0, 12, 7);
  EXPECT_EQ(Red(t2.GetPixel(0, 0)), 40u);
}

TEST(DrawHelpers, GreyKeepsAlphaAndStretchedAndPartFillTheirRectangles) {
  gfx::Image src(2, 2);
  src.SetPixel(0, 0, 0xFFFF0000);
  src.SetPixel(1, 0, 0xFF00FF00);
  src.SetPixel(0, 1, 0x80000080);  // half-transparent blue, premultiplied
  src.SetPixel(1, 1, 0);
  gfx::Image target(2, 2);
  gfx::Graphics g(&target);
  DrawImageGray(&src, RECT{0, 0, 2, 2}, &g);
  // 76.5 is rounded up to 77 (0x4D), and below 150.45 goes to 150 (0x96).
  EXPECT_EQ(target.GetPixel(0, 0), 0xFF4D4D4Du);  // 0.3 * 255
  EXPECT_EQ(target.GetPixel(1, 0), 0xFF969696u);  // 0.59 * 255
  EXPECT_EQ(target.GetPixel(0, 1) >> 24, 0x80u);
  // The weight applies to the premultiplied value as stored: 0.11 * 128 = 14.08.
  EXPECT_NEAR(static_cast<int>(Red(target.GetPixel(0, 1))), 14, 1);  // 0.11 * 255 * 0.5
  EXPECT_EQ(target.GetPixel(1, 1), 0u);

  gfx::Image big(6, 6);
  gfx::Graphics gb(&big);
  DrawImagePart(&src, &gb, 0, 0, 6, 6, 1, 1);  // the top-left pixel stretched
  // The far corner must be pure red; any blending with the neighbouring source pixels would show
  // here.
  EXPECT_EQ(big.GetPixel(5, 5), 0xFFFF0000u);
}

TEST(DrawHelpers, GradientRunsTopToBottomOpaque) {
  gfx::Image target(4, 11);
  gfx::Graphics g(&target);
  // RGB() keeps red in the low byte while image pixels keep blue there, so swapped channels would
  // fail the checks below.
  FillVerticalGradient(&g, 0, 0, 4, 11, RGB(0, 0, 255), RGB(255, 0, 0));
  const uint32_t top = target.GetPixel(1, 0), bottom = target.GetPixel(1, 10);
  EXPECT_EQ(top >> 24, 255u);
  EXPECT_GT(Blue(top), 230u);
  EXPECT_LT(Red(top), 25u);
  EXPECT_GT(Red(bottom), 230u);
  // With eleven rows, row 5 is the exact middle, about half of 255.
  EXPECT_NEAR(static_cast<int>(Red(target.GetPixel(1, 5))), 128, 16);
}

// The bits are 1 centre, 2 right, 4 vertical centre and 8 bottom. So 3 sets centre and right
// together and 12 sets both vertical bits, which are the two conflicts tested.
TEST(DrawHelpers, FormatFlagsLetCentreWinOverRightAndVcentreOverBottom) {
  struct Case {
    int flags;
    gfx::StringAlignment h, v;
  } cases[] = {{0, gfx::StringAlignment::Near, gfx::StringAlignment::Near},
               {3, gfx::StringAlignment::Center, gfx::StringAlignment::Near},
               {2, gfx::StringAlignment::Far, gfx::StringAlignment::Near},
               {12, gfx::StringAlignment::Near, gfx::StringAlignment::Center},
               {8, gfx::StringAlignment::Near, gfx::StringAlignment::Far},
               {5, gfx::StringAlignment::Center, gfx::StringAlignment::Center}};
  for (const Case& c : cases) {
    gfx::StringFormat f;
    ApplyFormatFlags(&f, c.flags);
    EXPECT_EQ(f.GetAlignment(), c.h) << c.flags;
    EXPECT_EQ(f.GetLineAlignment(), c.v) << c.flags;
  }
}

TEST(DrawHelpers, MemoryDibClearsOnlyInsideAndFromZero) {
  CMemoryDib dib;
  HDC screen = GetDC(nullptr);
  // The caller supplies the DC before Create, which puts its bitmap into it.
  dib.dc = CreateCompatibleDC(screen);
  ASSERT_TRUE(dib.Create(screen, 8, 4));
  EXPECT_EQ(dib.info.biSize, 40u);
  EXPECT_EQ(dib.info.biBitCount, 32);
  auto* px = reinterpret_cast<uint32_t*>(dib.bits);
  for (int i = 0; i < 32; ++i) px[i] = 0xFFFFFFFF;
  // Arguments are x, y, width, height. On the 8 by 4 bitmap only columns 6 and 7 of rows 2 and 3
  // remain after clipping.
  dib.ClearRect(6, 2, 10, 10);  // reaches past the bitmap
  EXPECT_EQ(px[2 * 8 + 6], 0u);
  EXPECT_EQ(px[3 * 8 + 7], 0u);
  EXPECT_EQ(px[2 * 8 + 5], 0xFFFFFFFFu);
  EXPECT_EQ(px[1 * 8 + 7], 0xFFFFFFFFu);
  dib.ClearRect(-3, -3, 5, 1);  // negative origin counts as 0: columns 0..4 of row 0
  EXPECT_EQ(px[0], 0u);
  // The width is counted from the clamped origin; counted from -3 it would end at column 1.
  EXPECT_EQ(px[4], 0u);
  EXPECT_EQ(px[5], 0xFFFFFFFFu);
  EXPECT_EQ(px[8], 0xFFFFFFFFu);
  uint8_t* bits = nullptr;
  int w = 0;
  EXPECT_TRUE(GetDCPixels(dib.dc, &bits, &w, nullptr, nullptr));
  // The same address from the DC shows that the new bitmap is the one selected in it.
  EXPECT_EQ(bits, dib.bits);
  ASSERT_TRUE(dib.Create(screen, 16, 2));  // made again for a new size, still selected
  // Pixel pointers taken before the second Create, px among them, belong to the old bitmap, so
  // bits is fetched again.
  EXPECT_TRUE(GetDCPixels(dib.dc, &bits, &w, nullptr, nullptr));
  EXPECT_EQ(w, 16);
  // Release disposes of the DC as well, so only the screen DC is left to give back.
  dib.Release();
  EXPECT_EQ(dib.dc, nullptr);
  dib.ClearRect(0, 0, 1, 1);  // no pixels: nothing
  ReleaseDC(nullptr, screen);
}

TEST(DrawHelpers, NullAndFailedImagesDrawNothing) {
  gfx::Image target(4, 4);
  gfx::Graphics g(&target);
  // One byte is no image in any format. The loop then treats whatever came back just like a null
  // pointer.
  std::unique_ptr<gfx::Image> bad(gfx::Image::FromMemory("x", 1));
  for (gfx::Image* img : {static_cast<gfx::Image*>(nullptr), bad.get()}) {
    DrawImageAt(img, &g, 0, 0);
    DrawImagePart(img, &g, 0, 0, 4, 4, 1, 1);
    DrawImageStretched(img, RECT{0, 0, 4, 4}, &g);
    DrawImageCell(img, &g, 0, 0, 0, 2);
    DrawImageThreePart(img, &g, 0, 0, 4, 0);
    DrawImageGray(img, RECT{0, 0, 4, 4}, &g);
  }
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(target.GetPixel(x, y), 0u);
}
