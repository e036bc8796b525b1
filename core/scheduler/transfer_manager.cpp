/*
 * Turns queued transfer messages into scheduler calls, task states and window messages, one
 * message at a time on the manager's own thread. A new packet gets its project id, server, account
 * and user id before it reaches the scheduler; until a root listing has filled the project map,
 * packets other than listings are parked and then posted again. Results come back through the same
 * queue and end in the task, the main window or the deletion of the packet. Separate locks guard
 * the message queue, the scheduler pointer, and the project map with its parked packets.
 */
#include "core/scheduler/transfer_manager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/login/allowed_projects.h"
#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_center.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/listing_text.h"
#include "core/tasks/task_history.h"
#include "core/tasks/task_state.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"

namespace {

// Kinds whose completion changes what the folder view shows.
bool RefreshesFolder(int32_t kind) {
  return kind == enUpload || kind == enAutoUpload || kind == enDeleteRemote || kind == enRenameRemote ||
         kind == enCreateRemoteFolder;
}

std::string U8(const std::wstring& text) { return WideToUtf8(text); }

// The history's upload of crash dumps: an upload without a task into the dump project (which the
// service may list with or without a project id).
bool IsDumpUpload(const CFilePacket* packet) {
  // Both fields are tested because SetPacketProjectId moves the name. With a nonzero id it ends up
  // in projectName and leaves remotePath empty; with id 0 projectName is cleared and the name
  // stays in remotePath.
  return packet->kind.load() == enUpload && packet->taskState.load() == nullptr &&
         (packet->projectName == CTransferManager::kDumpProject || packet->remotePath == CTransferManager::kDumpProject);
}

}  // namespace

CTransferManager::CTransferManager() = default;

CTransferManager::~CTransferManager() {
  BeepOff();
  // EndWork empties the queue when the thread ends, but messages posted after that, or without a
  // thread ever running, are still here and go back to the pool.
  platform::ScopedLock lock(queueLock_);
  for (CTransferMsg* message : queue_) {
    message->Reset();
    CTransferMsgPool::Instance()->ReleaseItem(message);
  }
  queue_.clear();
}

void CTransferManager::PostTransferMsg(CTransferMsg* message) {
  if (message == nullptr) return;
  {
    platform::ScopedLock lock(queueLock_);
    // The queue owns the message from here on. It is pushed before the work is released, so the
    // woken thread finds it, and each message releases one DoWork, which takes one message.
    queue_.push_back(message);
  }
  ReleaseWork(1);
}

template <typename Fn>
void CTransferManager::WithScheduler(Fn fn) {
  // The lock is held for the whole call, so BeepOff cannot destroy the scheduler while fn is using
  // it. The mutex is not recursive: fn must not lead back into WithScheduler or BeepOff on the
  // same thread. Posting a message from inside fn is possible, as that takes only the queue lock.
  // Without a scheduler the call is dropped.
  std::lock_guard<std::mutex> lock(schedulerLock_);
  if (scheduler_ != nullptr) fn(scheduler_);
}

bool CTransferManager::BeepOn() {
  // The thread runs before the scheduler starts, so messages posted during the start are already
  // served.
  if (!IsRunning() && !Start()) {
    LOG4("CreateThread Error:%d !", errno);
    return false;
  }
  CTransferCenter* scheduler = CTransferCenter::Instance();
  if (scheduler == nullptr) return false;
  scheduler->SetTransferManage(this);
  const bool started = scheduler->BeepOn();
  {
    std::lock_guard<std::mutex> lock(schedulerLock_);
    // Kept even when the start failed, so that BeepOff still stops and destroys the scheduler.
    scheduler_ = scheduler;
  }
  if (!started) LOG4("Transfer scheduler start failed");
  return started;
}

void CTransferManager::BeepOff() {
  // The thread is handed no more scheduler calls before the scheduler goes.
  CTransferCenter* scheduler = nullptr;
  {
    std::lock_guard<std::mutex> lock(schedulerLock_);
    scheduler = scheduler_;
    scheduler_ = nullptr;
  }
  if (scheduler != nullptr) {
    // The scheduler stops while the manager's thread still runs, so what it posts on its way down
    // can still be handled; handlers that want the scheduler by then find a null pointer and do
    // nothing.
    scheduler->BeepOff();
    CTransferCenter::Destroy();
  }
  if (IsStarted()) {
    Stop();
    WaitForExit();
  }
}

std::map<std::wstring, int32_t> CTransferManager::ProjectMap() {
  // Callers get a copy made under the lock, because the manager's thread may add projects at any
  // time.
  std::lock_guard<std::mutex> lock(mapLock_);
  return projectMap_;
}

