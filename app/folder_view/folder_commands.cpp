// The folder view's commands that make file packets: uploads of chosen and dropped items, downloads,
// automatic downloads, rename, new folder and the web page's requests.
#include <cstring>

#include "app/folder_view/folder_view_page.h"
#include "app/tasks/task_list_box.h"
#include "core/autodownload/auto_download_manager.h"
#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_manager.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/remote_path.h"
#include "core/tasks/task_state.h"
#include "foundation/base/file_enum.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/system/shell_ui.h"
#include "uikit/controls/message_box.h"

namespace {

// A lone "/" is kept, so the root never turns into an empty path; "/a/b//" becomes "/a/b".
std::wstring WithoutTrailingSlash(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
}

// The item's name as the task list shows it: the last part of the local path.
std::wstring ItemName(const std::wstring& localPath) {
  // Trailing slashes go first: "/a/b/" would otherwise give an empty name instead of "b".
  const std::wstring path = WithoutTrailingSlash(localPath);
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// An empty path stays empty, so callers can still tell a cancelled folder choice from a real one
// after adding the separator.
std::wstring WithTrailing(std::wstring path, wchar_t sep) {
  if (!path.empty() && path.back() != sep) path += sep;
  return path;
}

}  // namespace

// Gives null when the manager has no packet to hand out, which callers test before they fill it
// in.
CFilePacket* CFolderViewPage::NewPacket(int32_t kind) {
  CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
  if (packet != nullptr) packet->kind.store(kind);
  return packet;
}

// When sendPacket is set it takes the packet and the transfer manager is not involved. Otherwise a
// pooled message carries the packet's pointer to the manager, so the packet must outlive this
// call.
void CFolderViewPage::Send(CFilePacket* packet) {
  if (sendPacket) {
    sendPacket(packet);
    return;
  }
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr) return;
  // The message comes from a pool, so it is reset before its fields are set, not after.
  message->Reset();
  message->type = enNewFilePacket;
  message->packet = packet;
  CTransferManager::Instance()->PostTransferMsg(message);
}

// Links packet and task state to each other. The texts, flag and kind are read from the packet
// now, so it must be filled in before this call. On failure packet->taskState is left alone, and
// callers read that pointer to learn the outcome.
void CFolderViewPage::AttachToTaskState(CFilePacket* packet) {
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  if (task == nullptr) {
    LOG4("Create task state failed.");
    return;
  }
  // The remote text is the project name, a backslash and the remote path: "Docs" and "a\b\" give
  // "Docs\a\b\". Without a project name the remote path stands alone, with no leading backslash.
  std::wstring remote = packet->projectName;
  if (!remote.empty() && remote.back() != L'\\') remote += L'\\';
  remote += packet->remotePath;
  task->fileFlag.store(packet->fileFlag);
  task->SetTexts(packet->localPath, remote, packet->GetFirstFileName(), packet->GetFirstFileName());
  task->window.store(Window());
  task->packet.store(packet);
  task->kind.store(packet->kind.load());
  packet->taskState.store(task);
  // The task enters the history last, when its texts and both links are already in place.
  CTaskStateManager::Instance()->AddHistory(task);
}

// Last step for uploads and plain downloads: gives the packet a task state, announces it to the
// window, then sends it. The packet must be complete, and the caller must not touch it afterwards,
// since it may have been deleted here or be in use by the transfer.
void CFolderViewPage::StartJourney(CFilePacket* packet) {
  AttachToTaskState(packet);
  if (packet->taskState.load() == nullptr) {
    // The task pages would have no row to show for it, and nothing could stop or remove it.
    LOG4("Packet without a task state refused.");
    CFilePacketManager::Instance()->DeleteFilePacket(packet);
    return;
  }
  // Posted before the packet is sent, so the new task's message is queued ahead of messages the
  // transfer itself may lead to.
  PostMessageW(Window(), WM_TASK_UPDATE, enTaskNewPacket, reinterpret_cast<LPARAM>(packet));
  Send(packet);
  // Among the commands here it is the folder uploads that can arrive with an automatic kind;
  // OnAutoDownload makes the same hand-over by itself.
  const int32_t kind = packet->kind.load();
  if (kind == enAutoDownload || kind == enAutoUpload) HandToAutoDownload(packet);
}

void CFolderViewPage::HandToAutoDownload(CFilePacket* packet) {
  // It runs once now (sent above); the automatic-download manager hands it on again each interval.
  if (sendAutoPacket) sendAutoPacket(packet);
  else CAutoDownloadManager::Instance()->AddFilePacket(packet);
}

