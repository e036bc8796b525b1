#include <gtest/gtest.h>

#include "platform/gfx/gfx.h"
#include "uikit/controls/scrollbar.h"

namespace {

class Owner : public CScrollbarContainer {
 public:
  void OnThumbCapture() override { ++captures; }
  void OnThumbRelease() override { ++releases; }
  void OnScrollChanged() override { ++changes; }
  HWND GetHostWindow() override { return nullptr; }
  int captures = 0, releases = 0, changes = 0;
};

SCROLLINFO Info(int nMin, int nMax, UINT nPage, int nPos) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = nMin;
  si.nMax = nMax;
  si.nPage = nPage;
  si.nPos = nPos;
  return si;
}

// A bar of 16 x 232 (a track of 200) at x 100 over content of 1000 with a page of 100.
struct Fixture {
  Owner owner;
  CWindowLessScrollbar bar{&owner};
  Fixture(int nMax = 1000, UINT page = 100, int pos = 0) {
    bar.rect = RECT{100, 0, 116, 232};
    bar.SetScrollInfo(Info(0, nMax, page, pos));
  }
};

}  // namespace

TEST(Scrollbar, RangeRules) {
  Fixture f;
  f.bar.SetScrollInfo(Info(0, 0, 0, -5));
  EXPECT_EQ(f.bar.info.nPage, 1u);
  EXPECT_EQ(f.bar.info.nMax, 1);
  EXPECT_EQ(f.bar.info.nPos, 0);
  f.bar.SetScrollInfo(Info(0, 1000, 100, 5000));
  EXPECT_EQ(f.bar.info.nPos, 900);
  EXPECT_EQ(f.bar.step, 100);
  // A range that fits the page: inactive, position 0, every message refused, nothing drawn.
  f.bar.SetScrollInfo(Info(0, 80, 100, 30));
  EXPECT_FALSE(f.bar.IsActive());
  EXPECT_EQ(f.bar.info.nPos, 0);
  const RECT none = f.bar.GetThumbRect();
  EXPECT_TRUE(IsRectEmpty(&none));
  for (UINT m : {WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP, WM_MOUSEWHEEL})
    EXPECT_FALSE(f.bar.HandleMouse(m, MAKEWPARAM(0, -120), 108, 100)) << m;
  gfx::Image target(120, 240);
  gfx::Graphics g(&target);
  f.bar.Draw(&g);
  EXPECT_EQ(target.GetPixel(108, 8), 0u);
}

TEST(Scrollbar, ThumbGeometryAndTheEndOfTheRange) {
  Fixture f;
  RECT t = f.bar.GetThumbRect();
  EXPECT_EQ(t.top, 16);
  EXPECT_EQ(t.bottom, 36);  // 200 * 100 / 1000
  f.bar.SetPos(900);
  t = f.bar.GetThumbRect();
  EXPECT_EQ(t.bottom, 232 - 16);  // flush against the down arrow
  f.bar.SetPos(5000);
  EXPECT_EQ(f.bar.info.nPos, 900);
  f.bar.SetPos(-3);
  EXPECT_EQ(f.bar.info.nPos, 0);
  EXPECT_EQ(f.owner.changes, 3);  // told whether or not the position moved
}

TEST(Scrollbar, VeryTallContentDoesNotOverflow) {
  // Two thousand million pixels of content: track times position needs more than 32 bits.
  Fixture f(2000000000, 100000000, 0);  // the thumb at its least, 16 of a track of 200
  f.bar.SetPos(1900000000);
  RECT t = f.bar.GetThumbRect();
  EXPECT_EQ(t.bottom, 232 - 16);
  EXPECT_EQ(t.bottom - t.top, 16);
  // Dragging the thumb half-way along its travel gives half the scrollable range.
  f.bar.SetPos(0);
  ASSERT_TRUE(f.bar.HandleMouse(WM_LBUTTONDOWN, 0, 108, 20));
  ASSERT_TRUE(f.bar.dragging);
  ASSERT_TRUE(f.bar.HandleMouse(WM_MOUSEMOVE, 0, 108, 20 + 92));
  EXPECT_EQ(f.bar.info.nPos, 950000000);
}

// Long lists in a list of 800 pixels (a track of 768, a page of 790): the thumb keeps 16 pixels however
// many rows there are, and its position is mapped over the rest of the track, so that it is drawn,
// taken and dragged to either end.
TEST(Scrollbar, TheThumbKeepsItsLeastLengthInLongLists) {
  struct Case {
    int rows;
    int rowHeight;
  } cases[] = {{12000, 52}, {25500, 24}, {1000000, 52}};
  for (const Case& c : cases) {
    Owner owner;
    CWindowLessScrollbar bar{&owner};
    bar.rect = RECT{0, 0, 16, 800};
    const int content = c.rows * c.rowHeight;
    bar.SetScrollInfo(Info(0, content, 790, 0));
    RECT t = bar.GetThumbRect();
    EXPECT_EQ(t.top, 16) << c.rows;
    EXPECT_EQ(t.bottom - t.top, CWindowLessScrollbar::kMinThumb) << c.rows;
    bar.SetPos((content - 790) / 2);
    t = bar.GetThumbRect();
    EXPECT_NEAR(t.top, 16 + (768 - 16) / 2, 1) << c.rows;
    // Taken at its middle and dragged to the bottom: the last position; back up: the first.
    bar.SetPos(0);
    ASSERT_TRUE(bar.HandleMouse(WM_LBUTTONDOWN, 0, 8, 24)) << c.rows;
    ASSERT_TRUE(bar.dragging) << c.rows;
    bar.HandleMouse(WM_MOUSEMOVE, 0, 8, 790);
    EXPECT_EQ(bar.info.nPos, content - 790) << c.rows;
    t = bar.GetThumbRect();
    EXPECT_EQ(t.bottom, 800 - 16) << c.rows;
    bar.HandleMouse(WM_MOUSEMOVE, 0, 8, 0);
    EXPECT_EQ(bar.info.nPos, 0) << c.rows;
    bar.HandleMouse(WM_LBUTTONUP, 0, 8, 0);
  }
}

