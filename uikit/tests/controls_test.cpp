/*
 * Checks the picture, text, link and frame animation controls by drawing them into images and
 * reading pixels back. The pictures are gradients whose colour encodes the source column and row,
 * so a target pixel tells which source pixel landed there. Most controls are made with a null
 * window and called directly; only the timer test creates a headless one. The tests that replace
 * the text source or the link opener put null back before they end, because those settings outlive
 * the control.
 */
#include <gtest/gtest.h>

#include <memory>

#include "foundation/config/language.h"
#include "uikit/controls/image_controls.h"
#include "uikit/tests/test_window.h"

namespace {

// Column x of the image gets blue = x; row y green = y; opaque.
gfx::Image* Gradient(int w, int h) {
  // Width and height have to stay at 256 or below, or a column would run into the green byte and a
  // row into the alpha. The image is allocated here; the tests hand it to a control and do not
  // delete it.
  auto* img = new gfx::Image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->SetPixel(x, y, 0xFF000000u | (y << 8) | x);
  return img;
}

uint32_t Blue(uint32_t p) { return p & 0xFF; }
uint32_t Green(uint32_t p) { return (p >> 8) & 0xFF; }

// Any opacity above zero counts, so the faintest antialiased edge is included.
int Inked(gfx::Image& img) {
  int n = 0;
  for (int y = 0; y < img.GetHeight(); ++y)
    for (int x = 0; x < img.GetWidth(); ++x) n += (img.GetPixel(x, y) >> 24) > 0;
  return n;
}

}  // namespace

// A 30-pixel image drawn 100 wide gives two caps of 10 and a middle of 80, filled by eight copies
// of columns 10..19. The control starts at x = 5, so the middle runs over 15..94.
TEST(ImageControls, HorizontalThreeSliceKeepsCapsAndTilesTheMiddle) {
  CWindowLessBitmapControl bmp(nullptr);
  EXPECT_FALSE(bmp.hitTestable);
  bmp.ownImage = Gradient(30, 4);
  bmp.SetAttribute(L"FillType", L"1", 0);
  bmp.SetPos(5, 0, 100, 4);
  gfx::Image target(120, 8);
  gfx::Graphics g(&target);
  bmp.Draw(&g);
  EXPECT_EQ(Blue(target.GetPixel(5, 0)), 0u);     // left cap: columns 0..9
  EXPECT_EQ(Blue(target.GetPixel(14, 0)), 9u);
  EXPECT_EQ(Blue(target.GetPixel(15, 0)), 10u);   // middle: 10..19 repeated from x = 15
  EXPECT_EQ(Blue(target.GetPixel(24, 0)), 19u);
  EXPECT_EQ(Blue(target.GetPixel(25, 0)), 10u);
  EXPECT_EQ(Blue(target.GetPixel(95, 3)), 20u);   // right cap: columns 20..29 at 95..104
  EXPECT_EQ(Blue(target.GetPixel(104, 3)), 29u);
  EXPECT_EQ(target.GetPixel(105, 0), 0u);
  EXPECT_EQ(target.GetPixel(50, 4), 0u);          // as high as the image only

  // As wide as the image or wider than the rectangle: stretched into it.
  gfx::Image t2(40, 8);
  gfx::Graphics g2(&t2);
  // 20 is narrower than the image's 30, which leaves no room for caps and middle: the whole image
  // is squeezed into the rectangle.
  bmp.SetPos(0, 0, 20, 8);
  bmp.Draw(&g2);
  EXPECT_NE(t2.GetPixel(19, 7), 0u);
  EXPECT_EQ(t2.GetPixel(20, 0), 0u);
}

