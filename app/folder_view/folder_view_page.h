#pragma once
// The folder view page, the main window's first page: the user's remote storage under the root
// "Remote:\" in the folder control, with one status line under the list. The page turns the control's
// events into listing requests, uploads, downloads and remote commands, shows the listings that come
// back (WM_FOLDER_UPDATE through the main window) and carries out the web page's transfer requests.
//
// The remote side never answers the page directly: requests go to the transfer manager as file packets
// in pooled messages, results come back as window messages. The folder shown changes only when a
// listing arrives, so until then the old rows stay and the status line says what is being loaded.
// Where a packet goes, how the dialogs answer and which tasks exist are the page's seams (the main
// window and the tests set them), so that the page needs nothing above it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/folder_view/folder_ctrl.h"
#include "app/folder_view/folder_paths.h"
#include "uikit/controls/image_controls.h"

class CFilePacket;

// One row of a remote listing.
struct _RemoteFileItem {
  std::wstring name;
  std::wstring preview;
  std::wstring tag;
  std::wstring date;
  std::wstring sizeText;
  std::wstring typeText;
  int32_t kind = enEntryFile;
  int32_t position = -1;  // -1 appends, 0 first
};

// The rows of a listing document for the folder at path (relative, trailing "\", empty for the root):
// folders then files in document order, hidden transfer files and refused projects left out.
std::vector<_RemoteFileItem> ReadRemoteListing(const std::wstring& path, const std::wstring& document);

class CFolderViewPage : public CWindowLessElement {
 public:
  static constexpr wchar_t kRemoteRoot[] = L"Remote:\\";
  static constexpr COLORREF kStatusColor = RGB(105, 105, 105);

  explicit CFolderViewPage(CWindowLessContainer* container);
  ~CFolderViewPage() override;

  void SetSize(int width, int height);
  void RequestFileList(std::wstring path);
  void Refresh() { RequestFileList(currentPath); }
  // A rename that was not taken (by this program or the storage): the row shows the old name, a box says why.
  void OnRenameRefused(const std::wstring& oldName, const std::wstring& newName);
  std::wstring GetShownPath() const { return folderCtrl->GetPath(); }
  std::wstring GetCurrentRemotePath() const { return currentPath; }
  void ShowStatusText(std::wstring text);
  void ShowLoadingText(bool show, std::wstring path);
  void ShowListError(std::wstring path);
  void EndLoading();
  void SetTransferPathType(int32_t type) { transferPathType = type; }
  // The machine's mounts, from the mounts file (platform::MountsFile) or the text given.
  void LoadDrives(const std::string* mountsText = nullptr);
  void AttachUnzipQueue(CTransferUnzip* queue = nullptr) { folderCtrl->AttachUnzipQueue(queue); }
  void DetachUnzipQueue() { folderCtrl->DetachUnzipQueue(); }

  // ---- listing ----
  bool ShowFileList(std::wstring path, int32_t projectId, std::wstring projectName, std::wstring document);
  int32_t AddListItem(const _RemoteFileItem& item);
  void OnSearch(CWindowLessEvent* event);

  // ---- navigation ----
  void OnGoUp(CWindowLessEvent* event);
  void OnOpenItem(CWindowLessEvent* event);
  void OnPathEntered(CWindowLessEvent* event);
  void OnRefresh(CWindowLessEvent*) { Refresh(); }

  // ---- uploads ----
  void OnUpload(CWindowLessEvent* event);
  void OnUploadFolder(CWindowLessEvent* event);
  void OnDrop(std::wstring localPath, std::wstring remoteBase, bool folder);
  void AttachToTaskState(CFilePacket* packet);

  // ---- downloads and remote commands ----
  void OnDownload(CWindowLessEvent* event);
  void OnAutoDownload(CWindowLessEvent* event);
  void OnRename(CWindowLessEvent* event);
  void OnCreateFolder(CWindowLessEvent* event);

  // ---- web requests ----
  void OnWebRequest(int32_t command, std::wstring localPath, std::wstring remotePath);

  CFolderCtrl* folderCtrl = nullptr;
  CWindowLessStatic* statusLine = nullptr;
  std::wstring currentPath;
  std::vector<_DriveItem> drives;
  std::vector<_RemoteFileItem> listing;
  int32_t transferPathType = 0;

  // Seams. Whether a task for the path exists (upload: remote path + name; download: local path), and
  // whether only the automatic page holds it; where a packet is handed (the transfer manager, and for
  // kinds 2 and 3 also the automatic-download manager). Unset: no task exists, the real managers.
  std::function<bool(const std::wstring& path, bool upload, bool& inThirdPage)> findTask;
  std::function<void(CFilePacket*)> sendPacket;
  std::function<void(CFilePacket*)> sendAutoPacket;

 private:
  HWND Window() const;
  // Task state, WM_TASK_UPDATE 1, then the transfer manager or the automatic-download manager.
  void StartJourney(CFilePacket* packet);
  void Send(CFilePacket* packet);
  void HandToAutoDownload(CFilePacket* packet);
  // True (and the status line says so) when a task for the item already exists.
  bool TaskExists(const std::wstring& path, const std::wstring& name, bool upload);
  CFilePacket* NewPacket(int32_t kind);
  // The folder the user picks, or empty when the picker was cancelled or the folder cannot be used (a
  // download target must take new files): a box then names the folder and the cause.
  std::wstring ChooseFolder(bool forWriting);
};
