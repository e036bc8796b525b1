/*
 * Keeps one row per task, filters the rows by sub-tab, sorts them, paints them and turns mouse
 * input into task events. Rows are ordered by keys copied from the tasks, so a task that changes
 * state moves only at the next Resort, which ResortSoon defers and merges. Draw gives each shown
 * row its rectangle, and the hit tests of the mouse handlers work from those rectangles. The
 * selection is held twice, as a list of indexes and as a flag in each row, and whatever inserts,
 * removes or sorts rows must keep both and currentIndex in step. Tasks are only borrowed: removing
 * a row leaves its task alive.
 */
#include "app/tasks/task_list_box.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>

#include "app/tasks/file_error_text.h"
#include "app/tasks/task_ctrl.h"
#include "uikit/listbox/list_selection.h"
#include "core/tasks/task_state.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "core/messages/window_messages.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "uikit/controls/message_box.h"
#include "uikit/draw_helpers.h"
#include "uikit/menu/skin_menu.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/icon_help.h"
#include "uikit/resources/skin_help.h"

std::wstring CTaskListBox::fileManagerProgram = L"xdg-open";
// Shared by the lists of all pages. A 0 in the first three makes GetCellRects use its defaults of
// 20, 22 and 22 percent.
int32_t CTaskListBox::columnPercents[4] = {0, 0, 0, 0};
// Pixel shifts from dragging column borders, one line per page kind. Rows read this table through
// a pointer, so a drag reaches existing rows at the next paint.
int32_t CTaskListBox::columnOffsets[3][4] = {};
// The task each tooltip was last shown for. The pointers are compared and not followed, so they
// say nothing about whether the task still exists.
const CTaskState* CTaskListBox::startStopTipOwner = nullptr;
const CTaskState* CTaskListBox::deleteTipOwner = nullptr;
const CTaskState* CTaskListBox::statusTipOwner = nullptr;

namespace {

// The text must fit 255 characters and the terminator; the one use here formats two integers.
std::wstring Format(const wchar_t* format, ...) {
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  vswprintf(buffer, 256, format, args);
  va_end(args);
  return buffer;
}

// Moves the top down by dy and takes the size as given, so the box may reach beyond the cell.
gfx::RectF Box(const RECT& r, int dy, int w, int h) {
  return gfx::RectF(static_cast<float>(r.left), static_cast<float>(r.top + dy), static_cast<float>(w),
                    static_cast<float>(h));
}

// Kind 0 is an upload and 3 its automatic form; kinds 1 and 2 are the matching downloads, as
// MakeAutomatic converts them.
bool IsUploadKind(int32_t kind) { return kind == 0 || kind == 3; }

}  // namespace

// With a width of 1000 at left 0, default percentages and no shifts, the name spans 28 to 200, the
// path to 420, the progress to 640 and the status to 740. The buttons then start at 750, 810 and
// 870, each 30 wide.
void CTaskListBoxItem::GetCellRects(TaskCellRects* out, bool scrollbarActive) const {
  const LONG L = rect.left, T = rect.top, H = height;
  // Draw makes rows 18 narrower while the scrollbar is active. Adding 10 back leaves the
  // percentages working on a width only 8 smaller.
  const uint32_t W = static_cast<uint32_t>(rect.right - rect.left + (scrollbarActive ? 10 : 0));
  const int32_t* p = CTaskListBox::columnPercents;
  const uint32_t c0 = (p[0] ? p[0] : 20) * W / 100, c1 = (p[1] ? p[1] : 22) * W / 100,
                 c2 = (p[2] ? p[2] : 22) * W / 100, c3 = 10 * W / 100;
  const int32_t* o = columnOffsets;
  out->name = RECT{L + 28, T, static_cast<LONG>(L + o[0] + c0), T + H};
  out->path = RECT{static_cast<LONG>(L + o[0] + c0), T, static_cast<LONG>(L + o[1] + c0 + c1), T + H};
  out->progress = RECT{static_cast<LONG>(L + o[1] + c0 + c1), T, static_cast<LONG>(L + o[2] + c0 + c1 + c2), T + H};
  out->status = RECT{out->progress.right, T, static_cast<LONG>(out->progress.right + c3), T + H};
  const LONG X = static_cast<LONG>(L + o[2] + c0 + c1 + c2 + c3 + 10);
  out->startStop = RECT{X, T + 4, X + 30, T + H - 4};
  out->remove = RECT{X + 60, T + 4, X + 90, T + H - 4};
  out->errorMark = RECT{X + 120, T + 4, X + 150, T + H - 4};
}

// Returns 1 for start/stop, 2 for delete, 3 for the error mark and 0 for the rest. The error area
// answers 3 even for a task without errors, so callers check errorCount themselves. Start/stop
// counts only where DrawContent paints it.
int CTaskListBoxItem::HitPart(int x, int y) const {
  if (!painted) return 0;
  TaskCellRects c;
  GetCellRects(&c, owner->ScrollbarActive());
  const POINT pt{x, y};
  if ((owner->pageKind == 2 || owner->leftSubTab) && PtInRect(&c.startStop, pt)) return 1;
  if (PtInRect(&c.remove, pt)) return 2;
  if (PtInRect(&c.errorMark, pt)) return 3;
  return 0;
}

