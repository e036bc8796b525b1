// The list box base in a host window on the headless back end: the row store, the scroll range, the
// painted rectangles and the scrollbar's mouse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/ui/headless/headless.h"
#include "uikit/listbox/list_selection.h"
#include "uikit/listbox/listbox_base.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/test_window.h"

namespace hl = platform::ui::headless;

namespace {

// Counts the row deletions of the list.
int g_rowsDeleted = 0;
class CountedRow : public CListBoxitemBase {
 public:
  ~CountedRow() override { ++g_rowsDeleted; }
};

class CTestList : public CWindowLessListboxBase {
 public:
  using CWindowLessListboxBase::CWindowLessListboxBase;
  ~CTestList() override { DeleteAllItems(); }
  void DrawContent(gfx::Graphics* g, const RECT* r, int index) override {
    drawn.push_back(index);
    g->FillRectangle(gfx::SolidBrush(0xFF204060u | static_cast<uint32_t>(index & 0xFF)),
                     gfx::Rect(r->left, r->top, r->right - r->left, r->bottom - r->top));
  }
  void OnItemsChanged() override { ++changes; }
  std::vector<int> drawn;
  int changes = 0;
};

class ListboxBase : public ::testing::Test {
 protected:
  void SetUp() override {
    hl::Install();
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    LoadSkinImages();
    ASSERT_TRUE(win_.Create(0, 0, 400, 300));
    ShowWindow(win_.GetHwnd(), SW_SHOW);
    list_ = new CTestList(&win_);
    list_->SetPos(20, 30, 200, 210);
    list_->scrollbar.rect = RECT{200 - 16, 0, 200, 210};
    win_.AddChild(list_);
  }
  void TearDown() override {
    DestroyWindow(win_.GetHwnd());
    hl::PumpPending();
    FreeSkinImages();
    DeleteSkinHelp();
  }
  void Add(int n) {
    for (int i = 0; i < n; ++i) list_->AddItem(new CountedRow());
  }
  void Paint() {
    list_->drawn.clear();
    win_.Redraw(nullptr);
  }

