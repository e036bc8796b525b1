#pragma once
// The rate controller of the engine's streams. Random loss on a long link says nothing about
// congestion, and the transport's round trip arrives smoothed and late, so the controller steers by a
// model of the path instead: the bottleneck's rate is the most the receiver has been seen to take in
// over the last round trips, and the controller paces at that rate, probing a little above it and
// draining a little below it in turn. Only a queue that stays or a loss rate far above the usual
// counts as congestion. Lost packets are repaired by the transport's retransmission.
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
    int64_t ackedTotal = 0;  // packets known to have reached the receiver so far
    int64_t inFlight = 0;    // packets sent beyond the last one known to have arrived (0: unknown)
  };

  explicit PaceModel(double payloadBytes = 1456.0) : payload_(payloadBytes) {}

  void Start(int64_t nowUs);
  void OnAck(const Sample& s);
  void OnTimeout(int64_t nowUs);
  // Bytes per second of payload, 0 = none.
  void SetCeiling(int64_t bytesPerSecond);

  double rate() const { return rate_; }          // packets per second
  double periodUs() const { return 1e6 / rate_; }
  bool inStartup() const { return phase_ == Phase::kStartup; }
  int64_t minRttUs() const { return minRtt_; }
  double deliveredRate() const { return bandwidth_; }
  // Packets allowed in flight.
  double window() const;

  static constexpr double kInitialRate = 1000.0;  // about 12 Mbit/s
  static constexpr double kMinRate = 50.0;
  static constexpr double kMaxRate = 2.0e6;
  static constexpr int kSettleAcks = 25;
  static constexpr int kBandwidthRounds = 10;

 private:
  enum class Phase { kStartup, kDrain, kCruise };
  void Clamp();
  void NoteRtt(int64_t nowUs, int64_t rttUs);
  void EndRound(const Sample& s, int64_t elapsedUs);
  void Congested(int64_t nowUs, double delivered);
  void SetRate();
  double StartupQueue() const;

  double payload_;
  double rate_ = kInitialRate;
  double ceiling_ = 0;  // packets per second, 0 = none
  Phase phase_ = Phase::kStartup;
  bool started_ = false;
  int acks_ = 0;
  int64_t minRtt_ = 0;  // over the current and the previous window
  int64_t windowMin_ = 0;
  int64_t prevWindowMin_ = 0;
  int64_t windowStart_ = 0;
  // The current round: one minimum round trip long.
  int64_t roundStart_ = 0;
  int64_t roundSent_ = 0;
  int64_t roundLost_ = 0;
  int64_t roundAcked_ = 0;
  double roundMaxRate_ = 0;
  // The last rounds: what each delivered, paced and sent.
  struct Round {
    double acked = 0, seconds = 0, maxRate = 0, sendRate = 0;
  };
  static constexpr int kRecentRounds = 3;
  Round recent_[kRecentRounds];
  static constexpr int kStartupHistory = 32;
  Round startupSends_[kStartupHistory];
  int startupRounds_ = 0;
  double delivery_[kBandwidthRounds] = {};
  double bandwidth_ = 0;  // packets per second, the maximum of delivery_
  // Startup ends when the bandwidth stops growing.
  double startupBest_ = 0;
  int flatRounds_ = 0;
  // The queue this controller put on the path, by its own bookkeeping: what it sent beyond the
  // bandwidth. Drain lasts until it is gone.
  double queue_ = 0;  // packets
  int cyclePhase_ = 0;
  int64_t queuedSince_ = 0;  // since when the round trip has shown a growing queue, 0: none
  int64_t lastQueueing_ = 0;
  int64_t holdUntil_ = 0;  // no new verdict of congestion before then
  double usualLoss_ = -1;  // share of sent packets lost in ordinary rounds
  int lossyRounds_ = 0;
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
  // The highest packet known to have reached the receiver: the one before the acknowledgement or
  // the one after a reported gap. Its advance measures delivery without the standstill of the
  // cumulative acknowledgement behind a hole that waits for repair.
  void NoteArrived(int32_t seq);
  int64_t arrived_ = 0;
  int32_t highestArrived_ = -1;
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