bool CompareTaskItems(const CTaskListBoxItem* a, const CTaskListBoxItem* b, int mode, int direction) {
  if (mode == 1) {
    // Sorts by direction of transfer: direction 1 puts kind 0 before kinds 1 and 2, any other
    // value puts it after them.
    const int32_t ka = a->task ? a->task->kind.load() : 3, kb = b->task ? b->task->kind.load() : 3;
    const bool aDown = ka == 1 || ka == 2, bDown = kb == 1 || kb == 2;
    if (direction == 1) return ka == 0 && bDown;
    return aDown && kb == 0;
  }
  // Reads the row's copied keys and not the task's live values, which could change in the middle
  // of a sort and make the order contradict itself. Waiting and transferring tasks run from high
  // orderKey to low and finished ones from high serial to low, so serial 9 stands above 7; other
  // states run from low orderKey to high.
  if (a->stateKey != b->stateKey) return a->stateKey < b->stateKey;
  if (a->stateKey == enTaskWaiting || a->stateKey == enTaskTransferring) return a->orderKey > b->orderKey;
  if (a->stateKey == enTaskFinished) return a->serialKey > b->serialKey;
  return a->orderKey < b->orderKey;
}

CTaskListBox::CTaskListBox(CWindowLessContainer* container, CTaskCtrl* owner, int32_t kind)
    : CWindowLessListboxBase(container), pageKind(kind), ownerControl(owner) {
  itemHeight = kRowHeight;
  hoverLabel = new CWindowLessStatic(container);
  hoverLabel->mouseTransparent = true;
  hoverLabel->staticTextColor = 0x696969;
  hoverLabel->visible = false;
  AddChild(hoverLabel);
}

CTaskListBox::~CTaskListBox() {
  DeleteAllItems();
  buttonTip.Destroy();
  statusTip.Destroy();
}

void CTaskListBox::SetSubTab(bool left) {
  // Selecting the sub-tab that is already shown must not hide a tip or recompute the range.
  if (left == leftSubTab) return;
  buttonTip.HideTip();
  leftSubTab = left;
  // The scroll range is that of the rows the sub-tab shows from now on, not from the next paint on.
  for (int i = 0; i < Count(); ++i) Row(i)->visible = IsShown(Row(i)->task);
  UpdateScrollInfo();
}

// The cast relies on every row coming from NewRow. Indexes outside the list give null, and callers
// count on that for -1.
CTaskListBoxItem* CTaskListBox::Row(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return static_cast<CTaskListBoxItem*>(items[index]);
}

bool CTaskListBox::ScrollbarActive() const { return scrollbar.IsActive(); }

CTaskListBoxItem* CTaskListBox::NewRow() {
  return new CTaskListBoxItem(this, columnOffsets[pageKind == 0 ? 0 : pageKind == 1 ? 1 : 2]);
}

// The copies stay as they are until the next call, whatever the task does meanwhile. AddTask takes
// them for its new row, Resort for all rows.
void CTaskListBox::TakeSortKeys(CTaskListBoxItem* row) {
  if (row->task == nullptr) return;
  row->stateKey = row->task->status.load();
  row->orderKey = row->task->orderKey.load();
  row->serialKey = row->task->serial.load();
}

// Appends a row without a task, which stays hidden until SetRowTask gives it one.
int CTaskListBox::AddRow() {
  platform::ScopedLock lock(lock_);
  sortedByKeys_ = false;  // at the end until the next sort
  return InsertItem(NewRow(), -1);
}

int CTaskListBox::AddTask(CTaskState* task) {
  if (task == nullptr) return -1;
  // Read again with each added task, so a changed engine setting takes effect here. DrawContent
  // shows the status tooltip only when this is set.
  oxtpEngine = CConfigDb::Instance()->GetMainInt("defaultengine") == 1;
  platform::ScopedLock lock(lock_);
  // The binary search below needs the rows in key order, which AddRow or a sort by kind breaks. A
  // mere change of a task's status does not, because the search sees the copied keys.
  if (!sortedByKeys_) Resort(false);
  // Where a stable sort would put it: after the rows whose keys are not above its own.
  CTaskListBoxItem* row = NewRow();
  row->task = task;
  row->visible = IsShown(task);  // a row of the other sub-tab takes no room in the range
  TakeSortKeys(row);
  // Among transferring rows with orderKey 9 and 5, a new one with 7 goes between them; a second 7
  // would go after the first.
  const auto place = std::upper_bound(items.begin(), items.end(), row, [](CListBoxitemBase* a, CListBoxitemBase* b) {
    return CompareTaskItems(static_cast<CTaskListBoxItem*>(a), static_cast<CTaskListBoxItem*>(b), 0, 0);
  });
  const int index = InsertItem(row, static_cast<int>(place - items.begin()));
  // Selection indexes follow their rows.
  for (int32_t& s : selection)
    if (s >= index) ++s;
  // A current index of -1 is below any insert position and so stays -1.
  if (currentIndex >= index) ++currentIndex;
  return index;
}

// However many requests arrive, one message is under way at a time, and HandleMessage clears the
// mark when it comes. If posting fails the sort is done at once, so no request is lost.
void CTaskListBox::ResortSoon() {
  if (resortPosted_) return;
  resortPosted_ = PostDeferredElementMessage(this, kResortMessage, 0, 0);
  if (!resortPosted_) Resort(false);
}

// Does not take the sort keys; the next Resort reads them from the new task.
void CTaskListBox::SetRowTask(int index, CTaskState* task) {
  CTaskListBoxItem* row = Row(index);
  if (row == nullptr) return;
  row->task = task;
  row->visible = IsShown(task);
  UpdateScrollInfo();
}

CTaskState* CTaskListBox::RowTask(int index) const {
  CTaskListBoxItem* row = Row(index);
  return row ? row->task : nullptr;
}

void CTaskListBox::RemoveRow(int index) {
  platform::ScopedLock lock(lock_);
  if (Row(index) == nullptr) return;
  // OnMouseMove writes through this pointer, so it must not outlive the row.
  hoveredItem = nullptr;
  DeleteItem(index);
  if (currentIndex == index) currentIndex = -1;
  else if (currentIndex > index) --currentIndex;
  // Removing row 2 turns a selection of 1, 2 and 4 into 1 and 3.
  std::vector<int32_t> kept;
  for (int32_t s : selection)
    if (s != index) kept.push_back(s > index ? s - 1 : s);
  selection.swap(kept);
}

