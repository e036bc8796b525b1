#pragma once
// The update download job: on a pool thread it has the download library fetch the new version's setup
// program to its place below the program folder, and tells the update manager how it went. It does no
// HTTP itself. The manager checks the file's digest before it announces it; the job only makes sure a
// failed download leaves no file at the target (the library keeps its part file for a resume).
#include <atomic>
#include <string>

#include "core/update/pullkit_loader.h"
#include "foundation/base/thread_pool.h"
#include "platform/sync/critical_section.h"

// The result interface of the two update jobs, in the order of its operations.
class IUpdateManager {
 public:
  virtual void RecvUpdateInfoOk(std::string answer) = 0;
  virtual void RecvUpdateInfoError(std::string text) = 0;
  virtual void DownloadFileOk() = 0;
  virtual void DownloadFileError() = 0;

 protected:
  ~IUpdateManager() = default;
};

class CUpdateDownloadJob : public CThreadJob {
 public:
  CUpdateDownloadJob() = default;
  ~CUpdateDownloadJob() override = default;

  void DoThreadJob() override;
  // Asks a running download to stop soon; does not wait (the pool's RemoveJob does).
  void Cancel() override;
  void OnFinish() override { finished_.store(true); }

  // Set by the update manager before each submission, never while the job is listed.
  void SetAddress(const std::wstring& address) { address_ = address; }
  void SetTargetPath(const std::wstring& path) { targetPath_ = path; }
  void SetResultSink(IUpdateManager* sink) { sink_ = sink; }
  const std::wstring& Address() const { return address_; }
  const std::wstring& TargetPath() const { return targetPath_; }

  bool Failed() const { return failed_.load(); }
  bool Finished() const { return finished_.load(); }
  bool StopRequested() const { return stopRequested_.load(); }

 private:
  void Fail();

  std::atomic<bool> failed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopRequested_{false};
  std::wstring address_;
  std::wstring targetPath_;
  IUpdateManager* sink_ = nullptr;
  PullkitRequest request_;
};