size_t CTransferManager::WaitingPacketCount() {
  std::lock_guard<std::mutex> lock(mapLock_);
  return lstWaitingPacket_.size();
}

void CTransferManager::DoWork() {
  CTransferMsg* message = nullptr;
  {
    platform::ScopedLock lock(queueLock_);
    if (queue_.empty()) return;
    message = queue_.front();
    queue_.pop_front();
  }
  if (message == nullptr) {
    LOG4("pTransferMsg is null");
    return;
  }
  // Handled outside the queue lock, so other threads can keep posting meanwhile and a handler can
  // post again, as Requeue does.
  Handle(message);
  // Reached on every return from Handle, so a handler must not keep the message; what it needs
  // later, such as the listing text, it copies.
  message->Reset();
  CTransferMsgPool::Instance()->ReleaseItem(message);
}

void CTransferManager::EndWork() {
  LOG4("CTransferManager thread end");
  platform::ScopedLock lock(queueLock_);
  for (CTransferMsg* message : queue_) {
    // Only the messages go back to the pool; the packets they point to are not freed here.
    message->Reset();
    CTransferMsgPool::Instance()->ReleaseItem(message);
  }
  queue_.clear();
}

void CTransferManager::Handle(CTransferMsg* message) {
  // The pointer is looked up before any field of the packet is read, as an earlier message, such
  // as enTaskDeleteOk, may have freed it. A new packet must therefore be registered before it is
  // posted. A null packet passes, because the connection messages of the listing client carry
  // none, so handlers that need a packet test for it.
  CFilePacket* packet = message->packet;
  // A packet freed since the message was posted is not touched.
  if (packet != nullptr && !CFilePacketManager::Instance()->IsRegistered(packet)) {
    LOG4("Message %d for a packet that is gone", message->type);
    return;
  }
  switch (message->type) {
    case enCreateFolderError: LOG4("CreateFolderError!"); break;
    case enCreateChannelError: LOG4("CreateChannelError!"); break;
    case enNoLimit: LOG4("NoLimit!"); break;
    case enNoProject: LOG4("NoProject!"); break;
    case enProxyEmpty: LOG4("ProxyEmpty!"); break;
    case enGuidError: LOG4("GuidError!"); break;
    case enGuidUnlikeness: LOG4("GuidUnlikeness!"); break;
    case enFileMsg: OnFileMsg(message); break;
    case enStopTask: WithScheduler([&](CTransferCenter* s) { s->StopTask(packet); }); break;
    case enTaskStopOk: OnTaskStopOk(packet); break;
    case enDeleteTask: WithScheduler([&](CTransferCenter* s) { s->DeleteTask(packet); }); break;
    case enTaskDeleteOk: OnTaskDeleteOk(packet); break;
    case enCancelTask: WithScheduler([&](CTransferCenter* s) { s->CancelTask(packet); }); break;
    case enSetTaskStopped:
      if (packet && packet->taskState.load()) packet->taskState.load()->SetCurrentState(enTaskStopped);
      break;
    case enFileList: OnFileList(message); break;
    case enUnZip: OnUnZip(message); break;
    case enNewFilePacket: OnNewPacket(packet); break;
    case enSetPrecedence: WithScheduler([&](CTransferCenter* s) { s->SetFilePacketPrecedence(packet); }); break;
    case enPrecedenceChanged:
      PostMessageW(GetMainWindowHandle(), WM_TASK_UPDATE, enTaskPrecedence, reinterpret_cast<LPARAM>(packet));
      break;
    default:
      break;
  }
}

// ---- new packets ------------------------------------------------------------------------------------

void CTransferManager::OnNewPacket(CFilePacket* packet) {
  if (packet == nullptr) return;
  if (packet->kind.load() == enGetFolder) {
    // Two requests within one millisecond still tell apart which is the newer.
    uint32_t now = platform::GetTickCount();
    // The signed difference also orders ticks across the wrap of the 32-bit counter. With the
    // latest at 1000, a request at tick 1000 gives 0 and becomes 1001; another at tick 1000 gives
    // -1 and becomes 1002.
    if (static_cast<int32_t>(now - latestListingTick_) <= 0) now = latestListingTick_ + 1;
    latestListingTick_ = now;
    packet->listingTick = now;
  }
  // False means the packet is parked or refused, and a refused one may already be deleted, so it
  // must not be touched again. The project id also has to be settled first, because the account is
  // looked up by it.
  if (!SetPacketProjectId(packet)) return;
  SetPacketOxtpServer(packet);
  SetPacketUserId(packet);
  WithScheduler([&](CTransferCenter* s) { s->StartTask(packet); });
}