TEST(ImageControls, FillTypesZeroTwoThreeAndOthers) {
  struct Case {
    int fill;
    RECT rect;
    // inked must have been drawn on and empty must stay clear; an inked x of -1 means that nothing
    // is expected. For the own-size case the 10 by 30 image at (2, 2) ends at (11, 31), so (12, 2)
    // is the first clear column.
    POINT inked, empty;
  } cases[] = {
      {0, {2, 2, 50, 50}, {2 + 9, 2 + 29}, {2 + 10, 2}},     // own size
      {2, {0, 0, 10, 90}, {9, 89}, {10, 0}},                 // vertical three-slice down to the bottom
      {3, {0, 0, 40, 40}, {39, 39}, {40, 0}},                // stretched
      {7, {0, 0, 40, 40}, {-1, -1}, {0, 0}},                 // nothing
  };
  for (const Case& c : cases) {
    CWindowLessBitmapControl bmp(nullptr);
    bmp.ownImage = Gradient(10, 30);
    bmp.fillType = c.fill;
    bmp.rect = c.rect;
    gfx::Image target(100, 100);
    gfx::Graphics g(&target);
    bmp.Draw(&g);
    if (c.inked.x >= 0) {
      EXPECT_NE(target.GetPixel(c.inked.x, c.inked.y), 0u) << c.fill;
    }
    EXPECT_EQ(target.GetPixel(c.empty.x, c.empty.y), 0u) << c.fill;
    if (c.fill == 2) {
      // The 90-pixel height splits into a cap of 10, a middle over rows 10..79 and a cap over
      // 80..89. Row 20 shows source row 10 again, where the second tile starts.
      EXPECT_EQ(Green(target.GetPixel(0, 0)), 0u);    // top cap rows 0..9
      EXPECT_EQ(Green(target.GetPixel(0, 10)), 10u);  // middle rows 10..19 tiled
      EXPECT_EQ(Green(target.GetPixel(0, 20)), 10u);
      EXPECT_EQ(Green(target.GetPixel(0, 89)), 29u);  // bottom cap
    }
  }
  // Without an image (no own image, unknown skin name) nothing is drawn.
  CWindowLessBitmapControl none(nullptr);
  none.SetAttribute(L"Img", L"no-such.png", 0);
  // The name is kept although no image is found under it.
  EXPECT_EQ(none.imageName, L"no-such.png");
  none.SetPos(0, 0, 10, 10);
  gfx::Image target(10, 10);
  gfx::Graphics g(&target);
  none.Draw(&g);
  EXPECT_EQ(Inked(target), 0);
}

// The 60 by 60 image is cut at 20 and 40. At a width of 45 only 5 columns are left between the
// corners, which must still be copied pixel for pixel.
TEST(ImageControls, CutFrameKeepsTwentyPixelCornersAtAnySize) {
  for (SIZE size : {SIZE{200, 100}, SIZE{45, 300}}) {
    CWindowLessBitmapControlCut cut(nullptr);
    cut.ownImage = Gradient(60, 60);
    cut.SetPos(0, 0, size.cx, size.cy);
    gfx::Image target(size.cx, size.cy);
    gfx::Graphics g(&target);
    cut.Draw(&g);
    const int r = size.cx - 1, b = size.cy - 1;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(target.GetPixel(i, i), 0xFF000000u | (i << 8) | i);
      // Counted from the far corner: target (r - i, b - i) comes from source (59 - i, 59 - i).
      EXPECT_EQ(target.GetPixel(r - i, b - i), 0xFF000000u | ((59 - i) << 8) | (59 - i));
      EXPECT_EQ(target.GetPixel(r - i, i), 0xFF000000u | (i << 8) | (59 - i));
    }
  }
}

// The words add up as bits: Center 1, Right 2, Vcenter 4, Bottom 8, so "Right Bottom" is 10.
// "Vcenter" does not contain "Center" because of its small c and gives 4, not 5. A value without a
// known word gives 0 and so replaces the default of 4.
TEST(TextControls, FormatWordsAreCaseSensitiveSubstrings) {
  struct Case {
    const wchar_t* value;
    int format;
  } cases[] = {{L"Center|Vcenter", 5}, {L"center", 0}, {L"Vcenter", 4}, {L"Right Bottom", 10}, {L"", 0},
               {L"CenterRight", 3}};
  for (const Case& c : cases) {
    CWindowLessStatic s(nullptr);
    s.SetAttribute(L"format", c.value, 0);
    EXPECT_EQ(s.format, c.format) << c.value;
  }
  CWindowLessStatic s(nullptr);
  EXPECT_EQ(s.format, 4);
  EXPECT_EQ(s.staticTextColor, RGB(200, 200, 200));
  s.SetAttribute(L"TextColor", L"1,2,3", 0);
  s.SetAttribute(L"FontSize", L"16", 0);
  s.SetAttribute(L"FontStyle", L"1", 0);
  s.SetAttribute(L"LanguageKey", L"7", 0);
  EXPECT_EQ(s.staticTextColor, RGB(1, 2, 3));
  EXPECT_EQ(s.fontSize, 16);
  EXPECT_EQ(s.fontStyle, 1);
  EXPECT_EQ(s.languageKey, 7);
  CWindowLessStaticDrag drag(nullptr);
  EXPECT_FALSE(drag.hitTestable);
}

