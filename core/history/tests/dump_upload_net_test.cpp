// A crash dump from a crashed child, recorded at the next start, uploaded once to the local service's
// "DumpFile" folder through the real transfer manager, scheduler, workers and transfer library.
#include <signal.h>

#include "core/history/history_manager.h"
#include "core/scheduler/tests/transfer_fixture.h"
#include "foundation/crash/crash_dump.h"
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
    ASSERT_EQ(testing_support::RunChild(CORVANE_CRASH_CHILD, {"local", std::to_string(kUser), "tester", "segv"}).signal,
              SIGSEGV);
    Start(0);
  }

  fs::path RemoteDumps() const { return UdxRemote("DumpFile"); }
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

  // A later listing of the root sends nothing again.
  fs::remove(RemoteDumps() / name);
  // The first upload's packet stays registered, as a transfer's does; no second one is made.
  const size_t packets = CFilePacketManager::Instance()->Count();
  const size_t listingsBefore = app.Target().Count(WM_FOLDER_UPDATE);
  app.List(L"");
  ASSERT_TRUE(app.Target().WaitUntil(
      [&](const std::vector<core_harness::RecordedMessage>& seen) {
        size_t n = 0;
        for (const auto& m : seen) n += m.msg == WM_FOLDER_UPDATE;
        return n > listingsBefore;
      },
      30000));
  // The history has handled the listing's request once its records are back in the pool.
  ASSERT_TRUE(testing_support::WaitFor([] { return CHistoryMsgPool::Instance()->InUseCount() == 0; }));
  EXPECT_TRUE(testing_support::WaitFor([&] { return CFilePacketManager::Instance()->Count() == packets; }));
  EXPECT_FALSE(fs::exists(RemoteDumps() / name));
}

}  // namespace
}  // namespace transfer_test