void CTransferManager::RefusePacket(CFilePacket* packet, const char* why) {
  LOG4("Refused packet(%s): %s", U8(packet->remotePath).c_str(), why);
  if (CTaskState* task = packet->taskState.load()) {
    // The cause stays with the task, where its row shows it.
    task->AddFileError(packet->remotePath, Utf8ToWide(why));
    task->SetCurrentState(enTaskStopped);
  }
  // Last, since the packet is gone afterwards. Uploads and downloads stay alive with their stopped
  // task; other kinds end here.
  if (!IsTransferKind(packet->kind.load())) CFilePacketManager::Instance()->DeleteFilePacket(packet);
}

bool CTransferManager::SetPacketProjectId(CFilePacket* packet) {
  // Listings go on because they are what fills the map. While it is empty, a listing below the
  // root that has no project yet fails the lookup further down and is refused. The map is written
  // only on this thread, so reading it here needs no lock.
  if (packet->kind.load() != enGetFolder && projectMap_.empty()) {
    std::lock_guard<std::mutex> lock(mapLock_);
    // A packet posted twice is parked once, so the next root listing posts it again only once.
    if (std::find(lstWaitingPacket_.begin(), lstWaitingPacket_.end(), packet) == lstWaitingPacket_.end()) {
      lstWaitingPacket_.push_back(packet);
      LOG4("push in lstWaitingPacket");
    }
    return false;
  }
  // A packet that comes round again after a timeout was already resolved and its path already cut.
  // Looked up a second time, "docs\a.txt" would be taken for a project named "docs".
  if (packet->projectId != 0 && !packet->projectName.empty()) return true;
  const std::wstring& remote = packet->remotePath;
  // Without a backslash find returns npos and the whole path is the first part: "Alpha" gives
  // "Alpha", and so does "Alpha\docs". An empty path or a leading backslash gives an empty part.
  const std::wstring first = remote.substr(0, remote.find(L'\\'));
  if (first.empty()) {
    // Work on the remote root itself.
    packet->projectId = 0;
    return true;
  }
  auto it = projectMap_.find(first);
  if (it == projectMap_.end()) {
    // Sent with project id 0 it would act on the remote root: a delete there removes what it names.
    RefusePacket(packet, "unknown project");
    return false;
  }
  if (it->second == 0) {
    // A folder of the root without a project id: the path stays whole, relative to the remote root.
    packet->projectId = 0;
    packet->projectName.clear();
    return true;
  }
  packet->projectName = it->first;
  packet->projectId = it->second;
  if (remote == it->first) {
    packet->remotePath.clear();
  } else {
    const auto at = remote.find(it->first);
    // Cuts the project name and the backslash after it: in "Alpha\docs\a.txt" the name is found at
    // 0, so the rest starts at 0 + 5 + 1 = 6 and is "docs\a.txt". The minimum keeps the start
    // within the string, as substr throws beyond its end.
    if (at != std::wstring::npos) packet->remotePath = remote.substr(std::min(remote.size(), at + it->first.size() + 1));
  }
  return true;
}

void CTransferManager::SetPacketOxtpServer(CFilePacket* packet) {
  CConfigDb* config = CConfigDb::Instance();
  std::wstring host;
  int32_t tcpPort = 0, udpPort = 0;
  config->GetOrvixServer(-1, host, tcpPort, udpPort);
  packet->oxtpHost = host;
  packet->oxtpTcpPort = tcpPort;
  packet->oxtpUdpPort = udpPort;
  // Looked up on every pass, so a packet that is queued again takes the account configured at that
  // time.
  const auto account = config->GetOrvixAccount(packet->projectId);
  packet->oxtpUser = account.first;
  packet->oxtpPassword = account.second;
}

void CTransferManager::SetPacketUserId(CFilePacket* packet) {
  packet->userId = LeadingInt(CConfigDb::Instance()->GetLoginUserIdText());
}

void CTransferManager::Requeue(CFilePacket* packet) {
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr) return;
  message->Reset();
  message->type = enNewFilePacket;
  message->packet = packet;
  // The packet goes to the back of the queue and through OnNewPacket once more; a listing gets a
  // fresh tick there and counts as the newest request.
  PostTransferMsg(message);
}

// ---- results ----------------------------------------------------------------------------------------

