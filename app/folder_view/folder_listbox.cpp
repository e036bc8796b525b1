/*
 * Keeps the rows of a remote folder, paints them and turns clicks, keys and menu choices into
 * events; the remote work is left to whoever binds those events. AddItem copies listing entries
 * into rows, Draw gives each row its rectangle, and those rectangles later place the rename edit
 * and the name tip. The selection is held twice, as indices in a vector and as a flag in each row,
 * and the two must change together. Adding, sorting, selecting and painting take lock_, and some
 * of these calls nest on one thread, so the lock has to allow re-entry.
 */
#include "app/folder_view/folder_listbox.h"

#include <algorithm>
#include <cwctype>

#include "app/folder_view/folder_ctrl.h"
#include "core/balance/balance_checker.h"
#include "foundation/config/config_db.h"
#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/controls/message_box.h"
#include "uikit/draw_helpers.h"
#include "uikit/listbox/list_selection.h"
#include "uikit/menu/skin_menu.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/icon_help.h"
#include "uikit/resources/skin_help.h"

int32_t CFolderListbox::columnWidths[3] = {0, 0, 0};
int32_t CFolderListbox::columnOffsets[3] = {0, 0, 0};
int32_t (*CFolderListbox::siteIdSource)() = nullptr;
int32_t (*CFolderListbox::downloadDisableSource)() = nullptr;

namespace {

constexpr uint32_t kText = 0xFEFAFAFA;
constexpr uint32_t kRowFill = 0xFE454545;
constexpr uint32_t kSelectedFill = 0xFE2C2C2C;
constexpr int32_t kFolderText = 10118, kDriveText = 101181, kFileText = 10117;

// These values are the ids given to the skin menu and come back from ShowSkinContextMenu to be
// dispatched in RunCommand. Separators carry 0, so no command may use it.
enum MenuCommand : uint32_t {
  kRename = 1, kAutoDownload = 3, kDownloadTo = 4, kUpload = 5, kUploadFolder = 6, kUnzip = 8, kRefresh = 9,
  kNewFolder = 10, kAutoUploadFolder = 11, kCancelUnzip = 12,
};

gfx::RectF Box(const RECT& r) {
  return gfx::RectF(static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right - r.left),
                    static_cast<float>(r.bottom - r.top));
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The mark may stand anywhere in the name and in any case, so Data.ZIP.001 counts as an archive
// just as data.zip does.
bool IsArchiveName(const std::wstring& name) {
  const std::wstring lower = Lower(name);
  return lower.find(L".zip") != std::wstring::npos || lower.find(L".rar") != std::wstring::npos;
}

int32_t CurrentSiteId() {
  if (CFolderListbox::siteIdSource) return CFolderListbox::siteIdSource();
  return CConfigDb::Instance()->GetCurrentSiteId();
}

// Exists is asked first, so that a menu command does not reach for a balance checker that is not
// there. Without one the answer is 0, which RunCommand takes as downloads being allowed, as it
// refuses only values above 0.
int32_t DownloadDisable() {
  if (CFolderListbox::downloadDisableSource) return CFolderListbox::downloadDisableSource();
  return CBalanceChecker::Exists() ? CBalanceChecker::Instance()->GetDownloadDisable() : 0;
}

}  // namespace

// Compares with the texts of the language in use now. A text stored before a language change no
// longer matches, so a row's own test goes by its kind.
bool IsFolderTypeText(const std::wstring& type) { return type == GetUiText(kFolderText) || type == GetUiText(kDriveText); }

CFolderListbox::CFolderListbox(CWindowLessContainer* container) : CWindowLessListboxBase(container) {
  itemHeight = kRowHeight;
  renameEdit = new CRenameEdit(container);
  renameEdit->rect = RECT{0, 0, 0, 0};
  AddChild(renameEdit);
  // The edit reports back only through these two events. CommitRename and CancelRename both end by
  // forgetting the row and hiding the edit.
  renameEdit->Bind(EVT_EDIT_COMMIT, this, [this](CWindowLessEvent*) { CommitRename(); });
  renameEdit->Bind(EVT_EDIT_CANCEL, this, [this](CWindowLessEvent*) { CancelRename(); });
  nameTip = new CWindowLessStatic(container);
  nameTip->visible = false;
  // The tip appears right under the name cell, over the rows below, so it is kept out of hit
  // testing.
  nameTip->hitTestable = false;
  nameTip->staticTextColor = RGB(105, 105, 105);
  AddChild(nameTip);
  Invalidate();
}

// The rows belong to the list and are freed here. Emptying the vector afterwards leaves no freed
// pointers behind for the base destructor, which runs next.
CFolderListbox::~CFolderListbox() {
  platform::ScopedLock hold(lock_);
  renamingRow = nullptr;
  lastHovered = nullptr;
  menuRow = nullptr;
  selection.clear();
  for (CListBoxitemBase* row : items) delete row;
  items.clear();
}

