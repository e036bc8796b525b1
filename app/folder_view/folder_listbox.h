#pragma once
// The file list of the folder view: one row per folder, drive or file of the remote folder shown, in four
// columns under the folder control's header (name, date, type, size), with multiple selection, a tip
// with the full name of a name cut short, renaming in place, a context menu whose commands become
// events, and under each remote archive being unzipped a progress line with a close mark.
//
// Rows are copied from _FolderListEntry records and keep their own texts. A row remembers the kind of
// listing entry it came from, so that whether it is a folder never depends on the language its type
// text was written in. The unzip fields a row shows are written by core threads through the folder
// control; the list only reads them when it paints and builds its menu.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/folder_view/folder_events.h"
#include "app/folder_view/rename_edit.h"
#include "platform/sync/critical_section.h"
#include "uikit/controls/image_controls.h"
#include "uikit/listbox/listbox_base.h"

namespace gfx {
class Image;
}
struct _UnzipRequest;

// Kinds of listing entries.
enum FolderEntryKind : int32_t { enEntryFile = 0, enEntryFolder = 1, enEntryDrive = 2, enEntryBareFile = 3 };

// The record by which rows are added and the selection read back. Texts have no length limit.
struct _FolderListEntry {
  std::wstring tag;
  std::wstring preview;
  std::wstring name;
  std::wstring date;
  std::wstring type;
  std::wstring sizeText;
  uint64_t size = 0;
  int32_t kind = enEntryFile;
  bool IsFolder() const { return kind == enEntryFolder || kind == enEntryDrive; }
};

class CFolderListboxitem : public CListBoxitemBase {
 public:
  bool HitTest(int, int) override { return false; }
  bool IsFolder() const { return kind == enEntryFolder || kind == enEntryDrive; }

  std::wstring name, preview, date, type, sizeText, tag;
  uint64_t size = 0;
  bool selected = false;
  gfx::Image* icon = nullptr;  // the skin's or the icon cache's
  int32_t fittedLength = 0;
  int32_t kind = enEntryFile;
  _UnzipRequest* unzip = nullptr;  // the folder control's
  bool closeHovered = false;
  RECT closeRect{0, 0, 0, 0};
};

class CFolderListbox : public CWindowLessListboxBase, public IListboxCtrl {
 public:
  static constexpr int32_t kRowHeight = 24;
  static constexpr int32_t kUnzipLineHeight = 20;
  // The site on which remote archives cannot be unzipped.
  static constexpr int32_t kNoUnzipSite = 1007;

  explicit CFolderListbox(CWindowLessContainer* container);
  ~CFolderListbox() override;

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void SetHover(bool hover) override { hover_ = hover; }
  void OnKillFocus() override;
  void OnLanguageChanged() override;
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void DrawContent(gfx::Graphics* graphics, const RECT* rowRect, int index) override;
  void DeleteAllItems() override;
  virtual void RepaintList() { Invalidate(); }

  // (0, 69, width, 69 + height) with the scroll bar at the right.
  void LayoutAt(int width, int height);
  // Index of the new row (out-of-range positions append); -1 without an entry.
  int AddItem(const _FolderListEntry* entry, int position, CFolderListboxitem** row);
  // While many rows are added, the scroll range is computed once at the end.
  void BeginBulkAdd() { bulk_ = true; }
  void EndBulkAdd();
  void Sort(int column, int direction);
  void ClearSelection();
  bool ToggleSelect(int index);
  void SelectRange(int index);
  int SelectedCount();
  bool GetSelectedEntry(int n, _FolderListEntry* out);
  CFolderListboxitem* SelectedRow(int n);
  // The names of the last committed rename: the row's name before and after.
  std::wstring GetOldName();
  std::wstring GetNewName();
  void BeginRename();
  // The row renamed to newName takes its old name back (a rename that was refused).
  void RevertRename(const std::wstring& oldName, const std::wstring& newName);
  CFolderListboxitem* Row(int index) const;

  // IListboxCtrl
  void SetColumnWidths(std::vector<int> percents) override;
  void OnColumnResized(int column, int delta) override;

  // The cells of a row (list coordinates).
  struct Cells {
    RECT icon, name, progress, date, type, size;
  };
  Cells CellsOf(const RECT& row, int height, int extra) const;
  // The commands of the context menu for the row under the point (list coordinates), as they would be
  // offered: {command, text number, enabled}; empty when no menu opens.
  struct MenuEntry {
    uint32_t command;
    int32_t text;  // 0: a separator
    bool enabled;
  };
  std::vector<MenuEntry> BuildMenu(int x, int y);
  void RunCommand(uint32_t command);

  CRenameEdit* renameEdit = nullptr;
  CWindowLessStatic* nameTip = nullptr;
  bool rootFlag = false;
  std::atomic<bool> unzipReady{false};  // written by the unzip queue's threads
  bool menuOpen = false;
  int32_t sortColumn = 0;
  int32_t sortDirection = 0;
  int32_t pressedIndex = -1;
  std::vector<int> selection;
  CFolderListboxitem* renamingRow = nullptr;
  CFolderListboxitem* menuRow = nullptr;
  CFolderListboxitem* lastHovered = nullptr;
  // Shared by every folder list: the header's last widths (percent, 0 unset) and the dragged offsets.
  static int32_t columnWidths[3];
  static int32_t columnOffsets[3];
  // The site's id as the menu reads it; seam for tests (null: the configuration's current site).
  static int32_t (*siteIdSource)();
  // The balance checker's download-disable value; seam for tests (null: the balance checker).
  static int32_t (*downloadDisableSource)();

 private:
  void OnMouseMove(int x, int y);
  void OnLeftUp(int x, int y, WPARAM keys);
  void OnContextMenu(HWND hwnd, int x, int y);
  void CommitRename();
  void CancelRename();
  void ShowRenameEdit(bool show);
  void DrawName(gfx::Graphics* graphics, CFolderListboxitem* row, const RECT& cell);
  void DrawUnzipLine(gfx::Graphics* graphics, CFolderListboxitem* row, const RECT& cell);
  void SetRowType(CFolderListboxitem* row);
  bool MarkRow(int index, bool on);

  platform::CriticalSection lock_;
  std::wstring oldName_;
  std::wstring newName_;
  bool hover_ = false;
  bool bulk_ = false;
};

// The folder test of a type text: the folder or drive text of the current language.
bool IsFolderTypeText(const std::wstring& type);
