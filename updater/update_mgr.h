#pragma once
// The setup download of the updater. CUpdateMgr holds the one download job; the job runs on the worker
// pool, fetches the update description and the setup program from the update service's folder, and
// posts the window its progress every second, then WM_UPDATER_DONE or WM_UPDATER_FAILED.
//
// The setup is a program the user will run, so the job trusts it only after two checks: both files come
// over verified TLS (CPullkit), and the setup's MD5 must be the one the description names; a file that
// does not match is deleted. The download goes to a folder private to the user (a folder another account
// made first is refused), and the digest is taken of a sealed copy, which is what Install runs: no
// other process can change the bytes between the check and the run.
#include <atomic>
#include <memory>
#include <string>

#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "foundation/base/thread_pool.h"
#include "platform/os/sealed_file.h"
#include "platform/ui/winuser.h"
#include "updater/pullkit.h"
#include "updater/update_messages.h"

// The folder of the update service that holds "update.xml" and "corvanesync_setup.exe": https, the
// server of the update address setting "crurl", a fixed path. Empty when the setting is not an https
// address.
std::wstring UpdateFolderUrl(const std::string& updateAddress);
// The downloaded setup program: "CorvaneSync_Setup.exe" in ClientUpdate of the temporary folder.
std::wstring SetupFilePath();
// 32 hexadecimal digits, compared without regard to case.
bool SameDigest(const std::string& a, const std::string& b);

class CClientUpdateThreadJob : public CThreadJob {
 public:
  static constexpr int32_t kProgressPeriodMs = 1000;

  explicit CClientUpdateThreadJob(HWND window);
  ~CClientUpdateThreadJob() override;

  void DoThreadJob() override;
  void Cancel() override;
  void OnFinish() override;

  std::wstring folderUrl;  // set by CUpdateMgr::StartDownload
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  CPullkit download;
  HWND window = nullptr;
  // The setup's digest as the description named it, and the sealed bytes that have it.
  std::string verifiedMd5;
  platform::SealedFile verifiedSetup;

 private:
  class Ticker : public CThreadBase {
   public:
    explicit Ticker(CClientUpdateThreadJob& job) : job_(job) {}
    ~Ticker() override;

   private:
    void BeginWork() override {}
    void DoWork() override;
    void EndWork() override {}
    CClientUpdateThreadJob& job_;
  };
  void StopTicker();
  bool Fetch();

  Ticker ticker_{*this};
};

class CUpdateMgr : public TSingleton<CUpdateMgr> {
 public:
  CUpdateMgr() = default;
  ~CUpdateMgr() override;

  // Creates and queues the job once; later calls do nothing.
  void StartDownload(HWND window);
  CClientUpdateThreadJob* Job() const { return job_.get(); }

 private:
  std::unique_ptr<CClientUpdateThreadJob> job_;
};
