#pragma once
// The window helpers of the foundation: centring a window and the system's file and folder pickers. The
// logic lives here; what only the window system can do comes from the UI layer through the two
// interfaces below, installed once at start-up (tests install fakes).
#include <cstdint>
#include <string>
#include <vector>

using WindowRef = void*;  // a window handle of the UI layer; null for none

struct WindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
};

class IWindowPlacement {
 public:
  virtual ~IWindowPlacement() = default;
  virtual bool GetWindowRect(WindowRef window, WindowRect* rect) = 0;
  virtual bool GetWorkArea(WindowRect* rect) = 0;
  virtual void GetFullScreenSize(int32_t* width, int32_t* height) = 0;
  // Moves the window to the top of the z-order at (x, y), keeping its size, and shows it.
  virtual bool MoveToTopAndShow(WindowRef window, int32_t x, int32_t y) = 0;
};

class IShellDialogs {
 public:
  virtual ~IShellDialogs() = default;
  // The open-file dialog with several files allowed and no filter: the folder and the chosen names in
  // the dialog's order; false when cancelled or failed.
  virtual bool ShowOpenFiles(WindowRef owner, std::wstring* folder, std::vector<std::wstring>* names) = 0;
  // The folder picker titled title: 0 chosen (folder set), 1 cancelled, -1 could not be shown.
  virtual int32_t PickFolder(WindowRef owner, const std::wstring& title, std::wstring* folder) = 0;
};

// Installs the UI layer's side (null removes it); returns the previous one. Not owned.
IWindowPlacement* SetWindowPlacement(IWindowPlacement* placement);
IShellDialogs* SetShellDialogs(IShellDialogs* dialogs);

// Centres window over parent (when its left and top are not negative), else on the full screen; without a
// parent within the work area's rectangle. False when a rectangle cannot be read.
bool CenterWindow(WindowRef window, WindowRef parent);

// On confirmation adds folder + "/" + name for each chosen file; cancelled or failed: false, list unchanged.
bool ShowOpenFilesDialog(WindowRef owner, std::vector<std::wstring>& paths);

// The folder picker titled "Folder Select", with the chosen folder's path as long as the system has it.
// 0: chosen (folder set); 1: cancelled; -1: no picker.
int32_t SelectFolder(WindowRef owner, std::wstring* folder);

// The folder picker titled "Folder Select". 0: the chosen folder's path is in path (UTF-8, NUL-terminated,
// one more zero byte after it, at most 260 bytes with the terminator); 1: cancelled, or the path does not
// fit; -1: no picker. The buffer is left untouched unless the result is 0.
constexpr size_t kFolderPathBufferSize = 261;
int32_t SelectFolderDialog(WindowRef owner, char path[kFolderPathBufferSize]);