// The bounds check lets callers pass -1 or a stale index and get null. The cast holds because
// AddItem puts nothing but CFolderListboxitem objects into the list; any other way of adding rows
// would have to keep to that.
CFolderListboxitem* CFolderListbox::Row(int index) const {
  return index >= 0 && index < Count() ? static_cast<CFolderListboxitem*>(items[index]) : nullptr;
}

void CFolderListbox::LayoutAt(int width, int height) {
  // A negative size counts as zero, so a very small window gives an empty list and not an inverted
  // rectangle.
  width = std::max(width, 0), height = std::max(height, 0);
  SetPos(0, 69, width, height);
  scrollbar.rect = RECT{width - kScrollbarWidth, 0, width, height};
  UpdateScrollInfo();
}

// Replaces the type text for folders, drives and bare files, whose texts come from the interface
// language. A row of kind enEntryFile keeps the text that came with its listing entry, as there is
// nothing here to translate it from.
void CFolderListbox::SetRowType(CFolderListboxitem* row) {
  if (row->kind == enEntryFolder) row->type = GetUiText(kFolderText);
  else if (row->kind == enEntryDrive) row->type = GetUiText(kDriveText);
  else if (row->kind == enEntryBareFile) row->type = GetUiText(kFileText);
}

// The row gets its own copy of each text, so the entry may go away after the call. The picture
// follows the kind, and only files are looked up by name. The type text is taken as given;
// SetRowType is not run until the language changes.
int CFolderListbox::AddItem(const _FolderListEntry* entry, int position, CFolderListboxitem** out) {
  if (entry == nullptr) return -1;
  platform::ScopedLock hold(lock_);
  auto* row = new CFolderListboxitem();
  row->name = entry->name;
  row->preview = entry->preview;
  row->date = entry->date;
  row->type = entry->type;
  row->sizeText = entry->sizeText;
  row->size = entry->size;
  row->tag = entry->tag;
  row->kind = entry->kind;
  if (row->kind == enEntryFolder) row->icon = GetSkinImage(L"folder.png");
  else if (row->kind == enEntryDrive) row->icon = GetSkinImage(L"disk.png");
  else row->icon = CIconHelp::Instance()->GetIcon(row->name.c_str());
  int index;
  if (bulk_) {
    // A bulk add bypasses InsertItem, so the height must be set here and the position brought into
    // range: with 5 rows, both -1 and 9 become 5, which appends. The scroll range stays out of
    // date until EndBulkAdd.
    row->height = itemHeight;
    if (position < 0 || position > Count()) position = Count();
    items.insert(items.begin() + position, row);
    index = position;
  } else {
    index = InsertItem(row, position);
  }
  if (out) *out = row;
  return index;
}

// Must follow every BeginBulkAdd once the rows are in. Without it the scroll range would not cover
// the new rows, and later single additions would still skip InsertItem.
void CFolderListbox::EndBulkAdd() {
  bulk_ = false;
  UpdateScrollInfo();
}

void CFolderListbox::DeleteAllItems() {
  platform::ScopedLock hold(lock_);
  // The remembered row pointers and the selection go first, while the rows still exist:
  // ClearSelection looks the rows up to take off their flags, and a pointer kept past the base
  // call would refer to a deleted row.
  renamingRow = nullptr;
  lastHovered = nullptr;
  menuRow = nullptr;
  ClearSelection();
  currentIndex = -1;
  pressedIndex = -1;
  CWindowLessListboxBase::DeleteAllItems();
}

// ---- selection -----------------------------------------------------------------------------------

void CFolderListbox::ClearSelection() {
  platform::ScopedLock hold(lock_);
  // Flags are cleared through the indices, so the vector may be emptied only after this loop. An
  // index without a row is passed over.
  for (int i : selection)
    if (CFolderListboxitem* row = Row(i)) row->selected = false;
  Invalidate();
  selection.clear();
}

// Sets the flag half of the selection for the shared selection helpers, which are handed the index
// vector. The result tells them whether the index had a row at all, so that -1 from a click on
// empty space can be told from a real row.
bool CFolderListbox::MarkRow(int index, bool on) {
  CFolderListboxitem* row = Row(index);
  if (row == nullptr) return false;
  row->selected = on;
  return true;
}

bool CFolderListbox::ToggleSelect(int index) {
  platform::ScopedLock hold(lock_);
  return ToggleListSelection(selection, index, [this](int i, bool on) { return MarkRow(i, on); });
}

// The range runs between currentIndex and the given index. currentIndex is not moved here, so
// several shift clicks in a row all start from the same anchor. ClearSelection takes lock_ a
// second time when the helper calls it.
void CFolderListbox::SelectRange(int index) {
  platform::ScopedLock hold(lock_);
  SelectListRange(
      selection, currentIndex, index, [this] { ClearSelection(); }, [this](int i, bool on) { return MarkRow(i, on); });
}

