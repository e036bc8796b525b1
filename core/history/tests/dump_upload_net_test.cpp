// A crash dump from a crashed child, recorded at the next start, uploaded once to the local service's
// "DumpFile" folder through the real transfer manager, scheduler, workers and transfer library.
#include <signal.h>

#include "core/history/history_manager.h"
#include "core/scheduler/tests/transfer_fixture.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/crash/tests/crash_child.h"
#include "foundation/testing/child_process.h"
#include "outside/fastudx/tests/tsan_suppressions.h"
#include "platform/os/crash_dump.h"

namespace transfer_test {
namespace {

class DumpUpload : public TransferNet {
 protected:
  void SetUp() override {
    // The user's storage holds the dump project before the first listing of the root.
    fs::create_directories(fs::path(dir.path()) / "storage" / ("u" + std::to_string(kUser)) / "DumpFile");
    // A crash of the program in the folders the harness is about to use, by the harness's user.
    const fs::path program = fs::path(dir.path()) / "app" / "program";
    fs::create_directories(program);
    fs::copy_file(CORVANE_CONFIG_TEMPLATE, program / "config.dat");
    setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
    setenv("CORVANE_DATA_DIR", (fs::path(dir.path()) / "app" / "data").c_str(), 1);
    ASSERT_EQ(testing_support::RunChild(CORVANE_CRASH_CHILD, {"local", std::to_string(kUser), "tester", "secret"}).signal,
              SIGSEGV);
    ASSERT_FALSE(HasFatalFailure());
    if (blockOneUpload_) {
      // A second dump (another id, so another name) whose remote name is taken by a folder: it cannot
      // be stored.
      ASSERT_EQ(
          testing_support::RunChild(CORVANE_CRASH_CHILD, {"local", std::to_string(kUser + 1), "tester", "segv"}).signal,
          SIGSEGV);
      for (const auto& dump : FindWrittenCrashDumps(CrashDumpFolder())) {
        const std::string name = fs::path(dump.path).filename().string();
        if (name.rfind("core_" + std::to_string(kUser + 1) + "_", 0) == 0) blocked_ = dump.path;
      }
      ASSERT_FALSE(blocked_.empty());
      fs::create_directories(fs::path(dir.path()) / "storage" / ("u" + std::to_string(kUser)) / "DumpFile" /
                             fs::path(blocked_).filename() / "taken");
    }
    Start(0);
  }

  bool blockOneUpload_ = false;
  std::string blocked_;

  fs::path RemoteDumps() const { return UdxRemote("DumpFile"); }

  // A root listing (which sends the pending dumps), until the history has handled its request: its
  // records are back in the pool.
  void ListRootAndWait() {
    const size_t listingsBefore = app.Target().Count(WM_FOLDER_UPDATE);
    app.List(L"");
    ASSERT_TRUE(app.Target().WaitUntil(
        [&](const std::vector<core_harness::RecordedMessage>& seen) {
          size_t n = 0;
          for (const auto& m : seen) n += m.msg == WM_FOLDER_UPDATE;
          return n > listingsBefore;
        },
        30000));
    ASSERT_TRUE(testing_support::WaitFor([] { return CHistoryMsgPool::Instance()->InUseCount() == 0; }));
  }
};

TEST_F(DumpUpload, TheRootListingUploadsEachUnsentDumpOnce) {
  CHistoryManager* history = CHistoryManager::Instance();
  const auto dumps = FindWrittenCrashDumps(CrashDumpFolder());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = fs::path(dumps[0].path).filename().string();
  // The first root listing found the project: the dump goes up whole and is marked sent.
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(RemoteDumps() / name) && history->PendingDumps().empty(); },
                                       60000));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return testing_support::ReadFile((RemoteDumps() / name).string()) == testing_support::ReadFile(dumps[0].path); },
      30000));
  EXPECT_TRUE(platform::ReadCrashDump((RemoteDumps() / name).string()).has_value());
  // The crash held the password and the token in its locals: what left the machine holds neither.
  const std::string uploaded = testing_support::ReadFile((RemoteDumps() / name).string());
  EXPECT_EQ(uploaded.find(kChildPassword), std::string::npos);
  EXPECT_EQ(uploaded.find(kChildToken), std::string::npos);

  // A later listing of the root sends nothing again.
  fs::remove(RemoteDumps() / name);
  // The first upload's packet stays registered, as a transfer's does; no second one is made.
  const size_t packets = CFilePacketManager::Instance()->Count();
  ListRootAndWait();
  EXPECT_TRUE(testing_support::WaitFor([&] { return CFilePacketManager::Instance()->Count() == packets; }));
  EXPECT_FALSE(fs::exists(RemoteDumps() / name));
}

class DumpUploadWithOneRefused : public DumpUpload {
 protected:
  void SetUp() override {
    blockOneUpload_ = true;
    DumpUpload::SetUp();
  }
};

TEST_F(DumpUploadWithOneRefused, OnlyTheDumpThatArrivedIsMarkedSent) {
  CHistoryManager* history = CHistoryManager::Instance();
  std::string stored;
  for (const auto& dump : FindWrittenCrashDumps(CrashDumpFolder())) {
    if (dump.path != blocked_) stored = dump.path;
  }
  ASSERT_FALSE(stored.empty());
  const fs::path storedRemote = RemoteDumps() / fs::path(stored).filename();
  // The one that arrived leaves the pending list; the refused one stays on it for the next listing.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        const auto pending = history->PendingDumps();
        return fs::exists(storedRemote) && pending.size() == 1 && pending[0].fileName == blocked_;
      },
      60000));
  // A later root listing tries the refused one again, and again it stays pending.
  ListRootAndWait();
  const auto pending = history->PendingDumps();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].fileName, blocked_);
}

}  // namespace
}  // namespace transfer_test
