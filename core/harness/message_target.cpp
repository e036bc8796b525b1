/*
 * Gives the process one user-interface thread and a window on it that records what it is sent. A
 * caller on another thread wraps its function in a request on its own stack, posts the address to
 * a control window and blocks until the function has run. CMessageTarget creates and destroys its
 * window this way, because a window belongs to the thread that made it. Posts to that window pass
 * through TargetProc into Record, which appends under the mutex and wakes WaitUntil. The reading
 * methods take the same mutex, so they may be called from other threads.
 */
#include "core/harness/message_target.h"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

namespace core_harness {
namespace {

constexpr UINT kRunMessage = WM_USER + 1;
constexpr wchar_t kControlClass[] = L"CorvaneHarnessControl";
constexpr wchar_t kTargetClass[] = L"CorvaneHarnessTarget";

struct RunRequest {
  std::function<void()> fn;
  platform::Event done{true, false};
};

LRESULT ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kRunMessage) {
    auto* request = reinterpret_cast<RunRequest*>(lParam);
    request->fn();
    // Setting the event lets Run return and its stack frame, which holds the request, go away;
    // nothing may use the request after this.
    request->done.Set();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT TargetProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // Messages reach the window procedure while CreateWindowExW is still running, so the target's
    // address is stored from the creation parameters, in the extra bytes that cbWndExtra reserves.
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg >= WM_USER + 1100 && msg < WM_USER + 1200) {
    if (auto* target = reinterpret_cast<CMessageTarget*>(GetWindowLongPtrW(hwnd, 0))) target->Record(msg, wParam, lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The one user-interface thread of the process and its control window.
class UiThread {
 public:
  static UiThread& Get() {
    static UiThread* thread = new UiThread();  // lives to the process's end, like the layer's state
    return *thread;
  }
  void Run(const std::function<void()>& fn) {
    // On the user-interface thread itself a posted request would wait for the very thread that is
    // blocked here, so fn runs directly.
    if (platform::CurrentThreadId() == threadId_) {
      fn();
      return;
    }
    RunRequest request;
    request.fn = fn;
    if (!PostMessageW(control_, kRunMessage, 0, reinterpret_cast<LPARAM>(&request))) return;
    request.done.Wait();
  }

 private:
  UiThread() {
    platform::Event ready(true, false);
    handle_ = platform::StartThread([this, &ready] {
      threadId_ = platform::CurrentThreadId();
      WNDCLASSEXW control;
      control.lpfnWndProc = ControlProc;
      control.lpszClassName = kControlClass;
      RegisterClassExW(&control);
      WNDCLASSEXW target;
      target.lpfnWndProc = TargetProc;
      target.cbWndExtra = sizeof(LONG_PTR);
      target.lpszClassName = kTargetClass;
      RegisterClassExW(&target);
      control_ = CreateWindowExW(0, kControlClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      // threadId_ and control_ must be set before this, as Run reads both without a lock once the
      // constructor has returned.
      ready.Set();
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    });
    ready.Wait();
  }
  platform::ThreadHandle handle_;
  uint32_t threadId_ = 0;
  HWND control_ = nullptr;
};

// The messages whose lParam is an owned pointer to a _UIMsgItem. A further message that carries
// one must be added here, or Record keeps the bare pointer and the item is not freed.
bool CarriesItem(UINT msg) { return msg == WM_FOLDER_UPDATE || msg == WM_TESTSPEED_PROGRESS; }

}  // namespace

void RunOnUiThread(const std::function<void()>& fn) { UiThread::Get().Run(fn); }

CMessageTarget::CMessageTarget() {
  RunOnUiThread([this] {
    hwnd_ = CreateWindowExW(0, kTargetClass, L"main", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, this);
  });
}

CMessageTarget::~CMessageTarget() {
  RunOnUiThread([this] {
    MSG m;
    while (PeekMessageW(&m, hwnd_, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    DestroyWindow(hwnd_);
  });
}

void CMessageTarget::Record(UINT msg, WPARAM wParam, LPARAM lParam) {
  RecordedMessage record;
  record.msg = msg;
  record.wParam = wParam;
  record.lParam = lParam;
  if (CarriesItem(msg) && lParam != 0) {
    std::unique_ptr<_UIMsgItem> item(reinterpret_cast<_UIMsgItem*>(lParam));
    record.hasItem = true;
    record.item = *item;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(record));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

std::vector<RecordedMessage> CMessageTarget::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t CMessageTarget::Count(UINT msg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.msg == msg;
  return n;
}

size_t CMessageTarget::Count(UINT msg, WPARAM wParam) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.msg == msg && m.wParam == wParam;
  return n;
}

size_t CMessageTarget::Count(UINT msg, WPARAM wParam, LPARAM lParam) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.msg == msg && m.wParam == wParam && m.lParam == lParam;
  return n;
}

void CMessageTarget::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

bool CMessageTarget::WaitUntil(const std::function<bool(const std::vector<RecordedMessage>&)>& pred,
                               uint32_t limitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // pred runs with mutex_ held, so it must not call Messages, Count or Clear on this target. It is
  // tested before the first wait, so messages already recorded count.
  return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return pred(messages_); });
}

bool CMessageTarget::WaitForMessage(UINT msg, WPARAM wParam, LPARAM lParam, uint32_t limitMs) {
  return WaitUntil(
      [&](const std::vector<RecordedMessage>& seen) {
        for (const auto& m : seen)
          if (m.msg == msg && m.wParam == wParam && m.lParam == lParam) return true;
        return false;
      },
      limitMs);
}

void CMessageTarget::Drain() {
  // The queue is first in, first out: once a request posted now has run, everything before it has too.
  RunOnUiThread([] {});
}

}  // namespace core_harness
