// The history manager with its thread: the user's file, queued requests, batches to the owner window,
// and crash dumps recorded at the next start.
#include <signal.h>

#include <mutex>

#include "core/history/tests/history_fixture.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/testing/child_process.h"

using namespace history_test;

namespace {

class HistoryManager : public HistoryFolders {};

// The transfer manager's queue as the dump upload sees it: the packets handed over, kept.
class PacketQueue : public ITransferManage {
 public:
  ~PacketQueue() {
    for (CTransferMsg* m : messages) {
      CFilePacketManager::Instance()->DeleteFilePacket(m->packet);
      CTransferMsgPool::Instance()->ReleaseItem(m);
    }
  }
  void PostTransferMsg(CTransferMsg* message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  CTransferMsg* At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.at(i);
  }

 private:
  std::mutex mutex;
  std::vector<CTransferMsg*> messages;
};

// A task as the folder view attaches it: packet, task state, and its history row requested.
CTaskState* AttachTask(const std::wstring& local, const std::wstring& file) {
  CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
  packet->kind = enDownload;
  packet->fileFlag = true;
  packet->AddFileName(file, false);
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  task->SetTexts(local, L"proj\\out", file, file);
  task->packet = packet;
  task->kind = enDownload;
  packet->taskState = task;
  CTaskStateManager::Instance()->AddHistory(task);
  return task;
}

TEST_F(HistoryManager, UserFileComesFromTheTemplateAndIsReplacedWhenVersionsDiffer) {
  struct Case {
    const char* name;
    const char* userFile;  // SQL of the user's file beforehand, null for none
    bool replaced;
  };
  const Case cases[] = {
      {"none yet", nullptr, true},
      {"same version", "create table version(id, version); insert into version values(1,'1.0.0.1');"
                       "create table dump(a,b,c,sent); create table keep(x);", false},
      {"other version", "create table version(id, version); insert into version values(1,'0.9');"
                        "create table keep(x);", true},
      {"no version row", "create table version(id, version); create table keep(x);", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    if (c.userFile != nullptr) {
      std::filesystem::create_directories(data + "/user/ann");
      ExecSql(UserFile(), c.userFile);
    }
    CHistoryManager* history = CHistoryManager::Instance();
    ASSERT_TRUE(history->PrepareUserFile("ann"));
    EXPECT_EQ(WideToUtf8(history->DatabasePath()), UserFile());
    EXPECT_EQ(QueryRows(UserFile(), "select count(*) from sqlite_master where name='keep'"), c.replaced ? "0" : "1");
    EXPECT_EQ(QueryRows(UserFile(), "select version from version"), "1.0.0.1");
    if (c.replaced) {
      // A copy of the template is the user's own.
      EXPECT_EQ(std::filesystem::status(UserFile()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    CHistoryManager::Destroy();
  }
}

TEST_F(HistoryManager, UserNamesThatAreNoFolderNameAreRefused) {
  for (const char* name : {"", ".", "..", "../eve", "a/b", "a\\b", "x\ny"}) {
    SCOPED_TRACE(name);
    CHistoryManager* history = CHistoryManager::Instance();
    history->SetOwnerWindow(target.Handle());
    EXPECT_FALSE(history->BeepOn(name));
    // Nothing runs for it, and a request queued to it goes back to the pool.
    const int inUse = CHistoryMsgPool::Instance()->InUseCount();
    Queue(history, kHistoryAdd, "/a");
    EXPECT_EQ(CHistoryMsgPool::Instance()->InUseCount(), inUse);
    Stop();
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(data + "/user/History.dat", ec));
  EXPECT_FALSE(std::filesystem::exists(data + "/History.dat", ec));
  EXPECT_FALSE(std::filesystem::exists(root / "eve", ec));
  EXPECT_TRUE(CHistoryManager::IsUsableUserName("ann.smith@example"));
}

TEST_F(HistoryManager, BatchesHoldTwentyOfEachGroupInTableOrder) {
  CHistoryManager* history = Start();
  EXPECT_EQ(NextBatch().size(), 1u);  // an empty history: only the end of the batch
  for (int i = 0; i < 30; ++i) Queue(history, kHistoryAdd, "/up" + std::to_string(i), 10, i % 2 == 0 ? 0 : 3);
  for (int i = 0; i < 30; ++i) Queue(history, kHistoryAdd, "/down" + std::to_string(i), 10, i % 2 == 0 ? 1 : 2);
  for (int i = 0; i < 30; ++i) Queue(history, kHistoryAdd, "/done" + std::to_string(i), 100, 4);
  Queue(history, kHistoryAdd, "/delete", 10, 4);  // a remote delete that never finished: never shown
  Stop();

  // The history survives the restart and comes back in batches.
  history = Start();
  std::vector<Posted> first = NextBatch();
  ASSERT_EQ(first.size(), 61u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(first[i].code, 2u);
    EXPECT_EQ(first[i].item->local, "/up" + std::to_string(i));
    EXPECT_EQ(first[20 + i].item->local, "/down" + std::to_string(i));
    EXPECT_EQ(first[40 + i].item->local, "/done" + std::to_string(i));
  }
  EXPECT_EQ(first[60].code, 9u);
  EXPECT_EQ(first[60].more, 1);
  // The next batch holds the rest of each group, in table order: nothing is passed over.
  history->PostHistoryItems();
  std::vector<Posted> second = NextBatch();
  ASSERT_EQ(second.size(), 31u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(second[i].item->local, "/up" + std::to_string(20 + i));
    EXPECT_EQ(second[10 + i].item->local, "/down" + std::to_string(20 + i));
    EXPECT_EQ(second[20 + i].item->local, "/done" + std::to_string(20 + i));
  }
  EXPECT_FLOAT_EQ(second[20].item->progress, 100.0f);
  EXPECT_EQ(second[20].item->request, "/done20.bin");
  EXPECT_EQ(second[30].more, 0);
  history->PostHistoryItems();
  EXPECT_EQ(NextBatch().size(), 1u);
}

TEST_F(HistoryManager, EverythingQueuedBeforeTheStopIsWrittenInOrder) {
  CHistoryManager* history = Start();
  NextBatch();
  ASSERT_TRUE(WaitDrained());
  // Add, update, delete of one task, then the last states of many: one drain, queue order, and the
  // stop carries out whatever is still queued before the thread ends.
  Queue(history, kHistoryAdd, "/gone", 0, 0);
  Queue(history, kHistoryUpdate, "/gone", 50, 0, "cur");
  Queue(history, kHistoryDelete, "/gone", 0, 0);
  for (int i = 0; i < 200; ++i) Queue(history, kHistoryAdd, "/t" + std::to_string(i), 0, 1);
  for (int i = 0; i < 200; ++i) Queue(history, kHistoryUpdate, "/t" + std::to_string(i), 100, 1, "last");
  history->BeepOff();
  EXPECT_EQ(QueryRows(UserFile(), "select count(*) from \"Main site\" where local='/gone'"), "0");
  EXPECT_EQ(QueryRows(UserFile(), "select count(*) from \"Main site\" where progress=100 and currentfile='last'"), "200");
  // Every record went back to the pool; one queued after the stop is handed back unread.
  EXPECT_EQ(CHistoryMsgPool::Instance()->InUseCount(), 0);
  Queue(history, kHistoryAdd, "/late", 0, 0);
  EXPECT_EQ(CHistoryMsgPool::Instance()->InUseCount(), 0);
  CHistoryManager::Destroy();
  EXPECT_EQ(QueryRows(UserFile(), "select count(*) from \"Main site\" where local='/late'"), "0");
}

TEST_F(HistoryManager, CrashInAChildLeavesADumpThatTheNextStartRecordsOnce) {
  std::filesystem::copy_file(std::string(CORVANE_BUILT_DIST_DIR) + "/config.dat", program + "/config.dat");
  EXPECT_EQ(testing_support::RunChild(CORVANE_CRASH_CHILD, {kSite, "42", "ann", "segv"}).signal, SIGSEGV);
  EXPECT_EQ(testing_support::RunChild(CORVANE_CRASH_CHILD, {kSite, "", "", "abort"}).signal, SIGABRT);
  EXPECT_EQ(testing_support::RunChild(CORVANE_CRASH_CHILD, {kSite, "7", "bob", "segv"}).signal, SIGSEGV);
  ASSERT_EQ(FindWrittenCrashDumps(CrashDumpFolder()).size(), 3u);

  for (int run = 0; run < 2; ++run) {
    CHistoryManager* history = Start();
    NextBatch();
    // Ann's own dump and the one from before any login; Bob's stays his.
    ASSERT_TRUE(testing_support::WaitFor([&] { return history->PendingDumps().size() == 2; }));
    const auto pending = history->PendingDumps();
    EXPECT_EQ(std::filesystem::path(pending[0].fileName).filename().string().rfind("core_0_Main site_", 0), 0u);
    EXPECT_EQ(pending[0].userName, "");
    EXPECT_EQ(std::filesystem::path(pending[1].fileName).filename().string().rfind("core_42_Main site_", 0), 0u);
    EXPECT_EQ(pending[1].userName, "ann");
    EXPECT_EQ(pending[1].siteName, kSite);
    Stop();
  }
  EXPECT_EQ(QueryRows(UserFile(), "select count(*) from dump"), "2");
}

}  // namespace

namespace {

TEST_F(HistoryManager, TaskStatesReachTheHistoryAndTheirLastProgressSurvivesTheStop) {
  Start();
  NextBatch();
  CTaskState* a = AttachTask(L"/home/ann/a", L"a.bin");
  CTaskState* b = AttachTask(L"/home/ann/b", L"b.bin");
  a->progress = 30.0f;
  CTaskStateManager::Instance()->UpdateHistory(a);
  // Progress that nobody queued yet: the stop queues every task's row before the history goes.
  a->progress = 64.0f;
  b->SetCurrentState(enTaskFinished);
  b->progress = 100.0f;
  Stop();
  EXPECT_EQ(QueryRows(UserFile(), "select local,request,type,progress from \"Main site\""),
            "/home/ann/a,a.bin,1,64.0|/home/ann/b,b.bin,1,100.0");
  // Without a history, task states drop their requests instead of queueing them to nobody.
  CTaskStateManager::Instance()->UpdateAllHistory();
  for (CTaskState* t : {a, b}) {
    CFilePacketManager::Instance()->DeleteFilePacket(t->packet.load());
    CTaskStateManager::Instance()->DeleteTaskState(t);
  }

  // At the next start the rows come back to the message target.
  Start();
  std::vector<Posted> batch = NextBatch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].item->local, "/home/ann/a");  // unfinished download
  EXPECT_FLOAT_EQ(batch[0].item->progress, 64.0f);
  EXPECT_EQ(batch[1].item->local, "/home/ann/b");  // finished
}

TEST_F(HistoryManager, PendingDumpsGoOutAsOneUploadAndEachArrivalMarksItsDumpSent) {
  PacketQueue queue;
  CHistoryManager* history = Start();
  history->SetTransferManage(&queue);
  NextBatch();
  // None pending: the request logs and makes no packet.
  StartLog();
  Queue(history, kHistorySendDumps, "");
  ASSERT_TRUE(WaitDrained());
  EXPECT_EQ(queue.Count(), 0u);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("Begin to check dumpfile"), std::string::npos) << log;
  EXPECT_NE(log.find("GetDumpFile size=0"), std::string::npos);

  const std::string folder = WideToUtf8(CrashDumpFolder());
  history->AddDumpItem(folder + "/core_1.dmp", kSite, "ann");
  history->AddDumpItem(folder + "/core_2.dmp", kSite, "ann");
  Queue(history, kHistorySendDumps, "");
  ASSERT_TRUE(testing_support::WaitFor([&] { return history->PendingDumps().size() == 2 && queue.Count() > 0; }));
  ASSERT_TRUE(WaitDrained());
  ASSERT_EQ(queue.Count(), 1u);
  const CTransferMsg* message = queue.At(0);
  EXPECT_EQ(message->type, enNewFilePacket);
  const CFilePacket* packet = message->packet;
  EXPECT_EQ(packet->kind.load(), enUpload);
  EXPECT_EQ(packet->GetRemotePath(), L"DumpFile");
  EXPECT_EQ(packet->GetLocalPath(), Utf8ToWide(folder + "/"));
  ASSERT_EQ(packet->fileList.size(), 2u);
  EXPECT_EQ(packet->fileList[1].name, Utf8ToWide(folder + "/core_2.dmp"));
  EXPECT_FALSE(packet->fileList[1].isFolder);

  // The transfer manager reports each arrived file; a file of another name changes nothing.
  for (const std::string& done : {folder + "/core_1.dmp", std::string("/elsewhere/core_2.dmp")}) {
    TaskHistoryRequest request;
    request.kind = enHistoryDumpUploaded;
    request.localPath = done;
    PostTaskHistory(request);
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return history->PendingDumps().size() == 1; }));
  ASSERT_TRUE(WaitDrained());
  EXPECT_EQ(QueryRows(UserFile(), "select filename,sent from dump"),
            folder + "/core_1.dmp,1|" + folder + "/core_2.dmp,0");
  // The next listing of the root sends only what is still pending.
  Queue(history, kHistorySendDumps, "");
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Count() == 2; }));
  ASSERT_EQ(queue.At(1)->packet->fileList.size(), 1u);
  EXPECT_EQ(queue.At(1)->packet->fileList[0].name, Utf8ToWide(folder + "/core_2.dmp"));
}

}  // namespace
