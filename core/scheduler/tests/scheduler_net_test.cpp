// The scheduler's task operations, its watchdog and its refusals, against the service program.
#include <algorithm>
#include <optional>
#include <thread>

#include "core/history/history_manager.h"
#include "core/messages/window_messages.h"
#include "core/tasks/listing_text.h"
#include "core/scheduler/tests/transfer_fixture.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "outside/fastudx/tests/tsan_suppressions.h"
#include "platform/sync/thread.h"

namespace transfer_test {
namespace {

CTransferCenter* Scheduler() { return CTransferCenter::Instance(); }

bool AllWorkersBusy() {
  CTransferCenter* s = Scheduler();
  for (size_t i = 0; i < s->WorkerCount(); ++i)
    if (s->Worker(i)->CurrentPacket() == nullptr) return false;
  return s->WorkerCount() == CTransferCenter::kWorkerCount;
}

CTransferModule* WorkerOf(CFilePacket* packet) {
  CTransferCenter* s = Scheduler();
  for (size_t i = 0; i < s->WorkerCount(); ++i)
    if (s->Worker(i)->HoldsPacket(packet)) return s->Worker(i);
  return nullptr;
}

class SchedulerNet : public TransferNet {
 protected:
  // One file of size bytes in a folder of its own; returns its full path.
  std::wstring MakeFile(const std::string& name, size_t size, uint32_t seed) {
    const fs::path path = fs::path(dir.path()) / "files" / name;
    fs::create_directories(path.parent_path());
    testing_support::WriteFile(path.string(), RandomBytes(size, seed));
    return Utf8ToWide(path.string());
  }
};

TEST_F(SchedulerNet, TenWorkersAtOncePrecedenceStopCancelDeleteAndRestart) {
  // The service frozen: every worker stays with its request, so the lists can be looked at.
  service.Pause();
  std::vector<CFilePacket*> packets;
  for (int i = 0; i < 13; ++i)
    packets.push_back(app.Upload({MakeFile("f" + std::to_string(i) + ".bin", 65536, static_cast<uint32_t>(i))}, L"proj"));
  ASSERT_TRUE(testing_support::WaitFor([] { return AllWorkersBusy() && Scheduler()->WaitingCount() == 3; }, 20000));
  for (int i = 0; i < 10; ++i) EXPECT_NE(WorkerOf(packets[static_cast<size_t>(i)]), nullptr) << i;
  EXPECT_EQ(Scheduler()->WaitingList(), (std::vector<CFilePacket*>{packets[10], packets[11], packets[12]}));

  // The last waiting one to the head; a working one answers that it works already.
  app.MoveToHead(packets[12]->taskState.load());
  app.MoveToHead(packets[0]->taskState.load());
  ASSERT_TRUE(app.Target().WaitForMessage(WM_TASK_UPDATE, enTaskPrecedence, reinterpret_cast<LPARAM>(packets[12]), 10000));
  ASSERT_TRUE(app.Target().WaitForMessage(WM_TASK_UPDATE, enTaskPrecedence, reinterpret_cast<LPARAM>(packets[0]), 10000));
  EXPECT_EQ(Scheduler()->WaitingList(), (std::vector<CFilePacket*>{packets[12], packets[10], packets[11]}));

  // A waiting one cancelled leaves the list; a waiting one deleted is freed with its task state.
  CTaskState* deletedTask = packets[11]->taskState.load();
  app.CancelTask(packets[10]->taskState.load());
  app.DeleteTask(deletedTask);
  // The deletion's report frees the packet, then its task state.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        return !CFilePacketManager::Instance()->IsRegistered(packets[11]) &&
               !CTaskStateManager::Instance()->IsRegistered(deletedTask);
      },
      10000));
  ASSERT_TRUE(testing_support::WaitFor([] { return Scheduler()->WaitingCount() == 1; }, 10000));

  // A working one stopped: its worker takes the head of the list.
  CTaskState* stopped = packets[1]->taskState.load();
  app.StopTask(stopped);
  ASSERT_TRUE(testing_support::WaitFor([&] { return stopped->status.load() == enTaskStopped; }, 10000));
  ASSERT_TRUE(testing_support::WaitFor([&] { return WorkerOf(packets[12]) != nullptr; }, 10000));
  EXPECT_EQ(WorkerOf(packets[1]), nullptr);

  // A working one deleted: the report frees packet and task state.
  CTaskState* deletedWorking = packets[2]->taskState.load();
  app.DeleteTask(deletedWorking);
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return !CFilePacketManager::Instance()->IsRegistered(packets[2]) &&
               !CTaskStateManager::Instance()->IsRegistered(deletedWorking);
      },
      10000));

  service.Resume();
  for (int i : {0, 3, 4, 5, 6, 7, 8, 9, 12}) {
    ASSERT_TRUE(WaitComplete(packets[static_cast<size_t>(i)], 90000)) << i;
    EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/f" + std::to_string(i) + ".bin").string()),
              RandomBytes(65536, static_cast<uint32_t>(i)));
  }
  // The stopped one runs again and arrives whole; the cancelled one was never sent.
  app.RestartTask(stopped);
  ASSERT_TRUE(WaitComplete(packets[1], 60000));
  EXPECT_EQ(stopped->status.load(), enTaskFinished);
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/f1.bin").string()), RandomBytes(65536, 1));
  EXPECT_FALSE(fs::exists(UdxRemote("proj/f10.bin")));
}

