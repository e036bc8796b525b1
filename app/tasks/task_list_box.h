#pragma once
// The list of transfer tasks on each task page: one row per task state, painted with its icon, name,
// path, progress, status and row buttons. The same class serves the upload, download and automatic
// pages; the page kind picks which rows each sub-tab shows. The list never talks to the transfer
// threads: it reads the task states while painting and raises events that the page carries out.
//
// Rows hold their task state in a pointer-sized field of their own (the base's row data is 32 bits).
// Texts of a task state are read only through its accessors, which copy them under the task's lock,
// since the transfer threads rewrite them while the list paints.
//
// Rows show their full texts and hints in a hover label (a child static that lets the mouse through);
// the row buttons and the status cell have tooltips of their own, re-shown only when the task or the
// text changes, since painting decides them and paints come often.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gfx/gfx.h"
#include "platform/sync/critical_section.h"
#include "uikit/controls/image_controls.h"
#include "uikit/listbox/listbox_base.h"
#include "uikit/window_host.h"

class CTaskState;
class CTaskCtrl;
class CTaskListBox;

constexpr int32_t EVT_TASK_DELETE = 0x22;
constexpr int32_t EVT_TASK_STOP = 0x23;
constexpr int32_t EVT_TASK_RESTART = 0x24;
constexpr int32_t EVT_TASK_CANCEL = 0x25;
constexpr int32_t EVT_TASK_PRECEDENCE = 0x26;
constexpr int32_t EVT_TASK_COUNT = 0x2b;

// WM_TASK_UPDATE codes that only the pages post and take: a new packet (lParam the packet) and a task
// made automatic (lParam the task state).
constexpr int32_t enTaskNewPacket = 1;
constexpr int32_t enTaskMadeAutomatic = 12;

// The rectangles of one row's cells and buttons, shared by painting, hit tests and hover.
struct TaskCellRects {
  RECT name, path, progress, status, startStop, remove, errorMark;
};

class CTaskListBoxItem : public CListBoxitemBase {
 public:
  CTaskListBoxItem(CTaskListBox* owner, int32_t* offsets) : columnOffsets(offsets), owner(owner) {}
  // 1 start/stop button (when shown), 2 delete button, 3 error mark, else 0; only once painted.
  bool HitTest(int x, int y) override { return HitPart(x, y) != 0; }
  int HitPart(int x, int y) const;
  void GetCellRects(TaskCellRects* out, bool scrollbarActive) const;

  CTaskState* task = nullptr;  // not owned: the task-state registry's
  uint32_t nameShown = 0;
  uint32_t pathShown = 0;
  int32_t stateKey = 0;
  int32_t orderKey = 0;
  int32_t serialKey = 0;
  int32_t* columnOffsets;
  CTaskListBox* owner;
  bool hover = false;
  bool hoverStartStop = false;
  bool hoverDelete = false;
  bool hoverError = false;
  bool hoverStatus = false;
  bool painted = false;
};

class CTaskListBox : public CWindowLessListboxBase, public IListboxCtrl {
 public:
  static constexpr int32_t kRowHeight = 40;

  CTaskListBox(CWindowLessContainer* container, CTaskCtrl* ownerControl, int32_t pageKind);
  ~CTaskListBox() override;

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void SetHover(bool hover) override;
  void DrawContent(gfx::Graphics* graphics, const RECT* rowRect, int index) override;

  int AddTask(CTaskState* task);
  int AddRow();
  void SetRowTask(int index, CTaskState* task);
  CTaskState* RowTask(int index) const;
  void RemoveRow(int index);
  void Resort(bool force);
  // Sorts the rows again once the queue has carried what is already posted: one sort for a burst of
  // new tasks.
  void ResortSoon();
  void SortByColumn(int column, int sortState);
  // A change of sub-tab takes the button tooltip away.
  void SetSubTab(bool left);
  void HideButtonTip() { buttonTip.HideTip(); }
  // Whether the visibility rule shows this task under the current sub-tab.
  bool IsShown(const CTaskState* task) const;

  void ClearSelection();
  bool ToggleSelection(int index);
  void SelectRange(int index);
  void SetItemSelected(int index, bool on);

