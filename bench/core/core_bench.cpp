// The transfer core against the bare transfer library, in one run against the local service program on
// loopback: 10 000 files of 4 KiB and one large file, each once through the scheduler (one upload packet,
// one worker) and once sent by one connection of the library driven directly, file after file, as a worker
// drives it. Then the scheduler's intake: 100 000 packets queued while every worker is busy, the resident
// memory they add and the time to take them in.
//
//   core_bench SERVICE_PROGRAM CONFIG_TEMPLATE [small_files] [large_mib]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/harness/harness_app.h"
#include "core/harness/service_process.h"
#include "core/scheduler/transfer_center.h"
#include "core/scheduler/transfer_manager.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "platform/sync/thread.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The second field of statm is the resident set in pages, so it is scaled by the page size: 500
// pages of 4096 bytes give 500 * 4 = 2000 KiB.
long ResidentKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A fixed seed gives the same bytes on every run. The block holds 65536 words, or 256 KiB, and is
// refilled before each write, so a large file does not repeat one block. The last write is cut to
// what is left: a 4096-byte file takes one pass and writes only the head of the block.
void WriteRandom(const fs::path& path, size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> block(1 << 16);
  std::ofstream out(path, std::ios::binary);
  size_t left = size;
  while (left > 0) {
    for (auto& word : block) word = random();
    const size_t n = std::min(left, block.size() * sizeof(uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The library driven directly: one request at a time, the next after the last one's end.
class DirectSender : public ITransCallback {
 public:
  // The connection is borrowed, not owned. Registering here means this object has to live as long
  // as the connection may still call back.
  explicit DirectSender(ITransConnection* connection) : connection_(connection) { connection_->SetCallback(this); }
  bool Send(const std::wstring& file, const std::wstring& remote) {
    // The lock is held from the reset of the flags through SendFile until the wait releases it. An
    // end reported at once by another thread therefore blocks in End and cannot be wiped by the
    // reset or missed by the wait. SendFile must not report the end on the calling thread, which
    // already holds this mutex.
    std::unique_lock<std::mutex> lock(mutex_);
    ended_ = false;
    ok_ = false;
    bool found = false;
    const bool zip = CConfigDb::Instance()->GetMainInt("busememoryzip", found) != 0;
    connection_->SendFile(file.c_str(), remote.c_str(), 1234, 0, found, zip);
    // With no callback within 600 s the wait gives up and ok_ is still false, so the caller counts
    // the file as failed.
    changed_.wait_for(lock, std::chrono::seconds(600), [&] { return ended_; });
    return ok_;
  }
  void OnFileDone(const wchar_t*) override { End(true); }
  void OnFileError(const wchar_t*, const wchar_t*) override { End(false); }

 private:
  void End(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ok_ = ok;
    changed_.notify_all();
  }
  ITransConnection* connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool ok_ = false;
};

// Matching on the packet pointer keeps the completion of the small-file packet from being taken
// for that of the large file. The limit is 30 minutes, 1,800,000 ms.
bool WaitComplete(core_harness::CHarnessApp& app, CFilePacket* packet) {
  return app.Target().WaitForMessage(WM_TASK_UPDATE, enTaskPacketComplete, reinterpret_cast<LPARAM>(packet),
                                     30u * 60u * 1000u);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: core_bench SERVICE_PROGRAM CONFIG_TEMPLATE [small_files] [large_mib]\n");
    return 2;
  }
  // The intake step takes one path per worker and cycles through the rest by modulo, so
  // small_files has to be at least kWorkerCount.
  const int smallFiles = argc > 3 ? std::atoi(argv[3]) : 10000;
  const size_t largeMib = argc > 4 ? static_cast<size_t>(std::atoll(argv[4])) : 1024;
  // mkdtemp writes the unique suffix over the X characters in place, so this has to be a writable
  // array and not a pointer to a literal.
  char folderTemplate[] = "/tmp/corvane-core-bench-XXXXXX";
  const fs::path work = mkdtemp(folderTemplate);
  const fs::path storage = work / "storage";
  // The 1234 in this folder name is the user id that DirectSender passes to SendFile.
  fs::create_directories(storage / "u1234" / "proj");

  std::printf("preparing %d files of 4 KiB and one of %zu MiB in %s\n", smallFiles, largeMib, work.c_str());
  const fs::path small = work / "small";
  fs::create_directories(small);
  std::vector<std::wstring> smallPaths;
  for (int i = 0; i < smallFiles; ++i) {
    const fs::path file = small / ("f" + std::to_string(i) + ".bin");
    // The index serves as the seed, so the small files differ from each other in content.
    WriteRandom(file, 4096, static_cast<uint32_t>(i));
    smallPaths.push_back(Utf8ToWide(file.string()));
  }
  const fs::path large = work / "large.bin";
  WriteRandom(large, largeMib << 20, 4711);

  core_harness::CServiceProcess service;
  if (!service.Start(argv[1], storage.string(), work.string(), "", "")) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  core_harness::CHarnessApp app;
  app.SetUpFolders((work / "app").string(), argv[2], "");
  core_harness::SiteSettings site;
  site.relayMsgPort = service.msgPort;
  CTransferUnzip::SetConnectionKindForTesting(0);
  app.ConfigureSite(site);
  app.GlobalStartup();
  app.MainWindowBeepOn();
  app.List(L"");
  // A folder listing has to come back, or 30 s pass, before any timing starts, which keeps the
  // start-up work out of the figures.
  app.Target().WaitUntil(
      [](const auto& seen) {
        for (const auto& m : seen)
          if (m.msg == WM_FOLDER_UPDATE && m.hasItem && m.item.kind == enFolderListing) return true;
        return false;
      },
      30000);
  ITransConnection* bare = CTransferCenter::Instance()->GetConnection(0);
  DirectSender direct(bare);
  // Up to 200 polls of 50 ms give the connection 10 s to come up before the clock starts.
  for (int i = 0; i < 200 && !bare->IsConnected(); ++i) platform::SleepMs(50);

  // Small files: the library alone, then one packet through the scheduler.
  auto start = Clock::now();
  int failed = 0;
  // Send blocks until each file has ended, so this path never has two files under way at once.
  for (const auto& path : smallPaths) failed += direct.Send(path, L"proj\\bare") ? 0 : 1;
  const double bareSmall = Seconds(start);
  start = Clock::now();
  CFilePacket* packet = app.Upload({Utf8ToWide(small.string()) + L"/"}, L"proj\\sched");
  const bool smallDone = WaitComplete(app, packet);
  const double schedSmall = Seconds(start);
  // The ratio is library time over scheduler time: 8 s against 10 s prints 0.800, and a value
  // above 1 means the scheduler was faster.
  std::printf("small files: library %.2f s (%.0f files/s, %d failed), scheduler %.2f s (%.0f files/s, %s, %d errors)"
              "; ratio %.3f\n",
              bareSmall, smallFiles / bareSmall, failed, schedSmall, smallFiles / schedSmall,
              smallDone ? "complete" : "NOT COMPLETE", packet->taskState.load()->errorCount.load(),
              bareSmall / schedSmall);

  // The large file.
  start = Clock::now();
  const bool bareOk = direct.Send(Utf8ToWide(large.string()), L"proj\\bare");
  const double bareLarge = Seconds(start);
  start = Clock::now();
  packet = app.Upload({Utf8ToWide(large.string())}, L"proj\\sched");
  const bool largeDone = WaitComplete(app, packet);
  const double schedLarge = Seconds(start);
  // One MiB is 1.048576 million bytes, so 1024 MiB are about 8590 Mbit; moved in 10 s that prints
  // as 859 Mbit/s.
  const double mbit = static_cast<double>(largeMib) * 8.0 * 1.048576;
  std::printf("large file: library %.2f s (%.0f Mbit/s%s), scheduler %.2f s (%.0f Mbit/s%s); ratio %.3f\n", bareLarge,
              mbit / bareLarge, bareOk ? "" : ", FAILED", schedLarge, mbit / schedLarge,
              largeDone ? "" : ", NOT COMPLETE", bareLarge / schedLarge);
  bare->BeepOff();

  // Intake: every worker busy (the service frozen), then 100 000 packets queued.
  service.Pause();
  // One single-file packet goes to each worker. With the service paused they cannot finish, so the
  // packets queued later stay on the waiting list.
  for (int i = 0; i < CTransferCenter::kWorkerCount; ++i) app.Upload({smallPaths[static_cast<size_t>(i)]}, L"proj\\busy");
  // An empty waiting list shows that the workers have picked these packets up. This and the pause
  // after it come before the memory baseline, so the busy packets are not charged to the intake.
  for (int i = 0; i < 200 && CTransferCenter::Instance()->WaitingCount() != 0; ++i) platform::SleepMs(10);
  platform::SleepMs(500);
  const int kQueued = 100000;
  const long before = ResidentKb();
  start = Clock::now();
  for (int i = 0; i < kQueued; ++i) {
    CFilePacket* p = app.NewPacket(enUpload);
    p->AddFileName(smallPaths[static_cast<size_t>(i % smallFiles)], false);
    p->fileFlag = true;
    p->SetRemotePath(L"proj\\queued");
    app.Post(enNewFilePacket, p);
  }
  const double posted = Seconds(start);
  // The clock is not restarted after posting, so takenIn includes the posting time, and the 600 s
  // limit counts from the first post.
  while (CTransferCenter::Instance()->WaitingCount() < static_cast<size_t>(kQueued) && Seconds(start) < 600)
    platform::SleepMs(1);
  const double takenIn = Seconds(start);
  const long after = ResidentKb();
  // A growth of 50,000 KiB over 100,000 packets would print as 512 bytes a packet.
  std::printf("intake: %d packets posted in %.3f s, all on the waiting list after %.3f s (%.0f packets/s); "
              "resident memory +%ld KiB (%.0f bytes a packet)\n",
              kQueued, posted, takenIn, kQueued / takenIn, after - before,
              static_cast<double>(after - before) * 1024.0 / kQueued);
  // The service runs again before the shutdown, so the workers are not left waiting on a frozen
  // peer while they are being stopped.
  service.Resume();
  app.MainWindowBeepOff();
  app.GlobalShutdown();
  service.Stop();
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed clean-up leaves the
  // exit status to the two scheduler results.
  fs::remove_all(work, ec);
  return smallDone && largeDone ? 0 : 1;
}
