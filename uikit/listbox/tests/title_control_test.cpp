// The column header in a host window on the headless back end: layout, border drags, sort clicks, the
// sizing cursor and what the list is told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/ui/headless/headless.h"
#include "uikit/listbox/title_control.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/test_window.h"

namespace hl = platform::ui::headless;

namespace {

class RecordingList : public IListboxCtrl {
 public:
  void SetColumnWidths(std::vector<int> p) override { percents = std::move(p); }
  void OnColumnResized(int column, int dx) override { resized.emplace_back(column, dx); }
  std::vector<int> percents;
  std::vector<std::pair<int, int>> resized;
};

class TitleControl : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &hl::Install();
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    LoadSkinImages();
    SetUiTextSource([](int32_t n) { return L"Column " + std::to_wstring(n); });
    ASSERT_TRUE(win_.Create(0, 0, 900, 200));
    ShowWindow(win_.GetHwnd(), SW_SHOW);
    title_ = new CTitleControl(&win_);
    title_->SetPos(50, 20, 800, 30);  // window x 50..850
    win_.AddChild(title_);
    title_->AddItem(1, 25, true, true);
    title_->AddItem(2, 25, true, true);
    title_->AddItem(3, 25, false, false);
    title_->AddItem(4, 25, false, true);
    title_->SetListener(&list_);
    title_->Layout();
    title_->Bind(EVT_SORT_CHANGED, this, [this](CWindowLessEvent* e) { sorts_.emplace_back(e->param1, e->param2); });
  }
  void TearDown() override {
    DestroyWindow(win_.GetHwnd());
    hl::PumpPending();
    SetUiTextSource(nullptr);
    FreeSkinImages();
    DeleteSkinHelp();
  }
  void Drag(int fromX, int toX) {
    hl::MouseMove(win_.GetHwnd(), fromX, 30);
    hl::MouseDown(win_.GetHwnd(), fromX, 30);
    hl::MouseMove(win_.GetHwnd(), toX, 30);
    hl::MouseUp(win_.GetHwnd(), toX, 30);
    hl::PumpPending();
  }
  void Click(int x) {
    backend_->Advance(1000);  // apart from the last click: no double click
    hl::Click(win_.GetHwnd(), x, 30);
    hl::PumpPending();
  }
  int Width(int i) { return title_->columns[i].rect.right - title_->columns[i].rect.left; }

  hl::HeadlessBackend* backend_ = nullptr;
  CTestWindow win_;
  CTitleControl* title_ = nullptr;
  RecordingList list_;
  std::vector<std::pair<intptr_t, intptr_t>> sorts_;
};

TEST_F(TitleControl, LayoutSharesTheWidthAndTellsTheList) {
  EXPECT_EQ(list_.percents, (std::vector<int>{25, 25, 25, 25}));
  ASSERT_EQ(list_.resized.size(), 1u);
  EXPECT_EQ(list_.resized[0], std::make_pair(-1, 0));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(title_->columns[i].rect.left, 50 + 200 * i);
    EXPECT_EQ(title_->columns[i].minWidth, 200);
  }
  EXPECT_EQ(title_->columns[0].text, L"Column 1");
  // Uneven shares: the last column takes the rest.
  title_->columns[0].widthPercent = 33;
  title_->columns[1].widthPercent = 33;
  title_->columns[2].widthPercent = 33;
  title_->Layout();
  EXPECT_EQ(Width(0), 264);
  EXPECT_EQ(Width(3), 800 - 3 * 264);
}

