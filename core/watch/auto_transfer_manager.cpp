/*
 * Turns change notifications from watched folders into upload packets. Watcher threads only write
 * records into the change table; the manager's periodic pass reads them, compares each file's
 * stamp with the one last sent, and posts a packet to the receiving queue. A record keeps its
 * packet until the upload has completed and the scheduler no longer holds it, so two uploads of
 * one key do not overlap. Teardown runs from the producers to the consumer: watcher threads end
 * first, then the hand-over thread, then the tables are emptied.
 */
#include "core/watch/auto_transfer_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/scheduler/transfer_center.h"
#include "core/scheduler/transfer_manager.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/remote_path.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "platform/os/folder_watch.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

// The thread keeps a raw pointer to its entry, which stays valid because the list moves
// unique_ptrs and not entries. Both paths are set before the thread starts and not changed later,
// so it reads them without a lock. An entry must pass through StopWatch before it is freed:
// destroying a joinable std::thread ends the process.
struct CAutoTransferManager::WatchEntry {
  std::wstring local;
  std::wstring remote;
  platform::FolderWatch watch;
  std::atomic<bool> stopped{false};
  std::atomic<bool> dead{false};
  std::thread thread;
};

CAutoTransferManager::CAutoTransferManager() = default;

CAutoTransferManager::~CAutoTransferManager() { BeepOff(); }

// A running pass picks up the new quiet time at its next check. The period is only handed to
// Start, so a change after BeepOn does not reach the running thread.
void CAutoTransferManager::SetTiming(int32_t periodMs, uint32_t quietMs) {
  periodMs_ = periodMs;
  quietMs_.store(quietMs);
}

void CAutoTransferManager::BeepOn(ITransferCenter* center) {
  if (!IsRunning()) Start(periodMs_);
  SetFolderWatcher(this);
  if (center != nullptr && connection_ == nullptr) {
    connection_ = center->GetConnection(kConnectionKind);
    if (connection_ != nullptr) connection_->SetCallback(this);
  }
}

void CAutoTransferManager::BeepOff() {
  SetFolderWatcher(nullptr);
  std::vector<std::unique_ptr<WatchEntry>> watches;
  {
    // Swapped out under the lock and joined after it, so a slow join does not hold up the other
    // users of the list.
    ScopedLock lock(watchLock_);
    watches.swap(watches_);
  }
  for (auto& entry : watches) StopWatch(entry.get());
  Stop();
  WaitForExit();
  // The library keeps the connection; it must not call back into a manager that is going away.
  if (connection_ != nullptr) connection_->BeepOff();
  connection_ = nullptr;
  // Taken only after the joins: NoteChanged and DoWork need this lock to finish, so holding it
  // across WaitForExit could hang.
  ScopedLock lock(tableLock_);
  // Packets still under way belong to the registry and are freed with it.
  table_.clear();
  // With the stamps gone, a file noted after the next BeepOn goes up even if it is unchanged.
  sent_.clear();
}

void CAutoTransferManager::StopWatch(WatchEntry* entry) {
  // The flag must be set before the wake-up. In the other order the thread could wake, still read
  // false and go back into its infinite wait, and the join would not return.
  entry->stopped.store(true);
  entry->watch.Wake();
  // An entry whose folder could not be opened has no thread; one that died later has a finished
  // thread that still needs its join.
  if (entry->thread.joinable()) entry->thread.join();
}

void CAutoTransferManager::WatchFolder(const std::wstring& local, const std::wstring& remote) {
  std::unique_ptr<WatchEntry> replaced;
  {
    ScopedLock lock(watchLock_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if ((*it)->local != local || (*it)->remote != remote) continue;
      // A live watch of the same pair makes the call a no-op; only a dead one is taken out and
      // replaced.
      if (!(*it)->dead.load()) return;
      replaced = std::move(*it);
      watches_.erase(it);
      break;
    }
    auto entry = std::make_unique<WatchEntry>();
    entry->local = local;
    entry->remote = remote;
    if (entry->watch.Open(WideToUtf8(local))) {
      entry->thread = std::thread(&CAutoTransferManager::WatchFolderThread, this, entry.get());
    } else {
      LOG4("Watch folder failed:%s", WideToUtf8(local).c_str());
      entry->dead.store(true);
    }
    watches_.push_back(std::move(entry));
  }
  if (replaced) StopWatch(replaced.get());
}

// An unknown pair is ignored. Changes already noted stay in the table and are still handed over.
void CAutoTransferManager::UnwatchFolder(const std::wstring& local, const std::wstring& remote) {
  std::unique_ptr<WatchEntry> entry;
  {
    ScopedLock lock(watchLock_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if ((*it)->local == local && (*it)->remote == remote) {
        entry = std::move(*it);
        watches_.erase(it);
        break;
      }
    }
  }
  if (entry) StopWatch(entry.get());
}

size_t CAutoTransferManager::WatchCount() {
  ScopedLock lock(watchLock_);
  return watches_.size();
}

size_t CAutoTransferManager::LiveWatchCount() {
  ScopedLock lock(watchLock_);
  size_t n = 0;
  for (const auto& entry : watches_) n += entry->dead.load() ? 0 : 1;
  return n;
}

size_t CAutoTransferManager::ChangeCount() {
  ScopedLock lock(tableLock_);
  return table_.size();
}

