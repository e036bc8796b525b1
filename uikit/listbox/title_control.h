#pragma once
// The column header above the program's lists: column titles on a skinned band, a sort arrow on the
// sorted column, a separator after resizable columns, column borders that can be dragged wider, and sort
// clicks reported as an event. The list under it learns the column geometry through IListboxCtrl and
// draws its cells under the columns. Only one border is dragged at a time in the whole program, so the
// drag state is shared by every header.
#include <cstdint>
#include <string>
#include <vector>

#include "uikit/element.h"
#include "uikit/listbox/listbox_base.h"

// A click on a column: param1 the column index, param2 its sort state after the click.
constexpr int32_t EVT_SORT_CHANGED = 0x1a;

struct CTitleColumn {
  int32_t textNumber = 0;  // 0: the text stays on a language change
  std::wstring text;
  int32_t widthPercent = 0;
  RECT rect;              // window coordinates, from the last layout
  int32_t sortState = 0;  // 0 none, 1 up arrow, 2 down arrow
  bool sortable = false;
  bool resizable = false;  // its right border can be dragged (not for the last column)
  int32_t minWidth = 100;  // after a layout, the width the layout gave it
};

class CTitleControl : public CWindowLessElement {
 public:
  explicit CTitleControl(CWindowLessContainer* container) : CWindowLessElement(container) {}

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnLanguageChanged() override;

  void AddItem(int32_t textNumber, int32_t widthPercent, bool resizable, bool sortable);
  void SetItemText(int index, int32_t textNumber);
  void SetListener(IListboxCtrl* listener);
  // Computes the column rectangles from the control's place; call after every placement or resize.
  void Layout();
  // The column under the control-local point (column left as preset when none) and the border within
  // 10 pixels of it (-1 for none; the right border wins).
  void HitTest(int* column, int* border, int x, int y);
  void ResizeColumn(int dx);
  void OnColumnClick(int index);

  std::vector<CTitleColumn> columns;
  int32_t pressedColumn = -1;
  IListboxCtrl* listener = nullptr;

  // Shared by every header: the column whose border is dragged (-1 none) and the last mouse x.
  static int32_t dragColumn;
  static int32_t dragLastX;
};
