#pragma once
// The multiple selection of the program's lists (the folder list, the task list): the selected rows'
// indexes in the order they were chosen, beside a mark on each row that the list draws. The list keeps
// both and its own lock; these keep them in step. mark(index, on) sets the row's mark and is false when
// there is no row at that index, which then changes nothing.
#include <algorithm>
#include <cstdint>
#include <vector>

// Takes the row in or out of the selection; true when it is in now.
template <typename Mark>
bool ToggleListSelection(std::vector<int32_t>& selection, int index, Mark mark) {
  const auto at = std::find(selection.begin(), selection.end(), index);
  const bool on = at == selection.end();
  if (!mark(index, on)) return false;
  if (on) selection.push_back(index);
  else selection.erase(at);
  return on;
}

// A shift-click: after clear(), the rows from the anchor to the index (the index alone without an
// anchor, anchor < 0).
template <typename Clear, typename Mark>
void SelectListRange(std::vector<int32_t>& selection, int anchor, int index, Clear clear, Mark mark) {
  clear();
  if (anchor < 0) {
    ToggleListSelection(selection, index, mark);
    return;
  }
  for (int i = std::min(anchor, index); i <= std::max(anchor, index); ++i) ToggleListSelection(selection, i, mark);
}
