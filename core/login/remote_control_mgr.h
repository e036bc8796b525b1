#pragma once
// CRemoteControlMgr holds the two login jobs of a run: the framed login for sites that speak the framed
// protocol, the HTTP login for the others. Each is created on its kind's first attempt and reused; the
// jobs are never deleted (one may still be listed in the worker pool). An attempt while the job of its
// kind is still listed is refused, so a running job is never reconfigured.
#include <memory>

#include "core/login/login_event.h"
#include "core/login/netty_login_event.h"
#include "foundation/base/singleton.h"

class CRemoteControlMgr : public TSingleton<CRemoteControlMgr> {
 public:
  ~CRemoteControlMgr() override;
  // False when there is no current site, the job of its kind is still busy, or no pool runs.
  bool StartLogin(HWND loginWindow);

  CNettyLoginEvent* FramedJob() const { return framed_; }
  CLoginEvent* HttpJob() const { return http_; }
  // Seam for tests: the timing of every job, those made already included (set while no sign-in runs).
  void SetJobTiming(uint32_t stepMs, uint32_t allowanceMs) {
    stepMs_ = stepMs;
    allowanceMs_ = allowanceMs;
    if (framed_ != nullptr) framed_->SetTiming(stepMs, allowanceMs);
    if (http_ != nullptr) http_->SetTiming(stepMs, allowanceMs);
  }
  // The clock the jobs count their allowance on (null: the system's), those made already included.
  void SetJobClock(const platform::Clock* clock) {
    clock_ = clock;
    if (framed_ != nullptr) framed_->SetClock(clock);
    if (http_ != nullptr) http_->SetClock(clock);
  }

 private:
  CNettyLoginEvent* framed_ = nullptr;
  CLoginEvent* http_ = nullptr;
  uint32_t stepMs_ = CControlEvent::kDefaultStepMs;
  uint32_t allowanceMs_ = CControlEvent::kDefaultAllowanceMs;
  const platform::Clock* clock_ = nullptr;
};