int CFolderListbox::SelectedCount() {
  platform::ScopedLock hold(lock_);
  return static_cast<int>(selection.size());
}

CFolderListboxitem* CFolderListbox::SelectedRow(int n) {
  platform::ScopedLock hold(lock_);
  if (n < 0 || n >= static_cast<int>(selection.size())) return nullptr;
  return Row(selection[n]);
}

// Copies the n-th selected row, counted in the order of the selection vector and not from the top
// of the list. On false the record is left untouched.
bool CFolderListbox::GetSelectedEntry(int n, _FolderListEntry* out) {
  platform::ScopedLock hold(lock_);
  CFolderListboxitem* row = SelectedRow(n);
  if (row == nullptr || out == nullptr) return false;
  out->name = row->name;
  out->tag = row->tag;
  out->date = row->date;
  out->type = row->type;
  out->sizeText = row->sizeText;
  out->preview = row->preview;
  out->size = row->size;
  out->kind = row->kind;
  return true;
}

std::wstring CFolderListbox::GetOldName() {
  platform::ScopedLock hold(lock_);
  return oldName_;
}

std::wstring CFolderListbox::GetNewName() {
  platform::ScopedLock hold(lock_);
  return newName_;
}

// ---- sorting and columns -------------------------------------------------------------------------

void CFolderListbox::Sort(int column, int direction) {
  platform::ScopedLock hold(lock_);
  // The choice is stored even for an empty list, so the column and direction can still be read
  // back afterwards.
  sortColumn = column, sortDirection = direction;
  if (items.empty()) return;
  auto first = items.begin();
  // The parent entry stays on top whatever the order, but only if it is already the first row;
  // elsewhere it would be sorted like the others.
  if (static_cast<CFolderListboxitem*>(*first)->name == L"..") ++first;
  const bool ascending = direction == 1;
  auto before = [&](CListBoxitemBase* x, CListBoxitemBase* y) {
    const auto* a = static_cast<CFolderListboxitem*>(x);
    const auto* b = static_cast<CFolderListboxitem*>(y);
    // Folders and drives come before files in both directions. Sorting by size downwards turns the
    // parent entry, a file of 10, a folder and a file of 200 into parent entry, folder, 200, 10.
    if (a->IsFolder() != b->IsFolder()) return a->IsFolder();
    int c = 0;
    switch (column) {
      case 0: c = a->name.compare(b->name); break;
      case 1: c = a->date.compare(b->date); break;
      case 2: c = a->type.compare(b->type); break;
      // Compares the byte count and not sizeText, since as text "9 KB" would come after "10 MB".
      case 3: c = a->size < b->size ? -1 : a->size > b->size ? 1 : 0; break;
      default: return false;
    }
    // Both directions use a strict comparison, so equal rows never come before each other.
    // Negating the ascending result instead would break the ordering std::sort requires. Rows that
    // compare equal may end up in any order.
    return ascending ? c < 0 : c > 0;
  };
  // The indices of the selection would point at other rows after the sort.
  ClearSelection();
  std::sort(first, items.end(), before);
  UpdateScrollInfo();
}

void CFolderListbox::SetColumnWidths(std::vector<int> percents) {
  // A shorter vector leaves the remaining widths as they were, and entries past the third are
  // ignored. The size column has no width of its own: CellsOf gives it what is left.
  for (size_t i = 0; i < 3 && i < percents.size(); ++i) columnWidths[i] = percents[i];
}

void CFolderListbox::OnColumnResized(int column, int delta) {
  if (column < 0) {
    std::fill(std::begin(columnOffsets), std::end(columnOffsets), 0);
  } else {
    // Moving one column's right edge shifts each later column too. A drag of 5 on column 1 adds 5
    // to offsets 1 and 2, so the date cell grows by 5, the type cell moves by 5 at the same width,
    // and the size cell loses 5 on its left. A negative column drops all drags.
    for (int i = column; i < 3; ++i) columnOffsets[i] += delta;
  }
  RepaintList();
}

