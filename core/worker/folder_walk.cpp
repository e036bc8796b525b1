/*
 * Supplies a transfer worker with the files of one packet, opening folders one at a time as the
 * files run out. Prepare sorts the chosen items into a file queue and a folder queue, and NextStep
 * opens the next folder whenever no file is left. An upload reads that folder from disk within the
 * call, while a download only sends a request and gets its entries later through ParseListing. A
 * pending listing or an empty folder still to be made keeps NextStep from reporting the end.
 */
#include "core/worker/folder_walk.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/tasks/file_packet.h"
#include "core/tasks/listing_text.h"
#include "core/tasks/remote_path.h"
#include "core/worker/worker_log.h"
#include "foundation/base/file_enum.h"
#include "foundation/system/system_util.h"


// "proj" with "\sub\a" and "proj\" with "sub\a" both give "proj\sub\a".
std::wstring JoinRemote(const std::wstring& base, std::wstring rel) {
  while (!rel.empty() && rel.front() == L'\\') rel.erase(0, 1);
  if (base.empty()) return rel;
  if (rel.empty()) return base;
  return base.back() == L'\\' ? base + rel : base + L'\\' + rel;
}

// "/data//" gives "/data"; "/" and an empty path come back unchanged.
std::wstring WithoutTrailing(std::wstring path, wchar_t sep) {
  while (path.size() > 1 && path.back() == sep) path.pop_back();
  return path;
}

int EntryKind(const std::wstring& path) {
  const std::string p = WideToAnsi(path);
  struct stat st{};
  // lstat sees the link itself, which stat would hide. Links to folders need a kind of their own
  // because following one that points to a parent would make the walk endless.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return 1;
  if (S_ISREG(st.st_mode)) return 2;
  if (S_ISLNK(st.st_mode)) {
    struct stat target{};
    if (::stat(p.c_str(), &target) != 0) return 0;
    if (S_ISDIR(target.st_mode)) return 3;
    if (S_ISREG(target.st_mode)) return 2;
  }
  return 0;
}

void CFolderWalk::Reset(CFilePacket* packet) {
  packet_ = packet;
  files_.clear();
  folders_.clear();
  relativeFolder_.clear();
  createRemoteFolder_ = false;
  listedFolder_.clear();
}

// Does not set packet_, so Reset with the same packet has to come first.
void CFolderWalk::Restore(CFilePacket* packet) {
  files_.assign(packet->pendingFiles.begin(), packet->pendingFiles.end());
  folders_.assign(packet->pendingFolders.begin(), packet->pendingFolders.end());
  relativeFolder_ = packet->resumeFolder;
  packet->pendingFiles.clear();
  packet->pendingFolders.clear();
}

// A file leaves the list only through PopFile, so one that is not popped yet is saved too.
void CFolderWalk::Save(CFilePacket* packet) const {
  packet->pendingFiles.assign(files_.begin(), files_.end());
  packet->pendingFolders.assign(folders_.begin(), folders_.end());
  packet->resumeFolder = relativeFolder_;
}

bool CFolderWalk::IsUpload() const { return IsUploadKind(packet_->kind.load()); }

void CFolderWalk::Prepare(bool udx) {
  if (packet_ == nullptr) return;
  const int32_t kind = packet_->kind.load();
  if (IsUpload()) {
    for (const FileNameItem& item : packet_->fileList) {
      // Without the UDP engine a folder goes into the file list and is handled as one item.
      if (udx && item.isFolder) {
        folders_.push_back(item.name);
      } else {
        files_.push_back(item.name);
      }
    }
    // Chosen files go first; a folder is opened here only when there are none, so that the worker
    // has something to start with.
    if (files_.empty()) AnalyzeNextFolder();
  } else if (IsDownloadKind(kind)) {
    if (packet_->fileList.empty()) return;
    for (const FileNameItem& item : packet_->fileList) {
      // Download items are relative to the packet's remote path, while upload items are used as
      // they stand.
      const std::wstring path = JoinRemote(packet_->remotePath, item.name);
      if (udx && item.isFolder) {
        folders_.push_back(path);
      } else {
        files_.push_back(path);
      }
    }
    if (files_.empty() && !folders_.empty()) RequestNextFolder();
  }
}