bool CTaskListBox::IsShown(const CTaskState* task) const {
  if (task == nullptr) return false;
  const int32_t kind = task->kind.load();
  if (pageKind == 2) return leftSubTab ? kind == 3 : kind == 2;
  // A task that finished with errors stays on the left sub-tab, where its start/stop button can
  // restart it. Only one finished without errors moves to the right.
  const bool finishedClean = task->status.load() == enTaskFinished && task->errorCount.load() == 0;
  return leftSubTab ? !finishedClean : finishedClean;
}

void CTaskListBox::Resort(bool) {
  // SortByColumn takes this lock again, and AddTask already holds it when it calls here, so the
  // lock must allow re-entry by its own thread.
  platform::ScopedLock lock(lock_);
  // A selected current row loses its selection with each resort, while other selected rows keep
  // theirs.
  if (CTaskListBoxItem* current = Row(currentIndex); current != nullptr && current->flag) {
    current->flag = false;
    selection.erase(std::remove(selection.begin(), selection.end(), currentIndex), selection.end());
  }
  if (!items.empty()) {
    // All keys are refreshed before the sort starts, so the comparison works on one fixed set of
    // values.
    for (int i = 0; i < Count(); ++i) {
      TakeSortKeys(Row(i));
      Row(i)->visible = IsShown(Row(i)->task);
    }
    // Returns to key order even if the user had sorted by kind.
    SortByColumn(0, 0);
  }
  UpdateScrollInfo();
  Invalidate();
}

void CTaskListBox::SortByColumn(int column, int sortState) {
  platform::ScopedLock lock(lock_);
  // Column 1 sorts by kind and every other column by the copied keys. AddTask uses this mark to
  // decide whether it has to resort first.
  sortedByKeys_ = column != 1;
  if (items.empty()) return;
  // Selection indexes follow their rows.
  std::vector<CListBoxitemBase*> selectedRows;
  // Indexes are used unchecked, so the selection must hold valid ones only. The rows are
  // remembered by pointer because their indexes change in the sort.
  for (int32_t s : selection) selectedRows.push_back(items[s]);
  CListBoxitemBase* current = currentIndex >= 0 && currentIndex < Count() ? items[currentIndex] : nullptr;
  // Must be stable: in a sort by kind many rows compare equal, and they should keep the order they
  // had.
  std::stable_sort(items.begin(), items.end(), [&](CListBoxitemBase* a, CListBoxitemBase* b) {
    return CompareTaskItems(static_cast<CTaskListBoxItem*>(a), static_cast<CTaskListBoxItem*>(b), column, sortState);
  });
  auto indexOf = [&](CListBoxitemBase* row) {
    return static_cast<int32_t>(std::find(items.begin(), items.end(), row) - items.begin());
  };
  for (size_t i = 0; i < selection.size(); ++i) selection[i] = indexOf(selectedRows[i]);
  if (current != nullptr) currentIndex = indexOf(current);
  Invalidate();
}

void CTaskListBox::ClearSelection() {
  platform::ScopedLock lock(lock_);
  // Clears the flag of every row, not just of those in the list of indexes, so the two agree
  // afterwards. The current index stays.
  for (CListBoxitemBase* row : items) row->flag = false;
  selection.clear();
  Invalidate();
}

// Changes only the row's flag; the shared selection helpers call it while they edit the list of
// indexes. False tells them that the index names no row.
bool CTaskListBox::MarkRow(int index, bool on) {
  CTaskListBoxItem* row = Row(index);
  if (row == nullptr) return false;
  row->flag = on;
  return true;
}

bool CTaskListBox::ToggleSelection(int index) {
  platform::ScopedLock lock(lock_);
  return ToggleListSelection(selection, index, [this](int i, bool on) { return MarkRow(i, on); });
}

void CTaskListBox::SelectRange(int index) {
  platform::ScopedLock lock(lock_);
  SelectListRange(
      selection, currentIndex, index, [this] { ClearSelection(); }, [this](int i, bool on) { return MarkRow(i, on); });
}

void CTaskListBox::SetItemSelected(int index, bool on) {
  platform::ScopedLock lock(lock_);
  CTaskListBoxItem* row = Row(index);
  // An index without a row, such as -1, clears the whole selection; OnLeftUp can get here that
  // way.
  if (row == nullptr) {
    ClearSelection();
    return;
  }
  row->flag = on;
  auto at = std::find(selection.begin(), selection.end(), index);
  // The search beforehand keeps an index from being listed twice, which RemoveRow and SortByColumn
  // would otherwise carry along.
  if (on && at == selection.end()) selection.push_back(index);
  if (!on && at != selection.end()) selection.erase(at);
  Invalidate();
}

void CTaskListBox::SetColumnWidths(std::vector<int> percents) {
  // Entries past the fourth are ignored, and columns without an entry keep their width.
  for (size_t i = 0; i < percents.size() && i < 4; ++i) columnPercents[i] = percents[i];
}

void CTaskListBox::OnColumnResized(int column, int delta) {
  int32_t* offsets = columnOffsets[pageKind == 0 ? 0 : pageKind == 1 ? 1 : 2];
  // A negative column resets the shifts of this page kind.
  if (column < 0) {
    std::fill(offsets, offsets + 4, 0);
  } else {
    // A shift is carried by all later columns, so each entry is a running total: dragging column 1
    // by 15 gives 0, 15, 15, 15. The path grows by 15 and what lies right of it moves along.
    for (int i = column; i < 4; ++i) offsets[i] += delta;
  }
  Invalidate();
}