// Percentages apply to the row width less 28 for the icon. For a row 628 wide with no scroll bar
// and no widths set, the columns take 330, 120 and 78 of 600: the name runs from 32 to 358, date
// to 478, type to 556 and size to the right edge. Painting, hovering and renaming all ask this
// method, so they agree on where a cell is.
CFolderListbox::Cells CFolderListbox::CellsOf(const RECT& r, int h, int e) const {
  int W = r.right - r.left;
  // Draw makes rows 18 narrower while the scroll bar shows. Adding that back keeps the columns on
  // the full list width, so they hardly move when the bar comes or goes.
  if (scrollbar.IsActive()) W += 18;
  const int Wp = W - 28;
  const int* p = columnWidths;
  const int* o = columnOffsets;
  const int w0 = p[0] ? p[0] * Wp / 100 - 8 : Wp * 55 / 100;
  const int w1 = p[1] ? p[1] * Wp / 100 : Wp * 20 / 100;
  const int w2 = p[2] ? p[2] * Wp / 100 : Wp * 13 / 100;
  const int L = r.left, T = r.top;
  Cells c;
  c.icon = RECT{L, T, L + 28, T + h};
  c.name = RECT{L + 32, T, L + 28 + w0 + o[0], T + h};
  // The progress line begins 2 above the bottom of the row proper and fills its extra height: at T
  // = 0 with a height of 24 and 20 extra, it runs from 22 to 44.
  c.progress = RECT{L + 32, T + h - 2, L + 28 + w0 + o[0], T + h + e};
  const int x1 = 28 + w0;
  c.date = RECT{L + x1 + o[0], T, L + x1 + w1 + o[1], T + h};
  const int x2 = x1 + w1;
  c.type = RECT{L + x2 + o[1], T, L + x2 + w2 + o[2], T + h};
  const int x3 = x2 + w2;
  c.size = RECT{L + x3 + o[2], T, r.right, T + h};
  return c;
}

// ---- painting ------------------------------------------------------------------------------------

void CFolderListbox::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT abs = GetAbsoluteRect();
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  g->FillRectangle(gfx::SolidBrush(0xFF454545), gfx::Rect(abs.left, abs.top, w, h));
  const gfx::GraphicsState state = g->Save();
  g->IntersectClip(gfx::Rect(abs.left, abs.top, w, h));
  g->TranslateTransform(static_cast<float>(abs.left), static_cast<float>(abs.top));
  const bool active = scrollbar.IsActive();
  // Summed in 64 bits and clamped to half the 32-bit range before it goes into a RECT, so that
  // adding the row's height cannot overflow however long the list is.
  int64_t y = active ? -static_cast<int64_t>(scrollbar.info.nPos) : 0;
  const int right = active ? w - 18 : w - 2;
  platform::ScopedLock hold(lock_);
  for (int i = 0; i < Count(); ++i) {
    CListBoxitemBase* row = items[i];
    const int64_t top = std::clamp<int64_t>(y, INT32_MIN / 2, INT32_MAX / 2);
    // Rows outside the view get their rectangle too, because BeginRename and OnMouseMove read it
    // later. Only drawing is skipped for them.
    row->rect = RECT{0, static_cast<LONG>(top), right, static_cast<LONG>(top + row->height + row->extraHeight)};
    if (row->rect.bottom >= 0 && row->rect.top <= h) DrawContent(g, &row->rect, i);
    y += row->height + row->extraHeight;
  }
  if (active) scrollbar.Draw(g);
  g->Restore(state);
}

void CFolderListbox::DrawContent(gfx::Graphics* g, const RECT* r, int index) {
  CFolderListboxitem* row = Row(index);
  if (row == nullptr || r == nullptr) return;
  // The fill goes 2 past the row's right edge, which covers the strip Draw leaves free when there
  // is no scroll bar.
  g->FillRectangle(gfx::SolidBrush(row->selected ? kSelectedFill : kRowFill),
                   gfx::Rect(r->left, r->top, r->right - r->left + 2, r->bottom - r->top));
  const Cells c = CellsOf(*r, row->height, row->extraHeight);
  if (row->icon != nullptr && row->icon->Ok())
    g->DrawImage(row->icon, gfx::Rect(c.icon.left + 11, c.icon.top + 3, c.icon.right - c.icon.left - 10,
                                      c.icon.bottom - c.icon.top - 6));
  DrawName(g, row, c.name);
  if (row->unzip != nullptr) DrawUnzipLine(g, row, c.progress);
  const gfx::Font font(ToolkitFontFamily(), 14);
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  ApplyFormatFlags(&format, kFormatVCenter);
  const gfx::SolidBrush brush(kText);
  g->DrawString(row->date, font, Box(c.date), &format, brush);
  g->DrawString(row->type, font, Box(c.type), &format, brush);
  g->DrawString(row->sizeText, font, Box(c.size), &format, brush);
}

