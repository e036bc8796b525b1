#pragma once
// The rate controller of the engine's streams. Random loss on a long link says nothing about
// congestion, so the controller does not cut its rate for it: it paces packets at a rate, finds the
// rate by probing (doubling per round trip at the start, then a small additive step), holds it while
// the round trip stays near its minimum and backs off multiplicatively when queueing delay builds up
// or when losses become heavy. Lost packets are repaired by the transport's retransmission.
#include <udt/ccc.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace fastudx {

// The decisions, apart from the transport so that they can be tested on their own.
class PaceModel {
 public:
  struct Sample {
    int64_t nowUs = 0;
    int64_t rttUs = 0;       // smoothed round trip
    int64_t recvRate = 0;    // packets per second arriving at the receiver (0: unknown)
    int64_t sentTotal = 0;   // data packets sent so far, retransmissions included
    int64_t lostTotal = 0;   // packets reported lost so far
    int64_t ackedTotal = 0;  // packets the receiver acknowledged so far
  };

  explicit PaceModel(double payloadBytes = 1456.0) : payload_(payloadBytes) {}

  void Start(int64_t nowUs);
  void OnAck(const Sample& s);
  void OnTimeout(int64_t nowUs);
  // Bytes per second of payload, 0 = none.
  void SetCeiling(int64_t bytesPerSecond);

  double rate() const { return rate_; }          // packets per second
  double periodUs() const { return 1e6 / rate_; }
  bool inStartup() const { return startup_; }
  int64_t minRttUs() const { return minRtt_; }
  double deliveredRate() const { return DeliveredMax(); }
  // Packets allowed in flight: enough to cover loss repair on a long link.
  double window(int64_t rttUs) const;

  static constexpr double kInitialRate = 1000.0;  // about 12 Mbit/s
  static constexpr double kMinRate = 50.0;
  static constexpr double kMaxRate = 2.0e6;
  static constexpr int kSettleAcks = 50;

 private:
  void Clamp();
  void NoteRtt(int64_t nowUs, int64_t rttUs);

  double payload_;
  double rate_ = kInitialRate;
  double ceiling_ = 0;  // packets per second, 0 = none
  bool startup_ = true;
  int64_t minRtt_ = 0;          // over the current and the previous window
  int64_t windowMin_ = 0;
  int64_t prevWindowMin_ = 0;
  int64_t windowStart_ = 0;
  int64_t epochStart_ = 0;
  int64_t epochSent_ = 0;
  int64_t epochLost_ = 0;
  int64_t epochAcked_ = 0;
  int64_t holdUntil_ = 0;
  bool started_ = false;
  int acks_ = 0;
  double knownLimit_ = 0;  // packets per second at which queues built lately
  // Delivery rates of the last epochs; their maximum is what the path has been seen to carry.
  double delivered_[8] = {};
  double epochSeconds_[8] = {};
  int deliveredAt_ = 0;
  double bestDelivered_ = 0;
  int flatEpochs_ = 0;
  double DeliveredMax() const;
};

// The transport's hook: UDT calls it on its own threads for each acknowledgement, loss report and
// time-out; the engine sets the ceiling from its thread.
class CPaceControl : public CCC {
 public:
  CPaceControl();
  void init() override;
  void onACK(int32_t ack) override;
  void onLoss(const int32_t* lossList, int size) override;
  void onTimeout() override;
  void onPktSent(const CPacket*) override;

  void SetCeiling(int64_t bytesPerSecond) { ceiling_.store(bytesPerSecond, std::memory_order_relaxed); }
  // The connection's transport object, for the repair of stuck holes (see udt_access.h).
  void SetTransport(void* transport) { transport_.store(transport); }
  int64_t Repairs() const { return repairs_.load(); }
  // A line of the controller's state for tracing.
  std::string Describe() const;
  double RatePackets() const { return rateShown_.load(std::memory_order_relaxed); }

 private:
  void Apply();

  PaceModel model_;
  std::atomic<int64_t> sent_{0};
  int64_t lost_ = 0;
  int32_t highestLost_ = 0;
  int64_t acked_ = 0;
  int32_t lastAck_ = -1;
  bool haveLoss_ = false;
  std::atomic<int64_t> ceiling_{0};
  int64_t appliedCeiling_ = -1;
  std::atomic<double> rateShown_{0};
  std::atomic<double> deliveredShown_{0};
  std::atomic<int64_t> recvRateShown_{0}, minRttShown_{0};
  std::atomic<bool> startupShown_{true};
  // Used on the transport's send thread only.
  std::atomic<void*> transport_{nullptr};
  int32_t stuckAck_ = -1;
  std::deque<std::pair<int32_t, int64_t>> sendTimes_;
  int64_t lastRepairUs_ = 0;
  uint32_t sentSinceCheck_ = 0;
  // Loss reports not yet covered by the acknowledgement: {first, last, time of report or last resend}.
  struct Reported {
    int32_t first, last;
    int64_t atUs;
    int tries;
  };
  std::mutex reportedMutex_;
  std::deque<Reported> reported_;
  void RepairHoles(void* transport, int64_t nowUs);
  std::atomic<int64_t> repairs_{0};
};

}  // namespace fastudx