void CTaskListBox::SetHover(bool hover) {
  hoverEnabled = hover;
  if (hover) return;
  HideHoverLabel();
  Invalidate();
}

void CTaskListBox::ShowHoverLabel(const std::wstring& text, const RECT& box) {
  // Done before the rectangle changes, so that the place the label leaves is repainted.
  if (hoverLabel->visible) hoverLabel->Invalidate();
  hoverLabel->singleLine = false;
  hoverLabel->rect = box;
  hoverLabel->visible = true;
  hoverLabel->SetText(text.c_str());
}

void CTaskListBox::HideHoverLabel() {
  if (!hoverLabel->visible) return;
  hoverLabel->Invalidate();
  hoverLabel->visible = false;
}

void CTaskListBox::ShowCellTip(CWindowLessToolTip& tip, RECT& shownAt, const CTaskState*& owner, CTaskState* task,
                               const std::wstring& text, const RECT& cell) {
  const RECT abs = GetAbsoluteRect();
  RECT at = cell;
  OffsetRect(&at, abs.left, abs.top);
  // Painting calls this each time while the pointer rests on the cell. Without this return the tip
  // would be taken down and shown anew with every repaint.
  if (owner == task && tip.GetText() == text && EqualRect(&shownAt, &at)) return;
  // Hidden first: a second tool for the same element would pile up in the tooltip window.
  tip.HideTip();
  tip.ShowTip(text, container ? container->GetHwnd() : nullptr, this, at);
  shownAt = at;
  owner = task;
}

std::wstring CTaskListBox::StatusTipText(CTaskState* task) {
  wchar_t percent[64], delay[64];
  // A percentage of 12.5 and a delay of 340 read as "12.50%" and "340ms".
  swprintf(percent, 64, L"%.2f%%", static_cast<double>(task->oxtpPercent.load()));
  swprintf(delay, 64, L"%llums", static_cast<unsigned long long>(task->oxtpMilliseconds.load()));
  return GetUiText(10202) + percent + GetUiText(10203) + delay;
}

// An upload shows its name and the remote path it goes to. A download shows the remote path joined
// with the name, and the local folder as its path.
void CTaskListBox::RowTexts(CTaskState* task, std::wstring* name, std::wstring* path) {
  const bool upload = IsUploadKind(task->kind.load());
  const std::wstring display = task->GetDisplayName();
  const std::wstring remote = task->GetRemotePath();
  *name = upload ? display : remote + display;
  *path = upload ? remote : task->GetLocalPath();
}

std::wstring CTaskListBox::ErrorBoxCaption(int32_t errors) {
  // The text holds one integer placeholder; it is put in by hand, so that a text with any other
  // conversion cannot make the formatting read what is not there.
  std::wstring caption = GetUiText(10200);
  if (const size_t at = caption.find(L"%d"); at != std::wstring::npos)
    caption.replace(at, 2, std::to_wstring(errors));
  // Cut before the text for more than 100 errors is added, so that addition is not lost to a long
  // caption.
  if (caption.size() > 255) caption.resize(255);
  if (errors > 100) caption += GetUiText(10201);
  return caption;
}

void CTaskListBox::ShowErrorBox(HWND window, CTaskState* task) {
  if (task == nullptr) return;
  // Copies: the box's loop runs the window's messages, and the row may be gone when it closes.
  const std::wstring caption = ErrorBoxCaption(task->errorCount.load());
  const std::wstring body = DescribeErrorFiles(Utf8ToWide(task->GetErrorFiles()));
  CMessageBox::ShowScrollText(window, body, caption);
}

void CTaskListBox::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT abs = GetAbsoluteRect();
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  g->FillRectangle(gfx::SolidBrush(0xFF454545), gfx::Rect(abs.left, abs.top, w, h));
  const gfx::GraphicsState state = g->Save();
  g->IntersectClip(gfx::Rect(abs.left, abs.top, w, h));
  // From here on coordinates are the list's own, the same ones the mouse handlers use after
  // subtracting the absolute position.
  g->TranslateTransform(static_cast<float>(abs.left), static_cast<float>(abs.top));
  const bool active = scrollbar.IsActive();
  // Positions are summed in 64 bits and clamped below, so a very long list cannot overflow the
  // 32-bit rectangle.
  int64_t y = active ? -static_cast<int64_t>(scrollbar.info.nPos) : 0;
  const LONG right = active ? w - 18 : w;
  for (int i = 0; i < Count(); ++i) {
    CTaskListBoxItem* row = Row(i);
    row->visible = IsShown(row->task);
    if (!row->visible) {
      // A hidden row keeps no old rectangle that would still cover a shown one.
      row->rect = RECT{0, 0, 0, 0};
      continue;
    }
    const int64_t top = std::clamp<int64_t>(y, INT32_MIN / 2, INT32_MAX / 2);
    row->rect = RECT{0, static_cast<LONG>(top), right, static_cast<LONG>(top + row->height + row->extraHeight)};
    y += row->extraHeight;
    // Rows outside the view still get their rectangle and advance y, but are not painted.
    if (row->rect.bottom >= 0 && row->rect.top <= h) DrawContent(g, &row->rect, i);
    y += row->height;
  }
  // The range follows the rows shown; a change repaints once more, an unchanged range does not.
  if (const int total = GetTotalHeight(); total != paintedTotal_) {
    paintedTotal_ = total;
    UpdateScrollInfo();
  }
  if (scrollbar.IsActive()) scrollbar.Draw(g);
  g->Restore(state);
}