// ---- watcher thread ---------------------------------------------------------------------------------

void CAutoTransferManager::WatchFolderThread(WatchEntry* entry) {
  std::vector<platform::FolderChange> changes;
  while (!entry->stopped.load()) {
    const auto result = entry->watch.Wait(&changes, platform::kInfinite);
    if (result == platform::FolderWatch::kFailed) {
      // The folder went: the entry stays listed, dead, until it is unwatched or watched anew.
      LOG4("Watch folder ended:%s", WideToUtf8(entry->local).c_str());
      entry->dead.store(true);
      return;
    }
    for (const auto& change : changes) {
      // Other actions, such as renames and removals, make no record.
      if (change.action == platform::FolderAction::kModified) NoteChanged(*entry, change.name);
    }
  }
}

// For local "/data/", remote "proj\data\" and relative "sub/a.txt", the record gets
// "/data/sub/a.txt" and "proj\data\sub\". The remote folder is joined without adding a separator,
// so it has to end with a backslash.
void CAutoTransferManager::NoteChanged(const WatchEntry& entry, const std::string& relative) {
  const std::wstring name = Utf8ToWide(relative);
  std::wstring local = entry.local;
  if (!local.empty() && local.back() != L'/') local += L'/';
  local += name;
  const auto cut = name.find_last_of(L'/');
  const std::wstring folder = cut == std::wstring::npos ? std::wstring() : name.substr(0, cut + 1);
  const std::wstring remote = entry.remote + LocalToRemoteSeparators(folder);
  ScopedLock lock(tableLock_);
  ChangeRecord& record = table_[local + L"|" + remote];
  record.localFile = local;
  record.remoteFolder = remote;
  // Every change restarts the quiet time: with 1000 ms, writes at 0 and 600 are handed over only
  // after 1600. A packet already in the record is left alone, so a change during an upload just
  // sets the flag.
  record.lastChange = platform::GetTickCount();
  record.changed = true;
}

// ---- hand-over --------------------------------------------------------------------------------------

void CAutoTransferManager::DoWork() {
  ScopedLock lock(tableLock_);
  for (auto it = table_.begin(); it != table_.end();) {
    ChangeRecord& record = it->second;
    if (record.packet != nullptr) {
      // The worker that sent it reads the packet until it lets it go, after the completion.
      if (!record.packet->completed.load() ||
          (CTransferCenter::Exists() && CTransferCenter::Instance()->HoldsPacket(record.packet))) {
        ++it;
        continue;
      }
      CFilePacketManager::Instance()->DeleteFilePacket(record.packet);
      record.packet = nullptr;
      // Nothing changed during the upload, so the record is done; its stamp stays in sent_.
      // Otherwise the same pass goes on to the quiet-time test.
      if (!record.changed) {
        it = table_.erase(it);
        continue;
      }
    }
    // After kSent the record stays to follow its packet; after kRetry it stays with no packet and
    // still marked changed, so the next pass comes here again.
    if (platform::GetTickCount() - record.lastChange > quietMs_.load() &&
        HandOver(it->first, record) == HandOverResult::kUnchanged) {
      it = table_.erase(it);
      continue;
    }
    ++it;
  }
}

namespace {

// The file's size and modification time; size -1 when it is no regular file (any more).
bool StampOf(const std::wstring& path, int64_t* size, int64_t* mtimeNs) {
  // On failure both outputs keep their values. stat follows links, so a link to a regular file
  // counts as that file.
  struct stat st{};
  if (::stat(WideToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<int64_t>(st.st_size);
  *mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

CAutoTransferManager::HandOverResult CAutoTransferManager::HandOver(const std::wstring& key, ChangeRecord& record) {
  FileStamp stamp;
  if (!StampOf(record.localFile, &stamp.size, &stamp.mtimeNs)) return HandOverResult::kUnchanged;  // gone
  // Stamps outlive the table's records, so a notification long after the upload can still be
  // recognised as no change.
  auto sent = sent_.find(key);
  if (sent != sent_.end() && sent->second == stamp) return HandOverResult::kUnchanged;
  // Both first, so that a record never waits for a packet that was never sent.
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  CFilePacket* packet = message ? CFilePacketManager::Instance()->CreateFilePacket() : nullptr;
  if (packet == nullptr) {
    LOG4("Create filepacket failed.");
    if (message) CTransferMsgPool::Instance()->ReleaseItem(message);
    return HandOverResult::kRetry;  // tried again next period
  }
  // The stamp was taken before a worker can read the file, so a write during the upload leaves a
  // different stamp and leads to another upload.
  sent_[key] = stamp;
  record.packet = packet;
  record.changed = false;
  // The name is the full local path and the packet's localPath stays empty, so the remote folder
  // set below already includes the sub-folder.
  packet->AddFileName(record.localFile, false);
  packet->fileFlag = true;
  packet->kind.store(enUpload);
  packet->SetRemotePath(record.remoteFolder);
  message->Reset();
  message->type = enNewFilePacket;
  message->packet = packet;
  ITransferManage* target = target_ != nullptr ? target_ : CTransferManager::Instance();
  // The packet must be complete by now, since another thread may read it at once. The receiver
  // gives the message back to the pool, so it is not touched after this call.
  target->PostTransferMsg(message);
  return HandOverResult::kSent;
}