void CFolderListbox::DrawName(gfx::Graphics* g, CFolderListboxitem* row, const RECT& cell) {
  const gfx::Font font(ToolkitFontFamily(), 14);
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  ApplyFormatFlags(&format, kFormatVCenter);
  const gfx::SolidBrush brush(kText);
  const gfx::RectF unbounded(static_cast<float>(cell.left), static_cast<float>(cell.top), 0, 0);
  const int cellWidth = cell.right - cell.left;
  const std::wstring& text = row->name;
  const int textWidth = static_cast<int>(g->MeasureString(text, font, unbounded, nullptr).Width);
  if (textWidth <= cellWidth || text.empty()) {
    // Zero means that the name is not shown as cut, and OnMouseMove then offers no tip.
    row->fittedLength = 0;
    g->DrawString(text, font, Box(cell), &format, brush);
    return;
  }
  const int room = cellWidth - static_cast<int>(g->MeasureString(L"...", font, unbounded, nullptr).Width);
  auto fits = [&](size_t n) {
    return g->MeasureString(text.substr(0, n), font, unbounded, nullptr).Width < static_cast<float>(room);
  };
  // Starts from an estimate by proportion, so that only a few lengths need measuring. With 40
  // characters measuring 300 in a cell of 150 it begins at 20, then grows while the text still
  // fits beside the dots, or shrinks until it does. If not even one character fits, the whole name
  // is drawn into the cell and fittedLength is 0.
  size_t n = static_cast<size_t>(static_cast<uint64_t>(text.size()) * std::max(cellWidth, 0) / textWidth);
  n = std::min(n, text.size());
  if (fits(n)) {
    while (n + 1 < text.size() && fits(n + 1)) ++n;
  } else {
    while (n > 0 && !fits(n)) --n;
  }
  row->fittedLength = static_cast<int32_t>(n);
  g->DrawString(n == 0 ? text : text.substr(0, n) + L"...", font, Box(cell), &format, brush);
}

void CFolderListbox::DrawUnzipLine(gfx::Graphics* g, CFolderListboxitem* row, const RECT& cell) {
  const _UnzipRequest* request = row->unzip;
  // Other threads change these flags, so each is read once and the text and the bar of one
  // painting rest on the same values. Running goes before done, and done before failed; with none
  // of them set the request is still waiting.
  const bool running = request->running.load(), done = request->done.load(), failed = request->failed.load();
  const std::wstring text = GetUiText(running ? 10196 : done ? 10197 : failed ? 10198 : 10195);
  const gfx::Font font(ToolkitFontFamily(), 12);
  const gfx::RectF at(static_cast<float>(cell.left), static_cast<float>(cell.top), 0, 0);
  const gfx::RectF box = g->MeasureString(text, font, at, nullptr);
  const int X = static_cast<int>(box.X), Y = static_cast<int>(box.Y), Wt = static_cast<int>(box.Width);
  if (running) {
    const int x = X + Wt, y = Y + 5;
    // The bar is 100 wide, so the percentage is also its width in pixels: 37 fills 37. The clamp
    // keeps a stray value from painting outside the frame.
    const int percent = std::clamp<int>(request->percent.load(), 0, 100);
    g->DrawRectangle(gfx::Pen(0xFE646464, 1.0f), gfx::Rect(x, y, 100, 12));
    g->FillRectangle(gfx::SolidBrush(0xFE0DA0FD), gfx::Rect(x, y, percent, 11));
    gfx::StringFormat centred;
    centred.SetAlignment(gfx::StringAlignment::Center);
    centred.SetLineAlignment(gfx::StringAlignment::Center);
    g->DrawString(std::to_wstring(percent) + L"%", font, gfx::RectF(x, y, 100, 12), &centred, gfx::SolidBrush(kText));
  }
  gfx::StringFormat near(gfx::StringFormatFlagsNoWrap);
  g->DrawString(text, font, Box(cell), &near, gfx::SolidBrush(kText));
  const int Ht = static_cast<int>(box.Height);
  // Kept for OnMouseMove and OnLeftUp, which test the pointer against it. It is set in every
  // state, so OnLeftUp checks for done or failed itself before it takes a click there.
  row->closeRect = RECT{X + Wt, Y + 5, X + Wt + 16, Y + Ht + 21};
  if (done || failed) DrawImageCell(GetSkinImage(L"ok.png"), g, X + Wt, Y + 5, row->closeHovered ? 1 : 0, 2);
}

// ---- mouse and keys ------------------------------------------------------------------------------

LRESULT CFolderListbox::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg < WM_MOUSEMOVE || msg > WM_MOUSEWHEEL) return 0;
  const RECT abs = GetAbsoluteRect();
  // The words are read as signed because the pointer can be left of or above the window: 0xFFFB
  // has to become -5 and not 65531.
  const int x = static_cast<int16_t>(LOWORD(lParam)) - abs.left, y = static_cast<int16_t>(HIWORD(lParam)) - abs.top;
  if (scrollbar.IsActive()) {
    // Hovering is updated before the scroll bar gets the message, as the bar may take it and end
    // the handling here.
    if (msg == WM_MOUSEMOVE) OnMouseMove(x, y);
    const bool onBar = x >= rect.right - rect.left - kScrollbarWidth;
    if ((msg == WM_MOUSEWHEEL && focused) || scrollbarHasMouse || (onBar && msg <= WM_LBUTTONUP)) {
      CWindowLessListboxBase::HandleMessage(hwnd, msg, wParam, lParam, handled);
      // A wheel message goes on to the switch even when the base has handled it, so that the list
      // is repainted at its new position.
      if (handled && msg != WM_MOUSEWHEEL) return 1;
    }
  }
  switch (msg) {
    case WM_MOUSEMOVE: {
      bool ignored = false;
      if (linkedElement != nullptr) linkedElement->HandleMessage(hwnd, msg, wParam, lParam, ignored);
      OnMouseMove(x, y);
      handled = true;
      break;
    }
    case WM_LBUTTONDOWN:
      if (!focused) RequestFocus();
      ItemFromPoint(&pressedIndex, x, y);
      break;
    case WM_LBUTTONUP: OnLeftUp(x, y, wParam); break;
    case WM_LBUTTONDBLCLK:
      // The button release that follows a double click on a row then matches no pressed row, and
      // OnLeftUp leaves the selection alone.
      pressedIndex = -1;
      FireEvent(EVT_ITEM_DBLCLICK, 0, 0);
      break;
    case WM_RBUTTONUP: OnContextMenu(hwnd, x, y); break;
    case WM_MOUSEWHEEL: RepaintList(); break;
    default: break;
  }
  return 0;
}