// Returns 0 if the text fits, otherwise the number of characters shown. OnMouseMove takes any
// other value than 0 as the sign to show the full text in the hover label.
uint32_t CTaskListBox::DrawFitted(gfx::Graphics* g, const gfx::Font& font, const RECT& cell, const std::wstring& text) {
  const gfx::RectF unbounded(0, 0, 0, 0);
  const int cellWidth = cell.right - cell.left;
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  const gfx::SolidBrush brush(0xFEFAFAFA);
  const gfx::RectF box = Box(cell, 10, cellWidth, cell.bottom - cell.top);
  const int textWidth = static_cast<int>(g->MeasureString(text, font, unbounded, nullptr).Width);
  if (textWidth <= cellWidth || text.empty()) {
    g->DrawString(text, font, box, &format, brush);
    return 0;
  }
  const int room = cellWidth - static_cast<int>(g->MeasureString(L"...", font, unbounded, nullptr).Width);
  auto narrower = [&](size_t n) {
    return g->MeasureString(text.substr(0, n), font, unbounded, nullptr).Width < static_cast<float>(room);
  };
  // Starts from a guess by proportion and then steps one character at a time, which saves
  // measuring every length. For 40 characters 200 wide in a cell of 100 the guess is 20.
  size_t n = static_cast<size_t>(static_cast<uint64_t>(text.size()) * std::max(cellWidth, 0) / textWidth);
  if (narrower(n)) {
    while (n + 1 < text.size() && narrower(n + 1)) ++n;
  } else {
    while (n > 0 && !narrower(n)) --n;
  }
  g->DrawString(text.substr(0, n) + L"...", font, box, &format, brush);
  // A cell narrower than "..." shows no character; it still counts as cut.
  return n == 0 ? 1 : static_cast<uint32_t>(n);
}

// The first case that fits wins: a fixed text or nothing for certain states, then the cause of a
// refused task, then the notice for disabled downloads. Sizes with a bar or a file count come
// last.
void CTaskListBox::DrawProgressCell(gfx::Graphics* g, const RECT& cell, CTaskState* task) {
  const gfx::Font font(L"微软雅黑", 13);
  gfx::StringFormat near(gfx::StringFormatFlagsNoWrap);
  const gfx::SolidBrush white(0xFEFAFAFA);
  const int cw = cell.right - cell.left, ch = cell.bottom - cell.top;
  const int32_t status = task->status.load();
  const int32_t kind = task->kind.load();
  auto single = [&](const std::wstring& text, gfx::ARGB colour) {
    g->DrawString(text, font, Box(cell, 10, cw, ch), &near, gfx::SolidBrush(colour));
  };
  switch (status) {
    case 2:
    case 6:
    case 7: return;
    case enTaskFinished:
      if (task->errorCount.load() > 0) single(GetUiText(100941), 0xFEFF500F);
      else single(GetUiText(10094), 0xFEFAFAFA);
      return;
    case 8: single(GetUiText(10148), 0xFEFAFAFA); return;
    case 9: single(GetUiText(10149), 0xFEFAFAFA); return;
    default: break;
  }
  // A task refused before anything was counted shows why, not an empty count.
  if (status == enTaskStopped && task->errorCount.load() > 0 && task->totalBytes.load() == 0) {
    const std::wstring why = FirstErrorCause(Utf8ToWide(task->GetErrorFiles()));
    if (!why.empty()) {
      single(why, 0xFEFF500F);
      return;
    }
  }
  const int32_t disable = GetDownloadDisableValue();
  // Only stopped downloads, of kind 1 or 2, show the notice; uploads go on to their sizes.
  if (status == enTaskStopped && (kind == 1 || kind == 2) && disable > 0) {
    single(GetUiText(disable == 1 ? 101831 : 10183), 0xFEFAFAFA);
    return;
  }
  gfx::StringFormat centred(gfx::StringFormatFlagsNoWrap);
  centred.SetAlignment(gfx::StringAlignment::Center);
  centred.SetLineAlignment(gfx::StringAlignment::Center);
  g->DrawString(FormatSize(task->doneBytes.load()) + L"/" + FormatSize(task->totalBytes.load()), font,
                Box(cell, 0, 140, 16), &centred, white);
  // A single file gets a progress bar, any other task the number of files done out of the total.
  if (task->fileFlag.load()) {
    g->DrawRectangle(gfx::Pen(0xFE646464, 1), gfx::Rect(cell.left, cell.top + 16, 140, ch - 24));
    const int p = static_cast<int>(task->progress.load());
    // The outline is 140 wide and the fill at most 138, so 50 percent fills 69. Values outside 1
    // to 100 leave the bar empty.
    if (p >= 1 && p <= 100)
      g->FillRectangle(gfx::SolidBrush(0xFE0DA0FD), gfx::Rect(cell.left + 1, cell.top + 17, p * 138 / 100, ch - 25));
    const RECT at{cell.left - (p == 100 ? 5 : 0), cell.top, cell.right, cell.bottom};
    g->DrawString(task->GetProgressText(), font, Box(at, 15, 138, ch - 21), &centred, white);
  } else {
    g->DrawString(Format(L"(%d/%d)", task->filesDone.load(), static_cast<int>(task->fileCount.load())), font,
                  Box(cell, 14, 140, ch - 20), &centred, white);
  }
}

