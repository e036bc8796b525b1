#pragma once
// A program folder holding the built history template, a per-user folder, a current site, and a window
// that collects what the history posts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/history/history_manager.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/sqlite/sqlite3provider.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/ui/winuser.h"

namespace history_test {

inline void Exec(const std::string& path, const std::string& sql) {
  sqlite3provider::SQLiteConnection c(path);
  c.Open();
  c.Exec(sql);
}

// Every row of a query, its columns joined by ",", the rows by "|" (NULL as "-").
inline std::string Query(const std::string& path, const std::string& sql) {
  sqlite3provider::SQLiteConnection c(path);
  c.Open();
  sqlite3provider::SQLiteCommand cmd(c);
  cmd.SetCommandText(sql);
  sqlite3provider::SQLiteDataReader r(cmd);
  std::string out;
  for (bool first = true; cmd.Step(); first = false) {
    if (!first) out += "|";
    for (int i = 0; i < r.ColumnCount(); ++i) {
      if (i > 0) out += ",";
      out += r.IsNull(i) ? "-" : r.GetString(i);
    }
  }
  return out;
}

struct Posted {
  WPARAM code;
  _HistoryItem* item;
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
    if (!GetClassInfoExW(nullptr, L"HistoryTarget", nullptr)) {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = DefWindowProcW;
      wc.lpszClassName = L"HistoryTarget";
      RegisterClassExW(&wc);
    }
    target = CreateWindowExW(0, L"HistoryTarget", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    if (CHistoryManager::Exists()) {
      CHistoryManager::Instance()->BeepOff();
      CHistoryManager::Destroy();
    }
    DestroyWindow(target);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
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
    history->SetOwnerWindow(target);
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

  // The history's posts up to and including the next end of a batch.
  std::vector<Posted> NextBatch() {
    std::vector<Posted> batch;
    const bool ended = testing_support::WaitFor([&] {
      MSG m;
      while (PeekMessageW(&m, target, 0, 0, PM_REMOVE)) {
        if (m.message != WM_USER + 1111) continue;
        batch.push_back({m.wParam, reinterpret_cast<_HistoryItem*>(m.lParam)});
        if (m.wParam == 9) return true;
      }
      return false;
    });
    EXPECT_TRUE(ended);
    return batch;
  }

  testing_support::TempDir root;
  testing_support::DebugCapture quiet;
  std::string program;
  std::string data;
  HWND target = nullptr;
};

}  // namespace history_test