  CTestWindow win_;
  CTestList* list_ = nullptr;
};

TEST_F(ListboxBase, InsertDeleteAndTheirNotices) {
  Add(2);
  EXPECT_EQ(list_->changes, 2);
  EXPECT_EQ(list_->items[0]->height, 52);
  struct Case {
    int index, result;
  };
  // Index equal to the count appends and returns it; past the end or negative appends at the end.
  for (const Case& c : {Case{2, 2}, Case{4, 3}, Case{-1, 4}, Case{-7, 5}, Case{0, 0}}) {
    auto* row = new CountedRow();
    EXPECT_EQ(list_->InsertItem(row, c.index), c.result) << c.index;
    EXPECT_EQ(list_->items[c.result], row);
  }
  EXPECT_EQ(list_->Count(), 7);
  EXPECT_EQ(list_->changes, 7);
  g_rowsDeleted = 0;
  list_->DeleteItem(-1);
  list_->DeleteItem(7);
  EXPECT_EQ(list_->changes, 7);
  EXPECT_EQ(g_rowsDeleted, 0);
  list_->DeleteItem(3);
  EXPECT_EQ(list_->changes, 8);
  EXPECT_EQ(g_rowsDeleted, 1);
  list_->SetItemData(0, 5);
  list_->SetItemData(-1, 6);
  list_->SetItemData(6, 6);
  EXPECT_EQ(list_->items[0]->data, 5u);
  list_->DeleteAllItems();
  EXPECT_EQ(list_->changes, 8);  // no notice for all
  EXPECT_EQ(g_rowsDeleted, 7);
  EXPECT_EQ(list_->scrollbar.info.nMax, 1);  // empty range (the bar keeps it above the minimum)
}

// The scroll range follows each add, insert and delete without counting the rows again: hidden rows
// take no room, a row's extra height counts once the list has counted it, and a recount agrees.
TEST_F(ListboxBase, TheScrollRangeFollowsEachRowAddedOrDeleted) {
  Add(10);
  EXPECT_EQ(list_->scrollbar.info.nMax, 10 * 52);
  auto* hidden = new CountedRow();
  hidden->visible = false;
  list_->InsertItem(hidden, 3);
  EXPECT_EQ(list_->scrollbar.info.nMax, 10 * 52);
  list_->items[0]->extraHeight = 30;
  list_->UpdateScrollInfo();
  EXPECT_EQ(list_->scrollbar.info.nMax, 10 * 52 + 30);
  list_->DeleteItem(3);  // the hidden row
  EXPECT_EQ(list_->scrollbar.info.nMax, 10 * 52 + 30);
  list_->DeleteItem(0);  // with its extra height
  EXPECT_EQ(list_->scrollbar.info.nMax, 9 * 52);
  list_->SetCompactItemHeight();
  Add(1);
  EXPECT_EQ(list_->scrollbar.info.nMax, 10 * 24);
  const int kept = list_->scrollbar.info.nMax;
  list_->UpdateScrollInfo();
  EXPECT_EQ(list_->scrollbar.info.nMax, kept);
}

TEST_F(ListboxBase, FittingRowsShowNoScrollbarAndFullWidthRows) {
  list_->SetCompactItemHeight();
  Add(8);  // 8 * 24 = 192 <= 210 - 10
  EXPECT_FALSE(list_->scrollbar.IsActive());
  int index = 7;
  EXPECT_EQ(list_->ItemFromPoint(&index, 10, 10), nullptr) << "nothing painted yet";
  EXPECT_EQ(index, -1);
  Paint();
  EXPECT_EQ(list_->drawn.size(), 8u);
  EXPECT_EQ(list_->items[0]->rect.right, 199);
  EXPECT_EQ(list_->items[3]->rect.top, 72);
  EXPECT_EQ(list_->ItemFromPoint(&index, 10, 75), list_->items[3]);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(list_->ItemFromPoint(&index, 10, 195), nullptr);  // below the rows
  EXPECT_EQ(list_->ItemFromPoint(&index, 10, 210), nullptr);  // outside the list
  EXPECT_EQ(index, -1);
  // The list draws at its own place in the window: row 0 is at (20, 30).
  EXPECT_EQ(win_.surface.bits[(30 * 400 + 20) * 4 + 3], 255);
  EXPECT_EQ(win_.surface.bits[(29 * 400 + 20) * 4 + 3], 0);
}

TEST_F(ListboxBase, LongListsScrollAndPaintOnlyTheRowsThatShow) {
  Add(20);  // 20 * 52 = 1040
  list_->items[5]->visible = false;
  list_->items[6]->extraHeight = 30;
  list_->UpdateScrollInfo();  // the derived lists do so after changing rows
  EXPECT_EQ(list_->GetTotalHeight(), 19 * 52 + 30);
  EXPECT_TRUE(list_->scrollbar.IsActive());
  EXPECT_EQ(list_->scrollbar.info.nPage, 200u);
  EXPECT_EQ(list_->scrollbar.info.nMax, 19 * 52 + 30);
  Paint();
  EXPECT_EQ(list_->items[0]->rect.right, 200 - 17);
  // Rows 0..4 meet the 210-pixel list (row 4 starts at 208); an invisible row is still stacked.
  EXPECT_EQ(list_->drawn, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list_->items[6]->rect.top, 6 * 52);

  // The wheel over the list scrolls it; the rows move up by the distance.
  hl::Wheel(win_.GetHwnd(), 60, 100, -1);
  hl::PumpPending();
  const int pos = list_->scrollbar.info.nPos;
  EXPECT_GT(pos, 0);
  Paint();
  EXPECT_EQ(list_->items[0]->rect.top, -pos);
  EXPECT_EQ(list_->drawn.front(), pos / 52);
  // A new range keeps the position where it fits and clamps it where not.
  list_->UpdateScrollInfo();
  EXPECT_EQ(list_->scrollbar.info.nPos, pos);
  list_->scrollbar.SetPos(800);
  EXPECT_EQ(list_->scrollbar.info.nPos, 800);
  while (list_->Count() > 5) list_->DeleteItem(list_->Count() - 1);
  EXPECT_EQ(list_->scrollbar.info.nPos, 5 * 52 - 200);
}

TEST_F(ListboxBase, ThumbDragHoldsTheCaptureUntilReleased) {
  Add(40);
  Paint();
  const RECT thumb = list_->scrollbar.GetThumbRect();
  const int x = 20 + (thumb.left + thumb.right) / 2, y = 30 + thumb.top + 5;
  hl::MouseMove(win_.GetHwnd(), x, y);
  hl::MouseDown(win_.GetHwnd(), x, y);
  hl::PumpPending();
  EXPECT_TRUE(list_->scrollbarHasMouse);
  EXPECT_EQ(GetCapture(), win_.GetHwnd());
  hl::MouseMove(win_.GetHwnd(), x, y + 60);
  hl::PumpPending();
  EXPECT_GT(list_->scrollbar.info.nPos, 0);
  hl::MouseUp(win_.GetHwnd(), x, y + 60);
  hl::PumpPending();
  EXPECT_FALSE(list_->scrollbarHasMouse);
  EXPECT_EQ(GetCapture(), nullptr);
  // A press on the rows (not the bar) is left to the derived list.
  bool handled = false;
  list_->HandleMessage(win_.GetHwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 60), handled);
  EXPECT_FALSE(handled);
  list_->CancelCapture();
  EXPECT_FALSE(list_->scrollbar.dragging);
}

