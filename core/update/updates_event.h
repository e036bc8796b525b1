#pragma once
// The update-information job: one GET of "/update.xml" below the update address, run by the request
// job driver on a pool thread. The answer (status line and headers included) goes to the update manager;
// a failed exchange tells the window that the check has ended.
#include <atomic>
#include <string>

#include "core/netjobs/control_event.h"
#include "core/update/update_download_job.h"
#include "platform/ui/winuser.h"

class CUpdatesEvent : public CControlEvent {
 public:
  explicit CUpdatesEvent(HWND window) : window_(window) {}

  void SetResultSink(IUpdateManager* sink) { sink_ = sink; }
  // The window that hears of a failed check; the owner sets it before each submission.
  void SetWindow(HWND window) { window_.store(window); }
  const std::string& LastAnswer() const { return lastAnswer_; }

  // The request text for an update address: GET of its path followed by "/update.xml".
  static std::string BuildRequest(const std::string& updateUrl);

 protected:
  std::string MakeRequest() override;
  void DataRetOK() override;
  void RetError(int32_t code) override;
  // The answer says how long it is; it is whole once that many bytes are in.
  bool IsAnswerComplete(const char* data, int32_t length) const override;

 private:
  IUpdateManager* sink_ = nullptr;
  std::atomic<HWND> window_;
  std::string lastAnswer_;
};
