#pragma once
// The automatic download: packets of automatic downloads and uploads are handed to the transfer manager
// again and again, one interval apart, so that results which appear on the service later are fetched
// (and automatic uploads sent again) without the user asking. The manager only refers to the packets;
// the file-packet registry owns them, and a packet leaves this table before it is destroyed.
//
// One lock guards the table; the periodic work keeps it while it hands messages on (the transfer
// manager's queue has its own lock, always taken after this one). The interval, the period and the
// receiving queue are settable, so that a test of the two-minute repetition takes milliseconds.
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/clock.h"
#include "platform/sync/critical_section.h"

class CFilePacket;
class ITransferManage;

class CAutoDownloadManager : public CThreadBase, public TSingleton<CAutoDownloadManager> {
 public:
  static constexpr uint32_t kIntervalMs = 120000;
  static constexpr int32_t kPeriodMs = 3000;

  CAutoDownloadManager() = default;
  ~CAutoDownloadManager() override;

  void SetInterval(uint32_t ms) { interval_ = ms; }
  uint32_t Interval() const { return interval_; }
  // Where packets are handed; without one, the transfer manager's queue.
  void SetTransferManage(ITransferManage* target) { target_ = target; }
  // The clock the intervals are counted on (null: the system's); a seam for tests, set before Start.
  void SetClock(const platform::Clock* clock) { clock_ = clock; }

  // Enters a packet, its interval counted from now; a packet already present keeps its time.
  void AddFilePacket(CFilePacket* packet);
  void RemoveFilePacket(CFilePacket* packet);
  // The packets in the table, in hand-over order.
  std::vector<CFilePacket*> Packets();
  // Stops the thread, waits for its end and empties the table.
  void BeepOff();

 protected:
  void BeginWork() override {}
  void DoWork() override;
  void EndWork() override {}

 private:
  uint32_t Now() const;

  uint32_t interval_ = kIntervalMs;
  ITransferManage* target_ = nullptr;
  const platform::Clock* clock_ = nullptr;
  platform::CriticalSection lock_;
  // packet -> tick of its last hand-over (or of its entry)
  std::map<CFilePacket*, uint32_t> table_;
};
