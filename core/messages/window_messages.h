#pragma once
// The window messages the core posts to the application's windows, and the record that carries more than
// two numbers. The core runs on its own threads and never touches a window: it only posts, through the
// window layer's queue (which needs no display). A posted record belongs to the receiving window, which
// destroys it; a post that fails (the window is gone) leaves it with the sender, so PostUIMsgItem frees it
// then instead of losing it.
#include <cstdint>
#include <string>

#include "platform/ui/winuser.h"

constexpr UINT WM_LOGIN_RESULT = WM_USER + 1101;        // wParam the login result, lParam 0 or the error text
constexpr UINT WM_FOLDER_UPDATE = WM_USER + 1110;       // wParam 0, lParam a _UIMsgItem
constexpr UINT WM_TASK_UPDATE = WM_USER + 1111;         // wParam a TaskUpdateCode, lParam by code
constexpr UINT WM_TESTSPEED_PROGRESS = WM_USER + 1112;  // wParam the speed-test event, lParam a _UIMsgItem
constexpr UINT WM_FILELIST_CONNECT = WM_USER + 1113;    // wParam 0, lParam a FileListConnectState
constexpr UINT WM_UPDATE_AVAILABLE = WM_USER + 1115;
constexpr UINT WM_UPDATE_CHECKED = WM_USER + 1120;
constexpr UINT WM_SITEINFO_OK = WM_USER + 1121;      // lParam the site-list manager's document text
constexpr UINT WM_SITEINFO_FAILED = WM_USER + 1122;  // lParam as for WM_SITEINFO_OK

// wParam of WM_TASK_UPDATE as the core posts it.
enum TaskUpdateCode : int32_t {
  enTaskRepaint = 0,           // lParam 0: a task changed
  enTaskHistoryItem = 2,       // lParam a _HistoryItem that stays the history manager's
  enTaskPrecedence = 7,        // lParam the packet moved to the head (or already working)
  enTaskHistoryBatchEnd = 9,   // lParam 1 while the history holds records for another batch, else 0
  enTaskPacketComplete = 10,   // lParam the completed transfer packet (kinds 0 to 3)
};

// Kinds of the _UIMsgItem of WM_FOLDER_UPDATE as the core posts it.
enum FolderUpdateKind : int32_t {
  enFolderListing = 0,  // text 1 the request's first name, text 2 the listing, project id, text 3 the project
  enFolderMissing = 1,  // the listing came back empty; text 2 the folder asked for
  enFolderRefresh = 5,  // an upload or remote operation completed: list the folder again
  enFolderRenameRefused = 8,  // the storage kept the old name; text 1 the old name, text 2 the new one
};

// lParam of WM_FILELIST_CONNECT.
enum FileListConnectState : int32_t {
  enFileListConnected = 4,
  enFileListBroken = 5,
  enFileListFailed = 6,
};

// The posted record; every field starts 0 or empty, the sender fills what its message uses.
struct _UIMsgItem {
  _UIMsgItem() = default;
  ~_UIMsgItem() = default;

  int32_t kind = 0;
  int32_t value = 0;
  std::wstring text1;
  std::wstring text2;
  int32_t spare = 0;
  int32_t number = 0;
  int32_t projectId = 0;
  std::wstring text3;
  std::wstring text4;
  int32_t extra = 0;
};

// Posts the record; when the post fails the record is destroyed here and false returned.
bool PostUIMsgItem(HWND hwnd, UINT msg, WPARAM wParam, _UIMsgItem* item);
// Destroys the records of msg still queued for a window that has been destroyed: no post reaches it any
// more, and no loop hands them to it.
void FreeQueuedUIMsgItems(HWND hwnd, UINT msg);

// The main window the transfer manager posts to; null while there is none. Set by the window (or a test's
// stand-in) once its handle exists, cleared when it goes.
void SetMainWindowHandle(HWND hwnd);
HWND GetMainWindowHandle();
