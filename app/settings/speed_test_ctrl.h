#pragma once
// The speed-test block of the transfer-line page: a three-column header (line, state, result) over a
// list with one row per transfer line. The block holds no test logic: the page adds the rows, turns the
// speed test's posted messages into row states, progress values and result texts, and hears a double
// click on a row as the block's own EVT_ITEM_DBLCLICK.
//
// Rows keep their texts as strings of any length: line names come from the service and are never cut
// to a buffer's size. Row updates out of range are ignored, since the page's current row may run past
// the last line when the speed test reports more lines than the page listed.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync/critical_section.h"
#include "uikit/listbox/listbox_base.h"
#include "uikit/listbox/title_control.h"

// The row states the page sets: waiting and failed are shown as texts, measuring as a progress bar.
enum TestSpeedRowState : int32_t {
  enRowIdle = 0,
  enRowWaiting = 1,
  enRowFailed = 2,
  enRowMeasuring = 3,
};

// How the page adds a row.
struct _TestSpeedEntry {
  std::wstring name;
  std::wstring secondText;
  std::wstring resultText;
};

class CTestSpeedListboxItem : public CListBoxitemBase {
 public:
  // The row's rectangle of the last paint decides what is under the mouse; the row itself claims nothing.
  bool HitTest(int, int) override { return false; }

  std::wstring name;
  std::wstring secondText;  // carried, not shown
  std::wstring resultText;
  int32_t value = 0;  // progress of the line's test, 0 to 100
  bool selected = false;
  int32_t state = enRowIdle;
};

class CTestSpeedListbox : public CWindowLessListboxBase {
 public:
  explicit CTestSpeedListbox(CWindowLessContainer* container);
  ~CTestSpeedListbox() override;

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void SetHover(bool hover) override;
  void OnKillFocus() override;
  void DrawContent(gfx::Graphics* graphics, const RECT* rowRect, int index) override;
  void DeleteAllItems() override;
  virtual void RepaintList() { Invalidate(); }

  // Negative sizes count as 0.
  void SetPos(int width, int height);
  using CWindowLessElement::SetPos;
  // -1 without an entry; else the index of the new row, appended at the end.
  int AddItem(const _TestSpeedEntry* entry);
  CTestSpeedListboxItem* Row(int index) const;

  void ClearSelection();
  // Removes a selected row from the selection (false) or adds it (true); false for no row.
  bool ToggleSelect(int index);
  // The range from the current index to index; index alone without a current index.
  void SelectRange(int index);
  bool HasSelection() const;
  std::vector<int> Selection() const;

  // The three cells of a row: name, state, result.
  struct Cells {
    RECT name, status, result;
  };
  Cells CellsOf(const RECT& row) const;

  int32_t formatFlags = 4;
  int32_t pressedIndex = -1;

 private:
  void OnLeftUp(int x, int y, WPARAM keys);

  mutable platform::CriticalSection lock_;
  std::vector<int> selection_;
};

class CTestSpeedCtrl : public CWindowLessElement {
 public:
  explicit CTestSpeedCtrl(CWindowLessContainer* container);

  void Draw(gfx::Graphics*) override {}
  void SetAttribute(const wchar_t*, const wchar_t*, int32_t) override {}

  // Always (20, 85, 420, 235) in its parent, the header above the list.
  void SetPos();
  using CWindowLessElement::SetPos;
  void SetRowResult(int index, const std::wstring& text);
  void SetRowValue(int index, int value);
  void SetRowState(int index, int state);
  int RowCount() const { return list->Count(); }

  CTitleControl* header = nullptr;
  CTestSpeedListbox* list = nullptr;
};