// Tells whether a task for this path already runs in the same direction, and if so says it in the
// status line, so the caller only has to skip the item. Uploads are looked up by remote path,
// downloads by local path. Without a findTask hook nothing counts as a duplicate.
bool CFolderViewPage::TaskExists(const std::wstring& path, const std::wstring& name, bool upload) {
  bool third = false;
  if (!findTask || !findTask(path, upload, third)) return false;
  // The third flag wins over the direction: text 10206 if it is set, otherwise 10204 for an upload
  // and 10205 for a download.
  ShowStatusText(L"[" + name + L"]" + GetUiText(third ? 10206 : upload ? 10204 : 10205));
  return true;
}

// Returns an empty string when the dialog is cancelled, when it fails and when the folder is
// refused. Only the refusal shows a box, so callers simply stop on an empty result.
std::wstring CFolderViewPage::ChooseFolder(bool forWriting) {
  std::wstring folder;
  if (SelectFolder(Window(), &folder) != 0 || folder.empty()) return std::wstring();
  if (const int32_t problem = FolderProblemText(folder, forWriting); problem != 0) {
    CORVANE_LOGW(4, L"Folder refused: %ls", folder.c_str());
    CMessageBox::Show(Window(), GetUiText(problem) + L"\n" + folder, L"", MBF_WARNING);
    return std::wstring();
  }
  return folder;
}

// ---- uploads --------------------------------------------------------------------------------------

void CFolderViewPage::OnUpload(CWindowLessEvent*) {
  // The status line is hidden first, so a text left by an earlier command is not taken for an
  // answer to this one.
  statusLine->SetVisible(false);
  std::vector<std::wstring> chosen;
  if (!ShowOpenFilesDialog(Window(), chosen) || chosen.empty()) {
    LOG4("Select null.");
    return;
  }
  for (const std::wstring& path : chosen) {
    const std::wstring folder = LocalFolderOf(path);
    const std::wstring remote = UploadRemotePath(currentPath, folder, transferPathType);
    // Only the file already under way is skipped; the rest of the selection goes on.
    if (TaskExists(remote + ItemName(path), ItemName(path), true)) continue;
    CORVANE_LOGW(4, L"Select = %ls", path.c_str());
    CFilePacket* packet = NewPacket(enUpload);
    if (packet == nullptr) {
      LOG4("Create filepacket failed.");
      return;
    }
    packet->AddFileName(path, false);
    // True for a packet made for a single file, false for one made for a folder. AttachToTaskState
    // copies it to the task, so it has to be set before StartJourney.
    packet->fileFlag = true;
    packet->SetLocalPath(folder);
    packet->SetRemotePath(remote);
    packet->SetSelectedPath(path);
    packet->uploadRoot = path;
    StartJourney(packet);
  }
}

void CFolderViewPage::OnUploadFolder(CWindowLessEvent* event) {
  statusLine->SetVisible(false);
  // The slash is cut so that the parent folder and the item name are taken from the folder itself:
  // for "/home/u/pics/" the name is "pics".
  const std::wstring chosen = WithoutTrailingSlash(ChooseFolder(false));
  if (chosen.empty()) return;
  const std::wstring folder = LocalFolderOf(chosen);
  const std::wstring remote = UploadRemotePath(currentPath, folder, transferPathType);
  if (TaskExists(remote + ItemName(chosen), ItemName(chosen), true)) return;
  // A nonzero param1 asks for an automatic upload. A call without an event makes a plain one.
  CFilePacket* packet = NewPacket(event != nullptr && event->param1 != 0 ? enAutoUpload : enUpload);
  if (packet == nullptr) return;
  // The file name entry gets its trailing slash back, while the selected path and uploadRoot stay
  // without it.
  packet->AddFileName(WithTrailing(chosen, L'/'), true);
  packet->fileFlag = false;
  packet->SetLocalPath(folder);
  packet->SetRemotePath(remote);
  packet->SetSelectedPath(chosen);
  packet->uploadRoot = chosen;
  StartJourney(packet);
}

