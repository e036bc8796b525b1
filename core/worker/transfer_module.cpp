/*
 * Carries one packet at a time over a connection. TransferStart installs the packet and wakes the
 * task thread, which makes one request (a file, a remote folder or a listing) and returns. The
 * answer comes back as an event and leads to TransferNextFile or FinishOrContinue, which wakes the
 * task thread again or closes the packet, so no thread waits for a file to arrive. The walk, the
 * open file and the samples are shared under workLock_, which nested calls take again on the same
 * thread. BeepOn creates the connection and the threads, so it has to succeed before a packet can
 * move.
 */
#include "core/worker/transfer_module.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "core/tasks/file_packet.h"
#include "core/tasks/remote_path.h"
#include "core/tasks/task_state.h"
#include "core/tasks/transfer_interfaces.h"
#include "core/worker/worker_log.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

namespace {

// Indexed by the state's value, so the order must follow the state constants, and a new state also
// needs the bound in WorkerStateName raised.
constexpr const char* kStateNames[] = {
    "Idle",           "Connecting",         "ConnectOk",           "Interaction_SetFolder", "Interaction_Upload",
    "Interaction_Download", "Interaction_GetFolder", "Uploading",   "Downloading",           "TransferProgress",
    "TransferBegin",  "enTransferDone",     "enCheckFileBegin",    "enCheckFileEnd",        "Stopping"};

// These settings are shared by all workers in the process, and atomic because they can be changed
// while the threads run.
std::atomic<uint32_t> g_retryGapMs{10000};
std::atomic<int32_t> g_resendLimit{3};
std::atomic<IFolderWatcher*> g_folderWatcher{nullptr};

constexpr size_t kOxtpPathChars = 500;  // the OXTP remote path's buffer, terminator included

}  // namespace

const char* WorkerStateName(int32_t state) {
  return state >= 0 && state < 15 ? kStateNames[state] : "Unknown";
}

void SetFolderWatcher(IFolderWatcher* watcher) { g_folderWatcher.store(watcher); }

void CTransferModule::SetRetryGapMs(uint32_t ms) { g_retryGapMs.store(ms); }
void CTransferModule::SetResendLimit(int32_t count) { g_resendLimit.store(count); }

// The walk gets this worker as its sink, so its listing requests and failures come back to
// RequestListing and CountFailure.
CTransferModule::CTransferModule(ITransferCenter* center) : center_(center), walk_(this) {}

CTransferModule::~CTransferModule() {
  if (threads_) BeepOff();
}

// ---- start and stop ---------------------------------------------------------------------------------