void CTaskListBox::DrawStatusCell(gfx::Graphics* g, const RECT& cell, CTaskState* task, bool tipWanted) {
  const gfx::Font font(L"微软雅黑", 13);
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  const gfx::SolidBrush brush(0xFEFAFAFA);
  const int cw = cell.right - cell.left, ch = cell.bottom - cell.top;
  const gfx::RectF full = Box(cell, 10, cw, ch), line = Box(cell, 10, cw, 16);
  switch (task->status.load()) {
    case 0: g->DrawString(task->GetSpeedText(), font, line, &format, brush); break;
    case 1: g->DrawString(GetUiText(10085), font, full, &format, brush); break;
    case 3:
    case 4: {
      const int32_t retries = task->retryCount.load();
      const std::wstring text = retries > 0 ? GetUiText(10115) + L"(" + GetUiText(10147) + L":" +
                                                  std::to_wstring(retries) + L")"
                                            : GetUiText(10115);
      g->DrawString(text, font, full, &format, brush);
      break;
    }
    case 11: g->DrawString(GetUiText(10092), font, full, &format, brush); break;
    case 12:
    case 13:
      // These states draw nothing, and the return skips the tooltip code below, so a tip still
      // open for this task is closed here.
      if (statusTipOwner == task) {
        statusTip.HideTip();
        statusTipOwner = nullptr;
      }
      return;
    default: g->DrawString(L"--", font, line, &format, brush); break;
  }
  if (tipWanted) {
    ShowCellTip(statusTip, statusTipAt_, statusTipOwner, task, StatusTipText(task), cell);
  } else if (statusTipOwner == task) {
    // Only the task that owns the tip may close it. Otherwise painting any other row would take
    // away the tip of the row under the pointer.
    statusTip.HideTip();
    statusTipOwner = nullptr;
  }
}

// Also records what the mouse code needs later: how much of the name and path was shown, and that
// the row has been painted.
void CTaskListBox::DrawContent(gfx::Graphics* g, const RECT* r, int index) {
  CTaskListBoxItem* row = Row(index);
  if (row == nullptr || row->task == nullptr) return;
  CTaskState* task = row->task;
  const gfx::Font font(L"微软雅黑", 14);
  const gfx::ARGB back = row->flag ? 0xFE2C2C2C : row->hover ? 0xFE3C3C3C : 0xFE454545;
  g->FillRectangle(gfx::SolidBrush(back), gfx::Rect(r->left, r->top + 1, r->right - r->left + 2, r->bottom - r->top - 1));
  TaskCellRects c;
  row->GetCellRects(&c, ScrollbarActive());
  // Copies taken under the task's lock: the transfer threads rewrite these texts.
  std::wstring name, path;
  RowTexts(task, &name, &path);
  const std::wstring display = task->GetDisplayName();
  gfx::Image* icon = task->fileFlag.load() ? CIconHelp::Instance()->GetIcon(display.c_str()) : GetSkinImage(L"folder.png");
  if (icon != nullptr && icon->Ok())
    g->DrawImage(icon, gfx::Rect(r->left + 8, r->top + 11, 18, 18), 0, 0, icon->GetWidth(), icon->GetHeight());
  row->nameShown = DrawFitted(g, font, c.name, name);
  row->pathShown = DrawFitted(g, font, c.path, path);
  DrawProgressCell(g, c.progress, task);
  DrawStatusCell(g, c.status, task, oxtpEngine && row->hoverStatus);
  // HitPart reports no button until the buttons below have been drawn.
  row->painted = false;
  const int32_t status = task->status.load();
  if (pageKind == 2 || leftSubTab) {
    const bool restart = status == enTaskStopped || status == enTaskFinished;
    // The image holds four cells: 0 and 1 for stop, 2 and 3 for restart, the odd ones highlighted.
    // A stopped task under the pointer uses cell 3.
    const int cell = restart ? 2 : 0;
    // Pointing at the button of a selected row lights the button of every selected row. OnLeftUp
    // sends no single task for such a click.
    const bool hot = row->hoverStartStop || (startStopOnSelection && row->flag);
    DrawImageCell(GetSkinImage(L"stopstart.png"), g, c.startStop.left, c.startStop.top, cell + (hot ? 1 : 0), 4);
    if (row->hoverStartStop)
      ShowCellTip(buttonTip, buttonTipAt_, startStopTipOwner, task,
                  GetUiText(restart ? 10095 : status == enTaskWaiting ? 10150 : 10096), c.startStop);
  }
  const bool hotDelete = row->hoverDelete || (deleteOnSelection && row->flag);
  DrawImageCell(GetSkinImage(L"close.png"), g, c.remove.left, c.remove.top, hotDelete ? 1 : 0, 4);
  if (row->hoverDelete) ShowCellTip(buttonTip, buttonTipAt_, deleteTipOwner, task, GetUiText(10097), c.remove);
  if (task->errorCount.load() > 0) {
    const gfx::Font bold(L"微软雅黑", 15, gfx::FontStyleBold);
    gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
    g->DrawString(L"!", bold, Box(c.errorMark, 4, 30, c.errorMark.bottom - c.errorMark.top),
                  &format, gfx::SolidBrush(row->hoverError ? 0xFEFF500F : 0xFE646464));
  }
  row->painted = true;
}