void CTransferManager::OnFileMsg(CTransferMsg* message) {
  CFilePacket* packet = message->packet;
  if (packet == nullptr) return;
  // Null for packets that belong to no task, such as crash dump uploads, so each use below tests
  // it.
  CTaskState* task = packet->taskState.load();
  switch (message->subtype) {
    case enFileConnecting:
      if (task) task->SetCurrentState(enTaskConnecting);
      break;
    case enFileConnected:
      if (task) task->SetCurrentState(enTaskConnectError);
      break;
    case enFileConnectFailed:
      if (task) task->SetCurrentState(enTaskConnectBroken);
      break;
    case enFileComplete:
      LOG4("enFileComplete:%s!", U8(message->path).c_str());
      if (task) task->EndFile(static_cast<int32_t>(packet->listingTick));
      break;
    case enPacketComplete:
      OnPacketComplete(message);
      break;
    case enFileContinue:
      if (task) task->OnFileContinue(static_cast<int32_t>(packet->listingTick), message->value1);
      break;
    case enFilePacketError:
      LOG4("enFilePacketError:%s!", U8(message->path).c_str());
      break;
    case enFileTaskState8:
      if (task) task->SetCurrentState(enTaskSpare8);
      break;
    case enFileTaskState9:
      if (task) task->SetCurrentState(enTaskSpare9);
      break;
    default:
      break;
  }
}

void CTransferManager::OnPacketComplete(CTransferMsg* message) {
  CFilePacket* packet = message->packet;
  LOG4("enPacketComplete:%s!", U8(message->path).c_str());
  const int32_t kind = packet->kind.load();
  const HWND main = GetMainWindowHandle();
  const bool dumpUpload = IsDumpUpload(packet);
  // Dump uploads are left out, as their project is also removed from the root listing the window
  // gets.
  if (RefreshesFolder(kind) && !dumpUpload) {
    auto* item = new _UIMsgItem();
    item->kind = enFolderRefresh;
    // A refused rename changed nothing to list again: the row takes back its old name and the user hears why.
    if (kind == enRenameRemote && packet->refused.load()) {
      item->kind = enFolderRenameRefused;
      item->text1 = packet->renameOldName;
      item->text2 = packet->renameNewName;
    }
    PostUIMsgItem(main, WM_FOLDER_UPDATE, 0, item);
  }
  if (CTaskState* task = packet->taskState.load()) {
    task->SetCurrentState(enTaskFinished);
    task->EndFile(static_cast<int32_t>(packet->listingTick));
    task->SetSpeedText(L"");
    task->progress.store(100.0f);
    PostMessageW(task->window.load(), WM_TASK_UPDATE, enTaskRepaint, 0);
    // Comes after the state and progress are set, so the history is handed a finished task.
    CTaskStateManager::Instance()->UpdateHistory(task);
  }
  // Each dump that arrived whole is marked sent, so that the next root listing does not send it again;
  // a failed one stays pending.
  if (dumpUpload) {
    for (const std::wstring& stored : packet->storedFiles) {
      TaskHistoryRequest request;
      request.kind = enHistoryDumpUploaded;
      request.localPath = U8(stored);
      PostTaskHistory(request);
    }
  }
  // Every completion frees a worker (or the operation object): the dispatcher looks again.
  WithScheduler([](CTransferCenter* s) { s->StartTask(nullptr); });
  if (IsTransferKind(kind)) {
    // Last: whoever waits for the flag (the watched-folder upload) may free the packet at once.
    packet->completed.store(true);
    PostMessageW(main, WM_TASK_UPDATE, enTaskPacketComplete, reinterpret_cast<LPARAM>(packet));
  } else {
    packet->completed.store(true);
    CFilePacketManager::Instance()->DeleteFilePacket(packet);
  }
}

void CTransferManager::OnTaskStopOk(CFilePacket* packet) {
  LOG4("StopTask oK.");
  if (packet && packet->taskState.load()) packet->taskState.load()->SetCurrentState(enTaskStopped);
}

void CTransferManager::OnTaskDeleteOk(CFilePacket* packet) {
  LOG4("DeleteTask oK.");
  if (packet == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    // Taken off the parked list before the packet is freed; otherwise the next root listing would
    // read and requeue a dead pointer.
    lstWaitingPacket_.erase(std::remove(lstWaitingPacket_.begin(), lstWaitingPacket_.end(), packet),
                            lstWaitingPacket_.end());
  }
  // Read while the packet still exists, because the task is deleted after it.
  CTaskState* task = packet->taskState.load();
  CFilePacketManager::Instance()->DeleteFilePacket(packet);
  if (task != nullptr) CTaskStateManager::Instance()->DeleteTaskState(task);
}