void CFolderListbox::OnMouseMove(int x, int y) {
  if (!hover_) {
    if (nameTip->visible) nameTip->SetVisible(false);
    return;
  }
  // At most one close mark may look hovered, so the previous row's is cleared before the new row
  // is known. lastHovered must never outlive its row, which is why DeleteAllItems resets it.
  if (lastHovered) lastHovered->closeHovered = false;
  int index = -1;
  auto* row = static_cast<CFolderListboxitem*>(ItemFromPoint(&index, x, y));
  if (row == nullptr) {
    nameTip->SetVisible(false);
    RepaintList();
    return;
  }
  const Cells c = CellsOf(row->rect, row->height, row->extraHeight);
  if (PtInRect(&c.name, POINT{x, y}) && row->fittedLength > 0) {
    nameTip->SetPos(x, c.name.bottom, 300, 30);
    nameTip->singleLine = false;
    nameTip->SetText(row->name.c_str());
    nameTip->SetVisible(true);
  } else {
    nameTip->SetVisible(false);
  }
  row->closeHovered = row->unzip != nullptr && PtInRect(&row->closeRect, POINT{x, y});
  RepaintList();
  lastHovered = row;
}

void CFolderListbox::OnLeftUp(int x, int y, WPARAM keys) {
  int index = -1;
  auto* row = static_cast<CFolderListboxitem*>(ItemFromPoint(&index, x, y));
  // Tested before the selection logic, so dismissing a finished or failed unzip line does not
  // change what is selected. The second event value 1 asks for the request to be removed, as
  // cancelling from the menu does; 0 starts one.
  if (row != nullptr && row->unzip != nullptr && (row->unzip->done.load() || row->unzip->failed.load()) &&
      PtInRect(&row->closeRect, POINT{x, y})) {
    menuRow = row;
    FireEvent(EVT_FOLDER_UNZIP, reinterpret_cast<intptr_t>(row), 1);
    return;
  }
  // A click counts only when press and release fall on the same row, so pressing on one row and
  // letting go on another selects nothing.
  if (index != pressedIndex) return;
  const WPARAM mods = keys & (MK_CONTROL | MK_SHIFT);
  // Control toggles the row and makes it the new anchor, shift extends from the old anchor, and a
  // plain click leaves just this row. Control and shift together match neither test and act as a
  // plain click.
  if (mods == MK_CONTROL) {
    if (ToggleSelect(index)) currentIndex = index;
  } else if (mods == MK_SHIFT) {
    SelectRange(index);
  } else {
    ClearSelection();
    ToggleSelect(index);
    currentIndex = index;
  }
  RepaintList();
}

// Every key press and release is reported as taken, though only backspace and F2 do something
// here.
bool CFolderListbox::OnKeyMessage(UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_KEYDOWN) {
    if (wParam == VK_BACK) FireEvent(EVT_FOLDER_BACK, 0, 0);
    else if (wParam == VK_F2 && renameEdit != nullptr) BeginRename();
    return true;
  }
  return msg == WM_KEYUP;
}

void CFolderListbox::OnKillFocus() {
  focused = false;
  if (container) container->ReleaseFocus(this);
  RepaintList();
}

void CFolderListbox::OnLanguageChanged() {
  platform::ScopedLock hold(lock_);
  for (int i = 0; i < Count(); ++i) SetRowType(Row(i));
  CWindowLessElement::OnLanguageChanged();
}

// ---- context menu --------------------------------------------------------------------------------

