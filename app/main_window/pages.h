#pragma once
// The main window's four pages as the window uses them: the folder view page and the three task pages
// (app/tasks). The folder page is the frame with the operations the window calls; the folder view
// (remote listing, uploads, downloads) fills it in its own area. Until then it keeps what it was
// handed, so the window's routing can be seen working.
#include <cstdint>
#include <string>
#include <vector>

#include "app/tasks/task_view_page.h"
#include "uikit/controls/image_controls.h"

struct _UIMsgItem;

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