void CTaskListBox::OnMouseMove(int x, int y) {
  // With hover switched off, moves neither mark rows nor show tips; what is left of the label is
  // removed.
  if (!hoverEnabled) {
    HideHoverLabel();
    Invalidate();
    return;
  }
  startStopOnSelection = deleteOnSelection = false;
  // The marks of the last row are cleared before the new row is looked up, so at most one row is
  // hot.
  if (hoveredItem != nullptr)
    hoveredItem->hover = hoveredItem->hoverStartStop = hoveredItem->hoverDelete = hoveredItem->hoverError =
        hoveredItem->hoverStatus = false;
  hoveredItem = nullptr;
  int index = -1;
  auto* row = static_cast<CTaskListBoxItem*>(ItemFromPoint(&index, x, y));
  if (row == nullptr || row->task == nullptr) {
    buttonTip.HideTip();
    statusTip.HideTip();
    HideHoverLabel();
    Invalidate();
    return;
  }
  TaskCellRects c;
  row->GetCellRects(&c, ScrollbarActive());
  const POINT pt{x, y};
  const int part = row->HitPart(x, y);
  row->hover = true;
  row->hoverStartStop = part == 1;
  row->hoverDelete = part == 2;
  // HitPart has no value for the status cell, so it is tested separately; DrawContent opens the
  // status tip from this mark.
  row->hoverStatus = PtInRect(&c.status, pt) != 0;
  if (row->flag) {
    startStopOnSelection = row->hoverStartStop;
    deleteOnSelection = row->hoverDelete;
  }
  hoveredItem = row;
  const LONG listHeight = rect.bottom - rect.top;
  // Keeps the label in view for a row cut off by the lower edge: with a list 300 high, a cell
  // ending at 310 is treated as ending at 295.
  auto lowered = [&](RECT r) {
    if (r.bottom >= listHeight) r.bottom = listHeight - 5;
    return r;
  };
  CTaskState* task = row->task;
  if (PtInRect(&c.name, pt) || PtInRect(&c.path, pt)) {
    const bool onName = PtInRect(&c.name, pt) != 0;
    const uint32_t shown = onName ? row->nameShown : row->pathShown;
    if (shown > 0) {
      std::wstring name, path;
      RowTexts(task, &name, &path);
      const RECT cell = lowered(onName ? c.name : c.path);
      ShowHoverLabel(onName ? name : path, RECT{x, cell.bottom - 20, x + 500, cell.bottom + 10});
    } else {
      HideHoverLabel();
    }
  } else if (PtInRect(&c.errorMark, pt)) {
    row->hoverError = true;
    if (task->errorCount.load() > 0) {
      const RECT cell = lowered(c.errorMark);
      // Set before measuring, because the width decides the left edge: in a list 800 wide, a text
      // of 150 starts at 650.
      hoverLabel->text = GetUiText(100942);
      hoverLabel->singleLine = false;
      const LONG w = hoverLabel->MeasureText().cx;
      const LONG right = rect.right - rect.left;
      ShowHoverLabel(hoverLabel->text, RECT{right - w, cell.bottom - 15, right - w + 500, cell.bottom + 15});
    } else {
      HideHoverLabel();
    }
  } else if (task->autoDownload.load() && x < row->rect.left + 28) {
    // Rows of automatic downloads from the history say so over their icon.
    const RECT cell = lowered(c.name);
    ShowHoverLabel(kAutoDownloadHint, RECT{x, cell.bottom - 20, x + 500, cell.bottom + 10});
  } else {
    HideHoverLabel();
  }
  Invalidate();
}

void CTaskListBox::OnLeftUp(HWND hwnd, int x, int y, WPARAM keys) {
  int index = -1;
  auto* row = static_cast<CTaskListBoxItem*>(ItemFromPoint(&index, x, y));
  // Press and release on different rows are not a click. The current and the pressed row are
  // deselected, and no button acts.
  if (pressedIndex != index) {
    SetItemSelected(currentIndex, false);
    SetItemSelected(pressedIndex, false);
    return;
  }
  if (row != nullptr && row->task != nullptr) {
    // An unselected row sends its own task. A selected one sends 0, in line with the highlight
    // that covers all selected buttons.
    const intptr_t param = row->flag ? 0 : reinterpret_cast<intptr_t>(row->task);
    const int32_t status = row->task->status.load();
    switch (row->HitPart(x, y)) {
      case 1:
        // The button cases return before the selection code below, so clicking a button leaves the
        // selection as it was.
        FireEvent(status == enTaskStopped || status == enTaskFinished ? EVT_TASK_RESTART
                  : status == enTaskWaiting                          ? EVT_TASK_CANCEL
                                                                     : EVT_TASK_STOP,
                  param, 0);
        return;
      case 2: FireEvent(EVT_TASK_DELETE, param, 0); return;
      case 3:
        // Without errors nothing is drawn there, so the click falls through and selects the row
        // like any other.
        if (row->task->errorCount.load() > 0) {
          ShowErrorBox(hwnd, row->task);
          return;
        }
        break;
      default: break;
    }
  }
  // Compared for equality, so Ctrl and Shift held together count as a plain click.
  if (keys == MK_CONTROL) {
    if (ToggleSelection(index)) SetCurrentIndex(index);
  } else if (keys == MK_SHIFT) {
    SelectRange(index);
  } else {
    ClearSelection();
    ToggleSelection(index);
    SetCurrentIndex(index);
  }
  Invalidate();
}

LRESULT CTaskListBox::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg == kResortMessage) {
    // Cleared before sorting, so a request made during the sort posts a new message.
    resortPosted_ = false;
    Resort(false);
    handled = true;
    return 0;
  }
  if (msg < WM_MOUSEMOVE || msg > WM_MOUSEWHEEL) return 0;
  const RECT abs = GetAbsoluteRect();
  const int x = static_cast<int16_t>(LOWORD(lParam)) - abs.left, y = static_cast<int16_t>(HIWORD(lParam)) - abs.top;
  bool hovered = false;
  if (scrollbar.IsActive()) {
    // The hover follows the pointer onto the bar too: the row it left loses its hot look.
    if (msg == WM_MOUSEMOVE) {
      OnMouseMove(x, y);
      handled = hovered = true;
    }
    const bool onBar = x >= rect.right - rect.left - kScrollbarWidth;
    // The base class gets the wheel, everything while the scrollbar holds the mouse, and moves or
    // left-button messages over the bar. What it consumes there ends here, so a click on the bar
    // does not also select the row beside it.
    if (msg == WM_MOUSEWHEEL || scrollbarHasMouse || (onBar && msg <= WM_LBUTTONUP)) {
      bool consumed = false;
      CWindowLessListboxBase::HandleMessage(hwnd, msg, wParam, lParam, consumed);
      if (consumed) handled = true;
      if (consumed && msg != WM_MOUSEWHEEL) return 1;
    }
  }
  switch (msg) {
    case WM_MOUSEMOVE:
      // With an active scrollbar the move was already handled above and must not run twice.
      if (!hovered) OnMouseMove(x, y);
      handled = true;
      if (linkedElement != nullptr) linkedElement->HandleMessage(hwnd, msg, wParam, lParam, handled);
      break;
    case WM_LBUTTONDOWN:
      if (!focused) RequestFocus();
      // OnLeftUp compares this with the row under the release.
      ItemFromPoint(&pressedIndex, x, y);
      break;
    case WM_LBUTTONUP: {
      bool ignored = false;
      // The header also gets releases made over the list; its answer goes into a flag of its own
      // and does not alter handled.
      if (linkedElement != nullptr) linkedElement->HandleMessage(hwnd, msg, wParam, lParam, ignored);
      OnLeftUp(hwnd, x, y, wParam);
      break;
    }
    case WM_RBUTTONUP: OnContextMenu(hwnd, x, y); break;
    case WM_MOUSEWHEEL: Invalidate(); break;
    default: break;
  }
  return 0;
}

