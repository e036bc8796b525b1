#pragma once
// The update manager: at once and then every five minutes it has the update description fetched from
// below the update address (setting "crurl"), compares its version with the running one, and has a newer
// version's setup program downloaded to "update/" below the program folder. The window it was given hears
// WM_UPDATE_CHECKED when a check has ended and WM_UPDATE_AVAILABLE once the setup program is on disk with
// the digest the description names; it then reads the version, change log and force flag here.
//
// A setup program is a program the user will run, so the manager trusts it only as far as the way it came:
// the description and the setup come only over verified TLS (an update address that is not https is
// refused), the description's version must be four decimal numbers before it names a file, and a
// downloaded file is announced only after its digest matched (in any letter case); a file that does not
// match is deleted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/update/update_download_job.h"
#include "core/update/updates_event.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "platform/ui/winuser.h"

class CUpdateManager : public CThreadBase, public IUpdateManager, public TSingleton<CUpdateManager> {
 public:
  static constexpr int32_t kCheckIntervalMs = 300000;
  static constexpr wchar_t kSetupFolder[] = L"update";
  static constexpr char kSetupFileName[] = "corvanesync_setup.exe";

  CUpdateManager();
  ~CUpdateManager() override;

  // ---- life ----
  // Creates the jobs when missing, reads the update address and starts the check thread; false only when
  // the thread cannot be started.
  bool BeepOn();
  // Stops the thread, waits for it, takes both jobs back from the pool and destroys them.
  void BeepOff();

  // The window that hears of the checks: the update-check window before the login, the main window after.
  void SetOwnerWindow(HWND window) { ownerWindow_.store(window); }
  HWND OwnerWindow() const { return ownerWindow_.load(); }

  // ---- what the windows read after a message ----
  std::wstring GetNewVersion() const;
  // The Chinese change log when the language setting is 1, else the English one.
  std::wstring GetUpdateLog() const;
  bool IsForceUpdate() const;

  // ---- IUpdateManager: called on pool threads ----
  void RecvUpdateInfoOk(std::string answer) override;
  void RecvUpdateInfoError(std::string text) override;
  void DownloadFileOk() override;
  void DownloadFileError() override;

  // Where the setup program of a version is kept: the program folder's "update/CorvaneSync<version>.exe".
  static std::wstring SetupPathFor(const std::wstring& version);

  // Seam for tests: the period between checks (the request job's own allowance is the driver's).
  void SetCheckInterval(int32_t ms) { checkInterval_.store(ms); }
  // Seam for tests: the information job's pause between steps and its allowance, from its creation on.
  void SetRequestTiming(uint32_t stepMs, uint32_t allowanceMs) {
    requestStepMs_ = stepMs;
    requestAllowanceMs_ = allowanceMs;
  }
  CUpdatesEvent* InformationJob() const { return infoJob_.get(); }
  CUpdateDownloadJob* DownloadJob() const { return downloadJob_.get(); }

 protected:
  void BeginWork() override {}
  // One check: submits the information job.
  void DoWork() override;
  void EndWork() override {}

 private:
  void Post(UINT message) const;
  // True when the digest of the file at path is the expected one; a wrong file is deleted.
  static bool SetupMatches(const std::wstring& path, const std::string& md5);

  std::atomic<HWND> ownerWindow_{nullptr};
  std::atomic<int32_t> checkInterval_{kCheckIntervalMs};
  uint32_t requestStepMs_ = CControlEvent::kDefaultStepMs;
  uint32_t requestAllowanceMs_ = CControlEvent::kDefaultAllowanceMs;

  mutable platform::CriticalSection lock_;
  // The update address's server, as BeepOn found it.
  std::string updateHost_;
  int32_t updatePort_ = 0;
  bool useTls_ = false;
  // The description's texts; written by one pool thread at a time, read by the windows.
  std::wstring version_;
  std::wstring md5_;
  std::wstring miniVersion_;
  std::wstring logEn_;
  std::wstring logCh_;
  // The download under way: where it goes and the digest it must have.
  std::wstring downloadPath_;
  std::string downloadMd5_;

  std::unique_ptr<CUpdatesEvent> infoJob_;
  std::unique_ptr<CUpdateDownloadJob> downloadJob_;
};
