#pragma once
// The rate controller of the engine's streams. Random loss on a long link says nothing about
// congestion, so the controller steers by delay instead: it keeps a small queue of its own at the
// bottleneck, which keeps the link busy without letting the queue grow. It measures the round trip
// itself, from the send time of the newest packet each acknowledgement or loss report shows to have
// arrived (the transport's own round trip is smoothed at both ends and shows a change up to a second
// late), and it measures delivery as the advance of the newest packet known to have arrived; what the
// path takes is the mean delivery of the last few round trips. Only a loss rate far above the usual
// counts as congestion besides the queue.
// Streams that share a link converge to equal shares because every stream keeps the same number of
// packets of its own queued, on top of a few milliseconds at its rate: a larger stream finds more
// of its packets in the shared queue than that and gives way, a smaller one grows. The pull is that
// packet count over the time the law spreads a correction over, so the count grows with the round
// trip. It works only while every stream measures its queue from the true base round trip: a queue
// that never empties becomes a new base once the base's window passes (so that window is a minute or
// two), each stream's its own, and a latecomer takes the queue it found for part of its base. So a
// stream that has not seen its base for 8 s halves its rate for a round trip and the time its share
// of the queue takes to drain.
// A stream that moves few packets a second keeps fewer of its own queued, so that alone on a slow
// link it does not take its own queue for another flow's. Beside larger streams that would leave it
// with a fraction of their pull, so every two seconds such a stream sends at half for twice the
// queue's time: a queue of its own empties, one the others keep stays, and then it keeps as many
// packets as they do. A start that ended on a queue that was not the stream's own (another
// stream's start that overshot, a stall of the receiver on loopback) starts once more: when that
// queue is gone within two seconds, or when the first drain that asks shows the stream a small part
// of a shared link.
// Lost packets are repaired by the transport's retransmission, and by this class where the transport
// would wait for its time-out.
// A flow beside it that fills the buffer shows as a queue that this stream cannot drain; once that
// queue is past the stream's own target and a fraction of the base round trip, the stream keeps no
// more in flight than a window-limited flow would, so that it takes its share and not the link. While
// packets arrive sparsely the receiving side acknowledges each one at once: the transport hands data to
// the reader only with an acknowledgement, and its timer would make every request and small file wait
// for it. In full flow the last packet of a write, and a repair of that write once its end is in, are
// acknowledged at once too.
// A policy scales the queue a stream keeps: streams that keep equal queues take equal shares, so a
// high stream keeps twice a fair one's and takes about twice its share; a low stream keeps a quarter,
// backs off sooner and harder once a queue shows (another flow's), and never goes below its floor. A
// fixed stream with a ceiling sends at the ceiling whatever the link does.
// Beside a flow that keeps a queue of its own (TCP with BBR, or CUBIC held by its window) yielding
// gives the link away: the queue stays however far this stream falls. When it has stayed up for a
// few seconds a fair or high stream competes: it paces at the best delivery of its last ten round
// trips times a cycle of gains, keeps no more than twice that rate times the least round trip of the
// last seconds in flight, and when that least round trip is ten seconds old, or the bound has held the
// rate under that delivery for a second (the other flow's queue grew), it drains its own packets from
// the queue; when the queue empties then, the other flow has gone and the stream steers by delay
// again. The mode begins (from the best the path took over the last seconds), and goes on after each
// drain, by doubling the rate each round trip until the bound holds it; a queue back past the mark
// soon after a drain that saw it empty is the other flow's still, and the stream competes again at
// once. Random loss changes nothing in either mode. A low stream never competes.
#include <udt/ccc.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace fastudx {

// The decisions, apart from the transport so that they can be tested on their own.
class PaceModel {
 public:
  struct Sample {
    int64_t nowUs = 0;
    int64_t pathRttUs = 0;    // a fresh round trip measured by the sender (0: none with this sample)
    int64_t sentTotal = 0;    // data packets sent so far, retransmissions included
    int64_t newSentTotal = 0; // new data packets sent so far
    int64_t lostTotal = 0;    // packets reported lost so far
    int64_t ackedTotal = 0;   // how far the newest packet known to have arrived has advanced (gaps included)
    int64_t idleUs = 0;       // time so far with everything sent known to have arrived and nothing new sent
  };

  explicit PaceModel(double payloadBytes = 1456.0) : payload_(payloadBytes) {}

