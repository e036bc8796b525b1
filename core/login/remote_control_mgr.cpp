#include "core/login/remote_control_mgr.h"

#include "foundation/config/config_db.h"

// The jobs outlive the holder on purpose: a job still listed in the pool must not refer to freed memory.
CRemoteControlMgr::~CRemoteControlMgr() = default;

bool CRemoteControlMgr::StartLogin(HWND loginWindow) {
  CConfigDb* config = CConfigDb::Instance();
  SiteInfo site;
  if (!config->GetCurrentSite(site)) return false;
  CControlEvent* job = nullptr;
  if (site.usenetty) {
    if (framed_ == nullptr) {
      framed_ = new CNettyLoginEvent(loginWindow);
      framed_->SetTiming(stepMs_, allowanceMs_);
      framed_->SetClock(clock_);
    }
    if (framed_->IsListed()) return false;
    framed_->SetWindow(loginWindow);  // the window of this attempt, which may not be the first one's
    framed_->SetServer(config->GetLoginHost(), site.port, false);
    job = framed_;
  } else {
    if (http_ == nullptr) {
      http_ = new CLoginEvent(loginWindow);
      http_->SetTiming(stepMs_, allowanceMs_);
      http_->SetClock(clock_);
    }
    if (http_->IsListed()) return false;
    http_->SetWindow(loginWindow);
    http_->SetServer(config->GetLoginHost(), config->GetLoginPort(), config->IsSecureLogin());
    job = http_;
  }
  return job->Submit();
}
