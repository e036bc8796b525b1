/*
 * Tests a text box that scrolls its text with a bar of its own. The first two tests give it no
 * container and paint it straight into an image, checking attributes, range and pixels. The last
 * puts it in a headless window, where mouse input must pass through the window to reach the bar.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/gfx/gfx.h"
#include "uikit/controls/static_scrollbar.h"
#include "uikit/tests/test_window.h"

using namespace platform::ui;

TEST(StaticScrollbar, EmptyTextHasNoRangeAndOnlyTheBackground) {
  CWindowLessStaticScrollbar s(nullptr);
  s.SetPos(0, 0, 200, 60);
  EXPECT_EQ(s.GetContentHeight(), 0);
  EXPECT_FALSE(s.scrollbar.IsActive());
  // The bar takes the right 16 pixels of the box: 200 - 16 = 184.
  EXPECT_EQ(s.scrollbar.rect.left, 184);
  gfx::Image target(200, 60);
  gfx::Graphics g(&target);
  s.Draw(&g);
  const uint32_t p = target.GetPixel(100, 30);
  EXPECT_EQ(p >> 24, 0xFEu);
  EXPECT_EQ(p & 0xFFFFFF, 0xF8F8F8u);  // 0xF9 at alpha 254, premultiplied
  s.SetAttribute(L"Format", L"Right Bottom", 0);
  // DT_RIGHT (2) with DT_BOTTOM (8) gives 10.
  EXPECT_EQ(s.format, 10u);
  s.SetAttribute(L"Format", L"right", 0);
  // Names match by case, and each call replaces the whole format, so the unmatched word leaves 0
  // and not the earlier 10.
  EXPECT_EQ(s.format, 0u);
  s.SetAttribute(L"TextColor", L"255,0,0", 0);
  // A COLORREF keeps red in its low byte, so 255,0,0 reads 0x0000FF.
  EXPECT_EQ(s.textColor, 0x0000FFu);
  EXPECT_EQ(s.backColor, 0xF9F9F9u);
}

TEST(StaticScrollbar, TheRangeCoversEveryWrappedLine) {
  // Many words in a narrow box: a 1024-pixel measuring box would see a line or two, the box wraps them
  // into dozens.
  std::wstring text;
  for (int i = 0; i < 120; ++i) text += L"word" + std::to_wstring(i) + L" ";
  CWindowLessStaticScrollbar s(nullptr);
  s.SetPos(0, 0, 150, 60);
  s.SetText(text);
  const int content = s.GetContentHeight();
  gfx::Image scratch(1, 1);
  gfx::Graphics m(&scratch);
  // Measured at 134 pixels, the width left beside the bar; a wider box would wrap into fewer
  // lines.
  const gfx::RectF drawn = m.MeasureString(text, gfx::Font(L"微软雅黑", 12), gfx::RectF(0, 0, 150 - 16, 0), nullptr);
  EXPECT_GE(content, static_cast<int>(drawn.Height));
  EXPECT_GT(content, 300);
  ASSERT_TRUE(s.scrollbar.IsActive());
  // The page is 10 less than the box height of 60.
  EXPECT_EQ(s.scrollbar.info.nPage, 50u);
  // Scrolled to the end, the last line is inside the box.
  s.scrollbar.SetPos(1 << 30);
  EXPECT_EQ(s.scrollbar.info.nPos, content - 50);
  gfx::Image target(150, 60);
  gfx::Graphics g(&target);
  s.Draw(&g);
  int inked = 0;
  // The background's blue is 0xF8, so a value under 0x80 can only come from text.
  for (int y = 30; y < 50; ++y)
    for (int x = 0; x < 120; ++x) inked += (target.GetPixel(x, y) & 0xFF) < 0x80;
  EXPECT_GT(inked, 10) << "the last lines show at the bottom";
  // Line feeds count as lines.
  s.SetText(L"a\nb\nc\nd\ne\nf");
  EXPECT_GT(s.GetContentHeight(), 5 * 14);
}

TEST(StaticScrollbar, WheelAndThumbScrollInsideAWindow) {
  headless::Install();
  auto win = std::make_unique<CTestWindow>();
  ASSERT_TRUE(win->Create(0, 0, 300, 200));
  ShowWindow(win->GetHwnd(), SW_SHOW);
  auto* s = new CWindowLessStaticScrollbar(win.get());
  win->AddChild(s);
  s->SetPos(20, 20, 200, 100);
  std::wstring text;
  for (int i = 0; i < 40; ++i) text += L"line " + std::to_wstring(i) + L"\n";
  s->SetText(text);
  ASSERT_TRUE(s->scrollbar.IsActive());
  headless::MouseMove(win->GetHwnd(), 100, 60);
  headless::Wheel(win->GetHwnd(), 100, 60, -1);
  headless::PumpPending();
  EXPECT_EQ(s->scrollbar.info.nPos, 40);
  // Drag the thumb to the bottom: the position reaches the end.
  const RECT t = s->scrollbar.GetThumbRect();
  // The thumb's rectangle is relative to the control, which stands at 20,20 in the window.
  const int tx = 20 + t.left + 8, ty = 20 + t.top + 2;
  headless::MouseMove(win->GetHwnd(), tx, ty);
  headless::MouseDown(win->GetHwnd(), tx, ty);
  headless::PumpPending();
  EXPECT_TRUE(s->scrollbarHasMouse);
  // The control ends at y 120, so 190 is outside it and the drag continues only because the bar
  // holds the mouse.
  headless::MouseMove(win->GetHwnd(), tx, 190);
  headless::MouseUp(win->GetHwnd(), tx, 190);
  headless::PumpPending();
  EXPECT_FALSE(s->scrollbarHasMouse);
  EXPECT_EQ(s->scrollbar.info.nPos, s->scrollbar.info.nMax - static_cast<int>(s->scrollbar.info.nPage));
  HWND h = win->GetHwnd();
  win.reset();
  DestroyWindow(h);
}
