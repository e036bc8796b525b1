#pragma once
// The updater program around its window: command line, single instance, the start-up and teardown of
// the services it shares with the main program, and the message loop.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/instance_lock.h"

class CUpdateApp {
 public:
  static constexpr char kMutexName[] = "{801AB774-614C-4293-B93E-FA0B1FC8DBA5}";

  // Later arguments win; unknown ones are ignored.
  void ParseCommandLine(const std::vector<std::wstring>& arguments);
  // False when another updater runs; unless "/start" was given it is told so.
  bool CheckInstance();
  int Run(const std::vector<std::wstring>& arguments);

  bool start = false;
  int32_t mode = 0;  // 0 none, 1 update (window shown), 2 check (window hidden)
  int32_t language = 1;

 private:
  void StartUp();
  void TearDown();
  void MessageLoop();

  platform::InstanceLock mutex_{kMutexName};
};

// The updater's log file: "NbxLog.log" in Hestorn of the per-user folder.
std::wstring UpdaterLogPath();
// The log level that "log.xml" at path gives, 4 without one.
int32_t ReadUpdaterLogLevel(const std::wstring& path);