TEST_F(SchedulerNet, RestartOfAFinishedTaskCountsItsTotalsOnce) {
  const std::wstring file = MakeFile("again.bin", 200000, 5);
  CFilePacket* packet = app.Upload({file}, L"proj");
  ASSERT_TRUE(WaitComplete(packet));
  CTaskState* task = packet->taskState.load();
  EXPECT_EQ(task->totalBytes.load(), 200000u);
  app.Target().Clear();
  app.RestartTask(task);  // status 11 first, as the task pages do
  ASSERT_TRUE(WaitComplete(packet));
  EXPECT_EQ(task->totalBytes.load(), 200000u);
  EXPECT_EQ(task->filesDone.load(), 1);
  EXPECT_EQ(task->errorCount.load(), 0);
}

TEST_F(SchedulerNet, WatchdogReconnectsAWorkerWhoseLinkStalledAndTheFileArrivesWhole) {
  CTransferCenter::SetWatchdogTiming(200, 2000);
  CTransferModule::SetRetryGapMs(1000);
  CConfigDb::Instance()->SetMainInt("limitsendspeed", 1);
  CConfigDb::Instance()->SetMainInt("maxsendspeed", 2048);
  // The limits reach the connections at the scheduler's start: start it again with them.
  app.MainWindowBeepOff();
  ASSERT_TRUE(app.MainWindowBeepOn());
  app.List(L"");
  ASSERT_TRUE(app.Target().WaitUntil(
      [](const auto& seen) {
        for (const auto& m : seen)
          if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderListing) return true;
        return false;
      },
      30000));

  const std::wstring file = MakeFile("big.bin", 12u << 20, 7);
  CFilePacket* packet = app.Upload({file}, L"proj");
  CTaskState* task = packet->taskState.load();
  ASSERT_TRUE(testing_support::WaitFor([&] { return task->fileDoneBytes.load() > (1u << 20); }, 30000));
  CTransferModule* worker = WorkerOf(packet);
  ASSERT_NE(worker, nullptr);
  service.Pause();
  // Progress stands still: the watchdog reconnects the worker.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        int32_t state = 0;
        worker->GetWorkState(&state, nullptr);
        return state == enWorkConnecting;
      },
      20000));
  service.Resume();
  ASSERT_TRUE(WaitComplete(packet, 120000));
  EXPECT_EQ(task->status.load(), enTaskFinished);
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/big.bin").string()), RandomBytes(12u << 20, 7));
  CTransferCenter::SetWatchdogTiming(CTransferCenter::kWatchdogPeriodMs, CTransferCenter::kStuckAfterMs);
  CTransferModule::SetRetryGapMs(10000);
}

TEST_F(SchedulerNet, UnknownProjectIsRefusedAndNothingIsSent) {
  const std::wstring file = MakeFile("x.bin", 1000, 3);
  CFilePacket* up = app.Upload({file}, L"nosuch\\deep");
  CTaskState* task = up->taskState.load();
  ASSERT_TRUE(testing_support::WaitFor([&] { return task->status.load() == enTaskStopped; }, 10000));
  // The task keeps why, for its row.
  EXPECT_EQ(task->errorCount.load(), 1);
  EXPECT_EQ(task->GetErrorFiles(), "nosuch\\deep [unknown project]");
  // A delete in an unknown project is refused and freed, never turned into a delete at the root.
  CFilePacket* remove = app.NewPacket(enDeleteRemote);
  remove->SetRemotePath(L"nosuch");
  app.Post(enNewFilePacket, remove);
  ASSERT_TRUE(testing_support::WaitFor([&] { return !CFilePacketManager::Instance()->IsRegistered(remove); }, 10000));
  EXPECT_TRUE(fs::is_directory(UdxRemote("proj")));
  EXPECT_EQ(WorkerOf(up), nullptr);
  EXPECT_EQ(ReadTree(UdxRemote("")).size(), 0u);
}