bool CTransferModule::BeepOn() {
  const std::string prefix = "Worker(" + std::to_string(id_) + "):";
  // Taken before anything else is built, so a failure here leaves nothing to undo.
  ITransConnection* connection = TakeConnection(center_, 0, this, prefix.c_str());
  if (connection == nullptr) return false;
  connection_.store(connection);
  taskEvent_ = std::make_unique<platform::Event>(false, false);
  // A semaphore and not an event, because wake-ups must be counted: three queued callbacks need
  // three rounds of the callback thread.
  callbackSemaphore_ = std::make_unique<platform::Semaphore>(0, 0x7fffffff);
  timerEvent_ = std::make_unique<platform::Event>(false, false);
  countEvent_ = std::make_unique<platform::Event>(false, false);
  countStop_.Reset();
  threads_ = std::make_unique<CMultiThread2>();
  // The threads get raw pointers to the events, which therefore have to exist before Start and
  // outlive the threads; BeepOff keeps to the same order in reverse.
  threads_->AddEventTask(&TaskThreadEntry, taskEvent_.get(), this);
  threads_->AddSemaphoreTask(&CallbackThreadEntry, callbackSemaphore_.get(), this);
  threads_->AddTimerTask(&TimerThreadEntry, timerEvent_.get(), this, kTimerPeriodMs);
  threads_->AddEventTask(&CountThreadEntry, countEvent_.get(), this);
  if (!threads_->Start()) {
    WLOG(":CreateThread Error");
    // Also undoes a half-made start: the events are released and the connection is closed.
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
  // The exchange hands the pointer out once, so a repeated call does not close the connection a
  // second time.
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
  WLOG(":Out");
  return true;
}

void CTransferModule::SetTransferEngine(int32_t engine) {
  engine_.store(engine);
  WLOG(":Change Engine to:%s", engine == 0 ? "UDX" : "Orvix");
}

// Without a packet the state stays as it is, so a late step cannot move an idle worker out of
// idle. The tick stored with the state tells GetWorkState's caller how long it has lasted.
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
  // Cleared before any work begins, because QueueCallback drops events while it is set.
  done_.store(false);
  // Tells a count still running for the previous packet that its result is no longer wanted.
  runId_.fetch_add(1);
  countStop_.Reset();
  packet_.store(packet);
  CTaskState* task = packet->taskState.load();
  taskState_.store(task);
  // A finished task run again, or one the task pages reset, counts from zero; a stopped one resumes.
  if (task != nullptr && (task->status.load() == enTaskFinished || task->resetFlag.exchange(false)))
    task->ResetProgress();
  walk_.Reset(packet);
  fileToken_.store(0);
  currentFileSize_.store(0);
  // With a zero tick the first reconnect and the first retry of a run are not held back, provided
  // the tick count itself is already larger than the gap.
  lastReconnectTick_.store(0);
  lastRetryTick_.store(0);
  sampleCount_ = 0;
  transferring_ = false;
  resends_ = 0;
  fileOpen_ = false;
  if (packet->stopFlag.load()) {
    // Taken over: a later run must not restore the same work a second time.
    walk_.Restore(packet);
    // pathsPrepared is still true from the stopped run, so the task thread skips Prepare and goes
    // on with the restored walk.
    packet->stopFlag.store(false);
    WLOG(":check FilePacket StopFlag true");
  }
  if (task) task->SetCurrentState(enTaskConnecting);
  SetWorkSatet(enWorkConnecting);
  if (ITransConnection* connection = connection_.load()) connection->SetCallback(this);
  packet->started.store(true);
  // Comes last; the task thread cannot begin before this method returns, as it needs workLock_
  // too.
  if (taskEvent_) taskEvent_->Set();
}

void CTransferModule::SaveRemainingWork(CFilePacket* packet) {
  // An unprepared packet has no walk to keep, and its next run prepares it from the beginning.
  if (!packet->pathsPrepared.load()) return;
  walk_.Save(packet);
}

void CTransferModule::TransferStop(bool deleteFlag) {
  ScopedLock lock(workLock_);
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return;
  packet->stopFlag.store(true);
  packet->deleteFlag.store(deleteFlag);
  SetWorkSatet(enWorkStopping);
  // Events already queued for this task carry its pointer and no longer match, so the callback
  // thread ignores them.
  taskState_.store(nullptr);
  if (ITransConnection* connection = connection_.load()) connection->CancelTask();
  // Has to precede TransferDone, which empties the walk.
  SaveRemainingWork(packet);
  TransferDone();
}

// Lets go of the packet and brings the worker back to idle, for finished and stopped runs alike.
// The packet is not freed here; only the pointer is dropped.
void CTransferModule::TransferDone() {
  ScopedLock lock(workLock_);
  WLOG(":Enter");
  // The flag and the event together end the count thread's loop: one is tested, the other cuts its
  // wait short.
  done_.store(true);
  countStop_.Set();
  walk_.Reset(nullptr);
  packet_.store(nullptr);
  if (ITransConnection* connection = connection_.load()) connection->ClearTask();
  taskState_.store(nullptr);
  fileToken_.store(0);
  currentFileSize_.store(0);
  lastReconnectTick_.store(0);
  lastRetryTick_.store(0);
  transferring_ = false;
  resends_ = 0;
  // Stored directly, because SetWorkSatet refuses a change once packet_ is null.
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
  // Unsigned, so the gap is measured correctly across the tick's wrap. With the default of 10000
  // ms, calls that come sooner do nothing.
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
  // Kept apart from the reconnect's tick, so one kind of recovery does not delay the other.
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
  // Goes straight to the connection, past the gap that ReConnect keeps between two attempts. The
  // pointer was read before the work was cleared.
  if (connection) connection->ReConnect();
}

