#include "core/worker/transfer_module.h"

#include <sys/stat.h>

#include <cstdio>
#include <cwchar>

#include "core/tasks/file_packet.h"
#include "core/tasks/listing_text.h"
#include "core/tasks/remote_path.h"
#include "core/tasks/task_state.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/file_enum.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

namespace {

constexpr const char* kStateNames[] = {
    "Idle",           "Connecting",         "ConnectOk",           "Interaction_SetFolder", "Interaction_Upload",
    "Interaction_Download", "Interaction_GetFolder", "Uploading",   "Downloading",           "TransferProgress",
    "TransferBegin",  "enTransferDone",     "enCheckFileBegin",    "enCheckFileEnd",        "Stopping"};

std::atomic<uint32_t> g_retryGapMs{10000};
std::atomic<int32_t> g_resendLimit{3};
std::atomic<IFolderWatcher*> g_folderWatcher{nullptr};

constexpr size_t kOxtpPathChars = 500;  // the OXTP remote path's buffer, terminator included
constexpr int kMaxFolderDepth = 256;

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }
std::string U8(const std::wstring& text) { return WideToUtf8(text); }

// base and rel joined by one backslash; no leading backslash when base is empty.
std::wstring JoinRemote(const std::wstring& base, std::wstring rel) {
  while (!rel.empty() && rel.front() == L'\\') rel.erase(0, 1);
  if (base.empty()) return rel;
  if (rel.empty()) return base;
  return base.back() == L'\\' ? base + rel : base + L'\\' + rel;
}

std::wstring WithoutTrailing(std::wstring path, wchar_t sep) {
  while (path.size() > 1 && path.back() == sep) path.pop_back();
  return path;
}

bool IsUploadKind(int32_t kind) { return kind == enUpload || kind == enAutoUpload; }
bool IsDownloadKind(int32_t kind) { return kind == enDownload || kind == enAutoDownload; }

