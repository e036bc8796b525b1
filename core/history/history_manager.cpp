#include "core/history/history_manager.h"

#include <unistd.h>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/system/system_util.h"
#include "platform/os/paths.h"

using platform::ScopedLock;

namespace {
// TODO(i14): the core's window messages.
constexpr UINT WM_TASK_UPDATE = WM_USER + 1111;
constexpr WPARAM kTaskUpdateHistoryItem = 2;
constexpr WPARAM kTaskUpdateBatchEnd = 9;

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
  return Start();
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
      AddHistory(item->local, item->remote, item->request, item->currentFile, item->type, item->progress, item->bFile);
      break;
    case kHistoryDelete:
      DeleteHistory(item->local, item->remote, item->request, item->type);
      break;
    case kHistoryUpdate:
      UpdateHistory(item->local, item->remote, item->request, item->currentFile, item->progress, item->errors,
                    item->errorFiles);
      break;
    case kHistorySendDumps:
      LOG4("Begin to check dumpfile");
      CheckDumpFile();
      SendDumpFile();
      break;
    default:
      break;
  }
}

bool CHistoryManager::PostHistoryItems() {
  ScopedLock lock(postLock_);
  if (owner_ == nullptr) return true;
  int finished = 0;
  int uploads = 0;
  int downloads = 0;
  while (postCursor_ < loaded_.size() &&
         !(finished >= kBatchPerGroup && uploads >= kBatchPerGroup && downloads >= kBatchPerGroup)) {
    _HistoryItem* item = loaded_[postCursor_++];
    int* group = nullptr;
    if (item->progress >= 100.0f) {
      group = &finished;
    } else if (item->type == 0 || item->type == 3) {
      group = &uploads;
    } else if (item->type == 1 || item->type == 2) {
      group = &downloads;
    }
    // A record whose group is full this time is passed over for good.
    if (group == nullptr || *group >= kBatchPerGroup) continue;
    ++*group;
    PostMessageW(owner_, WM_TASK_UPDATE, kTaskUpdateHistoryItem, reinterpret_cast<LPARAM>(item));
  }
  PostMessageW(owner_, WM_TASK_UPDATE, kTaskUpdateBatchEnd, 0);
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
  // TODO(i14): the packet of the dump upload.
}