TEST(TextControls, StaticDrawsItsTextWithAlpha254AndNothingWhenEmpty) {
  CWindowLessStatic s(nullptr);
  s.SetPos(0, 0, 120, 30);
  s.staticTextColor = RGB(255, 255, 255);
  gfx::Image target(120, 30);
  gfx::Graphics g(&target);
  s.Draw(&g);
  EXPECT_EQ(Inked(target), 0);
  s.SetText(L"中文 and English");
  s.Draw(&g);
  EXPECT_GT(Inked(target), 50);
  uint32_t maxAlpha = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 120; ++x) maxAlpha = std::max(maxAlpha, target.GetPixel(x, y) >> 24);
  // Even the solid core of white text stops at 254, one below opaque.
  EXPECT_EQ(maxAlpha, 254u);
  SIZE size = s.MeasureText();
  EXPECT_GT(size.cx, 60);
  EXPECT_GT(size.cy, 10);
  s.SetText(L"");
  // A fresh image, because the first one still holds the text drawn above.
  gfx::Image t2(120, 30);
  gfx::Graphics g2(&t2);
  s.Draw(&g2);
  EXPECT_EQ(Inked(t2), 0);
}

TEST(TextControls, LanguageChangeReloadsTextsAndTooltips) {
  // Stands in for the language pack: two numbers have a text, every other one gives an empty
  // string.
  SetUiTextSource([](int32_t n) { return n == 10004 ? std::wstring(L"登录") : n == 10005 ? L"Sign in" : L""; });
  CWindowLessStatic s(nullptr);
  s.SetAttribute(L"LanguageKey", L"10004", 0);
  s.SetAttribute(L"LanguageKeyTip", L"10005", 0);
  CWindowLessStatic untouched(nullptr);
  untouched.SetText(L"keep");
  // The text and the tooltip are fetched again by their keys. A label without a key is left alone,
  // so text set by code survives a change of language.
  s.OnLanguageChanged();
  untouched.OnLanguageChanged();
  EXPECT_EQ(s.text, L"登录");
  EXPECT_EQ(s.GetTipText(), L"Sign in");
  EXPECT_EQ(untouched.text, L"keep");
  // Without a source of its own the toolkit reads the language pack, here an empty one.
  SetUiTextSource(nullptr);
  // The pack is one shared instance; it is emptied so that key 10004 finds nothing and the label's
  // old text is replaced by an empty one.
  CLanuageHelp::Instance()->Clear();
  s.OnLanguageChanged();
  EXPECT_EQ(s.text, L"");
}

TEST(TextControls, LinkFiresItsEventOrOpensItsAddress) {
  std::vector<std::wstring> opened;
  // Collects the addresses in place of opening them. The function refers to the local vector, so
  // it has to be taken out again before the test returns.
  SetUrlOpener([&](const std::wstring& u) { opened.push_back(u); });
  CWindowLessUrlLink link(nullptr);
  link.url = L"https://example.invalid/help";
  std::vector<CWindowLessEvent> events;
  // Stores copies of the events, since they are examined after the call that raised them.
  link.Bind(EVT_CLICK, &events, [&](CWindowLessEvent* e) { events.push_back(*e); });
  bool handled = false;
  link.HandleMessage(nullptr, WM_LBUTTONDOWN, 0, 0, handled);
  // A press is acted on but not reported as handled, unlike the mouse move further down.
  EXPECT_FALSE(handled);
  EXPECT_EQ(opened, (std::vector<std::wstring>{L"https://example.invalid/help"}));
  EXPECT_TRUE(events.empty());
  link.fireEvent = true;
  link.eventParam1 = 11;
  link.eventParam2 = 22;
  // With fireEvent set the link raises the event with its two parameters and leaves the address
  // alone: opened stays at one entry.
  link.HandleMessage(nullptr, WM_LBUTTONDOWN, 0, 0, handled);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].param1, 11);
  EXPECT_EQ(events[0].param2, 22);
  EXPECT_EQ(opened.size(), 1u);
  // Set to the arrow first, so that the hand afterwards can only come from the mouse move.
  SetCursor(IDC_ARROW);
  link.HandleMessage(nullptr, WM_MOUSEMOVE, 0, 0, handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(GetCursor(), IDC_HAND);
  SetUrlOpener(nullptr);
}

