#pragma once
// A program folder holding the built history template, a per-user folder, a current site, and a window
// that collects what the history posts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/harness/message_target.h"
#include "core/history/history_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/sqlite_files.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/ui/winuser.h"

namespace history_test {

using testing_support::ExecSql;
using testing_support::QueryRows;

struct Posted {
  WPARAM code;
  _HistoryItem* item;  // code 2
  LPARAM more = 0;     // code 9: records remain for another batch
};

class HistoryFolders : public ::testing::Test {
 protected:
  static constexpr char kSite[] = "Main site";

  void SetUp() override {
    program = root / "program";
    data = root / "data";
    std::filesystem::create_directories(program);
    std::filesystem::copy_file(std::string(CORVANE_BUILT_DIST_DIR) + "/history.dat", program + "/history.dat");
    setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
    setenv("CORVANE_DATA_DIR", data.c_str(), 1);
    ResetCachedFolders();
    UseSite(kSite);
  }
  void TearDown() override {
    if (CHistoryManager::Exists()) {
      CHistoryManager::Instance()->BeepOff();
      CHistoryManager::Destroy();
    }
    unsetenv("CORVANE_PROGRAM_DIR");
    unsetenv("CORVANE_DATA_DIR");
    ResetCachedFolders();
  }

  static void UseSite(const std::string& name) {
    CConfigDb::Instance()->AddOrUpdateSite(1, name, "http://127.0.0.1:1", false, 0);
    CConfigDb::Instance()->SelectSite(name);
  }

  std::string UserFile(const std::string& user = "ann") const { return data + "/user/" + user + "/History.dat"; }

  // A started manager for the user, with the collecting window as its owner.
  CHistoryManager* Start(const std::string& user = "ann") {
    CHistoryManager* history = CHistoryManager::Instance();
    history->SetOwnerWindow(target.Handle());
    EXPECT_TRUE(history->BeepOn(user));
    return history;
  }
  void Stop() {
    CHistoryManager::Instance()->BeepOff();
    CHistoryManager::Destroy();
  }

  static void Queue(CHistoryManager* history, int kind, const std::string& local, float progress = 0, int type = 0,
                    const std::string& currentFile = "") {
    _HistoryItem* item = CHistoryMsgPool::Instance()->GetItem();
    item->requestKind = kind;
    item->local = local;
    item->remote = "proj\\in";
    item->request = local + ".bin";
    item->currentFile = currentFile;
    item->type = type;
    item->progress = progress;
    item->bFile = true;
    history->QueueHistoryItem(item);
  }

  // True once every queued request was carried out (its record is back in the pool).
  static bool WaitDrained() {
    return testing_support::WaitFor([] { return CHistoryMsgPool::Instance()->InUseCount() == 0; });
  }

  // The log of the program folder, from StartLog to ReadLog.
  static void StartLog() { ASSERT_TRUE(CLogger::Instance()->Start(6)); }
  static std::string ReadLog() {
    CLogger::Instance()->Stop();
    const std::string day = CLogger::Instance()->DayFolder();
    CLogger::Destroy();
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(day)) log += testing_support::ReadFile(e.path().string());
    return log;
  }

  // The history's posts up to and including the next end of a batch, as the message target saw them.
  std::vector<Posted> NextBatch() {
    std::vector<Posted> batch;
    const bool ended = target.WaitUntil(
        [&](const std::vector<core_harness::RecordedMessage>& seen) {
          for (size_t i = consumed_; i < seen.size(); ++i) {
            if (seen[i].msg == WM_TASK_UPDATE && seen[i].wParam == enTaskHistoryBatchEnd) return true;
          }
          return false;
        },
        10000);
    EXPECT_TRUE(ended);
    const auto seen = target.Messages();
    for (; consumed_ < seen.size(); ++consumed_) {
      const auto& m = seen[consumed_];
      if (m.msg != WM_TASK_UPDATE) continue;
      if (m.wParam == enTaskHistoryBatchEnd) batch.push_back({m.wParam, nullptr, m.lParam});
      else batch.push_back({m.wParam, reinterpret_cast<_HistoryItem*>(m.lParam)});
      if (m.wParam == enTaskHistoryBatchEnd) {
        ++consumed_;
        break;
      }
    }
    return batch;
  }

  testing_support::TempDir root;
  testing_support::DebugCapture quiet;
  std::string program;
  std::string data;
  core_harness::CMessageTarget target;
  size_t consumed_ = 0;
};

}  // namespace history_test