TEST_F(TitleControl, BordersWidenButNeverNarrowBelowTheLayout) {
  list_.resized.clear();
  Drag(250, 260);  // column 0's right border, 10 pixels right
  EXPECT_EQ(Width(0), 210);
  EXPECT_EQ(title_->columns[1].rect.left, 260);
  EXPECT_EQ(title_->columns[2].rect.left, 460);
  EXPECT_EQ(Width(3), 190);
  ASSERT_FALSE(list_.resized.empty());
  EXPECT_EQ(list_.resized.back(), std::make_pair(0, 10));
  // Narrower than its layout: refused, nobody told.
  list_.resized.clear();
  Drag(260, 240);
  EXPECT_EQ(Width(0), 210);
  EXPECT_TRUE(list_.resized.empty());
  // Wider up to 50 pixels from the header's right edge (800), not past it.
  Drag(260, 845);
  EXPECT_EQ(Width(0), 210);
  Drag(260, 800);
  EXPECT_EQ(title_->columns[0].rect.right, 800);
}

TEST_F(TitleControl, ClicksSortOnlyWherePressedAndReleased) {
  Click(100);  // column 0: first click shows the down arrow (state 2)
  Click(100);  // second: the up arrow (state 1)
  ASSERT_EQ(sorts_.size(), 2u);
  EXPECT_EQ(sorts_[0], (std::pair<intptr_t, intptr_t>{0, 2}));
  EXPECT_EQ(sorts_[1], (std::pair<intptr_t, intptr_t>{0, 1}));
  Click(700);  // another sortable column clears column 0's arrow
  EXPECT_EQ(title_->columns[0].sortState, 0);
  EXPECT_EQ(title_->columns[3].sortState, 2);
  Click(500);  // not sortable: the event with its unchanged state
  EXPECT_EQ(sorts_.back(), (std::pair<intptr_t, intptr_t>{2, 0}));
  EXPECT_EQ(title_->columns[3].sortState, 2);
  // A press on one column and a release on another sorts nothing.
  sorts_.clear();
  hl::MouseMove(win_.GetHwnd(), 100, 30);
  hl::MouseDown(win_.GetHwnd(), 100, 30);
  hl::MouseMove(win_.GetHwnd(), 300, 30);
  hl::MouseUp(win_.GetHwnd(), 300, 30);
  hl::PumpPending();
  EXPECT_TRUE(sorts_.empty());
}

TEST_F(TitleControl, SizingCursorNearResizableBordersOnly) {
  struct Case {
    int x;
    bool sizing;
  };
  // 250 is column 0's right border (resizable), 445 column 1's (resizable), 650 column 2's (not), 845
  // the last column's right edge.
  for (const Case& c : {Case{245, true}, Case{258, true}, Case{445, true}, Case{150, false}, Case{650, false},
                        Case{845, false}}) {
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    hl::MouseMove(win_.GetHwnd(), c.x, 30);
    hl::PumpPending();
    int column = -1, border = -1;
    title_->HitTest(&column, &border, c.x - 50, 10);
    EXPECT_EQ(border >= 0, c.sizing) << c.x;
    EXPECT_EQ(GetCursor() == IDC_SIZEWE, c.sizing) << c.x;
  }
}

TEST_F(TitleControl, PictureHasTextsArrowAndSeparator) {
  Click(100);
  win_.Redraw(nullptr);
  const uint8_t* bits = win_.surface.bits;
  auto px = [&](int x, int y) {
    const uint8_t* p = bits + (static_cast<size_t>(y) * 900 + x) * 4;
    return static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
  };
  EXPECT_EQ(px(51, 21) >> 24, 0xFFu);  // the band
  // The down arrow of column 0 (cell 0 is light grey) at right - 20, vertically centred.
  EXPECT_EQ(px(250 - 20 + 4, 20 + 11 + 3) & 0xFFFFFF, 0xC8C8C8u);
  // The separator after column 0 at right - 5, from top + 8.
  EXPECT_EQ(px(245, 20 + 15) & 0xFFFFFF, 0x0E1216u);
  EXPECT_NE(px(650 - 5, 20 + 15) & 0xFFFFFF, 0x0E1216u);  // column 2 is not resizable
  EXPECT_TRUE(testing_support::SavePicture(win_.surface, CORVANE_TEST_OUTPUT_DIR "/title_control.png"));
}

}  // namespace
