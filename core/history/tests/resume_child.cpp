// The program as far as the history goes, for the crash-safety test: it starts like the main window,
// and either starts ten transfers (five uploads, five downloads of 0..4) or, when the history holds
// tasks of an earlier run, takes them back: a finished one stays finished, an unfinished one is queued
// again as the task pages restart a task of the history. It writes what it did to the report file and
// then waits for every transfer to complete; the test kills it at a random moment.
//
//   corvane_resume_child <root> <relay message port> <OXTP port> <report file> <engine: 0 UDP, 1 OXTP>
// root holds src/ (the uploads' sources), dst/ (the downloads' folder) and app/ (program and data).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/harness/harness_app.h"
#include "core/history/history_manager.h"
#include "core/messages/window_messages.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "outside/fastudx/tests/tsan_suppressions.h"

using core_harness::RecordedMessage;

namespace {

constexpr int kTransfers = 5;  // of each direction
constexpr uint32_t kLimitMs = 240000;

void Report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
  fsync(fd);
}

// The history's rows as the message target received them, batch by batch, until a batch is empty.
std::vector<_HistoryItem> ReadHistory(core_harness::CHarnessApp& app) {
  std::vector<_HistoryItem> rows;
  size_t seen = 0;
  for (;;) {
    const bool ended = app.Target().WaitUntil(
        [&](const std::vector<RecordedMessage>& all) {
          for (size_t i = seen; i < all.size(); ++i)
            if (all[i].msg == WM_TASK_UPDATE && all[i].wParam == enTaskHistoryBatchEnd) return true;
          return false;
        },
        kLimitMs);
    if (!ended) _exit(5);
    size_t inBatch = 0;
    const auto all = app.Target().Messages();
    for (; seen < all.size(); ++seen) {
      const RecordedMessage& m = all[seen];
      if (m.msg != WM_TASK_UPDATE) continue;
      if (m.wParam == enTaskHistoryBatchEnd) {
        ++seen;
        break;
      }
      if (m.wParam == enTaskHistoryItem) {
        rows.push_back(*reinterpret_cast<const _HistoryItem*>(m.lParam));
        ++inBatch;
      }
    }
    if (inBatch == 0) return rows;
    CHistoryManager::Instance()->PostHistoryItems();
  }
}

// A task of the history queued again: a new packet and task state from the row, without a second row.
CFilePacket* Restore(core_harness::CHarnessApp& app, const _HistoryItem& row) {
  CFilePacket* packet = app.NewPacket(row.type);
  const std::wstring request = Utf8ToWide(row.request);
  packet->AddFileName(request, false);
  packet->fileFlag = row.bFile;
  packet->SetLocalPath(Utf8ToWide(row.local));
  packet->SetRemotePath(Utf8ToWide(row.remote));
  packet->SetSelectedPath(row.type == enUpload ? request : Utf8ToWide(row.local));
  if (row.type == enUpload) packet->uploadRoot = request;
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  task->SetTexts(packet->localPath, packet->remotePath, request, request);
  task->fileFlag.store(row.bFile);
  task->window.store(app.MainWindow());
  task->kind.store(row.type);
  task->fromHistory.store(true);
  task->packet.store(packet);
  packet->taskState.store(task);
  task->SetCurrentState(enTaskWaiting);
  packet->started.store(true);
  app.Post(enNewFilePacket, packet);
  return packet;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string root = argv[1];
  const int fd = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;

  core_harness::CHarnessApp app;
  core_harness::RunOnUiThread([] {});
  if (!app.SetUpFolders(root + "/app", CORVANE_CONFIG_TEMPLATE, OXCP_PATH)) return 3;
  core_harness::SiteSettings site;
  site.relayMsgPort = std::stoi(argv[2]);
  site.oxtpPort = std::stoi(argv[3]);
  site.oxtpUser = L"corvane";
  site.oxtpPassword = L"pass word";
  site.engine = std::stoi(argv[5]);
  // Slow enough that every one of the test's kills finds transfers running.
  site.sendLimitKb = 2048;
  app.ConfigureSite(site);
  CConfigDb::Instance()->SetMainInt("limitrecvspeed", 1);
  CConfigDb::Instance()->SetMainInt("maxrecvspeed", 2048);
  app.GlobalStartup();
  if (!app.MainWindowBeepOn()) return 3;
  const std::vector<_HistoryItem> rows = ReadHistory(app);

  app.List(L"");
  if (!app.Target().WaitUntil(
          [](const std::vector<RecordedMessage>& all) {
            for (const auto& m : all)
              if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderListing) return true;
            return false;
          },
          kLimitMs))
    return 5;

  std::vector<CFilePacket*> running;
  if (rows.empty()) {
    for (int i = 0; i < kTransfers; ++i) {
      const std::wstring n = std::to_wstring(i);
      running.push_back(app.Upload({Utf8ToWide(root) + L"/src/up_" + n + L".bin"}, L"proj"));
      running.push_back(app.Download({L"down_" + n + L".bin"}, false, L"proj", Utf8ToWide(root) + L"/dst"));
      Report(fd, "new up_" + std::to_string(i) + ".bin");
      Report(fd, "new down_" + std::to_string(i) + ".bin");
    }
  } else {
    for (const _HistoryItem& row : rows) {
      const std::string name = row.request.substr(row.request.find_last_of('/') + 1);
      if (row.progress >= 100.0f) {
        Report(fd, "finished " + name);
      } else {
        running.push_back(Restore(app, row));
        Report(fd, "resumed " + name);
      }
    }
  }
  Report(fd, "started");
  for (CFilePacket* packet : running) {
    if (!app.Target().WaitForMessage(WM_TASK_UPDATE, enTaskPacketComplete, reinterpret_cast<LPARAM>(packet), kLimitMs))
      return 6;
  }
  app.MainWindowBeepOff();
  app.GlobalShutdown();
  Report(fd, "done");
  close(fd);
  return 0;
}