// Uploads one dropped file or folder. The target is built from remoteBase, the place of the drop,
// and not from the folder currently shown. The duplicate check comes before the question about
// automatic upload, so nobody is asked about an item that is then skipped.
void CFolderViewPage::OnDrop(std::wstring localPath, std::wstring remoteBase, bool folder) {
  statusLine->SetVisible(false);
  localPath = WithoutTrailingSlash(localPath);
  const std::wstring localFolder = LocalFolderOf(localPath);
  const std::wstring remote = UploadRemotePath(remoteBase, localFolder, transferPathType);
  if (TaskExists(remote + ItemName(localPath), ItemName(localPath), true)) return;
  bool automatic = false;
  if (folder) {
    CConfigDb* config = CConfigDb::Instance();
    // Only folders can become automatic uploads, and the question is put only while this setting
    // is nonzero. Once it is 0, dropped folders go up as plain uploads without a box.
    if (config->GetMainInt("showautoupload") != 0) {
      // The box reports whether its check box (text 10192) was left unticked.
      bool unticked = true;
      // Only the answer 1 makes the upload automatic. With another answer the folder is still
      // uploaded, just once.
      automatic = CMessageBox::Show(Window(), GetUiText(10193), L"", MBF_OKCANCEL_ALT, L"", 0, 0, &unticked) == 1;
      // Stored whatever the answer was: a ticked box clears unticked, 0 is saved, and later drops
      // no longer ask.
      config->SetMainInt("showautoupload", unticked ? 1 : 0);
    }
  }
  CORVANE_LOGW(4, L"path:%ls, bfolder=%ls", localPath.c_str(), folder ? L"true" : L"false");
  CFilePacket* packet = NewPacket(automatic ? enAutoUpload : enUpload);
  if (packet == nullptr) {
    LOG4("Create filepacket failed.");
    return;
  }
  packet->AddFileName(folder ? WithTrailing(localPath, L'/') : localPath, folder);
  packet->fileFlag = !folder;
  packet->SetLocalPath(localFolder);
  packet->SetRemotePath(remote);
  packet->uploadRoot = localPath;
  StartJourney(packet);
}

// ---- downloads and remote commands ----------------------------------------------------------------

void CFolderViewPage::OnDownload(CWindowLessEvent*) {
  statusLine->SetVisible(false);
  CFolderListbox* list = folderCtrl->list;
  if (list->SelectedCount() == 0) return;
  // A cancelled or refused choice stays empty through WithTrailing, so the test below catches it.
  const std::wstring target = WithTrailing(ChooseFolder(true), L'/');
  if (target.empty()) return;
  _FolderListEntry entry;
  for (int n = 0; list->GetSelectedEntry(n, &entry); ++n) {
    // The ".." row leads to the parent folder and is no item of its own, even when it is part of
    // the selection.
    if (entry.name == L"..") continue;
    // The name comes from the service: it must stay one name inside the chosen folder.
    if (!IsPlainRemoteName(entry.name)) {
      CORVANE_LOGW(4, L"Refused download name %ls", entry.name.c_str());
      continue;
    }
    // The target already ends in "/", so "/home/u/" and "a.txt" join to "/home/u/a.txt". This full
    // path is also the key for the duplicate check.
    const std::wstring local = target + entry.name;
    if (TaskExists(local, entry.name, false)) continue;
    CFilePacket* packet = NewPacket(enDownload);
    // Stops the whole loop; downloads started for earlier rows carry on.
    if (packet == nullptr) return;
    const bool isFolder = entry.IsFolder();
    packet->SetRemotePath(currentPath);
    packet->SetLocalPath(target);
    packet->SetSelectedPath(local);
    packet->AddFileName(entry.name, isFolder);
    packet->fileFlag = !isFolder;
    StartJourney(packet);
  }
}

// Like OnDownload, but for folders only: selected files are passed over without a message, and
// running tasks are not looked up. The steps of StartJourney are repeated here because the task
// needs its autoDownload mark between being created and being announced.
void CFolderViewPage::OnAutoDownload(CWindowLessEvent*) {
  CFolderListbox* list = folderCtrl->list;
  if (list->SelectedCount() == 0) return;
  const std::wstring target = WithTrailing(ChooseFolder(true), L'/');
  if (target.empty()) return;
  _FolderListEntry entry;
  for (int n = 0; list->GetSelectedEntry(n, &entry); ++n) {
    if (entry.name == L".." || !entry.IsFolder()) continue;
    if (!IsPlainRemoteName(entry.name)) {
      CORVANE_LOGW(4, L"Refused download name %ls", entry.name.c_str());
      continue;
    }
    CFilePacket* packet = NewPacket(enAutoDownload);
    if (packet == nullptr) return;
    // The remote path always gets its closing backslash here, whereas OnDownload passes
    // currentPath as it stands.
    packet->SetRemotePath(WithTrailing(currentPath, L'\\'));
    packet->SetLocalPath(target);
    packet->SetSelectedPath(target);
    packet->AddFileName(entry.name, true);
    packet->fileFlag = false;
    AttachToTaskState(packet);
    CTaskState* task = packet->taskState.load();
    if (task == nullptr) {
      LOG4("Packet without a task state refused.");
      CFilePacketManager::Instance()->DeleteFilePacket(packet);
      continue;
    }
    // Set before the message is posted and the packet sent, so whoever picks up the task next
    // already finds the mark.
    task->autoDownload.store(true);
    PostMessageW(Window(), WM_TASK_UPDATE, enTaskNewPacket, reinterpret_cast<LPARAM>(packet));
    Send(packet);
    HandToAutoDownload(packet);
  }
}