TEST_F(SchedulerNet, NamesFromTheListingThatWouldLeaveTheFolderAreRefused) {
  const fs::path remote = UdxRemote("proj/dl");
  fs::create_directories(remote / "sub");
  fs::create_directories(remote / "..\\escape");
  testing_support::WriteFile((remote / "good.txt").string(), "good");
  testing_support::WriteFile((remote / "sub" / "inner.txt").string(), "inner");
  testing_support::WriteFile((remote / "..\\escape" / "bad.txt").string(), "bad");
  testing_support::WriteFile((remote / "..\\up.txt").string(), "bad");
  const fs::path back = fs::path(dir.path()) / "target" / "back";
  fs::create_directories(back);
  CFilePacket* down = app.Download({L"dl\\"}, true, L"proj", Utf8ToWide(back.string()));
  ASSERT_TRUE(WaitComplete(down));
  CTaskState* task = down->taskState.load();
  EXPECT_EQ(task->status.load(), enTaskFinished);
  EXPECT_EQ(task->errorCount.load(), 2) << task->GetErrorFiles();
  const auto arrived = ReadTree(fs::path(dir.path()) / "target");
  EXPECT_EQ(arrived, (std::map<std::string, std::string>{{"back/dl/good.txt", "good"}, {"back/dl/sub/inner.txt", "inner"}}));
}

// The window learns of a rename the storage refused (the new name is taken), with both names, so that the
// row can take its old name back; a rename that is taken lists the folder again.
TEST_F(SchedulerNet, ARefusedRenameReachesTheWindowWithBothNames) {
  testing_support::WriteFile(UdxRemote("proj/old.txt").string(), "old");
  testing_support::WriteFile(UdxRemote("proj/taken.txt").string(), "taken");
  const auto renameTo = [&](const std::wstring& from, const std::wstring& to) {
    app.Target().Clear();
    CFilePacket* rename = app.NewPacket(enRenameRemote);
    rename->SetRemotePath(L"proj");
    rename->SetRenameNames(from, to);
    app.Post(enNewFilePacket, rename);
    std::optional<_UIMsgItem> answer;
    EXPECT_TRUE(app.Target().WaitUntil(
        [&](const auto& seen) {
          for (const auto& m : seen)
            if (m.msg == WM_FOLDER_UPDATE && m.hasItem && (m.item.kind == enFolderRefresh || m.item.kind == enFolderRenameRefused))
              answer = m.item;
          return answer.has_value();
        },
        30000));
    return answer.value_or(_UIMsgItem());
  };
  const _UIMsgItem refused = renameTo(L"old.txt", L"taken.txt");
  EXPECT_EQ(refused.kind, enFolderRenameRefused);
  EXPECT_EQ(refused.text1, L"old.txt");
  EXPECT_EQ(refused.text2, L"taken.txt");
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/taken.txt").string()), "taken");
  EXPECT_EQ(renameTo(L"old.txt", L"new.txt").kind, enFolderRefresh);
  EXPECT_TRUE(fs::exists(UdxRemote("proj/new.txt")));
}

TEST_F(SchedulerNet, UploadDoesNotFollowFolderLinks) {
  const fs::path folder = fs::path(dir.path()) / "linked" / "tree";
  fs::create_directories(folder / "a");
  testing_support::WriteFile((folder / "a" / "x.txt").string(), "x");
  testing_support::WriteFile((folder / ".hidden").string(), "h");
  fs::create_directory_symlink("..", folder / "a" / "loop");
  CFilePacket* up = app.Upload({Utf8ToWide(folder.string()) + L"/"}, L"proj");
  ASSERT_TRUE(WaitComplete(up));
  EXPECT_EQ(ReadTree(UdxRemote("proj/tree")), (std::map<std::string, std::string>{{".hidden", "h"}, {"a/x.txt", "x"}}));
  EXPECT_EQ(up->taskState.load()->fileCount.load(), 2u);
}