std::vector<CFolderListbox::MenuEntry> CFolderListbox::BuildMenu(int x, int y) {
  std::vector<MenuEntry> menu;
  // No menu opens at the root or while another is still up; the empty result makes OnContextMenu
  // stop.
  if (rootFlag || menuOpen) return menu;
  if (!focused) RequestFocus();
  int index = -1;
  auto* row = static_cast<CFolderListboxitem*>(ItemFromPoint(&index, x, y));
  currentIndex = index;
  bool inSelection = false, allArchives = true, allFolders = true;
  bool parentRow = row != nullptr && row->name == L"..";
  if (!parentRow) {
    platform::ScopedLock hold(lock_);
    for (int i : selection) {
      CFolderListboxitem* s = Row(i);
      if (s == nullptr) continue;
      if (i == index) inSelection = true;
      // A selection that holds the parent entry is not offered as a group. Whether the clicked row
      // comes before or after it in the vector, inSelection ends up false, and the block below
      // selects the clicked row alone.
      if (s->name == L"..") {
        if (inSelection) inSelection = false, parentRow = true;
        break;
      }
      if (!IsArchiveName(s->name)) allArchives = false;
      if (!s->IsFolder()) allFolders = false;
    }
  }
  // A right click outside the selection moves the selection to that row first, so the commands act
  // on what was clicked. Empty space or the parent entry leaves inSelection false and gets the
  // short menu without rename, download or unzip.
  if (!inSelection) {
    ClearSelection();
    ToggleSelect(index);
    if (index != -1 && row != nullptr && row->name != L"..") {
      inSelection = true;
      allArchives = IsArchiveName(row->name);
      allFolders = row->IsFolder();
    }
  }
  menu.push_back({kRefresh, 10100, true});
  menu.push_back({0, 0, false});
  menu.push_back({kNewFolder, 10157, true});
  if (inSelection) {
    // Remembered because the unzip commands need the clicked row after the menu has closed, when
    // the pointer position is of no more use.
    menuRow = row;
    const _UnzipRequest* unzip = row->unzip;
    // Renaming is greyed from the moment an unzip request exists until it is done, a failed one
    // included.
    menu.push_back({kRename, 10069, unzip == nullptr || unzip->done.load()});
    menu.push_back({0, 0, false});
    menu.push_back({kUpload, 10073, true});
    menu.push_back({kUploadFolder, 10084, true});
    menu.push_back({kAutoUploadFolder, 100841, true});
    menu.push_back({kDownloadTo, 10072, true});
    if (allFolders) menu.push_back({kAutoDownload, 10071, true});
    const bool unzipSite = CurrentSiteId() != kNoUnzipSite;
    // Cancelling is offered only for a request still waiting: one that runs, is done or has failed
    // gets neither this entry nor a new unzip. Every selected name must be an archive, though only
    // the clicked row's request is looked at.
    if (unzipSite && allArchives && unzip != nullptr && !unzip->running.load() && !unzip->done.load() &&
        !unzip->failed.load())
      menu.push_back({kCancelUnzip, 100991, true});
    if (unzipSite && allArchives && unzip == nullptr) menu.push_back({kUnzip, 10099, unzipReady.load()});
  } else {
    menu.push_back({0, 0, false});
    menu.push_back({kUpload, 10073, true});
    menu.push_back({kUploadFolder, 10084, true});
    menu.push_back({kAutoUploadFolder, 100841, true});
  }
  RepaintList();
  return menu;
}

void CFolderListbox::OnContextMenu(HWND hwnd, int x, int y) {
  const std::vector<MenuEntry> entries = BuildMenu(x, y);
  if (entries.empty()) return;
  CSkinMenu* menu = SkinCreatePopupMenu();
  if (menu == nullptr) return;
  for (const MenuEntry& e : entries) {
    if (e.text == 0) {
      SkinAppendMenu(menu, 0, L"");
      continue;
    }
    const std::wstring text = GetUiText(e.text);
    SkinMenuItemInfo info;
    info.mask = MIIM_ID | MIIM_STRING | MIIM_STATE;
    info.id = e.command;
    info.text = text.c_str();
    info.state = e.enabled ? 0 : MFS_GRAYED;
    SkinMenuInsertItem(menu, info);
  }
  const RECT abs = GetAbsoluteRect();
  POINT pt{abs.left + x, abs.top + y};
  ClientToScreen(hwnd, &pt);
  // Stays set until the chosen command has run, so a right click during a message box shown by
  // RunCommand opens no second menu.
  menuOpen = true;
  const uint32_t command = ShowSkinContextMenu(menu, hwnd, pt.x, pt.y);
  SkinReleaseMenu(menu);
  // A disabled entry never reaches here from the menu window; refuse it all the same.
  for (const MenuEntry& e : entries)
    if (e.command == command && e.text != 0 && e.enabled) RunCommand(command);
  menuOpen = false;
}

