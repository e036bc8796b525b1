#include "core/history/history_manager.h"

#include <unistd.h>

#include <algorithm>

#include "core/messages/window_messages.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "foundation/base/logger.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/system/system_util.h"
#include "platform/os/paths.h"

using platform::ScopedLock;

namespace {
void GiveBack(_HistoryItem* item) {
  item->Clear();
  CHistoryMsgPool::Instance()->ReleaseItem(item);
}
}  // namespace

CHistoryManager::CHistoryManager() = default;

CHistoryManager::~CHistoryManager() {
  // BeepOff has drained the queue and freed the loaded records; this is for a manager never started.
  for (_HistoryItem* item : queue_) GiveBack(item);
  for (_HistoryItem* item : loaded_) delete item;
}

bool CHistoryManager::IsUsableUserName(const std::string& userName) {
  if (userName.empty() || userName == "." || userName == "..") return false;
  for (char c : userName) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool CHistoryManager::BeepOn(std::string userName) {
  // A running history keeps its user and file.
  if (IsStarted()) return true;
  if (!PrepareUserFile(std::move(userName))) {
    // Nothing is carried out for a refused user: what was queued goes back, later requests too.
    ScopedLock lock(queueLock_);
    closed_ = true;
    for (_HistoryItem* item : queue_) GiveBack(item);
    queue_.clear();
    return false;
  }
  // The signed-in user and the chosen site now name the next crash dump.
  UpdateCrashDumpNaming();
  if (!Start()) return false;
  SetTaskHistorySink(this);
  return true;
}

bool CHistoryManager::PrepareUserFile(std::string userName) {
  // The name becomes a folder: one that would lead elsewhere is refused.
  if (!IsUsableUserName(userName)) {
    LOG4("History user name refused.");
    return false;
  }
  userName_ = std::move(userName);
  const std::wstring folder = GetAppDataDir(L"user") + L"/" + AnsiToWide(userName_);
  dbPath_ = folder + L"/" + AnsiToWide(kUserFileName);
  const std::wstring templatePath = GetModuleDir(AnsiToWide(kTemplateFileName));
  if (GetPathType(dbPath_) == 2) {
    const std::string mine = ReadVersion(dbPath_);
    const std::string shipped = ReadVersion(templatePath);
    LOG4("History Tovversion:%s, src:%s", mine.c_str(), shipped.c_str());
    if (mine != shipped) platform::ReplaceWithCopy(WideToUtf8(templatePath), WideToUtf8(dbPath_));
  } else {
    CreateDirectoryTree(folder);
    // A journal left without its file must not be played into the new one.
    unlink((WideToUtf8(dbPath_) + "-journal").c_str());
    platform::ReplaceWithCopy(WideToUtf8(templatePath), WideToUtf8(dbPath_));
  }
  return true;
}

bool CHistoryManager::BeepOff() {
  // The tasks' last progress is queued while the history still takes it.
  if (CTaskStateManager::Exists()) CTaskStateManager::Instance()->UpdateAllHistory();
  SetTaskHistorySink(nullptr);
  {
    ScopedLock lock(queueLock_);
    closed_ = true;
  }
  // The thread carries out what was queued before it ends; only then are the records freed.
  ReleaseWork(1);
  Stop();
  WaitForExit();
  ScopedLock lock(postLock_);
  for (_HistoryItem* item : loaded_) delete item;
  loaded_.clear();
  posted_.clear();
  postCursor_ = 0;
  return true;
}

void CHistoryManager::QueueHistoryItem(_HistoryItem* item) {
  if (item == nullptr) return;
  {
    ScopedLock lock(queueLock_);
    if (!closed_) {
      queue_.push_back(item);
      item = nullptr;
    }
  }
  if (item != nullptr) {
    GiveBack(item);
    return;
  }
  ReleaseWork(1);
}

void CHistoryManager::PostTaskHistory(const TaskHistoryRequest& request) {
  _HistoryItem* item = CHistoryMsgPool::Instance()->GetItem();
  if (item == nullptr) return;
  item->requestKind = request.kind;
  item->local = request.localPath;
  item->remote = request.remotePath;
  item->request = request.request;
  item->currentFile = request.currentFile;
  item->type = request.type;
  item->progress = request.progress;
  item->errors = request.errors;
  item->errorFiles = request.errorFiles;
  item->bFile = request.fileFlag;
  item->counts = request.counts;
  QueueHistoryItem(item);
}

void CHistoryManager::BeginWork() {
  _HistoryItem* load = CHistoryMsgPool::Instance()->GetItem();
  if (load == nullptr) return;
  load->requestKind = kHistoryLoad;
  {
    // Ahead of anything queued before the start, so that a task added now is not shown twice.
    ScopedLock lock(queueLock_);
    queue_.push_front(load);
  }
  ReleaseWork(1);
}

void CHistoryManager::DoWork() {
  // The queue is taken whole; producers wait only for the hand-over, never for the database.
  std::list<_HistoryItem*> work;
  {
    ScopedLock lock(queueLock_);
    work.swap(queue_);
  }
  for (_HistoryItem* item : work) {
    Handle(item);
    GiveBack(item);
  }
}

void CHistoryManager::Handle(_HistoryItem* item) {
  switch (item->requestKind) {
    case kHistoryLoad:
      if (GetPathType(dbPath_) == 2) {
        ReadHistoryData();
        PostHistoryItems();
        RecordWrittenDumps();
        CheckDumpFile();
      }
      break;
    case kHistoryAdd:
      AddHistory(item->local, item->remote, item->request, item->currentFile, item->type, item->progress, item->bFile,
                 item->counts);
      break;
    case kHistoryDelete:
      DeleteHistory(item->local, item->remote, item->request, item->type);
      break;
    case kHistoryUpdate:
      UpdateHistory(item->local, item->remote, item->request, item->currentFile, item->progress, item->errors,
                    item->errorFiles, item->counts);
      break;
    case kHistorySendDumps:
      LOG4("Begin to check dumpfile");
      CheckDumpFile();
      SendDumpFile();
      break;
    case kHistoryDumpUploaded:
      OnDumpFileUploaded(item->local);
      break;
    default:
      break;
  }
}

void CHistoryManager::SetOwnerWindow(HWND owner) {
  ScopedLock lock(postLock_);
  owner_.store(owner);
}

bool CHistoryManager::PostHistoryItems() {
  ScopedLock lock(postLock_);
  const HWND owner = owner_.load();
  if (owner == nullptr) return true;
  int finished = 0;
  int uploads = 0;
  int downloads = 0;
  posted_.resize(loaded_.size(), false);
  // A record whose group is full this time waits for a later batch: every record goes out once, and
  // each group's records go out in table order.
  for (size_t i = postCursor_; i < loaded_.size(); ++i) {
    if (finished >= kBatchPerGroup && uploads >= kBatchPerGroup && downloads >= kBatchPerGroup) break;
    if (posted_[i]) continue;
    _HistoryItem* item = loaded_[i];
    int* group = nullptr;
    if (item->progress >= 100.0f) {
      group = &finished;
    } else if (item->type == 0 || item->type == 3) {
      group = &uploads;
    } else if (item->type == 1 || item->type == 2) {
      group = &downloads;
    }
    if (group != nullptr && *group >= kBatchPerGroup) continue;
    posted_[i] = true;
    if (group == nullptr) continue;  // never shown
    ++*group;
    PostMessageW(owner, WM_TASK_UPDATE, enTaskHistoryItem, reinterpret_cast<LPARAM>(item));
  }
  while (postCursor_ < loaded_.size() && posted_[postCursor_]) ++postCursor_;
  const bool more = postCursor_ < loaded_.size();
  LOG4("PostHistoryItems posted:%d more:%d", finished + uploads + downloads, more ? 1 : 0);
  PostMessageW(owner, WM_TASK_UPDATE, enTaskHistoryBatchEnd, more ? 1 : 0);
  return true;
}

std::vector<HistoryDumpItem> CHistoryManager::PendingDumps() {
  ScopedLock lock(dumpLock_);
  return pendingDumps_;
}

std::string CHistoryManager::SiteTable() const {
  SiteInfo site;
  return CConfigDb::Instance()->GetCurrentSite(site) ? site.name : std::string();
}

void CHistoryManager::SendDumpFile() {
  const std::vector<HistoryDumpItem> dumps = PendingDumps();
  LOG4("GetDumpFile size=%d", static_cast<int>(dumps.size()));
  if (dumps.empty()) return;
  CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
  if (packet == nullptr) {
    LOG4("Create filepacket failed.");
    return;
  }
  for (const HistoryDumpItem& dump : dumps) packet->AddFileName(Utf8ToWide(dump.fileName), false);
  std::wstring folder = Utf8ToWide(dumps.front().fileName);
  const size_t cut = folder.find_last_of(L"/\\");
  if (cut != std::wstring::npos) folder.resize(cut + 1);
  packet->SetLocalPath(folder);
  packet->SetRemotePath(AnsiToWide(kDumpProject));
  packet->kind = enUpload;
  packet->fileFlag = true;
  LOG4("DumpFile enAddPacket");
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  ScopedLock lock(transferLock_);
  if (message == nullptr || transferManage_ == nullptr) {
    if (message != nullptr) CTransferMsgPool::Instance()->ReleaseItem(message);
    CFilePacketManager::Instance()->DeleteFilePacket(packet);
    return;
  }
  message->Reset();
  message->type = enNewFilePacket;
  message->packet = packet;
  transferManage_->PostTransferMsg(message);
}

void CHistoryManager::SetTransferManage(ITransferManage* manage) {
  ScopedLock lock(transferLock_);
  transferManage_ = manage;
}

void CHistoryManager::OnDumpFileUploaded(const std::string& fileName) {
  {
    // Only a dump this user has pending is marked: a completed file of another name changes nothing.
    ScopedLock lock(dumpLock_);
    auto it = std::find_if(pendingDumps_.begin(), pendingDumps_.end(),
                           [&](const HistoryDumpItem& d) { return d.fileName == fileName; });
    if (it == pendingDumps_.end()) return;
    pendingDumps_.erase(it);
  }
  SendDumpItemOk(fileName);
}
