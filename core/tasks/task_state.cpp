/*
 * Keeps the live state of each transfer task, the registry that owns these states, and the
 * hand-over of their rows to the history. BeginFile returns a token that the progress, continue
 * and end calls must bring back, so a late call carrying an older token is dropped. Texts are
 * guarded by the state's own lock, while the numbers are atomics that can be read without it. The
 * manager builds a request from a state and, for adds and updates, its packet, and posts it to the
 * one process-wide sink.
 */
#include "core/tasks/task_state.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/messages/window_messages.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_history.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"

using platform::ScopedLock;

namespace {

// Not owned: a clock set here has to outlive its use. Null means the platform's tick count.
std::atomic<const platform::Clock*> g_clock{nullptr};
// Calls into the sink hold the lock shared, so that once SetTaskHistorySink returns no call into the
// previous sink is still running and its owner may be destroyed.
std::shared_mutex g_historySinkLock;
ITaskHistorySink* g_historySink = nullptr;

std::wstring PercentText(float percent) {
  wchar_t text[32];
  // A value too wide for the text leaves it unterminated: nothing is shown rather than what follows.
  if (std::swprintf(text, 32, L"%.1f%%", static_cast<double>(percent)) < 0) return std::wstring();
  return text;
}

}  // namespace

void SetTaskHistorySink(ITaskHistorySink* sink) {
  // Waits for running posts to finish, so a sink that called this from inside its own
  // PostTaskHistory would block forever.
  std::unique_lock<std::shared_mutex> lock(g_historySinkLock);
  g_historySink = sink;
}

bool PostTaskHistory(const TaskHistoryRequest& request) {
  std::shared_lock<std::shared_mutex> lock(g_historySinkLock);
  if (g_historySink == nullptr) return false;
  g_historySink->PostTaskHistory(request);
  return true;
}

// ---- CTaskState -----------------------------------------------------------------------------------

void CTaskState::SetClock(const platform::Clock* clock) { g_clock.store(clock); }

uint32_t CTaskState::Now() {
  const platform::Clock* clock = g_clock.load();
  return clock ? clock->TickCount() : platform::GetTickCount();
}

// Not every accepted value becomes the status: a connection only clears the retry count, and a
// stopped task refuses to go back to transferring through here. Takes no lock itself, which lets
// BeginFile call it with the lock held.
void CTaskState::SetCurrentState(int32_t value) {
  if (value < enTaskTransferring || value > enTaskFinished) {
    LOG4("SetState Error,enState=%d", value);
    return;
  }
  switch (value) {
    case enTaskTransferring:
      if (status.load() == enTaskStopped) {
        LOG4("SetState Error,enState=%d", value);
        return;
      }
      break;
    case enTaskConnected:
      // Retries count failures since the last connection: an error and a break make 2, and the
      // next connection brings it back to 0.
      retryCount.store(0);
      return;
    case enTaskConnectError:
    case enTaskConnectBroken:
      retryCount.fetch_add(1);
      break;
    case enTaskStopped:
      movedFlag.store(false);
      status.store(value);
      // Posted past the throttle, so that a stop shows at once.
      PostMessageW(window.load(), WM_TASK_UPDATE, enTaskRepaint, 0);
      return;
    case enTaskFinished:
      doneFlag.store(true);
      break;
    default:
      break;
  }
  status.store(value);
}

void CTaskState::PostThrottledUpdate() {
  const uint32_t now = Now();
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms. An update inside the gap is dropped, not kept for later.
  if (now - lastPostTick.load() > kPostGapMs) {
    lastPostTick.store(now);
    PostMessageW(window.load(), WM_TASK_UPDATE, enTaskRepaint, 0);
  }
}

