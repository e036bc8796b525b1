/*
 * Sorts packets by kind, resets them, and keeps the registry that owns them. A packet is entered
 * in the registry when it is created and leaves it before it is freed, so an address found there
 * belongs to a live packet. The lock covers the registry's map only, not the contents of a packet.
 */
#include "core/tasks/file_packet.h"

#include <new>

using platform::ScopedLock;

bool IsUpDownloadKind(int32_t kind) {
  return kind == enUpload || kind == enDownload || kind == enAutoDownload || kind == enAutoUpload ||
         kind == enUpDownSpare14;
}

// A range test: it relies on the four transfer kinds keeping the adjacent values 0 to 3.
bool IsTransferKind(int32_t kind) { return kind >= enUpload && kind <= enAutoUpload; }

void CFilePacket::Reset() {
  listingTick = 0;
  kind.store(enUpload);
  userId = 0;
  projectId = 0;
  projectName.clear();
  renameOldName.clear();
  renameNewName.clear();
  localPath.clear();
  remotePath.clear();
  stopFlag.store(false);
  taskState.store(nullptr);
  pendingFiles.clear();
  pendingFolders.clear();
  storedFiles.clear();
  fileList.clear();
  fileFlag = false;
  completed.store(false);
  watchAfterUpload = false;
  restarted.store(false);
  finishNoticePending.store(true);
}

std::wstring WatchedRemoteFolder(const CFilePacket& packet, const std::wstring& taskRemotePath) {
  std::wstring item = packet.GetFirstFileName();
  // A folder's name is cut at its last slash first, so it has to end in one: "/a/docs/" becomes
  // "/a/docs" and then "docs\", while "/a/docs" would give "a\". A file "/a/x.txt" gives "x.txt".
  if (!packet.fileFlag) {
    const auto cut = item.find_last_of(L'/');
    if (cut != std::wstring::npos) item = item.substr(0, cut);
  }
  const auto slash = item.find_last_of(L'/');
  if (slash != std::wstring::npos) {
    item = item.substr(slash + 1);
    if (!packet.fileFlag) item += L'\\';
  }
  return taskRemotePath + item;
}

CFilePacketManager::~CFilePacketManager() {
  // Whatever is still registered belongs to nobody else now.
  for (auto& entry : packets_) delete entry.first;
}

CFilePacket* CFilePacketManager::CreateFilePacket() {
  auto* packet = new (std::nothrow) CFilePacket();
  if (packet == nullptr) return nullptr;
  {
    ScopedLock lock(lock_);
    packets_[packet] = packet;
  }
  packet->Reset();
  return packet;
}

bool CFilePacketManager::DeleteFilePacket(CFilePacket* packet) {
  if (packet == nullptr) return false;
  {
    ScopedLock lock(lock_);
    auto it = packets_.find(packet);
    // Finding and erasing share one lock, so of two threads deleting the same packet only one gets
    // past this point to the delete.
    if (it == packets_.end()) return false;
    packets_.erase(it);
  }
  delete packet;
  return true;
}

bool CFilePacketManager::IsRegistered(CFilePacket* packet) {
  ScopedLock lock(lock_);
  return packet != nullptr && packets_.count(packet) != 0;
}

size_t CFilePacketManager::Count() {
  ScopedLock lock(lock_);
  return packets_.size();
}

void CFilePacketManager::Clear() {
  ScopedLock lock(lock_);
  packets_.clear();
}
