#pragma once
// The base of the toolkit's scrollable lists of owner-drawn rows (the folder list, the speed-test list,
// the task list). It owns the rows, stacks them top to bottom, keeps its vertical scrollbar in step with
// their total height and hands each row that shows to the derived list's DrawContent; selection, hover,
// menus, sorting and the look of a row are the derived lists' own.
//
// A paint computes one rectangle per row and draws only the rows that meet the list, so a long list
// costs little more than the rows on screen; the rectangles it stores are what ItemFromPoint tests.
// Adding, inserting or deleting a row keeps a running total of the rows' heights, so that filling a
// list row by row costs O(n); a derived list that changes rows' heights or visibility itself counts
// them again with UpdateScrollInfo.
#include <cstdint>
#include <string>
#include <vector>

#include "uikit/controls/scrollbar.h"
#include "uikit/element.h"

// A double click on a row of a list, as the program's lists fire it (and their owners pass it on).
constexpr int32_t EVT_ITEM_DBLCLICK = 0x0c;

// One row; made by the derived list with new and owned by the list once added.
class CListBoxitemBase {
 public:
  CListBoxitemBase() = default;
  virtual ~CListBoxitemBase() = default;
  virtual bool HitTest(int x, int y);

  int32_t height = 0;       // the list's row height, set when the row is added
  int32_t extraHeight = 0;  // counted in the scroll range only
  RECT rect;                // list-local, rewritten by every paint
  std::wstring text;
  uint32_t data = 0;
  bool visible = true;  // a row that is not visible takes no room in the scroll range
  bool flag = false;
};

// What the column header tells the list it serves (implemented by the folder and task lists).
class IListboxCtrl {
 public:
  virtual void SetColumnWidths(std::vector<int> percents) = 0;
  virtual void OnColumnResized(int column, int dx) = 0;

 protected:
  virtual ~IListboxCtrl() = default;
};

class CWindowLessListboxBase : public CWindowLessElement, public CScrollbarContainer {
 public:
  static constexpr int32_t kItemHeight = 52;
  static constexpr int32_t kCompactItemHeight = 24;
  static constexpr int32_t kScrollbarWidth = 16;

  explicit CWindowLessListboxBase(CWindowLessContainer* container);
  ~CWindowLessListboxBase() override;

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void CancelCapture() override;

  // Every derived list paints its rows here (rowRect list-local, graphics at the list's corner).
  virtual void DrawContent(gfx::Graphics* graphics, const RECT* rowRect, int index);
  virtual void DeleteAllItems();
  // After every add, insert and delete of one row.
  virtual void OnItemsChanged();
  virtual int GetTotalHeight();
  virtual void SetItemData(int index, uint32_t value);

  int AddItem(CListBoxitemBase* row);
  // Index -1, negative or past the end appends.
  int InsertItem(CListBoxitemBase* row, int index);
  void DeleteItem(int index);
  // The row under the list-local point by the rectangles of the last paint; null and -1 for none.
  CListBoxitemBase* ItemFromPoint(int* index, int x, int y);
  void SetCompactItemHeight();
  // Counts the rows' heights again and sets the scroll range from them.
  void UpdateScrollInfo();
  void SetCurrentIndex(int index);
  int Count() const { return static_cast<int>(items.size()); }

  // CScrollbarContainer
  void OnThumbCapture() override;
  void OnThumbRelease() override;
  void OnScrollChanged() override;
  HWND GetHostWindow() override;

  CWindowLessScrollbar scrollbar;
  std::vector<CListBoxitemBase*> items;  // owned
  bool scrollbarHasMouse = false;
  int32_t itemHeight = kItemHeight;
  int32_t currentIndex = -1;
  CWindowLessElement* linkedElement = nullptr;

 private:
  static int64_t RangeOf(const CListBoxitemBase* row);
  void SetScrollRange();
  int64_t rowsHeight_ = 0;  // the visible rows' heights as last counted or kept up by add and delete
};