  void Start(int64_t nowUs);
  // A round trip measured between acknowledgements (from a loss report).
  void OnRtt(int64_t nowUs, int64_t rttUs);
  void OnAck(const Sample& s);
  void OnTimeout(int64_t nowUs);
  // Bytes per second of payload, 0 = none.
  // Called every few tens of milliseconds from the stream's own thread: at the end of a transfer no
  // packet leaves and none arrives, and a lost tail would wait for the transport's time-out.
  void Tick();
  void SetCeiling(int64_t bytesPerSecond);
  enum class Policy { kFair, kLow, kHigh, kFixed };
  // floorBytesPerSecond: what a low stream keeps whatever the queue (the ceiling still holds).
  void SetPolicy(Policy policy, int64_t floorBytesPerSecond);

  double rate() const { return rate_; }  // packets per second
  // The period the transport is given: it sends more than its period says (see MeasureExcess), and
  // what it sends is the rate.
  double periodUs() const { return 1e6 * sendExcess_ / rate_; }
  bool inStartup() const { return phase_ == Phase::kStartup; }
  // Whether the stream competes with a flow that keeps a queue (see above).
  bool competing() const { return competing_; }
  // The share of the watched time (the last seconds in the delay mode) the queue was past the mark.
  double watchShare() const;
  int64_t minRttUs() const { return minRtt_; }
  double deliveredRate() const { return delivered_; }
  // The queueing delay the controller sees now.
  int64_t queueUs() const { return queueUs_; }
  // Packets allowed in flight.
  double window() const;

  static constexpr double kInitialRate = 1000.0;  // about 12 Mbit/s
  static constexpr double kMinRate = 50.0;
  static constexpr double kMaxRate = 2.0e6;

 private:
  enum class Phase { kStartup, kCruise };
  struct Point {
    int64_t t, acked, sent, newSent, lost, idle;
    double told;
  };
  void Clamp();
  void NoteRtt(int64_t nowUs, int64_t rttUs);
  void Trim(int64_t nowUs);
  bool Measure(const Sample& s);
  void Steer(const Sample& s);
  void CheckLoss(const Sample& s);
  int64_t WindowUs() const;
  int64_t PathWindowUs() const;
  const Point& PointBefore(int64_t t) const;
  static double Delivery(const Point& from, const Sample& s);
  static double SentRate(const Point& from, const Sample& s);
  // What a window's delivery says arrived, in packets per second of new data and repairs.
  double Arrived(double delivered, double sentRate) const;
  void MeasureExcess(const Point& from, const Sample& s);
  int64_t RecentWindowUs() const;
  // The queue past which the stream looks for another flow, and the competing mode's steering.
  int64_t CompeteQueueUs() const;
  void WatchQueue(const Sample& s);
  // Drains for a moment to see whether the queue is this stream's own; true while it sends at the
  // drain's rate.
  bool Ask(const Sample& s, bool held, double path, int64_t targetUs);
  void StartOnceMore(double path, int64_t fromQueueUs);
  // Sets the rate; false when the queue has emptied and the stream steers by delay again.
  bool Compete(const Sample& s);
  void LeaveCompeting(int64_t nowUs);
  void StartGrowth(double bw);

