// A remote folder of 10 000 entries listed over loopback: the time from the listing client's request to
// the transfer message it posts (the listing received, checked and handed on), beside the bare transfer
// library's time from GetFolder to OnFileList on the same folder, in the same run. The relay servers of
// the local service run in this process.
//
//   build/release/bench/core/listing_bench build/release/dist/config.dat [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/harness/harness_app.h"
#include "core/remote/transfer_file_list.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/relay/relay_servers.h"
#include "transfer/library/corvane_transfer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The same id names the storage folder (u77) and goes into the site settings, the bare request and
// each packet; the listing finds the prepared folder only while they agree.
constexpr int32_t kUser = 77;
constexpr int kEntries = 10000;

// Signals each posted listing of a folder (subtype 4).
class TimingCenter : public ITransferCenter {
 public:
  explicit TimingCenter(ICorvaneTransfer* transfer) : transfer_(transfer) {}
  ITransConnection* GetConnection(int32_t kind) override { return transfer_->CreateConnection(kind); }
  // Ownership of the message ends here: whatever its type, it is reset and given back to the pool.
  // A received listing also has its packet deleted, so the sender must touch neither afterwards.
  void PostTransferMsg(CTransferMsg* message) override {
    if (message->type == enFileList && message->subtype == enListReceived && message->packet) {
      // Read before the packet is deleted. An empty path marks the root listing, which has its own
      // counter so that it cannot be taken for the answer to a timed round.
      const bool root = message->packet->remotePath.empty();
      CFilePacketManager::Instance()->DeleteFilePacket(message->packet);
      std::lock_guard<std::mutex> lock(mutex_);
      (root ? rootCount_ : count_)++;
      changed_.notify_all();
    }
    message->Reset();
    CTransferMsgPool::Instance()->ReleaseItem(message);
  }
  void OnPacketComplete(CFilePacket*) override {}
  void OnOperationComplete(CFilePacket*) override {}
  void OnTaskStopped(CFilePacket*) override {}
  ITransConnection* GetCountConnection() override { return nullptr; }
  int32_t GetCountUserId() override { return 0; }

  // The counters only grow and the caller passes the total it expects, so an answer that arrives
  // before the wait begins still counts. False means 30 s went by without it.
  bool Wait(int count, bool root) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return (root ? rootCount_ : count_) >= count; });
  }

 private:
  ICorvaneTransfer* transfer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int rootCount_ = 0;
};

// The bare library's answer.
class ListingSink : public ITransCallback {
 public:
  void OnConnectOk() override { connected_.store(true); }
  void OnFileList(const wchar_t* listing) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the length is kept, not the pointer. A null listing is recorded as length 0 and still
    // counts as an answer, so the waiting round ends.
    size_ = listing ? std::wcslen(listing) : 0;
    ++count_;
    changed_.notify_all();
  }
  bool Wait(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; });
  }
  std::atomic<bool> connected_{false};
  // Read by main without the lock, after the transfer library has been stopped.
  size_t size_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct Figures {
  double min = 0, median = 0, max = 0;
};

// Works on its own copy, so the caller's order is kept. The list must not be empty, which the
// minimum of one round ensures. With an even count the median is the upper middle value: of 20
// rounds, the 11th smallest.
Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return Figures{ms.front(), ms[ms.size() / 2], ms.back()};
}

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONFIG_TEMPLATE [rounds]\n", argv[0]);
    return 2;
  }
  // Text that is not a number gives 0 from atoi and is raised to one round.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  testing_support::TempDir root;
  core_harness::CHarnessApp app;
  if (!app.SetUpFolders(root.path() + "/app", argv[1], "")) return 1;
  const fs::path storage = fs::path(root.path()) / "storage";
  const fs::path folder = storage / ("u" + std::to_string(kUser)) / "proj" / "big";
  fs::create_directories(folder);
  // The files are empty because only their entries are listed; no content is transferred.
  for (int i = 0; i < kEntries; ++i) testing_support::WriteFile((folder / ("render frame " + std::to_string(i) + ".exr")).string(), "");

  relay_service::CRelayDataServer data(storage.string());
  relay_service::CRelayMessageServer message;
  // Port 0 lets the system choose. The data server starts first because its real port has to be
  // given to the message server before that one starts.
  if (!data.Start(0, false)) return 1;
  message.SetDataServer("127.0.0.1", data.Port());
  if (!message.Start(0)) return 1;
  core_harness::SiteSettings site;
  site.relayMsgPort = message.Port();
  site.userId = kUser;
  app.ConfigureSite(site);
  app.GlobalStartup();
  ICorvaneTransfer* transfer = CreateCorvaneTransfer();
  transfer->SetVarnelMsgServer("127.0.0.1", message.Port());
  transfer->SetOrvixPath((root.path() + "/app/program/module/oxcp").c_str());
  transfer->Run();

  // The peer: the bare library.
  ListingSink sink;
  ITransConnection* bare = transfer->CreateConnection(0);
  bare->SetCallback(&sink);
  // Connecting is finished before the first round, so the bare times hold only the request and its
  // answer.
  if (!testing_support::WaitFor([&] { return bare->IsConnected(); }, 20000)) return 1;
  std::vector<double> bareMs;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    bare->GetFolder(L"proj\\big", kUser, 0);
    // The sink counts over all rounds, so round 0 waits for a total of 1 and round 19 for 20.
    if (!sink.Wait(i + 1)) return 1;
    bareMs.push_back(Ms(start));
    // Comes after the clock is read, so clearing the task is not part of the measured time.
    bare->ClearTask();
  }
  // The bare connection is switched off before the listing client starts, so the two measurements
  // do not overlap.
  bare->BeepOff();

  TimingCenter center(transfer);
  std::vector<double> clientMs;
  {
    CTransferFileList list(&center);
    // The root listing that follows BeepOn is awaited here, which keeps the client's own start-up
    // out of the first round.
    if (!list.BeepOn() || !center.Wait(1, true)) return 1;
    for (int i = 0; i < rounds; ++i) {
      // A new packet is needed each round because the center deletes it when the listing is
      // posted. It is filled before the clock starts.
      CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
      packet->kind.store(enGetFolder);
      packet->remotePath = L"proj\\big";
      packet->userId = kUser;
      const auto start = Clock::now();
      list.TransferStart(packet);
      if (!center.Wait(i + 1, false)) return 1;
      clientMs.push_back(Ms(start));
    }
    list.BeepOff();
  }
  // The library stops before the two servers it talks to, and the listing client has already ended
  // with its block.
  transfer->Stop();
  message.Stop();
  data.Stop();
  app.GlobalShutdown();

  const Figures b = Summarise(bareMs), c = Summarise(clientMs);
  std::printf("folder of %d entries, listing text %zu characters, %d rounds\n", kEntries, sink.size_, rounds);
  std::printf("bare library   GetFolder to OnFileList          min %7.1f  median %7.1f  max %7.1f ms\n", b.min,
              b.median, b.max);
  std::printf("listing client request to posted result (9027)  min %7.1f  median %7.1f  max %7.1f ms\n", c.min,
              c.median, c.max);
  // The slowest round decides: one round of 210 ms among 20 prints NOT met even with a median of
  // 50 ms. The exit status stays 0 either way.
  std::printf("target: at most 200 ms from request to posted result: %s\n", c.max <= 200.0 ? "met" : "NOT met");
  return 0;
}