TEST(ListboxBaseAlone, RowsLeftInTheListAreFreedWithIt) {
  hl::Install();
  g_rowsDeleted = 0;
  {
    CWindowLessListboxBase list(nullptr);
    list.AddItem(new CountedRow());
    list.AddItem(new CountedRow());
  }
  EXPECT_EQ(g_rowsDeleted, 2);
  DeleteSkinHelp();
}

}  // namespace

// The selection helper the lists share: a toggle of a missing row changes nothing, and a range runs from
// the anchor either way (the index alone without an anchor), after the list's own clearing.
TEST(ListSelection, TogglesAndRangesKeepIndexesAndMarksInStep) {
  std::vector<bool> marks(6, false);
  auto mark = [&](int i, bool on) {
    if (i < 0 || i >= static_cast<int>(marks.size())) return false;
    marks[i] = on;
    return true;
  };
  std::vector<int32_t> selection;
  auto clear = [&] {
    selection.clear();
    marks.assign(marks.size(), false);
  };
  EXPECT_TRUE(ToggleListSelection(selection, 4, mark));
  EXPECT_TRUE(ToggleListSelection(selection, 1, mark));
  EXPECT_FALSE(ToggleListSelection(selection, 9, mark));
  EXPECT_EQ(selection, (std::vector<int32_t>{4, 1}));
  EXPECT_FALSE(ToggleListSelection(selection, 4, mark));
  EXPECT_EQ(selection, (std::vector<int32_t>{1}));
  EXPECT_EQ(marks, (std::vector<bool>{false, true, false, false, false, false}));
  struct Case {
    int anchor, index;
    std::vector<int32_t> selected;
  } cases[] = {{1, 3, {1, 2, 3}}, {4, 2, {2, 3, 4}}, {-1, 5, {5}}, {3, 8, {3, 4, 5}}};
  for (const Case& c : cases) {
    SelectListRange(selection, c.anchor, c.index, clear, mark);
    EXPECT_EQ(selection, c.selected) << c.anchor << ".." << c.index;
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(marks[i], std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end()) << i;
  }
}