TEST(TextControls, LinkDrawsInHoverColourWhileHovered) {
  CWindowLessUrlLink link(nullptr);
  link.SetPos(0, 0, 80, 20);
  link.SetText(L"Link");
  link.staticTextColor = RGB(0, 0, 255);
  // Draws the link into a new image and compares the sums of red and blue over all pixels. That
  // way no single antialiased pixel decides, and the exact hover colour does not matter.
  auto dominant = [&](bool hover) {
    link.SetHover(hover);
    gfx::Image t(80, 20);
    gfx::Graphics g(&t);
    link.Draw(&g);
    uint32_t r = 0, b = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 80; ++x) r += (t.GetPixel(x, y) >> 16) & 0xFF, b += t.GetPixel(x, y) & 0xFF;
    return r > b ? 'r' : 'b';
  };
  EXPECT_EQ(dominant(false), 'b');
  EXPECT_EQ(dominant(true), 'r');
}

TEST(FrameAnimation, FramesOfTwentyTwoPixelsWrapAroundOnTimerHundred) {
  platform::ui::headless::Install();
  CTestWindow win;
  ASSERT_TRUE(win.Create(0, 0, 100, 40));
  auto* gif = new CWindowLessGif(&win);
  win.AddChild(gif);
  gif->SetPos(0, 0, 22, 22);
  gif->SetImage(new gfx::Image(110, 22));
  // 110 / 22 = 5 frames.
  EXPECT_EQ(gif->frameCount, 5);
  // Five ticks go through 1, 2, 3, 4 and back to 0.
  for (int i = 0; i < 5; ++i) gif->OnTimer(CWindowLessGif::kTimerId);
  EXPECT_EQ(gif->currentFrame, 0);
  gif->OnTimer(3);  // other ids are ignored
  EXPECT_EQ(gif->currentFrame, 0);
  // Started by its owner through the element timer 100, stopped with Stop.
  win.SetTimer(gif, CWindowLessGif::kTimerId, 100);
  EXPECT_EQ(win.TimerCount(), 1u);
  // Stop removes the element's timer from the window and also hides the control.
  gif->Stop();
  EXPECT_EQ(win.TimerCount(), 0u);
  EXPECT_FALSE(gif->visible);

  CWindowLessGif narrow(nullptr);
  narrow.SetImage(Gradient(21, 22));
  // 21 / 22 is 0 in whole numbers: a strip narrower than one frame has none, and drawing it leaves
  // the image empty.
  EXPECT_EQ(narrow.frameCount, 0);
  narrow.SetPos(0, 0, 22, 22);
  gfx::Image t(22, 22);
  gfx::Graphics g(&t);
  narrow.Draw(&g);
  EXPECT_EQ(Inked(t), 0);
  // A frame of a strip is drawn at the control's corner.
  CWindowLessGif wide(nullptr);
  wide.SetImage(Gradient(44, 22));
  wide.SetPos(0, 0, 22, 22);
  wide.OnTimer(CWindowLessGif::kTimerId);
  wide.Draw(&g);
  // One tick moved to frame 1, which starts at source column 22, and the gradient's blue is the
  // column. The image could be reused because the narrow strip drew nothing.
  EXPECT_EQ(Blue(t.GetPixel(0, 0)), 22u);
  DestroyWindow(win.GetHwnd());
}
