/*
 * Opens drop-down lists in a headless window and checks where they appear, how a choice reaches
 * the combo and what closes them. Clicks go either to the host window, which opens a list, or to
 * the list's own window, which picks a row. Most figures follow from 20-pixel rows between a
 * 5-pixel margin above and below. The open list is known to the whole program through
 * CComboList::OpenList, so the tests check or hide it as they finish with it. One test draws rows
 * directly, without a combo.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "uikit/controls/combo.h"
#include "uikit/tests/test_window.h"

using namespace platform::ui;

namespace {

// A window at screen (100, 100) with a plain combo over 20..180 by 20..46, a skinned one over
// 20..180 by 60..86 and a neutral element to click or focus elsewhere.
class ComboTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::Install();
    win_ = std::make_unique<CTestWindow>();
    ASSERT_TRUE(win_->Create(100, 100, 400, 300));
    ShowWindow(win_->GetHwnd(), SW_SHOW);
    plain_ = Add<CComboElement>(20, 20);
    skinned_ = Add<CComboElementEx>(20, 60);
    other_ = new CWindowLessElement(win_.get());
    other_->SetPos(300, 200, 50, 50);
    win_->AddChild(other_);
    headless::PumpPending();
  }
  void TearDown() override {
    HWND h = win_->GetHwnd();
    win_.reset();
    if (IsWindow(h)) DestroyWindow(h);
    headless::PumpPending();
  }
  // Creates a 160 by 26 combo of either kind. Both kinds raise the same selChanges_ counter.
  template <class T>
  T* Add(int x, int y) {
    auto* c = new T(win_.get());
    c->SetPos(x, y, 160, 26);
    win_->AddChild(c);
    c->Bind(EVT_SELCHANGE, this, [this](CWindowLessEvent*) { ++selChanges_; });
    return c;
  }
  // Adds to the list directly, so nothing becomes selected and no selection event is expected from
  // it.
  void Fill(CComboElement* c, int n) {
    for (int i = 0; i < n; ++i) c->list->AddString(L"choice " + std::to_wstring(i));
  }
  void ClickWindow(int x, int y) {
    headless::MouseMove(win_->GetHwnd(), x, y);
    headless::Click(win_->GetHwnd(), x, y);
    headless::PumpPending();
    headless::Current()->Advance(1000);  // no double clicks between the steps
  }
  // x and y count from the list window's own corner, not from the host window's. The list must
  // have been opened before, since the input goes to its window handle.
  void ClickList(CComboList* list, int x, int y) {
    headless::MouseMove(list->window, x, y);
    headless::Click(list->window, x, y);
    headless::PumpPending();
    headless::Current()->Advance(1000);
  }
  // The result is in screen coordinates, so the tests add the host window's 100, 100.
  RECT ListRect(CComboList* list) {
    RECT r;
    GetWindowRect(list->window, &r);
    return r;
  }
  std::unique_ptr<CTestWindow> win_;
  CComboElement* plain_ = nullptr;
  CComboElementEx* skinned_ = nullptr;
  CWindowLessElement* other_ = nullptr;
  int selChanges_ = 0;
};

}  // namespace

TEST_F(ComboTest, DropsBelowTheComboAndAChoiceSelects) {
  ClickWindow(50, 30);  // no choices: a 10-pixel empty list
  ASSERT_TRUE(plain_->list->IsShown());
  RECT r = ListRect(plain_->list);
  EXPECT_EQ(r.bottom - r.top, 10);
  // Window top 100, combo bottom 20 + 26 = 46, and one pixel of gap.
  EXPECT_EQ(r.top, 100 + 46 + 1);
  EXPECT_EQ(r.left, 120);
  EXPECT_EQ(r.right - r.left, 160);
  EXPECT_EQ(CComboList::OpenList(), plain_->list);
  ClickWindow(50, 30);  // the hook closes it, the press opens it again
  EXPECT_TRUE(plain_->list->IsShown());
  ClickWindow(320, 220);  // elsewhere: closed
  EXPECT_FALSE(plain_->list->IsShown());
  EXPECT_EQ(CComboList::OpenList(), nullptr);

  Fill(plain_, 3);
  ClickWindow(50, 30);
  r = ListRect(plain_->list);
  // Three rows: 5 + 3 * 20 + 5 = 70.
  EXPECT_EQ(r.bottom - r.top, 70);
  // y = 35 falls in row (35 - 5) / 20 = 1.
  ClickList(plain_->list, 40, 5 + 20 + 10);  // the second row
  EXPECT_FALSE(plain_->list->IsShown());
  EXPECT_EQ(plain_->currentIndex, 1);
  EXPECT_EQ(plain_->GetText(), L"choice 1");
  EXPECT_EQ(plain_->tipText, L"choice 1");
  EXPECT_EQ(selChanges_, 1);
  // Below the last row: closed, the choice kept, the list's own selection cleared.
  ClickWindow(50, 30);
  // The rows end at 5 + 60 = 65, so 66 is in the lower margin of the 70-pixel window: inside the
  // list but on no row.
  ClickList(plain_->list, 40, 66);
  EXPECT_FALSE(plain_->list->IsShown());
  EXPECT_EQ(plain_->currentIndex, 1);
  EXPECT_EQ(plain_->list->selectedIndex, -1);
  EXPECT_EQ(selChanges_, 1);
}

TEST_F(ComboTest, ManyChoicesScrollAndOpenAtTheSelection) {
  Fill(plain_, 30);
  plain_->SetCurSel(20);
  ClickWindow(50, 30);
  const RECT r = ListRect(plain_->list);
  // The height stops at twelve rows and the margins, 12 * 20 + 10, although 30 rows would need
  // 610. The rest is reached with the scrollbar, 17 pixels wide at the right edge.
  EXPECT_EQ(r.bottom - r.top, 250);
  ASSERT_TRUE(plain_->list->scrollbar.IsActive());
  EXPECT_EQ(plain_->list->scrollbar.rect.left, 160 - 17);
  // ShowList scrolls before it learns the new page, then the range follows the window.
  EXPECT_EQ(plain_->list->scrollbar.info.nPos, 20 * 20 - 100);
  // Row 20 begins at 400 in the content; less the position 300 and plus the margin of 5 it shows
  // at 105.
  EXPECT_EQ(plain_->list->RowRect(20).top, 5 + 100);
  // The wheel moves by rows, also over the combo while it is open.
  headless::MouseMove(win_->GetHwnd(), 50, 30);
  headless::Wheel(win_->GetHwnd(), 50, 30, -2);
  headless::PumpPending();
  // Two notches down move two rows of 20. The content is 600 high and the window 250, so 340 is
  // still short of the end and nothing is clamped.
  EXPECT_EQ(plain_->list->scrollbar.info.nPos, 300 + 40);
  plain_->list->HideList();
}

TEST_F(ComboTest, PlainListClosesWhenTheMouseLeavesSkinnedDoesNot) {
  Fill(plain_, 3);
  Fill(skinned_, 3);
  ClickWindow(50, 30);
  // y = 20 is in the first row, (20 - 5) / 20 = 0.
  headless::MouseMove(plain_->list->window, 20, 20);
  headless::PumpPending();
  EXPECT_EQ(plain_->list->hoverIndex, 0);
  headless::MouseLeave(plain_->list->window);
  headless::PumpPending();
  EXPECT_FALSE(plain_->list->IsShown());

  ClickWindow(50, 70);
  ASSERT_TRUE(skinned_->list->IsShown());
  EXPECT_TRUE(skinned_->pushed);
  headless::MouseMove(skinned_->list->window, 20, 20);
  headless::MouseLeave(skinned_->list->window);
  headless::PumpPending();
  EXPECT_TRUE(skinned_->list->IsShown());
  // Keys: down twice and Enter choose the second row.
  headless::Key(win_->GetHwnd(), VK_DOWN, true);
  // The keys go to the host window, not to the list's. The first Down lands on row 0, this one on
  // row 1.
  headless::Key(win_->GetHwnd(), VK_DOWN, true);
  // Enter is acted on as a character message, not as a key-down, so it is sent with Char.
  headless::Char(win_->GetHwnd(), 13);
  headless::PumpPending();
  EXPECT_FALSE(skinned_->list->IsShown());
  EXPECT_EQ(skinned_->currentIndex, 1);
  EXPECT_FALSE(skinned_->pushed);
  // Enter with the list closed does nothing; every key-down is taken.
  EXPECT_TRUE(skinned_->OnKeyMessage(WM_KEYDOWN, 'A', 0));
  EXPECT_FALSE(skinned_->OnKeyMessage(WM_CHAR, 13, 0));
  EXPECT_EQ(skinned_->currentIndex, 1);
}

TEST_F(ComboTest, LosingTheFocusHidesTheListAndClearsThePushedLook) {
  Fill(skinned_, 2);
  ClickWindow(50, 70);
  ASSERT_TRUE(skinned_->pushed);
  win_->SetFocus(other_);
  // Checked without pumping: the focus change hides the list and resets the look before SetFocus
  // returns.
  EXPECT_FALSE(skinned_->list->IsShown());
  EXPECT_FALSE(skinned_->pushed);
  EXPECT_EQ(CComboList::OpenList(), nullptr);
  // Also when the list was not open.
  skinned_->pushed = true;
  skinned_->OnKillFocus();
  EXPECT_FALSE(skinned_->pushed);
}

// The doubled backslash in the strings puts a backslash and the letter n into the text, two
// characters and no line break. The skinned list takes that pair as the split; the plain one draws
// everything on one line.
TEST(ComboRows, SkinnedRowsSplitAtBackslashN) {
  headless::Install();
  CComboListEx ex;
  CComboList plain;
  ex.AddString(L"Site A\\nShanghai");
  plain.AddString(L"Site A\\nShanghai");
  ASSERT_TRUE(ex.CreateListWindow(200));
  ASSERT_TRUE(plain.CreateListWindow(200));
  gfx::Image a(200, 40), b(200, 40);
  gfx::Graphics ga(&a), gb(&b);
  ex.DrawItem(&ga, RECT{0, 0, 200, 40}, 0);
  plain.DrawItem(&gb, RECT{0, 0, 200, 40}, 0);
  // Counts pixels, not rows: those with more than half opacity in rows from up to, but not
  // including, to.
  auto inkedRows = [](gfx::Image& img, int from, int to) {
    int n = 0;
    for (int y = from; y < to; ++y)
      for (int x = 0; x < 200; ++x) n += (img.GetPixel(x, y) >> 24) > 0x80;
    return n;
  };
  EXPECT_GT(inkedRows(a, 4, 19), 20);   // the first line above the middle
  EXPECT_GT(inkedRows(a, 21, 36), 20);  // the second below it
  // A single line centred in a 40-pixel row sits around row 20 and leaves these upper rows empty,
  // where the skinned list has its first line.
  EXPECT_EQ(inkedRows(b, 4, 12), 0);    // one centred line in the plain list
}