int32_t CTaskState::BeginFile(const std::wstring& name, uint64_t size) {
  ScopedLock lock(lock_);
  doneFlag.store(false);
  movedFlag.store(false);
  currentFile_ = name;
  continueOffset.store(0);
  fileDoneBytes.store(0);
  progressTick.store(0);
  retryCount.store(0);
  fileSize.store(size);
  SetCurrentState(enTaskFileBegin);
  PostThrottledUpdate();
  const uint32_t now = Now();
  fileBeginTick.store(now);
  // The token changes under the same lock as the file's fields, so a progress call meets either
  // the old file with its token or the new one complete.
  fileToken.store(static_cast<int32_t>(now));
  return static_cast<int32_t>(now);
}

void CTaskState::EndFile(int32_t token) {
  ScopedLock lock(lock_);
  if (token != fileToken.load()) return;
  // From here on progress and continue calls for this file are ignored, even with the right token.
  // The 100 set below is the file's, not the whole task's.
  doneFlag.store(true);
  progress.store(100.0f);
  PostThrottledUpdate();
}

void CTaskState::OnFileProgress(int32_t token, float fraction, uint64_t done, int32_t tick) {
  ScopedLock lock(lock_);
  if (token != fileToken.load()) {
    LOG4("Flag error,Param(%d):Inner(%d),this:%08lx,file:%s", token, fileToken.load(),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), WideToUtf8(currentFile_).c_str());
    return;
  }
  if (doneFlag.load()) {
    LOG4("OnFileProgress bDone");
    return;
  }
  status.store(enTaskTransferring);
  // The fraction runs from 0 to 1: 0.425 is stored as 42.5 and shown as "42.5%". Anything above 1
  // is held at 100.
  float percent = fraction * 100.0f;
  if (percent > 100.0f) percent = 100.0f;
  progress.store(percent);
  progressText_ = PercentText(percent);
  // More bytes than the file has are not believed; the percent and its text have already been
  // updated by then.
  if (done > fileSize.load()) return;
  // Only bytes beyond the resume point count as movement: after a continue at 500, a report of 500
  // leaves the flag down and 501 raises it.
  if (done != continueOffset.load()) movedFlag.store(true);
  fileDoneBytes.store(done);
  progressTick.store(tick);
  // An empty file gets here only with 0 bytes done, and counts as complete whatever fraction was
  // reported.
  if (fileSize.load() == 0) progress.store(100.0f);
}

void CTaskState::OnFileContinue(int32_t token, uint64_t offset) {
  ScopedLock lock(lock_);
  if (token != fileToken.load()) {
    LOG4("Flag error");
    return;
  }
  if (doneFlag.load()) {
    LOG4("OnFileProgress bDone");
    return;
  }
  if (offset > fileSize.load()) return;
  movedFlag.store(false);
  continueOffset.store(offset);
}

void CTaskState::SetSpeedText(const std::wstring& text) {
  ScopedLock lock(lock_);
  speedText_ = text;
}

// For work measured in percent only: it is kept as a file of 100 bytes, so 42.7 gives 42 bytes
// done. The percent must not be negative, since it is converted to an unsigned number.
void CTaskState::SetProgressPercent(float percent) {
  ScopedLock lock(lock_);
  progress.store(percent);
  progressText_ = PercentText(percent);
  fileDoneBytes.store(static_cast<uint64_t>(percent));
  fileSize.store(100);
}

void CTaskState::AddFileError(const std::wstring& name, const std::wstring& error) {
  ScopedLock lock(lock_);
  const int32_t count = errorCount.fetch_add(1) + 1;
  // Each error is counted, but texts stop one short of the limit: with a limit of 3, the first two
  // errors would leave a text.
  if (count >= kMaxErrorTexts) return;
  if (!errorFiles_.empty()) errorFiles_ += "\n";
  errorFiles_ += WideToAnsi(name + L" [" + error + L"]");
}

// Clears the whole task's counts and errors; the percent and bytes of the file in hand stay as
// they are.
void CTaskState::ResetProgress() {
  ScopedLock lock(lock_);
  errorCount.store(0);
  errorFiles_.clear();
  filesDone.store(0);
  fileCount.store(0);
  totalBytes.store(0);
  doneBytes.store(0);
  finishedBytes.store(0);
  countNeeded.store(true);
}

