#pragma once
// The main window's four pages as the window uses them: the folder view page and the three task pages.
// These are the pages' frames, with the operations the window calls; the folder view (remote listing,
// uploads, downloads) and the task lists fill them in their own areas. Until then the folder page keeps
// what it was handed, so the window's routing can be seen working.
#include <cstdint>
#include <string>
#include <vector>

#include "uikit/controls/image_controls.h"

struct _UIMsgItem;

// Fired on a task page when a task comes (param2 1) or goes (0); param1 the page kind.
constexpr int32_t EVT_TASK_COUNT = 0x2b;

class CFolderViewPage : public CWindowLessElement {
 public:
  static constexpr wchar_t kRemoteRoot[] = L"Remote:\\";
  struct Drop {
    std::wstring localPath;
    std::wstring remoteFolder;
    bool folder = false;
  };

  explicit CFolderViewPage(CWindowLessContainer* container);
  void SetSize(int width, int height);

  // ---- what the main window routes here ----
  void ShowFileList(const std::wstring& request, int32_t projectId, const std::wstring& project,
                    const std::wstring& listing);
  void ShowListError(const std::wstring& text);
  void Refresh();
  void OnDrop(const std::wstring& localPath, const std::wstring& remoteFolder, bool folder);
  void SetTransferPathType(int32_t type) { transferPathType = type; }
  void OnWebRequest(int32_t command, const std::wstring& first, const std::wstring& second);

  // ---- what the main window reads ----
  // The path bar's text: "Remote:\" and the current remote folder.
  std::wstring GetShownPath() const { return kRemoteRoot + currentRemotePath; }
  // The current remote folder without the "Remote:\" prefix.
  std::wstring GetCurrentRemotePath() const { return currentRemotePath; }
  void ShowStatusText(int32_t textNumber);
  // The folder control's place in the unzip queue.
  void AttachUnzipQueue() { unzipAttached = true; }

  std::wstring currentRemotePath;
  int32_t statusText = 0;
  int32_t transferPathType = 0;
  int refreshCount = 0;
  bool unzipAttached = false;
  std::vector<Drop> drops;
  std::vector<int32_t> webRequests;
  CWindowLessStatic* placeholder = nullptr;
};

class CTaskViewPage : public CWindowLessElement {
 public:
  CTaskViewPage(CWindowLessContainer* container, int32_t kind);
  void Layout(int width, int height);
  // An unfinished task of this page for the path.
  bool HasActiveTask(const std::wstring& path) const;
  // WM_TASK_UPDATE as the window hands it to the page of the task's kind.
  void OnTaskUpdate(int32_t code, LPARAM item);

  const int32_t kind;
  std::vector<int32_t> updates;
  CWindowLessStatic* placeholder = nullptr;
};