void CTransferManager::OnFileList(CTransferMsg* message) {
  CFilePacket* packet = message->packet;
  const HWND main = GetMainWindowHandle();
  switch (message->subtype) {
    case enListReceived:
      FileListComplete(message);
      // FileListComplete only reads the packet, so it is freed here whether the listing was shown
      // or was out of date.
      CFilePacketManager::Instance()->DeleteFilePacket(packet);
      break;
    case enListEmpty: {
      auto* item = new _UIMsgItem();
      item->kind = enFolderMissing;
      // The path is copied into the item because the packet is deleted right after the post.
      if (packet != nullptr) item->text2 = packet->remotePath;  // names the folder in the error line
      PostUIMsgItem(main, WM_FOLDER_UPDATE, 0, item);
      CFilePacketManager::Instance()->DeleteFilePacket(packet);
      break;
    }
    case enListTimeout:
      if (packet) {
        LOG4("FileList,Request:%s timeout,Try again.", U8(packet->remotePath).c_str());
        // The packet is not deleted here, since the same object makes the next attempt.
        Requeue(packet);
      }
      break;
    case enListConnected:
      PostMessageW(main, WM_FILELIST_CONNECT, 0, enFileListConnected);
      LOG4("enFilelistConnect Ok!");
      break;
    case enListConnectFailed:
      PostMessageW(main, WM_FILELIST_CONNECT, 0, enFileListFailed);
      LOG4("enFilelistConnect Error!");
      break;
    case enListConnectBroken:
      PostMessageW(main, WM_FILELIST_CONNECT, 0, enFileListBroken);
      LOG4("enFilelistConnect Broken!");
      break;
    default:
      break;
  }
}

void CTransferManager::FileListComplete(CTransferMsg* message) {
  CFilePacket* packet = message->packet;
  // Only the answer to the newest request counts. If requests 500 and 501 are both out, the answer
  // to 500 is ignored, and a root listing ignored this way neither fills the map nor releases
  // parked packets.
  if (packet == nullptr || packet->listingTick != latestListingTick_) return;
  auto* item = new _UIMsgItem();
  item->kind = enFolderListing;
  item->text1 = packet->GetFirstFileName();
  item->text2 = message->path;
  item->projectId = packet->projectId;
  item->text3 = packet->projectName;
  // Only the listing of the remote root itself names the projects.
  if (packet->projectId == 0 && packet->remotePath.empty()) {
    LOG4("Root Dir");
    std::vector<ListedFolder> folders;
    if (ReadFolderListing(item->text2, &folders, nullptr)) {
      {
        std::lock_guard<std::mutex> lock(mapLock_);
        for (const ListedFolder& folder : folders) {
          // A folder without an id is recorded too, so packets for it are not refused as unknown;
          // one whose id is not allowed stays out, and packets for it are refused. Entries are
          // added or overwritten but not removed when a later listing lacks them.
          if (folder.projectId.empty() || IsAllowedProjectId(folder.projectId))
            projectMap_[folder.name] = LeadingInt(WideToUtf8(folder.projectId));
        }
      }
      std::wstring edited;
      // Removed from the text for the window only after the map has taken the name, so dump
      // uploads still find their project.
      if (RemoveListedFolder(item->text2, kDumpProject, &edited)) item->text2 = edited;
    }
    if (!projectMap_.empty()) {
      if (projectMap_.count(kDumpProject) != 0) {
        LOG4("find DumpFile Project.");
        TaskHistoryRequest request;
        request.kind = enHistorySendDumps;
        PostTaskHistory(request);
      } else {
        LOG4("Can't find DumpFile project.");
      }
    }
    std::deque<CFilePacket*> waiting;
    {
      std::lock_guard<std::mutex> lock(mapLock_);
      // Swapped out under the lock and requeued outside it. If the map is still empty, the packets
      // are parked in the fresh list until the next root listing, so this loop cannot feed itself.
      waiting.swap(lstWaitingPacket_);
    }
    LOG4("Get Project(%d) Ok", static_cast<int>(waiting.size()));
    for (CFilePacket* next : waiting) {
      LOG4("Set New Project Id=%d", next->projectId);
      Requeue(next);
    }
  }
  PostUIMsgItem(GetMainWindowHandle(), WM_FOLDER_UPDATE, 0, item);
}

void CTransferManager::OnUnZip(CTransferMsg* message) {
  CFilePacket* packet = message->packet;
  if (packet == nullptr) return;
  // Both outcomes keep the packet and send it through the scheduler again; other subtypes change
  // nothing.
  if (message->subtype == enUnZipTimeout) {
    LOG4("UnZip,Request:%s timeout,Try again.", U8(packet->remotePath).c_str());
    Requeue(packet);
  } else if (message->subtype == enUnZipReconnect) {
    LOG4(" UnZipReConnect! ");
    Requeue(packet);
  }
}
