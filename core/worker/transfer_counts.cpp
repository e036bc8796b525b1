// The timer thread (progress and speed every second) and the count thread (a task's files and bytes).
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/tasks/transfer_interfaces.h"
#include "core/worker/folder_walk.h"
#include "core/worker/transfer_module.h"
#include "core/worker/worker_log.h"
#include "foundation/base/file_enum.h"
#include "foundation/system/system_util.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

namespace {

// The starting folder has depth 0, so folders up to 256 levels below it are counted and deeper
// ones are left out.
constexpr int kMaxFolderDepth = 256;

// A file that cannot be examined, for instance because it has just vanished, adds 0 bytes instead
// of ending the count.
uint64_t FileSizeOf(const std::wstring& path) {
  struct stat st{};
  return ::stat(WideToAnsi(path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Bytes per second between the oldest and the newest sample: 0 bytes at tick 1000 and 2097152 at
// tick 3000 give 2097152 * 1000 / 2000 = 1048576. When it returns false, *speed is left untouched.
bool SpeedOfSamples(const ProgressSample* samples, int32_t count, uint64_t* speed) {
  if (count < 2) return false;
  const ProgressSample& oldest = samples[0];
  const ProgressSample& newest = samples[count - 1];
  // Unsigned subtraction stays right across the wrap of the tick: 0x00000100 - 0xFFFFFF00 is
  // 0x200, or 512 ms.
  const uint32_t elapsed = newest.tick - oldest.tick;
  if (elapsed == 0) {
    *speed = newest.bytes / static_cast<uint64_t>(count);
    return true;
  }
  // Has to be tested before the subtraction below, which would wrap round to a huge number.
  if (newest.bytes < oldest.bytes) return false;
  *speed = (newest.bytes - oldest.bytes) * 1000u / elapsed;
  return true;
}


// ---- timer thread -----------------------------------------------------------------------------------

void CTransferModule::DoWork_TimerThread() {
  // The callback thread changes the samples and the open file's figures under this same lock, so
  // one reading never mixes two files.
  ScopedLock lock(workLock_);
  CTaskState* task = taskState_.load();
  if (task == nullptr || !transferring_) return;
  // Set at a file's end, so that the next file's speed is not measured against the last one's
  // bytes.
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
  } else {
    connection->GetTransferred(transferred, fraction);
  }
  if (transferred == 0) return;
  // The files finished whole, and what the one in hand moved: the done bytes never go down.
  const uint64_t total = task->finishedBytes.load() + (fileOpen_ ? std::min(transferred, openFileSize_) : 0);
  // A file that is sent again starts from a smaller counter; the lower total is then ignored. With
  // 300 bytes finished and a 100-byte file reporting 120, the cap makes the total 400.
  if (total > task->doneBytes.load()) task->doneBytes.store(total);
  const uint64_t size = currentFileSize_.load();
  // Without a known size the division is impossible, and the fraction given by the connection
  // stands.
  if (size != 0) fraction = static_cast<float>(static_cast<double>(transferred) / static_cast<double>(size));
  task->OnFileProgress(fileToken_.load(), fraction, transferred, static_cast<int32_t>(now));
  // A sliding window of five samples, oldest first: the sixth pushes out the first, so the speed
  // spans the last four periods.
  if (sampleCount_ < 5) {
    samples_[sampleCount_++] = ProgressSample{transferred, now};
  } else {
    for (int i = 0; i < 4; ++i) samples_[i] = samples_[i + 1];
    samples_[4] = ProgressSample{transferred, now};
  }
  // Even the oldest sample covers the whole file, so there is nothing left to measure. A size of 0
  // also ends here.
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
  // Adds to *files and *bytes, which the caller has to set to zero first. Reading done_ on entry
  // and in the loop lets a stop end a long count early.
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
    // The name and its extension come apart and without the dot: "x" and "txt" under "/up" or
    // "/up/" both become "/up/x.txt".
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

// Runs without workLock_, so a stop and even a new start can happen while it counts. The run
// number taken at the beginning tells whether the result still belongs to the run in hand.
void CTransferModule::DoWork_CountThread() {
  CTaskState* task = taskState_.load();
  CFilePacket* packet = packet_.load();
  if (task == nullptr || packet == nullptr) return;
  const uint32_t run = runId_.load();
  const int32_t kind = task->kind.load();
  if (IsUploadKind(kind)) {
    uint64_t files = 0, bytes = 0;
    CountLocalSize(packet->uploadRoot, &files, &bytes, 0);
    // done_ alone is not enough: a new start clears it again, and only the changed run number
    // shows that these figures are out of date.
    if (run == runId_.load() && !done_.load()) {
      task->fileCount.store(files);
      task->totalBytes.store(bytes);
      KeepInHistory(task, true);
    }
    return;
  }
  // Clears what the previous download left behind; an old answer still marked as set would let
  // AwaitRemoteCount return without waiting.
  remoteCountSettled_.store(false);
  countAnswered_.Reset();
  countAsked_.store(false);
  // The service's count sees the relay's storage only; an OXTP download counts what it meets (the worker
  // raises the totals at each file begin and at the end).
  if (engine_.load() != 0) return;
  const std::wstring path = JoinRemote(packet->remotePath, packet->GetFirstFileName());
  const int32_t projectId = packet->projectId;
  {
    // AwaitRemoteCount reads this pair on another thread. The lock covers only the copy, not the
    // query.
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
    // Waits on the stop event instead of sleeping, so that TransferDone and BeepOff end the loop
    // at once.
    countStop_.Wait(kCountPeriodMs);
  }
}

// Gives a download that finished early a last chance to learn its totals. It returns at once if no
// query went out, or if an answer has already come.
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
  // The wait is bounded, and after a timeout the download still completes with the totals it
  // counted itself.
  if (!countAnswered_.Wait(kCountAnswerWaitMs)) WLOG(":No remote count within %u ms", kCountAnswerWaitMs);
}