  double payload_;
  double rate_ = kInitialRate;
  // Packets the transport was told to send so far (its period over time), when that was last added
  // up, and how much more than that it sends.
  double told_ = 0;
  int64_t toldAtUs_ = -1;
  double sendExcess_ = 1;
  int64_t excessAtUs_ = 0;
  double ceiling_ = 0;  // packets per second, 0 = none
  Policy policy_ = Policy::kFair;
  double floor_ = 0;    // packets per second a low stream keeps
  Phase phase_ = Phase::kStartup;
  bool started_ = false;
  // The round trip: the least over the current and the previous window, and the least of the last
  // few tens of milliseconds, which is the base plus the queue now.
  int64_t minRtt_ = 0;
  int64_t windowMin_ = 0;
  int64_t prevWindowMin_ = 0;
  int64_t windowStart_ = 0;
  std::deque<std::pair<int64_t, int64_t>> recentRtt_;  // {time, rtt}, rising rtt from front to back
  int rttSamples_ = 0;
  // When a round trip near the base was last seen, and the drain that shows it again.
  int64_t baseSeenUs_ = 0;
  int64_t drainUntil_ = 0;
  int64_t drainEndUs_ = 0;
  double drainRate_ = 0;
  double drainPath_ = 0;           // what the path took when the drain began
  int64_t afterDrainUntilUs_ = 0;  // until then that stands in for what the path takes
  int64_t queueUs_ = 0;
  // What was delivered and sent over the last round trip.
  std::deque<Point> points_;
  double delivered_ = 0;  // packets per second arriving at the receiver, over the last window
  double pathDelivered_ = 0;  // the same over the last six round trips
  double shortSent_ = 0, pathSent_ = 0;  // packets per second sent over the same windows
  Point shortFrom_{};
  double newShare_ = 1;   // share of new data among the packets sent
  double startupBest_ = 0;
  // The start's doublings so far (of what arrived) and the best when it last counted one, when it
  // ended, whether it has started once more (see Steer), and the queue past which that one ends.
  int startupRounds_ = 0;
  double startupGrown_ = 0;
  int64_t startupEndUs_ = -1;
  bool restarted_ = false;
  int64_t startupFromQueueUs_ = 0;
  int64_t holdUntil_ = 0;  // no growth beyond the law before then (after a cut)
  // The competing mode: since when the queue has stayed up, the best delivery of the last round
  // trips ({time, packets per second}, falling from front to back), the least round trip of the
  // last seconds and when it was seen, the cycle of gains and the drain that looks for an empty queue.
  bool competing_ = false;
  // The time watched, in spans of about a tenth of a second, oldest first: how long each was, and
  // how much of it the queue was past the mark. Only time in the delay mode is watched.
  struct WatchSpan {
    double us = 0, pastUs = 0;
  };
  std::deque<WatchSpan> watch_;
  int64_t lastWatchUs_ = 0;
  int64_t drainLeftUs_ = -1;  // when a drain that saw the queue empty left the mode (-1: none)
  // The best of what the path took over the last seconds ({time, packets per second}, falling from
  // front to back), for the competing mode's start.
  std::deque<std::pair<int64_t, double>> pathBest_;
  std::deque<std::pair<int64_t, double>> best_;
  int64_t recentMinRtt_ = 0;
  int64_t recentMinAtUs_ = 0;
  int cycle_ = 0;
  int64_t cycleStartUs_ = 0;
  int64_t probeUntilUs_ = 0;
  int64_t probeQueueUs_ = 0;
  bool probeDrained_ = false;
  int64_t heldSinceUs_ = -1;  // since when the flight bound holds the rate under the best delivery
  // The growth the mode begins with, the best delivery when it last grew enough and the round
  // trips since.
  bool growing_ = false;
  double growBest_ = 0;
  int growRounds_ = 0;
  int64_t probeMinRtt_ = 0;
  double probeRate_ = 0;
  // Whether the last drain that asked showed a queue others keep, when the next may come, and the
  // drain now: when it sends at its rate until, from when and until when its round trips count, the
  // queue it began with and the least round trip seen.
  bool queueShared_ = false;
  int64_t nextAskUs_ = 0;
  int64_t askUntilUs_ = 0, askFromUs_ = 0, askSeenUntilUs_ = 0;
  int64_t askQueueUs_ = 0, askLeastRttUs_ = 0;
  double askRate_ = 0;
  // Loss per round, against the path's usual share.
  int64_t roundStart_ = 0;
  Point roundFrom_{};
  double usualLoss_ = -1;
  int lossyRounds_ = 0;
};

// The transport's hook: UDT calls it for each acknowledgement, loss report and time-out on its
// receiving thread and for each packet sent on its sending thread; the engine sets the ceiling from
// its own thread.
class CPaceControl : public CCC {
 public:
  CPaceControl();
  void init() override;
  void onACK(int32_t ack) override;
  void onLoss(const int32_t* lossList, int size) override;
  void onTimeout() override;
  void onPktSent(const CPacket*) override;
  void onPktReceived(const CPacket*) override;
  void processCustomMsg(const CPacket* packet) override;

  // Called every few tens of milliseconds from the stream's own thread: at the end of a transfer no
  // packet leaves and none arrives, and a lost tail would wait for the transport's time-out.
  void Tick();
  void SetCeiling(int64_t bytesPerSecond) { ceiling_.store(bytesPerSecond, std::memory_order_relaxed); }
  // A UdxPolicy and the floor of a low stream in bytes per second; safe on any thread.
  void SetPolicy(int policy, int64_t floorBytesPerSecond) {
    policy_.store(policy, std::memory_order_relaxed);
    floor_.store(floorBytesPerSecond, std::memory_order_relaxed);
  }
  // Bytes of the repeated loss report (0: the default).
  void SetGapReportBytes(int bytes) { gapReportBytes_.store(bytes, std::memory_order_relaxed); }
  // The connection's transport object, for the repair of stuck holes (see udt_access.h).
  void SetTransport(void* transport) { transport_.store(transport); }
  int64_t Repairs() const { return repairs_.load(); }
  // A line of the controller's state for tracing.
  std::string Describe() const;
  double RatePackets() const { return rateShown_.load(std::memory_order_relaxed); }
  // Microseconds since a packet last left (retransmissions included); very large before the first.
  int64_t IdleUs() const;
  // How the receiving side has the transport acknowledge: 1 each packet, 0 on its timer. Receiving
  // thread only.
  int AckInterval() const { return ackInterval_; }

