#pragma once
// CServerFileManager fetches the service's site list (the address in "net_site_info"), stores its sites
// and relay message servers at once and tells its window (WM_SITEINFO_OK, or WM_SITEINFO_FAILED when
// the exchange failed or no answer came in time). It keeps the document so that the main window's start
// can read the chosen site's OXTP servers and accounts from it later; the accounts' stored passwords
// are opened with Ferrule under the service key.
#include <functional>
#include <memory>
#include <string>

#include "core/netjobs/server_file_event.h"
#include "foundation/base/singleton.h"
#include "platform/sync/critical_section.h"
#include "platform/ui/winuser.h"

class IFileControl;

class CServerFileManager : public IFileEventCallback, public TSingleton<CServerFileManager> {
 public:
  CServerFileManager();
  ~CServerFileManager() override;

  void SetWindow(HWND window) { window_ = window; }
  HWND Window() const { return window_; }
  void GetSiteInfo(IFileEventCallback* callback);
  void RecvDataOk(std::string text) override;
  void RecvDataError() override;
  std::string GetSiteDocument() const;
  void ParseOrvixServers();

  // What the main window's start hands over: the scheduler (to set the engine) and the engine label's
  // refresh. Either may be left unset.
  void SetFileControl(IFileControl* control) { fileControl_ = control; }
  void SetEngineLabelRefresh(std::function<void()> refresh) { refreshEngineLabel_ = std::move(refresh); }
  // Seam for tests: the timing of the site-list job.
  void SetJobTiming(uint32_t stepMs, uint32_t allowanceMs) { job_->SetTiming(stepMs, allowanceMs); }
  void SetJobClock(const platform::Clock* clock) { job_->SetClock(clock); }

 private:
  // Stores the sites of the document; false when it does not read whole as one XML document.
  bool ParseSiteList(const std::string& document);

  HWND window_ = nullptr;
  std::string siteDocument_;
  mutable platform::CriticalSection lock_;
  std::unique_ptr<CGetServerFileEvent> job_;
  IFileControl* fileControl_ = nullptr;
  std::function<void()> refreshEngineLabel_;
};

// A "pwd" attribute to the clear password (empty when Ferrule cannot open it).
std::wstring DecodeProjectPassword(const std::wstring& stored);