void CFolderListbox::RunCommand(uint32_t command) {
  switch (command) {
    case kRename:
      if (renameEdit != nullptr) BeginRename();
      break;
    case kAutoDownload:
    case kDownloadTo:
      // Any value above 0 stops both download commands with a message; 1 has a text of its own and
      // higher values share the other. Zero or less lets the event go out.
      if (const int32_t disable = DownloadDisable(); disable > 0) {
        CMessageBox::Show(GetHostWindow(), GetUiText(disable == 1 ? 101831 : 10183), L"", MBF_WARNING);
      } else {
        FireEvent(command == kAutoDownload ? EVT_FOLDER_AUTO_DOWNLOAD : EVT_FOLDER_DOWNLOAD_TO, 0, 0);
      }
      break;
    case kUpload: FireEvent(EVT_FOLDER_UPLOAD, 0, 0); break;
    case kUploadFolder: FireEvent(EVT_FOLDER_UPLOAD_FOLDER, 0, 0); break;
    // Shares its event with the plain folder upload; the first value, 1 against 0, is what tells
    // them apart.
    case kAutoUploadFolder: FireEvent(EVT_FOLDER_UPLOAD_FOLDER, 1, 0); break;
    case kUnzip: FireEvent(EVT_FOLDER_UNZIP, reinterpret_cast<intptr_t>(menuRow), 0); break;
    case kRefresh: FireEvent(EVT_FOLDER_REFRESH, 0, 0); break;
    case kNewFolder: FireEvent(EVT_FOLDER_NEW, 0, 0); break;
    case kCancelUnzip:
      // Checked again because the request may have started running while the menu was open, and a
      // running one is not cancelled from here.
      if (menuRow != nullptr && menuRow->unzip != nullptr && !menuRow->unzip->running.load())
        FireEvent(EVT_FOLDER_UNZIP, reinterpret_cast<intptr_t>(menuRow), 1);
      break;
    default: break;
  }
}

// ---- rename --------------------------------------------------------------------------------------

void CFolderListbox::BeginRename() {
  CFolderListboxitem* row = Row(currentIndex);
  if (row == nullptr) {
    renamingRow = nullptr;
    ShowRenameEdit(false);
    return;
  }
  // Uses the rectangle from the last painting, so the edit lands on the name as it is seen. A name
  // cell wholly outside the view does not move the edit or change renamingRow.
  const Cells c = CellsOf(row->rect, row->height, row->extraHeight);
  const int h = rect.bottom - rect.top;
  if (c.name.bottom > 0 && c.name.top < h) {
    renameEdit->SetPos(c.name.left, c.name.top, c.name.right - c.name.left, c.name.bottom - c.name.top);
    renameEdit->SetText(row->name, true);
    renameEdit->FireEvent(EVT_TEXTCHANGED, 0, 0);
    renameEdit->Invalidate();
    renamingRow = row;
    if (container) container->SetFocus(renameEdit);
  }
  ShowRenameEdit(true);
}

void CFolderListbox::CommitRename() {
  bool renamed = false;
  {
    // The names are stored before the event goes out, as its handler can fetch them with
    // GetOldName and GetNewName. The event is fired after the lock is released, so the handler
    // does not run inside it. An unchanged name or the parent entry ends the edit without an
    // event.
    platform::ScopedLock hold(lock_);
    if (renamingRow != nullptr && renamingRow->name != L".." && renameEdit->GetText() != renamingRow->name) {
      // Both names of the row renamed: with several rows selected, the first selected is another one.
      oldName_ = renamingRow->name;
      newName_ = renameEdit->GetText();
      renamingRow->name = newName_;
      renamed = true;
    }
    // A second commit for the same edit finds no row here and changes nothing.
    renamingRow = nullptr;
  }
  RepaintList();
  ShowRenameEdit(false);
  if (renamed) FireEvent(EVT_FOLDER_RENAME, 0, 0);
}

void CFolderListbox::RevertRename(const std::wstring& oldName, const std::wstring& newName) {
  {
    platform::ScopedLock hold(lock_);
    // Searched by name because the list may have been refilled since the commit. The first match
    // is taken, and without one nothing changes.
    for (int i = 0; i < Count(); ++i) {
      CFolderListboxitem* row = Row(i);
      if (row->name != newName) continue;
      row->name = oldName;
      break;
    }
  }
  RepaintList();
}

void CFolderListbox::CancelRename() {
  {
    platform::ScopedLock hold(lock_);
    renamingRow = nullptr;
  }
  ShowRenameEdit(false);
}

void CFolderListbox::ShowRenameEdit(bool show) {
  const int h = rect.bottom - rect.top;
  // An edit reaching below the list is brought up by scrolling 15 and moving it by the same
  // amount, so it stays on its row. In a list 300 high, an edit from 285 to 309 moves to 270 to
  // 294.
  if (renameEdit->rect.bottom > h) {
    SCROLLINFO si = scrollbar.info;
    si.fMask = 0x17;
    si.nMin = 0;
    si.nMax = GetTotalHeight();
    si.nPage = static_cast<UINT>(std::max(h - 10, 0));
    si.nPos = scrollbar.info.nPos + 15;
    scrollbar.SetScrollInfo(si);
    const RECT r = renameEdit->rect;
    renameEdit->SetPos(r.left, r.top - 15, r.right - r.left, r.bottom - r.top);
  }
  renameEdit->SetVisible(show);
}