TEST(Scrollbar, ArrowsAndTrackMoveByAPageAndTheThumbDrags) {
  Fixture f(1000, 100, 300);
  const RECT t = f.bar.GetThumbRect();  // 76..96
  ASSERT_EQ(t.top, 76);
  EXPECT_TRUE(f.bar.HandleMouse(WM_LBUTTONDOWN, 0, 108, 150));  // track below
  EXPECT_EQ(f.bar.info.nPos, 400);
  EXPECT_TRUE(f.bar.HandleMouse(WM_LBUTTONDOWN, 0, 108, 5));  // up arrow
  EXPECT_EQ(f.bar.info.nPos, 300);
  EXPECT_FALSE(f.bar.HandleMouse(WM_LBUTTONDOWN, 0, 90, 5));  // beside the bar
  EXPECT_TRUE(f.bar.HandleMouse(WM_LBUTTONUP, 0, 108, 5));   // a release over it, no drag under way
  EXPECT_EQ(f.owner.releases, 0);

  EXPECT_TRUE(f.bar.HandleMouse(WM_LBUTTONDOWN, 0, 108, 80));  // on the thumb, 4 below its top
  EXPECT_TRUE(f.bar.dragging);
  EXPECT_EQ(f.owner.captures, 1);
  EXPECT_TRUE(f.bar.HandleMouse(WM_MOUSEMOVE, 0, 108, -50));
  EXPECT_EQ(f.bar.info.nPos, 0);
  EXPECT_TRUE(f.bar.HandleMouse(WM_MOUSEMOVE, 0, 108, 900));
  EXPECT_EQ(f.bar.info.nPos, 900);
  EXPECT_TRUE(f.bar.HandleMouse(WM_LBUTTONUP, 0, 300, 900));
  EXPECT_FALSE(f.bar.dragging);
  EXPECT_EQ(f.owner.releases, 1);
  EXPECT_FALSE(f.bar.HandleMouse(WM_MOUSEMOVE, 0, 108, 50));
}

TEST(Scrollbar, WheelNotches) {
  struct Case {
    int delta;
    int expectedPos;
    int changes;
  } cases[] = {{-119, 500, 0}, {-240, 575, 2}, {-600, 605, 3}, {240, 425, 2}, {-120 * 40, 605, 3}};
  for (const Case& c : cases) {
    Fixture f(1000, 100, 500);
    f.owner.changes = 0;
    EXPECT_FALSE(f.bar.HandleMouse(WM_MOUSEWHEEL, MAKEWPARAM(0, c.delta), 0, 0));  // left to the owner too
    EXPECT_EQ(f.bar.info.nPos, c.expectedPos) << c.delta;
    EXPECT_EQ(f.owner.changes, c.changes) << c.delta;
  }
  // At the end a notch that cannot move calls nobody.
  Fixture end(1000, 100, 900);
  end.owner.changes = 0;
  end.bar.OnMouseWheel(MAKEWPARAM(0, -120));
  EXPECT_EQ(end.owner.changes, 0);
}

TEST(Scrollbar, DrawsArrowsTrackAndThumbFromTheSkinStrip) {
  auto* strip = new gfx::Image(16, 80);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 16; ++x) strip->SetPixel(x, y, 0xFF000000u | static_cast<uint32_t>(y));
  Fixture f(1000, 500, 0);  // a thumb of 100 pixels
  f.bar.image = strip;
  gfx::Image target(120, 240);
  gfx::Graphics g(&target);
  f.bar.Draw(&g);
  auto row = [&](int y) { return static_cast<int>(target.GetPixel(105, y) & 0xFF); };
  EXPECT_EQ(row(3), 3);                 // up arrow
  EXPECT_EQ(row(232 - 16 + 3), 16 + 3);  // down arrow
  EXPECT_EQ(row(16), 32);               // thumb top cap
  EXPECT_EQ(row(16 + 4), 36);           // thumb middle, tiled
  EXPECT_EQ(row(16 + 12), 36);
  EXPECT_EQ(row(112), 44);              // bottom cap
  EXPECT_EQ(row(115), 47);
  EXPECT_EQ(row(116), 64 + (116 - 16) % 16);  // track, tiled from the end of the up arrow
  delete strip;
}
