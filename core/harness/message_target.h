#pragma once
// The windows' side of the core without windows: a message target that stands where the main window
// stands. It is a real window of the window layer (headless back end), created on the harness's one
// user-interface thread, so the core's posts travel the same queue they travel in the program. Every
// message it receives is recorded; the records the core hands over (_UIMsgItem) are copied into the
// record and then destroyed, as the receiving window does.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/messages/window_messages.h"

namespace core_harness {

struct RecordedMessage {
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool hasItem = false;
  _UIMsgItem item;  // a copy of the posted record, when the message carries one
};

// Runs fn on the harness's user-interface thread and waits for it. The thread is started on first use
// and lives as long as the process: the window layer has one user-interface thread.
void RunOnUiThread(const std::function<void()>& fn);

class CMessageTarget {
 public:
  CMessageTarget();
  // Hands every message still queued for the window to it (so their records are freed), then destroys it.
  ~CMessageTarget();
  CMessageTarget(const CMessageTarget&) = delete;
  CMessageTarget& operator=(const CMessageTarget&) = delete;

  HWND Handle() const { return hwnd_; }

  std::vector<RecordedMessage> Messages() const;
  size_t Count(UINT msg) const;
  size_t Count(UINT msg, WPARAM wParam) const;
  size_t Count(UINT msg, WPARAM wParam, LPARAM lParam) const;
  void Clear();
  // True as soon as pred holds for the messages seen so far; false after limitMs.
  bool WaitUntil(const std::function<bool(const std::vector<RecordedMessage>&)>& pred, uint32_t limitMs);
  bool WaitForMessage(UINT msg, WPARAM wParam, LPARAM lParam, uint32_t limitMs);
  // Waits until every message posted to the window before this call has been handled.
  void Drain();

  // Called by the window procedure.
  void Record(UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  HWND hwnd_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedMessage> messages_;
};

}  // namespace core_harness