  // The containing-folder command: the task's path, and the file manager started on its folder with
  // that folder as its one argument (no shell, so no name can add a command of its own).
  static std::wstring TaskPath(CTaskState* task);
  static bool OpenContainingFolder(CTaskState* task);
  static std::wstring fileManagerProgram;  // "xdg-open" unless a test says otherwise
  // Makes the row's task automatic: only a finished or stopped (failed) task, whose packet no transfer
  // thread is using; the row goes and the automatic page takes the task over (WM_TASK_UPDATE 12).
  static bool CanMakeAutomatic(const CTaskState* task);
  bool MakeAutomatic(HWND window, int index);
  // Precedence is asked for a waiting task of the upload or download page that has a packet.
  bool CanTakePrecedence(const CTaskState* task) const;

  // The error box: the task's failed files in a scrolling message box over the window.
  static std::wstring ErrorBoxCaption(int32_t errors);
  static void ShowErrorBox(HWND window, CTaskState* task);
  // The row's name and path texts as painted.
  static void RowTexts(CTaskState* task, std::wstring* name, std::wstring* path);
  // The status cell's tooltip: the OXTP loss and delay of the task.
  static std::wstring StatusTipText(CTaskState* task);

  void SetColumnWidths(std::vector<int> percents) override;
  void OnColumnResized(int column, int delta) override;
  bool ScrollbarActive() const;

  // Process-wide column geometry, shared by the three lists.
  static int32_t columnPercents[4];
  static int32_t columnOffsets[3][4];

  // Context-menu commands.
  static constexpr uint32_t kMenuOpenFolder = 1;
  static constexpr uint32_t kMenuMakeAutomatic = 2;
  static constexpr uint32_t kMenuPrecedence = 3;
  // The hover label's hint for rows of automatic downloads taken from the history.
  static constexpr const wchar_t* kAutoDownloadHint = L"自动下载";

  // The tasks whose tooltip texts were last shown, shared by the three lists; only compared.
  static const CTaskState* startStopTipOwner;
  static const CTaskState* deleteTipOwner;
  static const CTaskState* statusTipOwner;

  CWindowLessToolTip buttonTip;  // the start/stop and delete buttons
  CWindowLessToolTip statusTip;  // the status cell
  CWindowLessStatic* hoverLabel = nullptr;
  std::vector<int32_t> selection;
  int32_t pressedIndex = -1;
  bool hoverEnabled = false;
  bool startStopOnSelection = false;
  bool deleteOnSelection = false;
  int32_t pageKind;
  bool leftSubTab = true;
  CTaskCtrl* ownerControl;
  CTaskListBoxItem* hoveredItem = nullptr;
  bool oxtpEngine = false;

 private:
  CTaskListBoxItem* Row(int index) const;
  void OnMouseMove(int x, int y);
  void OnLeftUp(HWND hwnd, int x, int y, WPARAM keys);
  void OnContextMenu(HWND hwnd, int x, int y);
  void DrawProgressCell(gfx::Graphics* g, const RECT& cell, CTaskState* task);
  void DrawStatusCell(gfx::Graphics* g, const RECT& cell, CTaskState* task, bool tipWanted);
  // Shows a tooltip over a cell of the list (list coordinates) unless its owner, text and place are
  // unchanged; the place counts too, since a scroll moves the cell of the same task.
  void ShowCellTip(CWindowLessToolTip& tip, RECT& shownAt, const CTaskState*& owner, CTaskState* task,
                   const std::wstring& text, const RECT& cell);
  void ShowHoverLabel(const std::wstring& text, const RECT& box);
  void HideHoverLabel();
  // Draws text in the cell, cut with "..." when it does not fit; returns the characters shown (0 whole).
  uint32_t DrawFitted(gfx::Graphics* g, const gfx::Font& font, const RECT& cell, const std::wstring& text);

  mutable platform::CriticalSection lock_;
  RECT buttonTipAt_{}, statusTipAt_{};  // where the tooltips' tools were last registered
  int paintedTotal_ = -1;  // the height of the rows shown at the last paint
  // The rows stand in the order of their sort keys (a sort by state was the last), so that a new task
  // is placed among them without sorting them all.
  bool sortedByKeys_ = true;
  bool resortPosted_ = false;
  static constexpr UINT kResortMessage = WM_APP + 0x140;

  CTaskListBoxItem* NewRow();
  bool MarkRow(int index, bool on);
  static void TakeSortKeys(CTaskListBoxItem* row);
};

// The sort order of rows: mode 1 by transfer direction (direction 1 uploads first), any other mode by
// state, then order key or serial as the state asks.
bool CompareTaskItems(const CTaskListBoxItem* a, const CTaskListBoxItem* b, int mode, int direction);