void CTransferModule::GetProgress(uint64_t out[5]) {
  ScopedLock lock(workLock_);
  // The samples come oldest first, and slots not yet filled read as 0.
  for (int i = 0; i < 5; ++i) out[i] = i < sampleCount_ ? samples_[i].bytes : 0;
}

// ---- task thread ------------------------------------------------------------------------------------

void CTransferModule::ReadMemoryZip(bool* found, bool* zip) const {
  // Whether the setting exists is reported apart from its value, so the connection can tell "not
  // set" from "set to 0".
  bool exists = false;
  const std::string value = CConfigDb::Instance()->GetMainValue("busememoryzip", exists);
  *found = exists;
  *zip = exists && LeadingInt(value) != 0;
}

// Puts the path below the user's own folder, with users grouped by 500: user 1234 and "Demo\a"
// give "1000/1234/Demo\a", since 1234 / 500 * 500 is 1000.
std::wstring CTransferModule::OxtpRemotePath(const std::wstring& path) const {
  const int32_t user = CConfigDb::Instance()->GetLoginUserId();
  wchar_t buffer[kOxtpPathChars];
  const int written = std::swprintf(buffer, kOxtpPathChars, L"%d/%d/%ls", user / 500 * 500, user, path.c_str());
  // Up to 499 characters fit. A longer path gives an empty string instead of a cut one, which
  // would name a different file; the senders count that as a failure.
  if (written < 0 || static_cast<size_t>(written) >= kOxtpPathChars) return std::wstring();
  return buffer;
}

