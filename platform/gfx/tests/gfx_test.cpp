/*
 * Checks the drawing layer by painting into small in-memory images and reading single pixels back.
 * Helpers build the source images, a Graphics draws them onto a transparent target, and GetPixel
 * shows which pixels changed and which stayed 0. Pixel values are premultiplied, while the colours
 * given to Clear, brushes and pens are straight. The text tests compare measured boxes and count
 * inked pixels instead of expecting exact glyph shapes, but the font test needs a particular font
 * installed.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <memory>

#include "platform/gfx/gfx.h"

using namespace gfx;

namespace {

// The colour is straight, so a translucent one reads back differently: 0x80FF0000 is stored as
// 0x80800000.
std::unique_ptr<Image> Solid(int w, int h, ARGB c) {
  auto img = std::make_unique<Image>(w, h);
  Graphics g(img.get());
  g.Clear(c);
  return img;
}

// Columns painted in distinct opaque colours: column x gets red = x * 10.
std::unique_ptr<Image> Columns(int w, int h) {
  // The low byte holds y * 10, so a pixel tells both its column and its row. Opaque colours need
  // no premultiplying, and indexes up to 25 fit in a byte.
  auto img = std::make_unique<Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->SetPixel(x, y, 0xFF000000u | ((x * 10) << 16) | (y * 10));
  return img;
}

int Alpha(ARGB p) { return p >> 24; }

}  // namespace

// Follows an image through saving and loading, then checks that failed images report through their
// status and draw nothing.
TEST(Gfx, PngDecodesAndFailedImagesReportOnEveryUse) {
  auto src = Solid(3, 2, 0x80FF0000);
  const std::string path = ::testing::TempDir() + "/gfx_test.png";
  ASSERT_TRUE(src->SavePng(path));
  std::unique_ptr<Image> loaded(Image::FromFile(path));
  ASSERT_TRUE(loaded->Ok());
  EXPECT_EQ(loaded->GetWidth(), 3);
  EXPECT_EQ(loaded->GetLastStatus(), Status::Ok);
  // Premultiplied: half-transparent red.
  EXPECT_EQ(Alpha(loaded->GetPixel(1, 1)), 0x80);
  // One step of tolerance, as the colour is converted to straight alpha for the PNG and
  // premultiplied again on loading.
  EXPECT_NEAR(static_cast<int>((loaded->GetPixel(1, 1) >> 16) & 0xFF), 0x80, 1);

  std::unique_ptr<Image> bad(Image::FromMemory("not an image", 12));
  EXPECT_FALSE(bad->Ok());
  EXPECT_NE(bad->GetLastStatus(), Status::Ok);
  EXPECT_EQ(bad->GetLastStatus(), Status::Ok);  // reading resets
  // The status was just reset, so this call on the failed image has to set it anew for the next
  // check.
  EXPECT_EQ(bad->GetWidth(), 0);
  EXPECT_NE(bad->GetLastStatus(), Status::Ok);
  std::unique_ptr<Image> missing(Image::FromFile("/nonexistent/x.png"));
  EXPECT_EQ(missing->GetLastStatus(), Status::FileNotFound);

  auto target = Solid(4, 4, 0);
  Graphics g(target.get());
  EXPECT_NE(g.DrawImage(bad.get(), 0, 0), Status::Ok);
  EXPECT_NE(g.DrawImage(nullptr, 0, 0), Status::Ok);
  EXPECT_EQ(target->GetPixel(0, 0), 0u);
}

// Covers three ways of sampling a source: a part at its own size, a repeated texture and a
// stretched image.
TEST(Gfx, SourcePartsStretchAndTextureTilesFromItsOrigin) {
  auto cols = Columns(10, 2);
  auto target = Solid(20, 4, 0);
  Graphics g(target.get());
  // Unscaled part: columns 3..5 land at x 0..2.
  g.DrawImage(cols.get(), 0, 0, 3, 0, 3, 2);
  // Source column 3 has red 30 and column 5 has red 50, so these values prove which columns were
  // copied.
  EXPECT_EQ((target->GetPixel(0, 0) >> 16) & 0xFF, 30u);
  EXPECT_EQ((target->GetPixel(2, 1) >> 16) & 0xFF, 50u);
  EXPECT_EQ(target->GetPixel(3, 0), 0u);
  // A texture of columns 2..3 moved to x = 10 repeats 2,3,2,3 from there.
  TextureBrush brush(cols.get(), WrapMode::Tile, Rect(2, 0, 2, 2));
  // Without this move the tile would repeat from the target's corner rather than from the filled
  // rectangle's.
  brush.TranslateTransform(10, 2);
  g.FillRectangle(brush, Rect(10, 2, 5, 2));
  EXPECT_EQ((target->GetPixel(10, 2) >> 16) & 0xFF, 20u);
  EXPECT_EQ((target->GetPixel(11, 2) >> 16) & 0xFF, 30u);
  EXPECT_EQ((target->GetPixel(12, 2) >> 16) & 0xFF, 20u);
  // The fifth column starts a third repeat, so it shows source column 2 again; column 15 lies
  // outside the fill.
  EXPECT_EQ((target->GetPixel(14, 3) >> 16) & 0xFF, 20u);
  EXPECT_EQ(target->GetPixel(15, 2), 0u);
  // Stretched: an opaque 2x2 image doubled fills 4x4 fully opaque with hard-ish edges kept inside.
  auto small = Solid(2, 2, 0xFF00FF00);
  auto big = Solid(4, 4, 0);
  Graphics gb(big.get());
  // Doubling uses smooth sampling, so a border that mixed with transparency would fail the exact
  // comparison below.
  gb.DrawImage(small.get(), Rect(0, 0, 4, 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(big->GetPixel(x, y), 0xFF00FF00u);
}

TEST(Gfx, ColourMatrixGreysAndKeepsAlpha) {
  auto red = Solid(2, 2, 0xFFFF0000);
  auto target = Solid(2, 2, 0);
  Graphics g(target.get());
  ColorMatrix m;
  // Each input channel feeds red, green and blue with the same weight, which gives grey. Pure red
  // therefore ends as 0.3 in all three.
  for (int c = 0; c < 3; ++c) m.m[0][c] = 0.3f, m.m[1][c] = 0.59f, m.m[2][c] = 0.11f;
  // Alpha must be passed through explicitly, since a default matrix is all zeros and would make
  // the result transparent.
  m.m[3][3] = 1, m.m[4][4] = 1;
  ImageAttributes attrs;
  attrs.SetColorMatrix(m);
  g.DrawImage(red.get(), Rect(0, 0, 2, 2), 0, 0, 2, 2, &attrs);
  const ARGB p = target->GetPixel(0, 0);
  EXPECT_EQ(Alpha(p), 255);
  EXPECT_EQ((p >> 16) & 0xFF, 77u);  // 0.3 * 255
  EXPECT_EQ((p >> 8) & 0xFF, 77u);
  EXPECT_EQ(p & 0xFF, 77u);
}

// Checks that one Restore takes back both the clip and the translation made since the Save.
TEST(Gfx, ClipSaveRestoreAndTranslate) {
  auto target = Solid(10, 10, 0);
  Graphics g(target.get());
  GraphicsState s = g.Save();
  // Set before the translation, so it covers target pixels 2 to 4 in both directions whatever
  // follows.
  g.SetClip(Rect(2, 2, 3, 3));
  g.TranslateTransform(1, 1);
  SolidBrush brush(0xFF0000FF);
  g.FillRectangle(brush, Rect(0, 0, 10, 10));
  g.Restore(s);
  // The translated fill starts at (1, 1), so only the clip keeps this pixel empty.
  EXPECT_EQ(target->GetPixel(1, 1), 0u);
  EXPECT_EQ(target->GetPixel(2, 2), 0xFF0000FFu);
  EXPECT_EQ(target->GetPixel(5, 5), 0u);
  g.FillRectangle(brush, Rect(0, 0, 1, 1));  // no clip, no translation after the restore
  EXPECT_EQ(target->GetPixel(0, 0), 0xFF0000FFu);
  g.ClearRect(Rect(0, 0, 3, 3));
  EXPECT_EQ(target->GetPixel(2, 2), 0u);
  Pen pen(0xFFFFFFFF);
  g.DrawRectangle(pen, Rect(5, 5, 3, 3));  // columns 5 to 8
  EXPECT_EQ(target->GetPixel(8, 5), 0xFFFFFFFFu);
  // The inside stays empty: only the outline is stroked.
  EXPECT_EQ(target->GetPixel(6, 6), 0u);
}

// Passes only where the named font is installed, since both face names must resolve to it.
TEST(Gfx, FaceNamesReachTheInstalledCjkFont) {
  EXPECT_EQ(ResolvedFontFamily(L"微软雅黑"), "WenQuanYi Micro Hei");
  EXPECT_EQ(ResolvedFontFamily(L"宋体"), "WenQuanYi Micro Hei");
  EXPECT_TRUE(FontFamilyInstalled(L"微软雅黑"));
}

TEST(Gfx, TextAlignsInItsBoxAndPrefixIsStripped) {
  auto target = Solid(200, 40, 0);
  Graphics g(target.get());
  Font font(L"微软雅黑", 12);
  StringFormat fmt(StringFormatFlagsNoWrap);
  const RectF box(0, 0, 200, 40);
  // With near alignment this gives the text's natural size, from which the centred and far
  // positions below are worked out.
  RectF left = g.MeasureString(L"中文 Text", font, box, &fmt);
  fmt.SetAlignment(StringAlignment::Center);
  fmt.SetLineAlignment(StringAlignment::Center);
  RectF centre = g.MeasureString(L"中文 Text", font, box, &fmt);
  fmt.SetAlignment(StringAlignment::Far);
  fmt.SetLineAlignment(StringAlignment::Far);
  RectF right = g.MeasureString(L"中文 Text", font, box, &fmt);
  EXPECT_GT(left.Width, 30);
  EXPECT_EQ(left.X, 0);
  // The free space is split evenly on both sides; one pixel of tolerance allows for rounding.
  EXPECT_NEAR(centre.X, (200 - left.Width) / 2, 1);
  EXPECT_NEAR(centre.Y, (40 - left.Height) / 2, 1);
  EXPECT_NEAR(right.X + right.Width, 200, 1);
  EXPECT_NEAR(right.Y + right.Height, 40, 1);

  StringFormat prefix;
  prefix.SetHotkeyPrefix(HotkeyPrefix::Hide);
  RectF withAmp = g.MeasureString(L"&Open", font, box, &prefix);
  RectF plain = g.MeasureString(L"Open", font, box, nullptr);
  // Equal widths show that the ampersand takes no room when the prefix is hidden.
  EXPECT_FLOAT_EQ(withAmp.Width, plain.Width);

  // Wrapping: a narrow box makes the text take several lines.
  RectF wrapped = g.MeasureString(L"one two three four five six", font, RectF(0, 0, 40, 0), nullptr);
  // The single line measured earlier serves as the unit, so more than twice its height means at
  // least three lines.
  EXPECT_GT(wrapped.Height, left.Height * 2);

  SolidBrush brush(0xFEFFFFFF);
  g.DrawString(L"中文", font, RectF(0, 0, 200, 40), nullptr, brush);
  int inked = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) inked += Alpha(target->GetPixel(x, y)) > 128;
  // Counts clearly inked pixels rather than comparing shapes, so small differences in glyph
  // rendering don't matter.
  EXPECT_GT(inked, 20);
  // Clipped to the layout box: nothing right of it.
  auto clipTarget = Solid(100, 20, 0);
  Graphics gc(clipTarget.get());
  // The format still asks for no wrapping, so the letters form one line wider than the 20-pixel
  // box.
  gc.DrawString(L"WWWWWWWWWWWW", font, RectF(0, 0, 20, 20), &fmt, brush);
  for (int y = 0; y < 20; ++y)
    for (int x = 20; x < 100; ++x) ASSERT_EQ(clipTarget->GetPixel(x, y), 0u);
}
