/*
 * Runs a function on a detached thread and signals its shared handle when the function is done.
 * StartThread passes a heap StartRecord to ThreadEntry, which takes ownership, stores the thread's
 * id, runs the body and calls MarkEnded. The id and the end flag are guarded by the same
 * process-wide mutex that the waits use.
 */
#include "platform/sync/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/os/crash_handler.h"

namespace platform {
namespace detail {
std::mutex& SyncMutex();
}

namespace {
std::atomic<int> g_failStarts{0};
std::atomic<int> g_skipStarts{0};

struct StartRecord {
  ThreadHandle handle;
  std::function<void()> body;
};
}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t ThreadObject::Id() const {
  std::lock_guard<std::mutex> lock(detail::SyncMutex());
  return id_;
}

bool ThreadObject::HasEnded() const {
  std::lock_guard<std::mutex> lock(detail::SyncMutex());
  return ended_;
}

void ThreadObject::MarkEnded() {
  std::lock_guard<std::mutex> lock(detail::SyncMutex());
  ended_ = true;
  NotifyLocked();
}

void* ThreadEntry(void* arg) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(arg));
  {
    std::lock_guard<std::mutex> lock(detail::SyncMutex());
    // Until this has run Id() returns 0, even if StartThread has already returned.
    record->handle->id_ = CurrentThreadId();
  }
  // A stack overflow on this thread can then still be dumped.
  if (IsCrashHandlerInstalled()) PrepareThreadForCrash();
  record->body();
  // What the body captured is destroyed before the handle is signalled, so a waiter finds it
  // already gone.
  record->body = nullptr;
  ThreadHandle handle = std::move(record->handle);
  record.reset();
  handle->MarkEnded();
  return nullptr;
}

void FailNextThreadStartsForTesting(int count) { g_failStarts.store(count); }

void FailThreadStartsForTesting(int skip, int count) {
  g_skipStarts.store(skip);
  g_failStarts.store(count);
}

ThreadHandle StartThread(std::function<void()> body) {
  bool skipped = false;
  // A failed exchange reloads n and the loop tries again. With skip 2 and count 1, two starts
  // pass, the third returns null and the fourth passes.
  for (int n = g_skipStarts.load(); n > 0 && !skipped;) skipped = g_skipStarts.compare_exchange_weak(n, n - 1);
  for (int n = skipped ? 0 : g_failStarts.load(); n > 0;) {
    if (g_failStarts.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  auto handle = std::make_shared<ThreadObject>();
  auto* record = new StartRecord{handle, std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &ThreadEntry, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // ThreadEntry never ran, so the record is still owned here.
    delete record;
    return nullptr;
  }
  return handle;
}

}  // namespace platform