void CTransferModule::SendUpload(CFilePacket* packet, const std::wstring& file) {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  currentLocalFile_ = file;
  std::wstring remote = JoinRemote(packet->remotePath, walk_.RelativeFolder());
  if (engine_.load() == 0) {
    bool found = false, zip = false;
    ReadMemoryZip(&found, &zip);
    connection->SendFile(file.c_str(), remote.c_str(), packet->userId, packet->projectId, found, zip);
    WLOG(":Sendfile:(%s) (UDX)", U8(file).c_str());
  } else {
    if (!packet->fileFlag) {
      const std::wstring base = WithoutTrailing(packet->localPath, L'/') + L"/";
      // The base ends in a slash, so "/upload/f" is not taken for something below "/up".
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
        // TransferNextFile has already moved the walk on or ended the run, so nothing more may be
        // sent from here.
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

void CTransferModule::SendDownload(CFilePacket* packet, const std::wstring& remote) {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  const std::wstring folder = walk_.DownloadFolder();
  // A whole folder (the OXTP engine) lands in a folder of its own name.
  const std::wstring name = LastPathPart(WithoutTrailing(remote, L'\\'));
  // The name comes from the remote side and decides where data is written. It must be a single
  // plain name and the result must lie under localPath; otherwise the file counts as failed and
  // the walk goes on.
  if (folder.empty() || !IsPlainRemoteName(name) || !IsLocalPathUnder(packet->localPath, folder + name)) {
    WLOG(":Refused download target:%s", U8(remote).c_str());
    CountFailure(remote, L"refused local path");
    TransferNextFile(true);
    return;
  }
  // Only after the checks, so a refused name leaves no directory behind.
  CreateDirectoryTree(folder);
  // Both names are recorded before the request, because a later error event is matched against
  // them.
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
    // This call takes the full local target, while the one for engine 0 takes just the folder.
    connection->DownloadFileOrvix(source.c_str(), (folder + name).c_str(), packet->oxtpHost.c_str(),
                                  packet->oxtpUser.c_str(), packet->oxtpPassword.c_str(), packet->oxtpTcpPort,
                                  packet->oxtpUdpPort);
    WLOG(":DownloadFile Msg has been sent:(%s) (Orvix)", U8(source).c_str());
  }
  SetWorkSatet(enWorkDownload);
}

// For a folder with no file whose sending would create it. The answer arrives as kCbCreateDir,
// which moves the walk on.
void CTransferModule::CreateRemoteFolder(CFilePacket* packet) {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  const std::wstring remote = JoinRemote(packet->remotePath, walk_.RelativeFolder());
  connection->CreateRemoteDir(remote.c_str(), packet->userId, packet->projectId);
  SetWorkSatet(enWorkUpload);
}

// Makes at most one request per wake-up; the event that answers it leads to the next one.
void CTransferModule::DoWork_TaskThread() {
  ScopedLock lock(workLock_);
  CFilePacket* packet = packet_.load();
  if (packet == nullptr) return;
  if (!packet->pathsPrepared.load()) {
    // Can call back into RequestListing and CountFailure before it returns.
    walk_.Prepare(engine_.load() == 0);
    packet->pathsPrepared.store(true);
  }
  if (packet_.load() != packet) return;  // the preparation may have ended the run
  const int32_t kind = packet->kind.load();
  if (IsUploadKind(kind)) {
    if (walk_.HasFile()) {
      SendUpload(packet, walk_.FrontFile());
    } else if (walk_.CreateRemoteFolderPending()) {
      CreateRemoteFolder(packet);
    } else if (!walk_.HasFolders()) {
      // The walk ended without a file to send: the run cannot wait for anything.
      FinishOrContinue();
    }
  } else if (IsDownloadKind(kind)) {
    if (walk_.HasFile()) {
      SendDownload(packet, walk_.FrontFile());
    } else if (!walk_.ListingPending()) {
      // Nothing to fetch and no answer on its way, so no event would ever wake this thread again.
      // With a listing pending, kCbFileList does that.
      FinishOrContinue();
    }
  }
  CTaskState* task = taskState_.load();
  // The packet is compared again because the steps above can have finished it. The mark is cleared
  // before the event is set, so one request starts one count.
  if (packet_.load() == packet && task != nullptr && task->countNeeded.load()) {
    task->countNeeded.store(false);
    if (countEvent_) countEvent_->Set();
  }
}

// ---- folder walk ------------------------------------------------------------------------------------

void CTransferModule::RequestListing(const std::wstring& remoteFolder) {
  CFilePacket* packet = packet_.load();
  if (ITransConnection* connection = connection_.load())
    connection->GetFolder(remoteFolder.c_str(), packet->userId, packet->projectId);
  SetWorkSatet(enWorkGetFolder);
}

bool CTransferModule::NextStep() {
  CFilePacket* packet = packet_.load();
  if (packet == nullptr || !walk_.NextStep()) return false;
  // Cleared so that a later run of the same packet prepares its walk anew.
  packet->pathsPrepared.store(false);
  // The packet is still used on the next line, so the center must not free it inside this call.
  if (center_) center_->OnPacketComplete(packet);
  WatchAfterUpload(packet);
  return true;
}

void CTransferModule::CompletePacket() {
  if (CTaskState* task = taskState_.load()) {
    if (!IsUploadKind(task->kind.load())) {
      // The order matters: a remote answer overwrites the totals, so they are raised to what
      // really arrived only after the wait. Uploads were counted from the local disk and need
      // neither.
      AwaitRemoteCount();
      RaiseDownloadTotals(0);
    }
    task->SetCurrentState(enTaskFinished);
    task->SetProgressPercent(100.0f);
    // Asks for a fresh count should the task be run again.
    task->countNeeded.store(true);
  }
  TransferDone();
}

void CTransferModule::FinishOrContinue() {
  // Held from the complete report to the packet's release (see HoldsPacketSettled).
  ScopedLock lock(workLock_);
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

void CTransferModule::CountFileFinished() {
  CTaskState* task = taskState_.load();
  // The open mark ensures that a file is counted once. With the nameless file events the file is
  // already closed when the session's own end comes through here.
  if (!fileOpen_ || task == nullptr) return;
  fileOpen_ = false;
  // fetch_add returns the old value, so the size is added again to get the new sum: 300 finished
  // and a file of 100 give 400.
  const uint64_t finished = task->finishedBytes.fetch_add(openFileSize_) + openFileSize_;
  task->filesDone.fetch_add(1);
  if (finished > task->doneBytes.load()) task->doneBytes.store(finished);
  KeepInHistory(task, false);
}

void CTransferModule::KeepInHistory(CTaskState* task, bool force) {
  const uint32_t now = platform::GetTickCount();
  // Limits how often running progress is written; a final count passes force and is written
  // regardless.
  if (!force && now - historyTick_.load() < kHistoryPeriodMs) return;
  historyTick_.store(now);
  CTaskStateManager::Instance()->UpdateHistory(task);
}

void CTransferModule::RaiseDownloadTotals(uint64_t currentSize) {
  CTaskState* task = taskState_.load();
  if (task == nullptr || IsUploadKind(task->kind.load())) return;
  const uint64_t bytes = task->finishedBytes.load() + currentSize;
  // Three files done, one failed and one open make 5: a stored count of 4 rises to 5, a stored 10
  // stays. Negative counters are taken as 0, since the cast would make them enormous.
  const uint64_t files = static_cast<uint64_t>(std::max(task->filesDone.load(), 0)) +
                         static_cast<uint64_t>(std::max(task->errorCount.load(), 0)) + (fileOpen_ ? 1u : 0u);
  if (bytes > task->totalBytes.load()) task->totalBytes.store(bytes);
  if (files > task->fileCount.load()) task->fileCount.store(files);
}

void CTransferModule::CountFailure(const std::wstring& name, const std::wstring& error) {
  CTaskState* task = taskState_.load();
  if (task == nullptr) return;
  task->AddFileError(name, error);
  // Written at once, without the time limit of KeepInHistory, so a failure is not lost between two
  // updates.
  CTaskStateManager::Instance()->UpdateHistory(task);
}

// Decides what becomes of the front file: arrived or failed, it leaves the walk; incomplete, it
// stays to be sent again.
void CTransferModule::TransferNextFile(bool failed) {
  WLOG("");
  ITransConnection* connection = connection_.load();
  // Without a connection nothing can confirm the file, so it counts as unfinished.
  const bool finished = connection != nullptr && connection->IsFileFinished();
  if (walk_.HasFile() && (failed || finished)) {
    if (!failed) CountFileFinished();
    // A task-less upload (the crash dumps) learns which of its files arrived; a task counts its own.
    CFilePacket* packet = packet_.load();
    if (!failed && packet != nullptr && taskState_.load() == nullptr && IsUploadKind(packet->kind.load())) {
      packet->storedFiles.push_back(walk_.FrontFile());
    }
    // Popped only after its name has been recorded, as FrontFile then means the next file.
    walk_.PopFile();
    resends_ = 0;
  } else if (walk_.HasFile()) {
    WLOG(":size mismatched");
    // The same file again, but not without end: past the limit it counts as failed.
    if (++resends_ > g_resendLimit.load()) {
      CountFailure(walk_.FrontFile(), L"size mismatched");
      walk_.PopFile();
      resends_ = 0;
    }
  } else {
    WLOG(":size mismatched");
  }
  // Reached in every case, so that the run either gets its next request or is closed.
  FinishOrContinue();
}