// What lstat says of a path: 0 missing or other, 1 folder (not a link), 2 file (or a link to one),
// 3 a link to a folder (never followed).
int EntryKind(const std::wstring& path) {
  const std::string p = WideToAnsi(path);
  struct stat st{};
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

uint64_t FileSizeOf(const std::wstring& path) {
  struct stat st{};
  return ::stat(WideToAnsi(path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

#define WLOG(format, ...) LOG4("Worker(%d)" format, id_ __VA_OPT__(, ) __VA_ARGS__)

const char* WorkerStateName(int32_t state) {
  return state >= 0 && state < 15 ? kStateNames[state] : "Unknown";
}

bool SpeedOfSamples(const ProgressSample* samples, int32_t count, uint64_t* speed) {
  if (count < 2) return false;
  const ProgressSample& oldest = samples[0];
  const ProgressSample& newest = samples[count - 1];
  const uint32_t elapsed = newest.tick - oldest.tick;
  if (elapsed == 0) {
    *speed = newest.bytes / static_cast<uint64_t>(count);
    return true;
  }
  if (newest.bytes < oldest.bytes) return false;
  *speed = (newest.bytes - oldest.bytes) * 1000u / elapsed;
  return true;
}

void SetFolderWatcher(IFolderWatcher* watcher) { g_folderWatcher.store(watcher); }

void CTransferModule::SetRetryGapMs(uint32_t ms) { g_retryGapMs.store(ms); }
void CTransferModule::SetResendLimit(int32_t count) { g_resendLimit.store(count); }

CTransferModule::CTransferModule(ITransferCenter* center) : center_(center) {}

CTransferModule::~CTransferModule() {
  if (threads_) BeepOff();
}

// ---- start and stop ---------------------------------------------------------------------------------

bool CTransferModule::BeepOn() {
  if (center_ == nullptr) {
    WLOG(":TransferCenter is null.");
    return false;
  }
  ITransConnection* connection = center_->GetConnection(0);
  if (connection == nullptr) {
    WLOG(":GetConnection error, return null.");
    return false;
  }
  connection_.store(connection);
  connection->SetCallback(this);
  taskEvent_ = std::make_unique<platform::Event>(false, false);
  callbackSemaphore_ = std::make_unique<platform::Semaphore>(0, 0x7fffffff);
  timerEvent_ = std::make_unique<platform::Event>(false, false);
  countEvent_ = std::make_unique<platform::Event>(false, false);
  countStop_.Reset();
  threads_ = std::make_unique<CMultiThread2>();
  threads_->AddEventTask(&TaskThreadEntry, taskEvent_.get(), this);
  threads_->AddSemaphoreTask(&CallbackThreadEntry, callbackSemaphore_.get(), this);
  threads_->AddTimerTask(&TimerThreadEntry, timerEvent_.get(), this, kTimerPeriodMs);
  threads_->AddEventTask(&CountThreadEntry, countEvent_.get(), this);
  if (!threads_->Start()) {
    WLOG(":CreateThread Error");
    BeepOff();
    return false;
  }
  return true;
}

bool CTransferModule::BeepOff() {
  WLOG(":Enter");
  // The count thread waits on the stop event and reads the done flag: both are set before the join.
  done_.store(true);
  countStop_.Set();
  if (threads_) threads_->Stop();
  threads_.reset();
  {
    ScopedLock lock(queueLock_);
    queue_.clear();
  }
  taskEvent_.reset();
  callbackSemaphore_.reset();
  timerEvent_.reset();
  countEvent_.reset();
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
  WLOG(":Out");
  return true;
}

void CTransferModule::SetTransferEngine(int32_t engine) {
  engine_.store(engine);
  WLOG(":Change Engine to:%s", engine == 0 ? "UDX" : "Orvix");
}

void CTransferModule::SetWorkSatet(int32_t state) {
  if (packet_.load() == nullptr) {
    WLOG(":Set Module State(%s) error", WorkerStateName(state));
    return;
  }
  workState_.store(state);
  stateTick_.store(platform::GetTickCount());
}

void CTransferModule::GetWorkState(int32_t* state, uint32_t* since) const {
  if (state) *state = workState_.load();
  if (since) *since = stateTick_.load();
}

void CTransferModule::TransferStart(CFilePacket* packet) {
  ScopedLock lock(workLock_);
  if (packet == nullptr) {
    WLOG(":Param pPacket is null");
    return;
  }
  WLOG("");
  done_.store(false);
  runId_.fetch_add(1);
  countStop_.Reset();
  packet_.store(packet);
  CTaskState* task = packet->taskState.load();
  taskState_.store(task);
  // A finished task run again, or one the task pages reset, counts from zero; a stopped one resumes.
  if (task != nullptr && (task->status.load() == enTaskFinished || task->resetFlag.exchange(false)))
    task->ResetProgress();
  relativeFolder_.clear();
  createRemoteFolder_ = false;
  fileToken_.store(0);
  currentFileSize_.store(0);
  lastReconnectTick_.store(0);
  lastRetryTick_.store(0);
  fileList_.clear();
  folderList_.clear();
  sampleCount_ = 0;
  transferring_ = false;
  resends_ = 0;
  listedFolder_.clear();
  if (packet->stopFlag.load()) {
    fileList_.assign(packet->pendingFiles.begin(), packet->pendingFiles.end());
    folderList_.assign(packet->pendingFolders.begin(), packet->pendingFolders.end());
    relativeFolder_ = packet->resumeFolder;
    // Taken over: a later run must not restore the same work a second time.
    packet->pendingFiles.clear();
    packet->pendingFolders.clear();
    packet->stopFlag.store(false);
    WLOG(":check FilePacket StopFlag true");
  }
  if (task) task->SetCurrentState(enTaskConnecting);
  SetWorkSatet(enWorkConnecting);
  if (ITransConnection* connection = connection_.load()) connection->SetCallback(this);
  packet->started.store(true);
  if (taskEvent_) taskEvent_->Set();
}

void CTransferModule::SaveRemainingWork(CFilePacket* packet) {
  if (!packet->pathsPrepared.load()) return;
  packet->pendingFiles.assign(fileList_.begin(), fileList_.end());
  packet->pendingFolders.assign(folderList_.begin(), folderList_.end());
  packet->resumeFolder = relativeFolder_;
}

void CTransferModule::TransferStop(bool deleteFlag) {
  ScopedLock lock(workLock_);
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return;
  packet->stopFlag.store(true);
  packet->deleteFlag.store(deleteFlag);
  SetWorkSatet(enWorkStopping);
  taskState_.store(nullptr);
  if (ITransConnection* connection = connection_.load()) connection->CancelTask();
  SaveRemainingWork(packet);
  TransferDone();
}

void CTransferModule::TransferDone() {
  ScopedLock lock(workLock_);
  WLOG(":Enter");
  done_.store(true);
  countStop_.Set();
  firstFile_ = true;
  fileList_.clear();
  folderList_.clear();
  packet_.store(nullptr);
  if (ITransConnection* connection = connection_.load()) connection->ClearTask();
  relativeFolder_.clear();
  taskState_.store(nullptr);
  createRemoteFolder_ = false;
  fileToken_.store(0);
  currentFileSize_.store(0);
  lastReconnectTick_.store(0);
  lastRetryTick_.store(0);
  transferring_ = false;
  resends_ = 0;
  listedFolder_.clear();
  workState_.store(enWorkIdle);
  WLOG(":Out");
}

// ---- watchdog services ------------------------------------------------------------------------------

void CTransferModule::ReConnect() {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) {
    WLOG(":Connection is null");
    return;
  }
  const uint32_t now = platform::GetTickCount();
  if (now - lastReconnectTick_.load() <= g_retryGapMs.load()) return;
  WLOG(":ReConnect begin");
  SetWorkSatet(enWorkConnecting);
  connection->ReConnect();
  lastReconnectTick_.store(now);
  WLOG(":ReConnect end");
}

void CTransferModule::Retry() {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) {
    WLOG(":Connection is null");
    return;
  }
  const uint32_t now = platform::GetTickCount();
  if (now - lastRetryTick_.load() <= g_retryGapMs.load()) {
    WLOG(":Retry is busy, skip");
    return;
  }
  WLOG(":Retry begin");
  connection->WakeUp();
  lastRetryTick_.store(now);
  WLOG(":Retry end");
}

void CTransferModule::ClearWorkSpace() {
  WLOG("");
  // The connection stays usable for the next packet: its work is cancelled and cleared, and its link
  // made anew, instead of stopping it for good.
  ITransConnection* connection = connection_.load();
  if (connection) connection->CancelTask();
  TransferDone();
  if (connection) connection->ReConnect();
}

void CTransferModule::GetProgress(uint64_t out[5]) {
  ScopedLock lock(workLock_);
  for (int i = 0; i < 5; ++i) out[i] = i < sampleCount_ ? samples_[i].bytes : 0;
}

// ---- task thread ------------------------------------------------------------------------------------

void CTransferModule::ReadMemoryZip(bool* found, bool* zip) const {
  bool exists = false;
  const std::string value = CConfigDb::Instance()->GetMainValue("busememoryzip", exists);
  *found = exists;
  *zip = exists && LeadingInt(value) != 0;
}

std::wstring CTransferModule::OxtpRemotePath(const std::wstring& path) const {
  const int32_t user = CConfigDb::Instance()->GetLoginUserId();
  wchar_t buffer[kOxtpPathChars];
  const int written = std::swprintf(buffer, kOxtpPathChars, L"%d/%d/%ls", user / 500 * 500, user, path.c_str());
  if (written < 0 || static_cast<size_t>(written) >= kOxtpPathChars) return std::wstring();
  return buffer;
}

void CTransferModule::SendUpload(CFilePacket* packet, const std::wstring& file) {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  currentLocalFile_ = file;
  std::wstring remote = JoinRemote(packet->remotePath, relativeFolder_);
  if (engine_.load() == 0) {
    bool found = false, zip = false;
    ReadMemoryZip(&found, &zip);
    connection->SendFile(file.c_str(), remote.c_str(), packet->userId, packet->projectId, found, zip);
    WLOG(":Sendfile:(%s) (UDX)", U8(file).c_str());
  } else {
    if (!packet->fileFlag) {
      const std::wstring base = WithoutTrailing(packet->localPath, L'/') + L"/";
      if (file.compare(0, base.size(), base) == 0)
        remote = JoinRemote(remote, LocalToRemoteSeparators(file.substr(base.size())));
    }
    std::wstring target = remote;
    const auto slash = file.find_last_of(L'/');
    if (slash != std::wstring::npos) {
      target = OxtpRemotePath(remote);
      if (target.empty()) {
        CountFailure(file, L"remote path too long");
        TransferNextFile(true);
        return;
      }
      if (target.back() != L'\\' && target.back() != L'/') target += L'\\';
      target += file.substr(slash + 1);
    }
    connection->SendFileOrvix(file.c_str(), target.c_str(), packet->oxtpHost.c_str(), packet->oxtpUser.c_str(),
                              packet->oxtpPassword.c_str(), packet->oxtpTcpPort, packet->oxtpUdpPort);
    WLOG(":Send File :(%s) (Orvix)", U8(file).c_str());
  }
  SetWorkSatet(enWorkUpload);
}

std::wstring CTransferModule::DownloadFolder(CFilePacket* packet) const {
  std::wstring folder = packet->localPath;
  if (folder.empty()) return folder;
  if (folder.back() != L'/') folder += L'/';
  std::wstring relative = RemoteToLocalSeparators(relativeFolder_);
  while (!relative.empty() && relative.front() == L'/') relative.erase(0, 1);
  folder += relative;
  if (folder.back() != L'/') folder += L'/';
  if (!IsLocalPathUnder(packet->localPath, folder)) return std::wstring();
  return folder;
}

void CTransferModule::SendDownload(CFilePacket* packet, const std::wstring& remote) {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  const std::wstring folder = DownloadFolder(packet);
  // A whole folder (the OXTP engine) lands in a folder of its own name.
  const std::wstring name = LastPathPart(WithoutTrailing(remote, L'\\'));
  if (folder.empty() || !IsPlainRemoteName(name) || !IsLocalPathUnder(packet->localPath, folder + name)) {
    WLOG(":Refused download target:%s", U8(remote).c_str());
    CountFailure(remote, L"refused local path");
    TransferNextFile(true);
    return;
  }
  CreateDirectoryTree(folder);
  currentLocalFile_ = folder + name;
  currentRemoteFile_ = remote;
  if (engine_.load() == 0) {
    bool found = false, zip = false;
    ReadMemoryZip(&found, &zip);
    connection->DownloadFile(remote.c_str(), folder.c_str(), packet->userId, packet->projectId, found, zip);
    WLOG(":DownloadFile Msg has been sent:(%s) (UDX)", U8(remote).c_str());
  } else {
    const std::wstring source = OxtpRemotePath(remote);
    if (source.empty()) {
      CountFailure(remote, L"remote path too long");
      TransferNextFile(true);
      return;
    }
    connection->DownloadFileOrvix(source.c_str(), (folder + name).c_str(), packet->oxtpHost.c_str(),
                                  packet->oxtpUser.c_str(), packet->oxtpPassword.c_str(), packet->oxtpTcpPort,
                                  packet->oxtpUdpPort);
    WLOG(":DownloadFile Msg has been sent:(%s) (Orvix)", U8(source).c_str());
  }
  SetWorkSatet(enWorkDownload);
}

void CTransferModule::CreateRemoteFolder(CFilePacket* packet) {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  const std::wstring remote = JoinRemote(packet->remotePath, relativeFolder_);
  connection->CreateRemoteDir(remote.c_str(), packet->userId, packet->projectId);
  SetWorkSatet(enWorkUpload);
}

void CTransferModule::DoWork_TaskThread() {
  ScopedLock lock(workLock_);
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return;
  if (!packet->pathsPrepared.load()) {
    PreparePacket(packet);
    packet->pathsPrepared.store(true);
  }
  if (packet_.load() != packet) return;  // the preparation may have ended the run
  const int32_t kind = packet->kind.load();
  if (IsUploadKind(kind)) {
    if (!fileList_.empty()) {
      SendUpload(packet, fileList_.front());
    } else if (createRemoteFolder_) {
      CreateRemoteFolder(packet);
    } else if (folderList_.empty()) {
      // The walk ended without a file to send: the run cannot wait for anything.
      FinishOrContinue();
    }
  } else if (IsDownloadKind(kind)) {
    if (!fileList_.empty()) {
      SendDownload(packet, fileList_.front());
    } else if (listedFolder_.empty()) {
      FinishOrContinue();
    }
  }
  CTaskState* task = taskState_.load();
  if (packet_.load() == packet && task != nullptr && task->countNeeded.load()) {
    bytesBeforeFile_.store(0);
    task->countNeeded.store(false);
    if (countEvent_) countEvent_->Set();
  }
}

// ---- folder walk ------------------------------------------------------------------------------------

void CTransferModule::PreparePacket(CFilePacket* packet) {
  const int32_t kind = packet->kind.load();
  const bool udx = engine_.load() == 0;
  if (IsUploadKind(kind)) {
    for (const FileNameItem& item : packet->fileList) {
      if (udx && item.isFolder) {
        folderList_.push_back(item.name);
      } else {
        fileList_.push_back(item.name);
      }
    }
    if (fileList_.empty()) AnalyzeNextFolder();
  } else if (IsDownloadKind(kind)) {
    if (packet->fileList.empty()) return;
    for (const FileNameItem& item : packet->fileList) {
      const std::wstring path = JoinRemote(packet->remotePath, item.name);
      if (udx && item.isFolder) {
        folderList_.push_back(path);
      } else {
        fileList_.push_back(path);
      }
    }
    if (fileList_.empty() && !folderList_.empty()) RequestNextFolder();
  }
}

void CTransferModule::AnalyzeNextFolder() {
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return;
  const std::wstring base = WithoutTrailing(packet->localPath, L'/') + L"/";
  while (!folderList_.empty() && fileList_.empty()) {
    std::wstring folder = folderList_.front();
    folderList_.pop_front();
    if (folder.back() != L'/') folder += L'/';
    if (folder.compare(0, base.size(), base) == 0)
      relativeFolder_ = LocalToRemoteSeparators(folder.substr(base.size() - 1));
    CFileEnum entries;
    if (!entries.Open(folder)) {
      WLOG(":OpenDir:%s Failed,Err:%d", U8(folder).c_str(), errno);
      CountFailure(folder, L"cannot open the folder");
      continue;
    }
    bool any = false;
    std::wstring name, extension;
    for (;;) {
      extension.clear();
      const int kindOfEntry = entries.Next(name, extension);
      if (kindOfEntry == CFileEnum::kEnded) break;
      if (kindOfEntry == CFileEnum::kDotEntry) continue;
      any = true;
      const std::wstring full = folder + name + (extension.empty() ? L"" : L"." + extension);
      switch (EntryKind(full)) {
        case 1:
          folderList_.push_back(full + L"/");
          break;
        case 2:
          fileList_.push_back(full);
          break;
        case 3:
          WLOG(":Skip folder link:%s", U8(full).c_str());
          break;
        default:
          break;
      }
    }
    if (!any) {
      createRemoteFolder_ = true;
      return;
    }
    createRemoteFolder_ = false;
  }
}

void CTransferModule::RequestNextFolder() {
  CFilePacket* packet = packet_.load();
  ITransConnection* connection = connection_.load();
  if (packet == nullptr || folderList_.empty()) return;
  const std::wstring folder = folderList_.front();
  const std::wstring root = packet->remotePath;
  if (root.empty()) {
    relativeFolder_ = folder;
  } else if (folder.compare(0, root.size(), root) == 0) {
    relativeFolder_ = folder.substr(root.size());
  }
  folderList_.pop_front();
  listedFolder_ = folder;
  if (connection) connection->GetFolder(folder.c_str(), packet->userId, packet->projectId);
  SetWorkSatet(enWorkGetFolder);
}

bool CTransferModule::ParseFolderListing(const std::wstring& text) {
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return false;
  fileList_.clear();
  const std::wstring base = listedFolder_;
  listedFolder_.clear();
  std::vector<ListedFolder> folders;
  std::vector<std::wstring> files;
  if (!ReadFolderListing(text, &folders, &files)) {
    // An unreadable listing is one failed folder: the run goes on with the others.
    WLOG(":Listing of %s unreadable", U8(base).c_str());
    CountFailure(base, L"listing unreadable");
    FinishOrContinue();
    return false;
  }
  for (const ListedFolder& folder : folders) {
    if (!IsPlainRemoteName(folder.name)) {
      WLOG(":Refused folder name from the listing:%s", U8(folder.name).c_str());
      CountFailure(JoinRemote(base, folder.name), L"refused name");
      continue;
    }
    folderList_.push_back(JoinRemote(base, folder.name) + L"\\");
  }
  for (const std::wstring& name : files) {
    if (!IsPlainRemoteName(name)) {
      WLOG(":Refused file name from the listing:%s", U8(name).c_str());
      CountFailure(JoinRemote(base, name), L"refused name");
      continue;
    }
    fileList_.push_back(JoinRemote(base, name));
  }
  if (!fileList_.empty()) return true;
  // The folder holds no file: it is made here, with or without sub-folders.
  const std::wstring folder = DownloadFolder(packet);
  if (!folder.empty()) CreateDirectoryTree(folder);
  if (NextStep()) {
    CompletePacket();
  } else if (taskEvent_) {
    taskEvent_->Set();
  }
  return false;
}

bool CTransferModule::NextStep() {
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return false;
  if (!fileList_.empty()) return false;
  if (!folderList_.empty()) {
    if (IsUploadKind(packet->kind.load())) {
      AnalyzeNextFolder();
      // Every folder left was unreadable: nothing more to wait for.
      if (fileList_.empty() && !createRemoteFolder_) return NextStep();
    } else {
      RequestNextFolder();
    }
    return false;
  }
  if (!listedFolder_.empty() || createRemoteFolder_) return false;
  packet->pathsPrepared.store(false);
  if (center_) center_->OnPacketComplete(packet);
  WatchAfterUpload(packet);
  return true;
}

void CTransferModule::AwaitRemoteCount() {
  if (!countAsked_.load() || countAnswered_.IsSet()) return;
  ITransConnection* connection = center_ ? center_->GetCountConnection() : nullptr;
  if (connection == nullptr) return;
  std::wstring path;
  int32_t projectId = 0;
  {
    std::lock_guard<std::mutex> lock(countLock_);
    path = countPath_;
    projectId = countProject_;
  }
  connection->QueryRemoteProgress(path.c_str(), center_->GetCountUserId(), projectId, false, this);
  if (!countAnswered_.Wait(kCountAnswerWaitMs)) WLOG(":No remote count within %u ms", kCountAnswerWaitMs);
}

void CTransferModule::CompletePacket() {
  if (CTaskState* task = taskState_.load()) {
    if (!IsUploadKind(task->kind.load())) AwaitRemoteCount();
    task->SetCurrentState(enTaskFinished);
    task->SetProgressPercent(100.0f);
    task->countNeeded.store(true);
  }
  TransferDone();
}

void CTransferModule::FinishOrContinue() {
  if (NextStep()) {
    CompletePacket();
  } else if (taskEvent_) {
    taskEvent_->Set();
  }
}

void CTransferModule::WatchAfterUpload(CFilePacket* packet) {
  if (!packet->watchAfterUpload || !IsUploadKind(packet->kind.load())) return;
  CTaskState* task = taskState_.load();
  const std::wstring remote = WatchedRemoteFolder(*packet, task ? task->GetRemotePath() : std::wstring());
  if (IFolderWatcher* watcher = g_folderWatcher.load()) watcher->WatchFolder(packet->GetFirstFileName(), remote);
}

void CTransferModule::CountFailure(const std::wstring& name, const std::wstring& error) {
  CTaskState* task = taskState_.load();
  if (task == nullptr) return;
  task->AddFileError(name, error);
  CTaskStateManager::Instance()->UpdateHistory(task);
}

void CTransferModule::TransferNextFile(bool failed) {
  WLOG("");
  ITransConnection* connection = connection_.load();
  const bool finished = connection != nullptr && connection->IsFileFinished();
  if (!fileList_.empty() && (failed || finished)) {
    // A task-less upload (the crash dumps) learns which of its files arrived; a task counts its own.
    CFilePacket* packet = packet_.load();
    if (!failed && packet != nullptr && taskState_.load() == nullptr && IsUploadKind(packet->kind.load())) {
      packet->storedFiles.push_back(fileList_.front());
    }
    fileList_.pop_front();
    resends_ = 0;
    if (CTaskState* task = taskState_.load()) bytesBeforeFile_.store(task->doneBytes.load());
  } else if (!fileList_.empty()) {
    WLOG(":size mismatched");
    // The same file again, but not without end: past the limit it counts as failed.
    if (++resends_ > g_resendLimit.load()) {
      CountFailure(fileList_.front(), L"size mismatched");
      fileList_.pop_front();
      resends_ = 0;
    }
  } else {
    WLOG(":size mismatched");
  }
  if (NextStep()) {
    CompletePacket();
  } else if (taskEvent_) {
    taskEvent_->Set();
  }
}

// ---- callbacks --------------------------------------------------------------------------------------

void CTransferModule::QueueCallback(CallbackInfo info) {
  ScopedLock lock(queueLock_);
  if (done_.load() || !callbackSemaphore_) return;
  info.taskState = taskState_.load();
  queue_.push_back(std::move(info));
  callbackSemaphore_->Release(1);
}

void CTransferModule::OnConnecting() {
  CallbackInfo info;
  info.code = kCbConnecting;
  QueueCallback(std::move(info));
}

void CTransferModule::OnConnectOk() {
  WLOG(":OnConnectOk");
  CallbackInfo info;
  info.code = kCbConnectOk;
  QueueCallback(std::move(info));
}

void CTransferModule::OnConnectError() {
  CallbackInfo info;
  info.code = kCbConnectError;
  QueueCallback(std::move(info));
}

void CTransferModule::OnConnectBroken() {
  CallbackInfo info;
  info.code = kCbConnectBroken;
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileBegin(const wchar_t* path, uint64_t size) {
  CallbackInfo info;
  info.code = kCbFileBegin;
  info.text1 = Text(path);
  for (auto& c : info.text1)
    if (c == L'/') c = L'\\';
  info.value = size;
  currentFileSize_.store(size);
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileDone(const wchar_t* path) {
  CallbackInfo info;
  info.code = kCbFileDone;
  info.text1 = Text(path);
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileError(const wchar_t* path, const wchar_t* text) {
  CallbackInfo info;
  info.code = kCbFileError;
  info.text1 = Text(path);
  info.text3 = Text(text);
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileList(const wchar_t* listing) {
  CallbackInfo info;
  info.code = kCbFileList;
  info.text2 = Text(listing);
  QueueCallback(std::move(info));
}

void CTransferModule::OnCreateDir(const wchar_t* path, bool ok) {
  CallbackInfo info;
  info.code = kCbCreateDir;
  info.text1 = Text(path);
  info.flag = ok;
  QueueCallback(std::move(info));
}

void CTransferModule::OnRemoteProgress(uint64_t files, uint64_t bytes, int32_t /*code*/) {
  CTaskState* task = taskState_.load();
  if (task == nullptr) return;
  if (files == task->fileCount.load() || bytes == task->totalBytes.load()) remoteCountSettled_.store(true);
  task->fileCount.store(files);
  task->totalBytes.store(bytes);
  countAnswered_.Set();
}

void CTransferModule::OnCancelFile(const wchar_t* path, bool isUpload) {
  CallbackInfo info;
  info.code = kCbCancelFile;
  info.text1 = Text(path);
  info.upload = isUpload;
  QueueCallback(std::move(info));
}

void CTransferModule::OnSetRemoteDir(const wchar_t* folder, const wchar_t* text, int32_t value) {
  CallbackInfo info;
  info.code = kCbSetRemoteDir;
  info.text1 = Text(text);
  info.text2 = Text(folder);
  info.flag = (value & 0xFF) != 0;
  QueueCallback(std::move(info));
}

void CTransferModule::OnCancelAck(const wchar_t* path, bool isUpload) {
  CallbackInfo info;
  info.code = kCbCancelAck;
  info.text1 = Text(path);
  info.upload = isUpload;
  QueueCallback(std::move(info));
}

void CTransferModule::OnCheckFileBegin(const wchar_t* path) {
  CallbackInfo info;
  info.code = kCbCheckBegin;
  info.text1 = Text(path);
  QueueCallback(std::move(info));
}

void CTransferModule::OnCheckFileEnd(const wchar_t* path, int32_t error) {
  CallbackInfo info;
  info.code = kCbCheckEnd;
  info.text1 = Text(path);
  info.flag = error != 0;
  QueueCallback(std::move(info));
}

void CTransferModule::DoWork_CallBackThread() {
  CallbackInfo info;
  {
    ScopedLock lock(queueLock_);
    if (queue_.empty()) return;
    info = std::move(queue_.front());
    queue_.pop_front();
  }
  CFilePacket* stopped = nullptr;
  bool report = false;
  {
    ScopedLock lock(workLock_);
    // An event queued before a stop or for an earlier run belongs to no packet in hand now.
    if (!done_.load() && info.taskState == taskState_.load()) report = HandleEvent(info, &stopped);
  }
  if (report && center_) center_->OnTaskStopped(stopped);
  ScopedLock lock(queueLock_);
  if (done_.load() && !queue_.empty()) {
    WLOG(":bDone=%s, clear other callbackinfo.", "true");
    queue_.clear();
  }
}

bool CTransferModule::HandleEvent(const CallbackInfo& info, CFilePacket** stopped) {
  CTaskState* ts = info.taskState;
  CFilePacket* packet = packet_.load();
  switch (info.code) {
    case kCbConnecting:
      if (ts) ts->SetCurrentState(enTaskConnecting);
      WLOG(":Session Connecting");
      break;
    case kCbConnectOk:
      if (ts) ts->SetCurrentState(enTaskConnected);
      workState_.store(packet ? enWorkConnectOk : enWorkIdle);
      WLOG(":Session ConnectedOk");
      break;
    case kCbConnectError:
      if (ts) ts->SetCurrentState(enTaskConnectError);
      WLOG(":Session ConnectedError");
      break;
    case kCbConnectBroken:
      WLOG(":Session ConnectedBroken");
      break;
    case kCbFileBegin:
      if (ts) {
        fileToken_.store(ts->BeginFile(info.text1, info.value));
        if (firstFile_) {
          firstFile_ = false;
          ts->filesDone.store(0);
        }
      }
      if (engine_.load() == 0) currentLocalFile_ = info.text1;
      SetWorkSatet(enWorkProgress);
      transferring_ = true;
      if (center_) {
        CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
        if (message) {
          message->Reset();
          message->type = enFileMsg;
          message->subtype = enFileBegin;
          message->packet = packet;
          center_->PostTransferMsg(message);
        }
      }
      WLOG(":File:%s, size:%llu. Begin.", U8(info.text1).c_str(), static_cast<unsigned long long>(info.value));
      break;
    case kCbFileDone:
      WLOG(":file:%s Done.", U8(info.text1).c_str());
      SetWorkSatet(enWorkTransferDone);
      if (ts) {
        ts->filesDone.fetch_add(1);
        if (ts->doneBytes.load() == bytesBeforeFile_.load()) ts->doneBytes.fetch_add(currentFileSize_.load());
      }
      currentRemoteFile_.clear();
      sampleCount_ = 0;
      resetSamples_ = true;
      if (engine_.load() != 0 && info.text1.empty()) break;
      TransferNextFile(false);
      break;
    case kCbFileError:
      WLOG(":File: %s, Err:%s", U8(info.text1).c_str(), U8(info.text3).c_str());
      currentRemoteFile_.clear();
      sampleCount_ = 0;
      resetSamples_ = true;
      CountFailure(info.text1, info.text3);
      TransferNextFile(true);
      break;
    case kCbFileList:
      if (ParseFolderListing(info.text2) && taskEvent_) taskEvent_->Set();
      break;
    case kCbCreateDir:
      WLOG(":CreateRemoteDir:%s,%s", U8(info.text1).c_str(), info.flag ? "ok" : "error");
      createRemoteFolder_ = false;
      FinishOrContinue();
      break;
    case kCbCancelFile:
      WLOG(":Cancel file :%s ,%s", U8(info.text1).c_str(), info.upload ? "Upload" : "Download");
      if (packet) {
        // Kept as a stop keeps it, and the scheduler told, so the packet can be run again.
        SaveRemainingWork(packet);
        packet->stopFlag.store(true);
        if (ts) ts->SetCurrentState(enTaskStopped);
        TransferDone();
        WLOG(":Packet StopFlag=true, Leave Workspace");
        *stopped = packet;
        return true;
      }
      if (ts) ts->SetCurrentState(enTaskStopped);
      TransferDone();
      WLOG(":Packet = null, Leave Workspace");
      break;
    case kCbSetRemoteDir:
      WLOG(":SetRemoteDir:%s, File:%s, %s", U8(info.text2).c_str(), U8(info.text1).c_str(), info.flag ? "Ok" : "Error");
      if (!info.flag) {
        // The file cannot go to its folder: it failed, and the next one follows.
        CountFailure(fileList_.empty() ? info.text2 : fileList_.front(), L"cannot set the remote folder");
        TransferNextFile(true);
      }
      break;
    case kCbCancelAck:
      WLOG(":Ack Cancel file :%s ,%s", U8(info.text1).c_str(), info.upload ? "Upload" : "Download");
      if (packet) {
        if (packet->stopFlag.load() && ts) ts->SetCurrentState(enTaskStopped);
        WLOG(":Packet StopFlag=true, Leave Workspace");
      } else {
        if (ts) ts->SetCurrentState(enTaskStopped);
        WLOG(":Packet = null, Leave Workspace");
      }
      TransferDone();
      *stopped = packet;
      return true;
    case kCbCheckBegin:
      WLOG(":Check file begin:%s", U8(info.text1).c_str());
      SetWorkSatet(enWorkCheckFileBegin);
      break;
    case kCbCheckEnd:
      WLOG(":Check file end:%s", U8(info.text1).c_str());
      SetWorkSatet(enWorkCheckFileEnd);
      if (info.flag) WLOG(":Check file Error:%s,Errid:%d", U8(info.text1).c_str(), 1);
      break;
    default:
      break;
  }
  return false;
}

// ---- timer thread -----------------------------------------------------------------------------------

void CTransferModule::DoWork_TimerThread() {
  ScopedLock lock(workLock_);
  CTaskState* task = taskState_.load();
  if (task == nullptr || !transferring_) return;
  if (resetSamples_) {
    sampleCount_ = 0;
    resetSamples_ = false;
  }
  const uint32_t now = platform::GetTickCount();
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  uint64_t transferred = 0;
  float fraction = 0.0f;
  if (engine_.load() != 0) {
    uint64_t sessionBytes = 0;
    connection->GetSizes(transferred, sessionBytes, fraction);
    if (transferred == 0) return;
    task->doneBytes.store(sessionBytes);
  } else {
    connection->GetTransferred(transferred, fraction);
    if (transferred == 0) return;
    const uint64_t total = bytesBeforeFile_.load() + transferred;
    if (total > task->doneBytes.load()) task->doneBytes.store(total);
  }
  const uint64_t size = currentFileSize_.load();
  if (size != 0) fraction = static_cast<float>(static_cast<double>(transferred) / static_cast<double>(size));
  task->OnFileProgress(fileToken_.load(), fraction, transferred, static_cast<int32_t>(now));
  if (sampleCount_ < 5) {
    samples_[sampleCount_++] = ProgressSample{transferred, now};
  } else {
    for (int i = 0; i < 4; ++i) samples_[i] = samples_[i + 1];
    samples_[4] = ProgressSample{transferred, now};
  }
  if (samples_[0].bytes >= size) {
    WLOG(":SendAll FileSize:%llu", static_cast<unsigned long long>(size));
    return;
  }
  uint64_t speed = 0;
  if (!SpeedOfSamples(samples_, sampleCount_, &speed)) return;
  wchar_t text[20];
  FormatSpeed(static_cast<uint32_t>(speed), text);
  if (speed > 52428800u || speed < 1000u) {
    WLOG(":speed=%s(%llu,%llu,%llu,%llu,%llu), time=%u,m_nIndex=%d", U8(text).c_str(),
         static_cast<unsigned long long>(samples_[0].bytes), static_cast<unsigned long long>(samples_[1].bytes),
         static_cast<unsigned long long>(samples_[2].bytes), static_cast<unsigned long long>(samples_[3].bytes),
         static_cast<unsigned long long>(samples_[4].bytes), samples_[sampleCount_ - 1].tick - samples_[0].tick,
         sampleCount_);
  }
  task->SetSpeedText(text);
}

// ---- count thread -----------------------------------------------------------------------------------

bool CTransferModule::CountLocalSize(const std::wstring& path, uint64_t* files, uint64_t* bytes, int depth) {
  if (done_.load() || depth > kMaxFolderDepth) return false;
  const int kind = EntryKind(path);
  if (kind == 0 || kind == 3) return false;  // missing, or a link to a folder (never followed)
  if (kind == 2) {
    *bytes += FileSizeOf(path);
    return false;
  }
  CFileEnum entries;
  if (!entries.Open(path)) return false;
  std::wstring name, extension;
  while (!done_.load()) {
    extension.clear();
    const int entry = entries.Next(name, extension);
    if (entry == CFileEnum::kEnded) break;
    if (entry == CFileEnum::kDotEntry) continue;
    const std::wstring full = WithoutTrailing(path, L'/') + L"/" + name + (extension.empty() ? L"" : L"." + extension);
    const int sub = EntryKind(full);
    if (sub == 1) {
      CountLocalSize(full, files, bytes, depth + 1);
    } else if (sub == 2) {
      *bytes += FileSizeOf(full);
      *files += 1;
    }
  }
  return true;
}

void CTransferModule::DoWork_CountThread() {
  CTaskState* task = taskState_.load();
  CFilePacket* packet = packet_.load();
  if (task == nullptr || packet == nullptr) return;
  const uint32_t run = runId_.load();
  const int32_t kind = task->kind.load();
  if (IsUploadKind(kind)) {
    uint64_t files = 0, bytes = 0;
    CountLocalSize(packet->uploadRoot, &files, &bytes, 0);
    if (run == runId_.load() && !done_.load()) {
      task->fileCount.store(files);
      task->totalBytes.store(bytes);
    }
    return;
  }
  remoteCountSettled_.store(false);
  countAnswered_.Reset();
  countAsked_.store(false);
  task->fileCount.store(0);
  task->totalBytes.store(0);
  const std::wstring path = JoinRemote(packet->remotePath, packet->GetFirstFileName());
  const int32_t projectId = packet->projectId;
  {
    std::lock_guard<std::mutex> lock(countLock_);
    countPath_ = path;
    countProject_ = projectId;
  }
  bool first = true;
  while (!done_.load() && !remoteCountSettled_.load() && run == runId_.load()) {
    ITransConnection* connection = center_ ? center_->GetCountConnection() : nullptr;
    if (connection == nullptr) break;
    connection->QueryRemoteProgress(path.c_str(), center_->GetCountUserId(), projectId, first, this);
    countAsked_.store(true);  // after the start went out, so that a later query finds its count
    first = false;
    countStop_.Wait(kCountPeriodMs);
  }
}