TEST_F(SchedulerNet, StopWhileADownloadIsCountedAndStalledEnds) {
  fs::create_directories(UdxRemote("proj/many"));
  testing_support::WriteFile(UdxRemote("proj/many/a.txt").string(), "a");
  service.Pause();
  CFilePacket* down = app.Download({L"many\\"}, true, L"proj", Utf8ToWide(dir.path()));
  ASSERT_TRUE(testing_support::WaitFor([&] { return WorkerOf(down) != nullptr; }, 10000));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    app.MainWindowBeepOff();
    stopped = true;
  });
  const bool ended = testing_support::WaitFor([&] { return stopped.load(); }, 30000);
  service.Resume();
  stop.join();
  EXPECT_TRUE(ended);
}

TEST_F(SchedulerNet, FailuresThatWouldStallARunAreCountedAndTheRunEnds) {
  // A chosen folder gone before it is walked: nothing to send, the run ends with the folder failed.
  CFilePacket* gone = app.Upload({Utf8ToWide(dir.path()) + L"/no such folder/"}, L"proj");
  ASSERT_TRUE(WaitComplete(gone, 30000));
  EXPECT_EQ(gone->taskState.load()->errorCount.load(), 1);
  EXPECT_EQ(gone->taskState.load()->status.load(), enTaskFinished);
  // A remote folder that cannot be set (a file holds its name): each file fails once, none is resent.
  testing_support::WriteFile(UdxRemote("proj/taken").string(), "a file");
  CFilePacket* blocked = app.Upload({MakeFile("one.bin", 100, 1), MakeFile("two.bin", 100, 2)}, L"proj\\taken");
  ASSERT_TRUE(WaitComplete(blocked, 30000));
  EXPECT_EQ(blocked->taskState.load()->errorCount.load(), 2) << blocked->taskState.load()->GetErrorFiles();
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/taken").string()), "a file");
}

TEST_F(SchedulerNet, PacketsWaitForTheRootListingAndOnlyTheNewestListingIsShown) {
  app.MainWindowBeepOff();
  // The service holds still, so that the listing of the root that a new scheduler asks for first cannot
  // be answered before the upload arrives.
  service.Pause();
  ASSERT_TRUE(app.MainWindowBeepOn());  // a new manager: no project known yet
  CFilePacket* up = app.Upload({MakeFile("early.bin", 3000, 4)}, L"proj");
  const bool waited =
      testing_support::WaitFor([] { return CTransferManager::Instance()->WaitingPacketCount() == 1; }, 30000);
  const bool placed = WorkerOf(up) != nullptr;
  CFilePacket* first = app.List(L"");
  CFilePacket* second = app.List(L"");
  service.Resume();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(placed);
  ASSERT_TRUE(WaitComplete(up, 60000));
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/early.bin").string()), RandomBytes(3000, 4));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return !CFilePacketManager::Instance()->IsRegistered(first) &&
               !CFilePacketManager::Instance()->IsRegistered(second);
      },
      20000));
  app.Target().Drain();
  size_t listings = 0;
  for (const auto& m : app.Target().Messages())
    if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderListing) {
      ++listings;
      EXPECT_EQ(m.item.projectId, 0);
      EXPECT_NE(m.item.text2.find(L"foldername=\"proj\""), std::wstring::npos);
    }
  EXPECT_EQ(listings, 1u);
  EXPECT_EQ(CTransferManager::Instance()->ProjectMap().count(L"proj"), 1u);
}

// The last listing of folder among the messages seen, if any; and whether the folder was reported
// missing by its name.
std::optional<std::wstring> ListingOf(const std::vector<RecordedMessage>& seen, const std::wstring& folder) {
  std::optional<std::wstring> text;
  for (const auto& m : seen)
    if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderListing && m.item.text1 == folder)
      text = m.item.text2;
  return text;
}

bool ReportedMissing(const std::vector<RecordedMessage>& seen, const std::wstring& folder) {
  for (const auto& m : seen)
    if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderMissing && m.item.text2 == folder)
      return true;
  return false;
}