// An upload's request name is used as its local path as it stands, while a download's is appended
// to the local folder.
std::wstring CTaskListBox::TaskPath(CTaskState* task) {
  return IsUploadKind(task->kind.load()) ? task->GetRequestName() : task->GetLocalPath() + task->GetRequestName();
}

bool CTaskListBox::OpenContainingFolder(CTaskState* task) {
  if (task == nullptr) return false;
  // Trailing separators are removed below, so that for a folder task the split yields the folder
  // around it and not the folder itself.
  std::wstring path = TaskPath(task);
  while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\')) path.pop_back();
  std::wstring folder = SplitFilePath(path);
  if (folder.empty()) folder = L"/";
  if (RunHidden(fileManagerProgram, std::vector<std::wstring>{folder}, L"")) return true;
  LOG4("CTaskListBox::ProcessMessage ShellExecute:%s Error:%d", WideToUtf8(folder).c_str(), 2);
  return false;
}

bool CTaskListBox::CanMakeAutomatic(const CTaskState* task) {
  if (task == nullptr) return false;
  const int32_t status = task->status.load();
  return status == enTaskFinished || status == enTaskStopped;
}

bool CTaskListBox::MakeAutomatic(HWND window, int index) {
  CTaskState* task = RowTask(index);
  if (!CanMakeAutomatic(task)) return false;
  // The row goes before the kind changes, since the new kind belongs to the automatic page. The
  // task itself lives on and is handed over below.
  RemoveRow(index);
  if (ownerControl != nullptr) {
    // Only the count of the sub-tab now shown goes down, as that is where the row was picked.
    if (ownerControl->leftSelected) ownerControl->SetLeftCount(ownerControl->leftCount - 1);
    else ownerControl->SetRightCount(ownerControl->rightCount - 1);
  }
  FireEvent(EVT_TASK_COUNT, pageKind, 0);
  // Kind 0 becomes 3 and anything else 2, which keeps the direction of the transfer.
  task->kind = task->kind.load() == 0 ? 3 : 2;
  PostMessageW(window, WM_TASK_UPDATE, enTaskMadeAutomatic, reinterpret_cast<LPARAM>(task));
  return true;
}

void CTaskListBox::OnContextMenu(HWND hwnd, int x, int y) {
  int index = -1;
  auto* row = static_cast<CTaskListBoxItem*>(ItemFromPoint(&index, x, y));
  if (row == nullptr || row->task == nullptr) {
    ClearSelection();
    return;
  }
  SetCurrentIndex(index);
  // A right click inside the selection keeps it whole; outside, it selects just the clicked row.
  if (std::find(selection.begin(), selection.end(), index) == selection.end()) {
    ClearSelection();
    ToggleSelection(index);
  }
  CSkinMenu* menu = SkinCreatePopupMenu();
  if (menu == nullptr) return;
  SkinAppendMenu(menu, kMenuOpenFolder, GetUiText(10155).c_str());
  // Offered on the upload and download pages only, and not for single files.
  if (pageKind != 2 && !row->task->fileFlag.load() && CanMakeAutomatic(row->task))
    SkinAppendMenu(menu, kMenuMakeAutomatic, GetUiText(pageKind == 0 ? 101561 : 101562).c_str());
  if (CanTakePrecedence(row->task)) SkinAppendMenu(menu, kMenuPrecedence, GetUiText(10300).c_str());
  const RECT abs = GetAbsoluteRect();
  POINT pt{abs.left + x - 4, abs.top + y + 4};
  ClientToScreen(hwnd, &pt);
  CTaskState* task = row->task;
  // A waiting task may start while the menu is open, so CanTakePrecedence is asked again before
  // the event is fired.
  const uint32_t command = ShowSkinContextMenu(menu, hwnd, pt.x, pt.y);
  SkinReleaseMenu(menu);
  if (command == kMenuOpenFolder) OpenContainingFolder(task);
  else if (command == kMenuMakeAutomatic) MakeAutomatic(hwnd, index);
  else if (command == kMenuPrecedence && CanTakePrecedence(task))
    FireEvent(EVT_TASK_PRECEDENCE, reinterpret_cast<intptr_t>(task), reinterpret_cast<intptr_t>(task->packet.load()));
}

// The packet must exist because the event carries it as its second parameter, the one CTaskCtrl
// passes on.
bool CTaskListBox::CanTakePrecedence(const CTaskState* task) const {
  // The scheduler's waiting list holds only the upload and download pages' packets; the automatic
  // page's wait in the automatic-download manager.
  return task != nullptr && pageKind != 2 && task->status.load() == enTaskWaiting && task->packet.load() != nullptr;
}
