#pragma once
// CBalanceChecker asks a framed site every five minutes whether the signed-in account may still
// download, and keeps the answer as the download-disable value that the scheduler reads before it
// hands out a download. When a check turns downloads off, the running transfers other than uploads are
// stopped. Sites that do not speak the framed protocol are never asked: the value stays 0.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/netjobs/server_file_event.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"

class IFileControl;

class CBalanceChecker : public CThreadBase, public IFileEventCallback, public TSingleton<CBalanceChecker> {
 public:
  static constexpr int32_t kPeriodMs = 300000;
  static constexpr int32_t kBalancePort = 8888;

  CBalanceChecker();
  ~CBalanceChecker() override;

  void BeepOn();
  void RecvDataOk(std::string text) override;
  void RecvDataError() override {}
  int32_t GetDownloadDisable() const { return downloadDisable_.load(); }

  // The scheduler whose downloads a check stops; unset: nothing to stop.
  void SetFileControl(IFileControl* control) { fileControl_.store(control); }
  // Seams for tests: the period, the port asked and the job's timing.
  void SetPeriod(int32_t periodMs) { periodMs_ = periodMs; }
  void SetPort(int32_t port) { port_ = port; }
  void SetJobTiming(uint32_t stepMs, uint32_t allowanceMs) { job_.SetTiming(stepMs, allowanceMs); }

 protected:
  void BeginWork() override {}
  void DoWork() override;
  void EndWork() override {}

 private:
  CGetServerFileEvent job_;
  bool framedSite_ = false;
  std::atomic<int32_t> downloadDisable_{0};
  std::atomic<IFileControl*> fileControl_{nullptr};
  int32_t periodMs_ = kPeriodMs;
  int32_t port_ = kBalancePort;
};