 protected:
  // The clock by which arrivals are judged sparse or in full flow (steady time, microseconds).
  virtual int64_t ArrivalClockUs() const;

 private:
  void Apply();
  PaceModel::Sample Take(int64_t nowUs) const;
  // The highest packet known to have reached the receiver: the one before the acknowledgement or
  // the one after a reported gap. Its advance measures delivery without the standstill of the
  // cumulative acknowledgement behind a hole that waits for repair; the send time of a packet newly
  // known there gives a round trip.
  int64_t NoteArrived(int32_t seq, int64_t nowUs);
  // Steps the model from a report of the receiver while no acknowledgement has come for a while.
  void SteerWhileAckStands(int64_t nowUs);
  bool AckStands(int64_t nowUs) const;
  void RepairHoles(void* transport, int64_t nowUs);
  void RepairTail(void* transport, int64_t nowUs);
  void ResendStillMissing(void* transport, const int32_t* gaps, int count, int64_t nowUs);
  // Whether the rings still hold seq, given the highest packet sent.
  static bool InRing(int32_t sent, int32_t seq);
  int64_t SinceLastSent(int32_t seq, int64_t nowUs) const;
  // The round trip that repairs wait for; safe on every thread.
  int64_t RoundTripUs() const;

  PaceModel model_;
  int64_t lost_ = 0;
  int64_t lastAckUs_ = -1;  // when the transport last passed on an acknowledgement
  int32_t highestLost_ = 0;
  bool haveLoss_ = false;
  int64_t arrived_ = 0;
  int32_t highestArrived_ = -1;
  std::atomic<int32_t> highestArrivedShown_{-1};
  std::atomic<int64_t> arrivedAtUs_{0};
  std::atomic<int64_t> ceiling_{0};
  int64_t appliedCeiling_ = -1;
  std::atomic<int> policy_{0};
  std::atomic<int64_t> floor_{0};
  int appliedPolicy_ = -1;
  int64_t appliedFloor_ = -1;
  std::atomic<int> gapReportBytes_{0};
  std::atomic<double> rateShown_{0};
  std::atomic<double> deliveredShown_{0};
  std::atomic<int64_t> queueShown_{0}, minRttShown_{0};
  std::atomic<bool> startupShown_{true};
  std::atomic<bool> competingShown_{false};
  std::atomic<double> watchShown_{0};
  std::atomic<void*> transport_{nullptr};
  // Written by the sending thread only: what was sent, and when each packet first and last left (the
  // low 32 bits of microseconds, by sequence number modulo the ring's size). A packet that was sent
  // more than once gives no round trip: which copy arrived is unknown.
  static constexpr int32_t kRing = 1 << 17;
  std::unique_ptr<std::atomic<uint32_t>[]> firstSent_;
  std::unique_ptr<std::atomic<uint32_t>[]> sendTimes_;
  std::atomic<int64_t> sent_{0}, newSent_{0};
  std::atomic<int32_t> highestSent_{-1};
  std::atomic<int64_t> lastSentUs_{-1};
  // Time with nothing in flight and nothing sent: delivery is measured over the rest, so that a stream
  // that sends in bursts (answers to requests) measures what the path takes while it sends, and not
  // its own pauses. Since when it has been idle (-1: it is not), and the idle time before that.
  std::atomic<int64_t> idleSinceUs_{-1};
  std::atomic<int64_t> idleTotalUs_{0};
  // Repair state, shared by both threads. The gaps reported and not yet covered by the
  // acknowledgement, and how long the acknowledgement has stood on one packet.
  struct Reported {
    int32_t first, last;
  };
  std::mutex repairMutex_;
  std::deque<Reported> reported_;
  int32_t stuckAck_ = -1;
  int64_t stuckSince_ = 0;
  int64_t lastRepairUs_ = 0;
  int64_t lastTailRepairUs_ = 0;
  std::atomic<int64_t> repairs_{0};
  // The receiving side's report of its gaps, sent every half round trip while it has any.
  int64_t lastGapReportUs_ = 0;
  // Arrivals of the current 10 ms window (receiving thread), and whether each packet is acknowledged.
  int64_t arrivalWindowUs_ = 0;
  int64_t lastArrivalUs_ = 0;
  int arrivals_ = 0;
  bool ackEach_ = true;
  int ackInterval_ = 1;           // as last given to the transport
  int32_t highestReceived_ = -1;  // the highest packet that arrived
  bool highestEndsWrite_ = false;  // that packet is the last of its write
};

}  // namespace fastudx