TEST_F(SchedulerNet, AColonIsAnOrdinaryNameAndOnlyUnusableNamesAreLeftOutOfAListing) {
  const fs::path times = UdxRemote("proj/times");
  fs::create_directories(times);
  testing_support::WriteFile((times / "report 10:30.txt").string(), "ten thirty");
  testing_support::WriteFile((times / "ok.txt").string(), "ok");
  testing_support::WriteFile((times / "bell\x07").string(), "bell");
  auto listFiles = [&](const std::wstring& folder) {
    app.Target().Clear();
    app.List(folder);
    EXPECT_TRUE(app.Target().WaitUntil([&](const auto& seen) { return ListingOf(seen, folder).has_value(); }, 30000))
        << WideToUtf8(folder);
    std::vector<std::wstring> files;
    EXPECT_TRUE(ReadFolderListing(ListingOf(app.Target().Messages(), folder).value_or(L""), nullptr, &files));
    std::sort(files.begin(), files.end());
    return files;
  };
  EXPECT_EQ(listFiles(L"proj\\times\\"), (std::vector<std::wstring>{L"ok.txt", L"report 10:30.txt"}));

  // Renamed to another name with a colon, then deleted.
  CFilePacket* rename = app.NewPacket(enRenameRemote);
  rename->SetRemotePath(L"proj\\times");
  rename->SetRenameNames(L"report 10:30.txt", L"report 11:45.txt");
  app.Post(enNewFilePacket, rename);
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(times / "report 11:45.txt"); }, 30000));
  EXPECT_FALSE(fs::exists(times / "report 10:30.txt"));
  CFilePacket* remove = app.NewPacket(enDeleteRemote);
  remove->SetRemotePath(L"proj\\times");
  remove->AddFileName(L"report 11:45.txt", false);
  app.Post(enNewFilePacket, remove);
  ASSERT_TRUE(testing_support::WaitFor([&] { return !fs::exists(times / "report 11:45.txt"); }, 30000));

  // A new folder's typed path is checked as a rename's name: ".." is refused, a colon is not.
  for (const wchar_t* typed : {L"proj\\times\\..\\..\\escaped", L"proj\\times\\at 12:00"}) {
    CFilePacket* create = app.NewPacket(enCreateRemoteFolder);
    create->SetRemotePath(typed);
    app.Post(enNewFilePacket, create);
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::is_directory(times / "at 12:00"); }, 30000));
  EXPECT_FALSE(fs::exists(UdxRemote("escaped")));
  EXPECT_FALSE(fs::exists(storage / "escaped"));

  // A folder that is not there is reported by its name.
  app.Target().Clear();
  app.List(L"proj\\gone\\");
  EXPECT_TRUE(app.Target().WaitUntil([](const auto& seen) { return ReportedMissing(seen, L"proj\\gone\\"); }, 30000));
}

TEST_F(SchedulerNet, DownloadsAreRefusedWhileDisabledAndUploadsBehindThemGo) {
  fs::create_directories(UdxRemote("proj"));
  testing_support::WriteFile(UdxRemote("proj/r.txt").string(), "r");
  SetDownloadDisableValue(1);
  CFilePacket* down = app.Download({L"r.txt"}, false, L"proj", Utf8ToWide(dir.path()));
  CFilePacket* up = app.Upload({MakeFile("behind.bin", 100, 8)}, L"proj");
  ASSERT_TRUE(WaitComplete(up, 30000));
  CTaskState* refused = down->taskState.load();
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return refused->status.load() == enTaskStopped; }, testing_support::kLongWait));
  EXPECT_TRUE(refused->downloadRefused.load());
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "r.txt"));
  SetDownloadDisableValue(0);
  app.RestartTask(refused);
  ASSERT_TRUE(WaitComplete(down, 30000));
  EXPECT_FALSE(refused->downloadRefused.load());
  EXPECT_EQ(testing_support::ReadFile(dir.path() + "/r.txt"), "r");
}

TEST_F(SchedulerNet, AWorkerThatCouldNotStartIsLeftOut) {
  app.MainWindowBeepOff();
  CTransferManager::Instance()->Start();  // the manager's own thread first, so the failure hits a worker
  CHistoryManager::Instance()->BeepOn("tester");  // and the history's, which the main window starts before
  // The listing client (one thread), the operation object (two) and the unzip queue (one) start first.
  platform::FailThreadStartsForTesting(4, 1);
  ASSERT_TRUE(app.MainWindowBeepOn());
  EXPECT_EQ(Scheduler()->WorkerCount(), static_cast<size_t>(CTransferCenter::kWorkerCount - 1));
  app.List(L"");
  std::vector<CFilePacket*> packets;
  for (int i = 0; i < 12; ++i) packets.push_back(app.Upload({MakeFile("w" + std::to_string(i), 5000, 9)}, L"proj"));
  for (CFilePacket* packet : packets) ASSERT_TRUE(WaitComplete(packet, 60000));
}

}  // namespace
}  // namespace transfer_test
