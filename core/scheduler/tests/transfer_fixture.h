#pragma once
// The real service program, the real transfer library and oxcp, driven through the harness: a site with
// the service's relay and OXTP servers, one project folder "proj" at the user's remote root, and the root
// listing already in, so that packets are handed to the scheduler at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "core/harness/harness_app.h"
#include "core/harness/service_process.h"
#include "core/scheduler/transfer_center.h"
#include "core/scheduler/transfer_manager.h"
#include "core/worker/transfer_module.h"
#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"

namespace transfer_test {

namespace fs = std::filesystem;
using core_harness::RecordedMessage;

using testing_support::RandomBytes;

// Relative path -> content of every regular file below root.
inline std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = testing_support::ReadFile(it->path());
  }
  return files;
}

inline int CountEntries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

inline int CountSockets() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    if (fs::read_symlink(entry.path(), link).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Children of this process whose program is oxcp.
inline int CountOxcp() {
  int n = 0;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = testing_support::ReadFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(oxcp)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self && state != "Z") ++n;
  }
  return n;
}

class TransferNet : public ::testing::Test {
 protected:
  static constexpr int kUser = 1234;

  void SetUp() override { Start(0); }

  void Start(int engine, int sendLimitKb = 0) {
    core_harness::RunOnUiThread([] {});  // the harness's user-interface thread lives from here on
    baselineThreads = CountEntries("/proc/self/task");
    baselineSockets = CountSockets();
    storage = fs::path(dir.path()) / "storage";
    fs::create_directories(storage / ("u" + std::to_string(kUser)) / "proj");
    ASSERT_TRUE(service.Start(CORVANE_SERVICE_PROGRAM, storage.string(), dir.path(), "corvane", "pass word"));
    ASSERT_TRUE(app.SetUpFolders(dir.path() + "/app", CORVANE_CONFIG_TEMPLATE, OXCP_PATH));
    core_harness::SiteSettings site;
    site.relayMsgPort = service.msgPort;
    site.oxtpPort = service.oxtpPort;
    site.oxtpUser = L"corvane";
    site.oxtpPassword = L"pass word";
    site.userId = kUser;
    site.engine = engine;
    site.sendLimitKb = sendLimitKb;
    CTransferUnzip::SetConnectionKindForTesting(countConnectionKind);
    app.ConfigureSite(site);
    app.GlobalStartup();
    ASSERT_TRUE(app.MainWindowBeepOn());
    app.List(L"");
    ASSERT_TRUE(app.Target().WaitUntil(
        [](const std::vector<RecordedMessage>& seen) {
          for (const auto& m : seen)
            if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderListing) return true;
          return false;
        },
        30000));
  }

  void TearDown() override {
    app.MainWindowBeepOff();
    app.GlobalShutdown();
    CTransferUnzip::SetConnectionKindForTesting(CTransferUnzip::kConnectionKind);
    service.Stop();
  }

  // Waits for WM_TASK_UPDATE 10 of the packet (its completion).
  bool WaitComplete(CFilePacket* packet, uint32_t limitMs = 120000) {
    return app.Target().WaitForMessage(WM_TASK_UPDATE, enTaskPacketComplete, reinterpret_cast<LPARAM>(packet),
                                       limitMs);
  }

  fs::path UdxRemote(const std::string& relative) const {
    return storage / ("u" + std::to_string(kUser)) / relative;
  }
  fs::path OxtpRemote(const std::string& relative) const {
    return storage / "oxtp" / "corvane" / "1000" / std::to_string(kUser) / relative;
  }

  // The kind of the unzip queue's connection, which the workers borrow for a download's count. The
  // product's kind reaches the relay data server on its own port when the engine takes free ports.
  int32_t countConnectionKind = 0;
  testing_support::TempDir dir;
  core_harness::CServiceProcess service;
  core_harness::CHarnessApp app;
  fs::path storage;
  int baselineThreads = 0;
  int baselineSockets = 0;
};

}  // namespace transfer_test