void CFolderWalk::AnalyzeNextFolder() {
  if (packet_ == nullptr) return;
  const std::wstring base = WithoutTrailing(packet_->localPath, L'/') + L"/";
  // Goes on past folders that hold only sub-folders, and stops at the first one that gives files
  // or is empty.
  while (!folders_.empty() && files_.empty()) {
    std::wstring folder = folders_.front();
    folders_.pop_front();
    if (folder.back() != L'/') folder += L'/';
    // For base "/data/" and folder "/data/sub/" the cut starts one character before the base ends,
    // giving "/sub/" and so "\sub\".
    if (folder.compare(0, base.size(), base) == 0)
      relativeFolder_ = LocalToRemoteSeparators(folder.substr(base.size() - 1));
    CFileEnum entries;
    if (!entries.Open(folder)) {
      WLOG(":OpenDir:%s Failed,Err:%d", U8(folder).c_str(), errno);
      sink_->CountFailure(folder, L"cannot open the folder");
      // One folder that cannot be opened costs one failure; the walk goes on with the next.
      continue;
    }
    bool any = false;
    std::wstring name, extension;
    for (;;) {
      extension.clear();
      const int kindOfEntry = entries.Next(name, extension);
      if (kindOfEntry == CFileEnum::kEnded) break;
      if (kindOfEntry == CFileEnum::kDotEntry) continue;
      // Set for skipped links and special files as well, so only a folder without entries counts
      // as empty.
      any = true;
      const std::wstring full = folder + name + (extension.empty() ? L"" : L"." + extension);
      switch (EntryKind(full)) {
        case 1:
          // Queued at the back, so the folders of one level are opened before those below them.
          folders_.push_back(full + L"/");
          break;
        case 2:
          files_.push_back(full);
          break;
        case 3:
          WLOG(":Skip folder link:%s", U8(full).c_str());
          break;
        default:
          break;
      }
    }
    if (!any) {
      // Returns at once because relativeFolder_ names the folder to make; opening another would
      // overwrite it.
      createRemoteFolder_ = true;
      return;
    }
    createRemoteFolder_ = false;
  }
}

void CFolderWalk::RequestNextFolder() {
  if (packet_ == nullptr || folders_.empty()) return;
  const std::wstring folder = folders_.front();
  const std::wstring& root = packet_->remotePath;
  if (root.empty()) {
    relativeFolder_ = folder;
  } else if (folder.compare(0, root.size(), root) == 0) {
    // Root "proj\" and folder "proj\sub\" give "sub\"; root "proj" gives "\sub\". DownloadFolder
    // drops leading separators, so both lead to the same place.
    relativeFolder_ = folder.substr(root.size());
  }
  folders_.pop_front();
  // Set before the request, because ParseListing joins the names of the answer to it and
  // ListingPending reads it.
  listedFolder_ = folder;
  sink_->RequestListing(folder);
}

bool CFolderWalk::ParseListing(const std::wstring& text) {
  if (packet_ == nullptr) return false;
  files_.clear();
  const std::wstring base = listedFolder_;
  // Cleared before the text is read, so that an unreadable listing also ends the wait; otherwise
  // NextStep could not report the end.
  listedFolder_.clear();
  std::vector<ListedFolder> folders;
  std::vector<std::wstring> files;
  if (!ReadFolderListing(text, &folders, &files)) {
    // An unreadable listing is one failed folder: the run goes on with the others.
    WLOG(":Listing of %s unreadable", U8(base).c_str());
    sink_->CountFailure(base, L"listing unreadable");
    return false;
  }
  for (const ListedFolder& folder : folders) {
    // These names come from the service and later become part of local paths. A refused one counts
    // as a failure, and the rest of the listing is still used.
    if (!IsPlainRemoteName(folder.name)) {
      WLOG(":Refused folder name from the listing:%s", U8(folder.name).c_str());
      sink_->CountFailure(JoinRemote(base, folder.name), L"refused name");
      continue;
    }
    folders_.push_back(JoinRemote(base, folder.name) + L"\\");
  }
  for (const std::wstring& name : files) {
    if (!IsPlainRemoteName(name)) {
      WLOG(":Refused file name from the listing:%s", U8(name).c_str());
      sink_->CountFailure(JoinRemote(base, name), L"refused name");
      continue;
    }
    files_.push_back(JoinRemote(base, name));
  }
  if (!files_.empty()) return true;
  // The folder holds no file: it is made here, with or without sub-folders.
  const std::wstring folder = DownloadFolder();
  // relativeFolder_ still names the folder just listed. The result is false even with sub-folders
  // queued; NextStep asks for those.
  if (!folder.empty()) CreateDirectoryTree(folder);
  return false;
}

bool CFolderWalk::NextStep() {
  if (packet_ == nullptr) return false;
  if (!files_.empty()) return false;
  if (!folders_.empty()) {
    if (IsUpload()) {
      // Returns with files, with an empty folder to make, or with no folders left. In the last
      // case the call below goes just one level deep and reaches the final test.
      AnalyzeNextFolder();
      // Every folder left was unreadable: nothing more to wait for.
      if (files_.empty() && !createRemoteFolder_) return NextStep();
    } else {
      RequestNextFolder();
    }
    return false;
  }
  return listedFolder_.empty() && !createRemoteFolder_;
}

std::wstring CFolderWalk::DownloadFolder() const {
  if (packet_ == nullptr) return std::wstring();
  std::wstring folder = packet_->localPath;
  if (folder.empty()) return folder;
  if (folder.back() != L'/') folder += L'/';
  // Local path "/home/u" with "\sub\" gives "/home/u/sub/". At the top level the relative part is
  // empty and the local path alone is returned, ending in a slash.
  std::wstring relative = RemoteToLocalSeparators(relativeFolder_);
  while (!relative.empty() && relative.front() == L'/') relative.erase(0, 1);
  folder += relative;
  if (folder.back() != L'/') folder += L'/';
  if (!IsLocalPathUnder(packet_->localPath, folder)) return std::wstring();
  return folder;
}