std::wstring CTaskState::GetProgressText() {
  ScopedLock lock(lock_);
  const uint32_t now = Now();
  // Within the cache time the last text shown is repeated, so the display does not flicker with
  // each report. An empty cached text is never reused, which lets the first call through.
  if (now - shownTextTick.load() < kTextCacheMs && !shownProgressText_.empty()) return shownProgressText_;
  if (progressText_.empty()) progressText_ = L"0.0%";
  shownProgressText_ = progressText_;
  shownTextTick.store(now);
  return shownProgressText_;
}

// Each getter returns a copy made under the lock, so the caller's text cannot change while another
// thread sets a new one.
#define TASK_TEXT_GETTER(Name, field) \
  std::wstring CTaskState::Name() const { \
    ScopedLock lock(lock_);               \
    return field;                         \
  }
TASK_TEXT_GETTER(GetSpeedText, speedText_)
TASK_TEXT_GETTER(GetCurrentFile, currentFile_)
TASK_TEXT_GETTER(GetLocalPath, localPath_)
TASK_TEXT_GETTER(GetRemotePath, remotePath_)
TASK_TEXT_GETTER(GetRequestName, requestName_)
TASK_TEXT_GETTER(GetDisplayName, displayName_)
#undef TASK_TEXT_GETTER

std::string CTaskState::GetErrorFiles() const {
  ScopedLock lock(lock_);
  return errorFiles_;
}

// The numbers are loaded one after another, not as one snapshot, so a reader must allow for done
// and total being slightly out of step.
TaskCounts CTaskState::Counts() const {
  TaskCounts counts;
  counts.files = fileCount.load();
  counts.filesDone = static_cast<uint64_t>(filesDone.load() < 0 ? 0 : filesDone.load());
  counts.totalBytes = totalBytes.load();
  counts.doneBytes = doneBytes.load();
  return counts;
}

void CTaskState::SetHistoryCounts(const TaskCounts& counts) {
  fileCount.store(counts.files);
  // Done is held to the number of files and then to what the signed counter can take: 7 done of 5
  // files comes back as 5.
  filesDone.store(static_cast<int32_t>(std::min<uint64_t>(std::min(counts.filesDone, counts.files), INT32_MAX)));
  totalBytes.store(counts.totalBytes);
  doneBytes.store(std::min(counts.doneBytes, counts.totalBytes));
}

void CTaskState::SetHistoryTexts(const std::wstring& currentFile, const std::string& errorFiles) {
  ScopedLock lock(lock_);
  currentFile_ = currentFile;
  errorFiles_ = errorFiles;
}

void CTaskState::SetTexts(const std::wstring& local, const std::wstring& remote, const std::wstring& request,
                          const std::wstring& display) {
  ScopedLock lock(lock_);
  localPath_ = local;
  remotePath_ = remote;
  requestName_ = request;
  displayName_ = display;
}

// ---- CTaskStateManager ----------------------------------------------------------------------------

CTaskStateManager::CTaskStateManager() : orderCounter_(static_cast<int32_t>(CTaskState::Now())) {}

CTaskStateManager::~CTaskStateManager() {
  for (auto& entry : tasks_) delete entry.first;
}

CTaskState* CTaskStateManager::CreateTaskState() {
  auto* task = new (std::nothrow) CTaskState();
  if (task == nullptr) return nullptr;
  ScopedLock lock(lock_);
  task->serial.store(++serialCounter_);
  // Keys fall as tasks are added, so a newer task has the lower key and an ascending sort puts it
  // first.
  task->orderKey.store(--orderCounter_);
  tasks_[task] = task;
  return task;
}

bool CTaskStateManager::DeleteTaskState(CTaskState* task) {
  {
    ScopedLock lock(lock_);
    auto it = tasks_.find(task);
    // An unknown or already deleted state counts as success, unlike DeleteFilePacket, which
    // answers false.
    if (it == tasks_.end()) return true;
    tasks_.erase(it);
  }
  delete task;
  return true;
}