void CFolderViewPage::OnRename(CWindowLessEvent*) {
  if (folderCtrl->list->SelectedCount() == 0) return;
  // The renamed row's own names: with several rows selected the first selected may be another row.
  const std::wstring oldName = folderCtrl->GetOldName();
  const std::wstring newName = folderCtrl->GetNewName();
  // The parent row cannot be renamed. This test comes first, so an attempt ends without the
  // warning box.
  if (oldName == L"..") return;
  if (!IsPlainRemoteName(newName)) {
    OnRenameRefused(oldName, newName);
    return;
  }
  CFilePacket* packet = NewPacket(enRenameRemote);
  if (packet == nullptr) return;
  packet->SetRemotePath(currentPath);
  packet->SetRenameNames(oldName, newName);
  // Sent directly and without a task state, so a rename gets no row among the tasks. StartJourney
  // would refuse or list it.
  Send(packet);
}

void CFolderViewPage::OnRenameRefused(const std::wstring& oldName, const std::wstring& newName) {
  // The row shows what the storage still holds; the box says why the name was not taken.
  folderCtrl->list->RevertRename(oldName, newName);
  CMessageBox::Show(Window(), GetUiText(10310) + L"\n" + newName, L"", MBF_WARNING);
}

void CFolderViewPage::OnCreateFolder(CWindowLessEvent*) {
  const std::wstring caption = GetUiText(10157), prompt = GetUiText(10158);
  // The input box starts with a full path: in "Docs\a" the suggestion is "Docs\a\" followed by
  // text 10159. The user may edit any part of it, so the result is checked as a path and not as a
  // single name.
  const std::wstring initial = WithTrailing(currentPath, L'\\') + GetUiText(10159);
  wchar_t result[CMessageBox::kInputBufferSize] = {};
  if (CMessageBox::ShowInput(result, Window(), initial, prompt, caption) != 1) return;
  if (!IsPlainRemotePath(result)) {
    CMessageBox::Show(Window(), GetUiText(10310) + L"\n" + result, L"", MBF_WARNING);
    return;
  }
  CFilePacket* packet = NewPacket(enCreateRemoteFolder);
  if (packet == nullptr) return;
  packet->SetRemotePath(result);
  Send(packet);
}

// ---- web requests ---------------------------------------------------------------------------------

void CFolderViewPage::OnWebRequest(int32_t command, std::wstring localPath, std::wstring remotePath) {
  // Commands 0 and 1 upload a file and a folder, 2 and 3 download a file and a folder. Other
  // values are ignored.
  if (command < 0 || command > 3) return;
  if (command == 0 || command == 1) {
    // Web requests may write the remote path with slashes, while the code below cuts and joins
    // remote paths at backslashes.
    for (wchar_t& c : remotePath)
      if (c == L'/') c = L'\\';
    BuildWebRemotePath(remotePath, localPath, drives);
    CFilePacket* packet = NewPacket(enUpload);
    if (packet == nullptr) return;
    packet->AddFileName(localPath, command == 1);
    packet->SetLocalPath(command == 1 ? LocalFolderOf(WithoutTrailingSlash(localPath)) : LocalFolderOf(localPath));
    // When no parent folder can be derived, the given path itself serves as the local path, so
    // that it is not left empty.
    if (packet->localPath.empty()) packet->SetLocalPath(localPath);
    packet->uploadRoot = WithoutTrailingSlash(localPath);
    NormalizeRemoteTopFolder(remotePath);
    packet->SetRemotePath(remotePath);
    StartJourney(packet);
    return;
  }
  // For a folder the closing separators must go before the name is cut off below: a remote path
  // ending in a backslash would give an empty name.
  if (command == 3) {
    RemoveTrailingBackslash(localPath, L'/');
    RemoveTrailingBackslash(remotePath, L'\\');
  }
  CFilePacket* packet = NewPacket(enDownload);
  if (packet == nullptr) return;
  std::wstring r = remotePath;
  NormalizeRemoteTopFolder(r);
  // Splits the remote path at its last backslash. With r as "Docs\a\f", the name is "f" and the
  // remote path "Docs\a\" for a file but "Docs\a" for a folder. Without a backslash all of r is
  // the name and the remote path is empty.
  const size_t cut = r.rfind(L'\\');
  const std::wstring name = cut == std::wstring::npos ? r : r.substr(cut + 1);
  if (command == 2) packet->SetRemotePath(cut == std::wstring::npos ? std::wstring() : r.substr(0, cut + 1));
  else packet->SetRemotePath(cut == std::wstring::npos ? std::wstring() : r.substr(0, cut));
  AddTrailingBackslash(localPath, L'/');
  packet->SetLocalPath(localPath);
  packet->AddFileName(name, command == 3);
  StartJourney(packet);
}