bool CTaskStateManager::IsRegistered(CTaskState* task) {
  ScopedLock lock(lock_);
  return task != nullptr && tasks_.count(task) != 0;
}

size_t CTaskStateManager::Count() {
  ScopedLock lock(lock_);
  return tasks_.size();
}

// Frees nothing: the states forgotten here are no longer deleted by the destructor either.
void CTaskStateManager::Clear() {
  ScopedLock lock(lock_);
  tasks_.clear();
}

namespace {

// The highest percent a task that has not finished may keep: a row at 100 comes back finished.
constexpr double kUnfinishedPercentCap = 99.9;

// A row's progress is the whole task's. The task state's own percent is the file in hand's, which reads
// 100 at each file's end, so it would bring a task killed in its next file back as finished.
float RowProgressOf(CTaskState* task) {
  if (task->status.load() == enTaskFinished) return 100.0f;
  const TaskCounts counts = task->Counts();
  // No size counted yet (or a row from before sizes were kept): the percent it had, never a whole one.
  if (counts.totalBytes == 0) return std::min(task->progress.load(), static_cast<float>(kUnfinishedPercentCap));
  const double stored = static_cast<double>(std::min(counts.doneBytes, counts.totalBytes));
  // 150 of 200 bytes give 75; 200 of 200 in a task not yet marked finished give 99.9.
  return static_cast<float>(std::min(100.0 * stored / static_cast<double>(counts.totalBytes), kUnfinishedPercentCap));
}

TaskHistoryRequest RowOf(CTaskState* task, CFilePacket* packet, int32_t kind) {
  TaskHistoryRequest request;
  request.kind = kind;
  request.localPath = WideToUtf8(task->GetLocalPath());
  request.remotePath = WideToUtf8(task->GetRemotePath());
  request.request = WideToUtf8(packet->GetFirstFileName());
  request.currentFile = WideToUtf8(task->GetCurrentFile());
  request.type = packet->kind.load();
  request.progress = RowProgressOf(task);
  request.fileFlag = packet->fileFlag;
  request.counts = task->Counts();
  return request;
}

}  // namespace

void CTaskStateManager::AddHistory(CTaskState* task) {
  if (task == nullptr) return;
  CFilePacket* packet = task->packet.load();
  // A state without a packet gets no row, since the request name, the kind and the file flag are
  // read from the packet.
  if (packet == nullptr) return;
  PostTaskHistory(RowOf(task, packet, enHistoryAdd));
}

void CTaskStateManager::DeleteHistory(CTaskState* task) {
  if (task == nullptr) return;
  TaskHistoryRequest request;
  request.kind = enHistoryDelete;
  request.localPath = WideToUtf8(task->GetLocalPath());
  request.remotePath = WideToUtf8(task->GetRemotePath());
  request.request = WideToUtf8(task->GetRequestName());
  // Name and kind come from the state itself, so a row can be removed after the packet is gone.
  request.type = task->kind.load();
  PostTaskHistory(request);
}

void CTaskStateManager::UpdateHistory(CTaskState* task) {
  if (task == nullptr) return;
  CFilePacket* packet = task->packet.load();
  if (packet == nullptr) return;
  TaskHistoryRequest request = RowOf(task, packet, enHistoryUpdate);
  // Errors travel with updates only; an add leaves them at zero and empty.
  request.errors = task->errorCount.load();
  request.errorFiles = task->GetErrorFiles();
  PostTaskHistory(request);
}

void CTaskStateManager::UpdateAllHistory() {
  // Held for the whole walk, so no state can be deleted during it. The state locks and the sink
  // lock are taken inside this one; code that holds a state's lock must not ask for the manager's.
  ScopedLock lock(lock_);
  for (auto& entry : tasks_) UpdateHistory(entry.first);
}
