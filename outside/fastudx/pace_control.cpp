#include "outside/fastudx/pace_control.h"

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/udt_access.h"

#include <udt/packet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fastudx {
namespace {
// The base round trip is the least of the last one to two of these. A queue another flow keeps up
// for half a minute (CUBIC on a deep buffer) must not become the base this stream measures its own
// queue from: with windows of 10 s it did, the base rose by 5 ms after 20 s, and the stream went
// from 40 to 75 % of the link. A route that got longer is learnt within two minutes.
constexpr int64_t kMinRttWindowUs = 60'000'000;
constexpr double kStartupGain = 2.0;
// The queue each stream keeps at the bottleneck: packets of its own, alike for every stream, which
// pull streams that share a link to equal shares (a larger stream finds more of its packets queued
// beyond this than a smaller one), and a few milliseconds at its rate, which keeps the link busy
// through the jitter of the measurements. Fewer packets pull too weakly (with 16 two streams on a
// simulated 50 ms link came within 20 % of each other 17 s after the second one joined, with 32 in
// 3 s); more hold on to more beside a loss-driven flow (with 64 TCP CUBIC kept 15 to 84 % of the
// link beside one stream, against 79 to 85 % with 32).
constexpr double kQueuePackets = 32;
constexpr double kQueueRttUs = 50'000;  // the base round trip up to which that many will do
// Base round trips below this are a local path, whose queue is mostly the machine's scheduling.
constexpr int64_t kSchedulingPathUs = 2'000;
// Growth while no queue shows, per round trip's worth of feedback.
constexpr double kProbeGain = 1.1;
// The queue law moves the rate no further than this from what the path takes: the queue it sees is
// a round trip old.
constexpr double kLowGain = 0.75;
constexpr double kHighGain = 1.25;
constexpr double kHeavyLoss = 0.15;
constexpr double kLossCut = 0.7;
// Base round trips of the path's rate allowed in flight: a window-limited flow beside this one keeps
// about its share (measured beside TCP with BBR).
constexpr double kFlightRounds = 1.6;
// Arrivals per window below which every packet is acknowledged at once (a stream in full flow on a
// long link stays above it, on the timer as before).
constexpr int64_t kAckWindowUs = 10'000;
constexpr int kSparsePackets = 16;
// A base round trip not seen again for this long may have become a standing queue: the stream drains
// its own packets from the bottleneck for a moment to see the base again.
constexpr int64_t kDrainAfterUs = 8'000'000;
constexpr double kDrainGain = 0.5;
// Another flow keeps a queue of its own when the queue has been past this (and half the base round
// trip) for kCompeteShare of the time over the last few seconds, however far the stream yielded; it
// counts as gone when the queue falls below half of it while the competing stream drains. A share
// of the time and not all of it: TCP with BBR empties the queue for 200 ms every 10 s, and its queue
// moves by 20 ms and more within a round trip. Streams that share the link only with streams like
// themselves keep less queued: on the 50 ms, 1 % link one stream 7 ms on the median (12 at the
// ninetieth percentile), two 10.7 (17.2). With 20 ms a CUBIC held by its window, whose queue stood
// at 10 to 35 ms, was past the mark too seldom, and the stream yielded to it for the whole run (23
// and 27 % of the link in two runs of eleven).
constexpr int64_t kCompeteQueueUs = 15'000;
// The share is taken over the last kCompeteWatchUs of the delay mode exactly, in spans of
// kWatchSpanUs. An average that decayed over that time came near a queue's true share only slowly:
// beside TCP with BBR at 1 % loss, whose queue swung between 1 and 130 ms and stood past the mark 85
// to 90 % of the time, it took 8 s to reach 80 %, and meanwhile the delay mode's flight bound sank the
// rate from 1 000 packets a second to 60 (the stream kept 32 % of the link).
constexpr double kCompeteWatchUs = 3'000'000;
constexpr int64_t kWatchSpanUs = 100'000;
constexpr double kCompeteShare = 0.8;
// Competing: the rate is the best delivery of about ten round trips times a cycle of gains, one round
// trip each; in flight no more than kCompeteFlight times that rate and the least round trip of the
// last kCompeteProbeEveryUs, after which the stream sends at kCompeteDrainGain of it for a round trip
// and more, so that its own packets leave the queue and an empty one shows.
constexpr double kCompeteGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kCompetePhases = sizeof kCompeteGains / sizeof kCompeteGains[0];
constexpr double kCompeteFlight = 2.0;
constexpr int64_t kCompeteProbeEveryUs = 10'000'000;
constexpr double kCompeteDrainGain = 0.25;
constexpr int64_t kCompeteProbeMaxUs = 2'000'000;
constexpr int64_t kCompeteHeldUs = 1'000'000;
// The mode begins from what the stream delivered while it yielded, which the delay mode's flight bound
// may have sunk to a tenth of its share; the cycle of gains lifts a rate against a standing queue by
// little more than its probe's quarter every eight round trips. So the mode first grows its rate by
// kCompeteGrowGain a round trip, as a start does, until the flight bound holds it under the cycle's
// highest gain or its delivery has grown by less than kCompeteGrowEnough over kCompeteGrowRounds
// round trips.
constexpr double kCompeteGrowGain = 2.0;
constexpr double kCompeteGrowEnough = 1.25;
constexpr int kCompeteGrowRounds = 2;
// How far back the best of what the path took is recalled when the competing mode begins.
constexpr int64_t kCompeteRecallUs = 5'000'000;
// A stream whose own packets are held back by its rate asks at most this often whether the queue
// is its own (see Ask), when the queue is past this, sending at this share of what the path takes.
constexpr int64_t kAskEveryUs = 2'000'000;
constexpr int64_t kAskLeastQueueUs = 3'000;
constexpr double kAskGain = 0.5;
constexpr int64_t kAskMarginUs = 10'000;
// A start that ended within this many doublings of what arrived (each one this much more), on a
// queue that was gone again within this time, starts once more (see Steer); so does one whose first
// drain that asks, this long after the start, shows the stream under this share of the link.
constexpr int kRestartRounds = 2;
constexpr double kStartupRoundGrowth = 1.5;
constexpr int64_t kRestartWithinUs = 2'000'000;
constexpr int64_t kRestartAskUs = 1'000'000;
constexpr double kRestartShare = 0.25;
// What arrived over a window counts for no more than this times what was sent over it.
constexpr double kArrivedPastSent = 1.25;
// The most the period is lengthened for a transport that sends beyond it.
constexpr double kMaxSendExcess = 1.25;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void PaceModel::Start(int64_t nowUs) {
  started_ = true;
  windowStart_ = nowUs;
  baseSeenUs_ = nowUs;
  roundStart_ = nowUs;
  Clamp();
}

void PaceModel::SetCeiling(int64_t bytesPerSecond) {
  ceiling_ = bytesPerSecond > 0 ? static_cast<double>(bytesPerSecond) / payload_ : 0;
  Clamp();
}

void PaceModel::SetPolicy(Policy policy, int64_t floorBytesPerSecond) {
  policy_ = policy;
  floor_ = policy == Policy::kLow && floorBytesPerSecond > 0 ? static_cast<double>(floorBytesPerSecond) / payload_ : 0;
  if (policy != Policy::kFair && policy != Policy::kHigh) {
    if (competing_) LeaveCompeting(0);
    watch_.clear();
    queueShared_ = false;
    askSeenUntilUs_ = 0;
  }
  Clamp();
}

void PaceModel::Clamp() {
  rate_ = std::clamp(rate_, kMinRate, kMaxRate);
  if (rate_ < floor_) rate_ = floor_;
  if (ceiling_ > 0 && rate_ > ceiling_) rate_ = std::max(ceiling_, 1.0);
  if (policy_ == Policy::kFixed && ceiling_ > 0) rate_ = std::max(ceiling_, 1.0);
}

int64_t PaceModel::WindowUs() const {
  // Delivery over two round trips and at least 100 ms: long enough to smooth a link that releases
  // packets in bursts and acknowledgements that come in clumps. While the rate doubles, one round
  // trip: a longer window lags so far behind that startup would end with the path's rate
  // underestimated, and the drain that follows would leave it idle.
  if (minRtt_ <= 0) return 100'000;
  if (phase_ == Phase::kStartup) return std::clamp<int64_t>(minRtt_, 20'000, 500'000);
  return std::clamp<int64_t>(2 * minRtt_, 100'000, 500'000);
}

int64_t PaceModel::RecentWindowUs() const {
  // The queue now: the least round trip of the last half round trip, which takes out the delays
  // of single packets (the receiver's acknowledgement timer, a burst on the link).
  return minRtt_ > 0 ? std::clamp<int64_t>(minRtt_ / 2, 10'000, 100'000) : 50'000;
}

void PaceModel::NoteRtt(int64_t nowUs, int64_t rttUs) {
  // The minimum is kept over two windows, so that a queue never becomes the baseline.
  if (windowMin_ == 0 || rttUs < windowMin_) windowMin_ = rttUs;
  if (nowUs - windowStart_ > kMinRttWindowUs) {
    prevWindowMin_ = windowMin_;
    windowMin_ = rttUs;
    windowStart_ = nowUs;
  }
  minRtt_ = prevWindowMin_ ? std::min(prevWindowMin_, windowMin_) : windowMin_;
}

void PaceModel::OnRtt(int64_t nowUs, int64_t rttUs) {
  if (rttUs <= 0) return;
  NoteRtt(nowUs, rttUs);
  ++rttSamples_;
  // Only a lower round trip restarts the time: a queue that holds steady (the stream alone in the
  // competing mode once the other flow has gone, at what the link takes) would otherwise keep the
  // drain that shows it empty from ever coming.
  if (recentMinRtt_ == 0 || rttUs < recentMinRtt_) {
    recentMinRtt_ = rttUs;
    recentMinAtUs_ = nowUs;
  }
  if (probeUntilUs_ != 0 && (probeMinRtt_ == 0 || rttUs < probeMinRtt_)) probeMinRtt_ = rttUs;
  if (askSeenUntilUs_ != 0 && nowUs >= askFromUs_ && (askLeastRttUs_ == 0 || rttUs < askLeastRttUs_))
    askLeastRttUs_ = rttUs;
  while (!recentRtt_.empty() && recentRtt_.back().second >= rttUs) recentRtt_.pop_back();
  recentRtt_.emplace_back(nowUs, rttUs);
  while (recentRtt_.size() > 1 && recentRtt_.front().first < nowUs - RecentWindowUs()) recentRtt_.pop_front();
  queueUs_ = std::max<int64_t>(0, recentRtt_.front().second - minRtt_);
}

int64_t PaceModel::PathWindowUs() const {
  return std::clamp<int64_t>(6 * minRtt_, 500'000, 2'000'000);
}

void PaceModel::Trim(int64_t nowUs) {
  const int64_t keep = std::max(WindowUs(), PathWindowUs());
  while (points_.size() > 2 && points_[1].t <= nowUs - keep) points_.pop_front();
}

double PaceModel::Delivery(const Point& from, const Sample& s) {
  // Packets that got through: the advance of the newest arrival, less the gaps reported behind it.
  // An overflowing queue drops whole runs, and counting them would take the sending rate for the
  // path's. Over the time the stream had packets on their way: a pause with nothing to send says
  // nothing of the path, and counted it would make a stream that answers requests in bursts take its
  // own mean for what the path takes, and slow each answer down toward the pauses between them.
  const int64_t busyUs = (s.nowUs - from.t) - (s.idleUs - from.idle);
  if (busyUs <= 0) return 0.0;
  const double seconds = static_cast<double>(busyUs) / 1e6;
  return std::max(0.0, static_cast<double>((s.ackedTotal - from.acked) - (s.lostTotal - from.lost)) / seconds);
}

void PaceModel::OnAck(const Sample& s) {
  if (!started_) Start(s.nowUs);
  if (toldAtUs_ >= 0 && s.nowUs > toldAtUs_) told_ += static_cast<double>(s.nowUs - toldAtUs_) / periodUs();
  toldAtUs_ = s.nowUs;
  if (s.pathRttUs > 0) OnRtt(s.nowUs, s.pathRttUs);
  points_.push_back({s.nowUs, s.ackedTotal, s.sentTotal, s.newSentTotal, s.lostTotal, s.idleUs, told_});
  Trim(s.nowUs);
  if (!Measure(s)) return;
  CheckLoss(s);
  Steer(s);
  Clamp();
}

const PaceModel::Point& PaceModel::PointBefore(int64_t t) const {
  // The last point at least that old, or the oldest.
  auto it = std::upper_bound(points_.begin(), points_.end(), t, [](int64_t t, const Point& p) { return t < p.t; });
  if (it != points_.begin()) --it;
  return *it;
}

bool PaceModel::Measure(const Sample& s) {
  const Point& from = PointBefore(s.nowUs - WindowUs());
  if (s.nowUs - from.t < WindowUs() / 2) return false;
  shortFrom_ = from;
  delivered_ = Delivery(from, s);
  // What the path takes: the mean delivery of the last six round trips. Not the best window of
  // them: on a bursty link each stream's share of a window wanders, the best of a stream's windows
  // is its luckiest, and streams that all take their luckiest share ask for far more than the
  // link, build queues of hundreds of milliseconds and then cut in proportion to what each has,
  // which keeps whatever shares they happen to hold. The mean of a busy link's streams adds up to
  // the link.
  const Point& pathFrom = PointBefore(s.nowUs - PathWindowUs());
  pathDelivered_ = s.nowUs > pathFrom.t ? Delivery(pathFrom, s) : delivered_;
  shortSent_ = SentRate(from, s);
  pathSent_ = s.nowUs > pathFrom.t ? SentRate(pathFrom, s) : shortSent_;
  MeasureExcess(pathFrom, s);
  double sent = static_cast<double>(s.sentTotal - from.sent);
  double fresh = static_cast<double>(s.newSentTotal - from.newSent);
  if (sent > 20) {
    // Mostly repairs (after a time-out): the arrivals of new data tell nothing about the path.
    if (fresh < 0.5 * sent) return false;
    // Repairs beyond the path's usual loss are not capacity the path showed.
    newShare_ = std::max(fresh / sent, 0.85);
  }
  return true;
}

double PaceModel::SentRate(const Point& from, const Sample& s) {
  const double seconds = static_cast<double>(s.nowUs - from.t) / 1e6;
  return seconds > 0 ? static_cast<double>(s.sentTotal - from.sent) / seconds : 0;
}

double PaceModel::Arrived(double delivered, double sentRate) const {
  // An acknowledgement that stood behind a hole moves on by all that arrived meanwhile, and a window
  // that ends there shows a delivery far above anything sent (33 000 packets a second on the 100
  // Mbit/s link, beside BBR at 1 %): what arrived counts for no more than a quarter over what was
  // sent over the same time.
  return std::min(delivered / newShare_, kArrivedPastSent * sentRate);
}

void PaceModel::MeasureExcess(const Point& from, const Sample& s) {
  // The transport sends more than its period says: on the emulated links 5 to 7 % more than the law
  // asks for, and the law then settles with the queue above its target by that excess times its
  // three round trips (12 ms at 50 ms, twice the target; a TCP flow that keeps no queue there
  // loses about a fiftieth of its rate for each millisecond). So the period is scaled by what the
  // transport sent over what its periods came to, over the path's window: an excess in proportion
  // to the rate and one of so many packets a second both settle at the rate asked for. A stream
  // short of data sends less than its period, which says nothing of the excess; nor is a transport
  // that falls behind (a loaded machine at millions of packets a second) hurried.
  if (excessAtUs_ == 0) excessAtUs_ = s.nowUs;
  if (s.nowUs - excessAtUs_ < 100'000 || s.nowUs - from.t < 400'000) return;
  const double told = told_ - from.told;
  const double sent = static_cast<double>(s.sentTotal - from.sent);
  if (told < 50 || sent < 0.9 * told) return;
  const double a = std::min(1.0, static_cast<double>(s.nowUs - excessAtUs_) / 2e6);
  excessAtUs_ = s.nowUs;
  sendExcess_ = (1 - a) * sendExcess_ + a * std::clamp(sent / told, 1.0, kMaxSendExcess);
}

void PaceModel::CheckLoss(const Sample& s) {
  // Loss that stays far above its usual share for two rounds is congestion; the usual share is the
  // path's own, and random loss of that share changes nothing.
  int64_t round = std::clamp<int64_t>(minRtt_, 20'000, 500'000);
  if (s.nowUs - roundStart_ < round) return;
  double sent = static_cast<double>(s.sentTotal - roundFrom_.sent);
  double lost = static_cast<double>(s.lostTotal - roundFrom_.lost);
  roundStart_ = s.nowUs;
  roundFrom_ = {s.nowUs, s.ackedTotal, s.sentTotal, s.newSentTotal, s.lostTotal, s.idleUs, told_};
  if (sent <= 20) return;
  double share = lost / sent;
  // A competing stream shares a queue another flow fills until it overflows: the loss is that
  // flow's doing, and giving way to it is what the mode is there to stop.
  if (share > std::max(kHeavyLoss, 3 * usualLoss_) && !competing_) {
    if (++lossyRounds_ < 2) return;
    // Over a shallow buffer an overload shows as loss, not as a queue: fall back under what got
    // through and do not grow for a while.
    lossyRounds_ = 0;
    rate_ = std::max(0.5 * rate_, kLossCut * std::min(rate_, delivered_ / newShare_));
    phase_ = Phase::kCruise;
    holdUntil_ = s.nowUs + std::max<int64_t>(2 * minRtt_, 200'000);
    return;
  }
  lossyRounds_ = 0;
  usualLoss_ = usualLoss_ < 0 ? share : 0.94 * usualLoss_ + 0.06 * share;
}

void PaceModel::Steer(const Sample& s) {
  double sent = static_cast<double>(s.sentTotal - shortFrom_.sent);
  double seconds = static_cast<double>(s.nowUs - shortFrom_.t) / 1e6;
  bool appLimited = sent < 0.8 * rate_ * seconds;
  bool measured = minRtt_ > 0 && rttSamples_ >= 8;

  if (phase_ == Phase::kStartup) {
    // Double every round trip until a queue shows.
    startupBest_ = std::max(startupBest_, delivered_ / newShare_);
    // The least round trip of the last half round trip still jitters by a few milliseconds on a
    // bursty link; a queue of half the round trip is the path's, not jitter.
    int64_t exitUs = std::clamp<int64_t>(minRtt_ / 2, 4'000, 60'000);
    if (!measured || queueUs_ <= startupFromQueueUs_ + exitUs) {
      if (startupBest_ > kStartupRoundGrowth * startupGrown_) {
        startupGrown_ = startupBest_;
        ++startupRounds_;
      }
      rate_ = std::max({rate_, kInitialRate, kStartupGain * startupBest_});
      return;
    }
    phase_ = Phase::kCruise;
    startupEndUs_ = s.nowUs;
    // The queue a start leaves is still growing a round trip after it ends, and a drain then shows
    // nothing of who keeps it.
    nextAskUs_ = s.nowUs + (restarted_ ? kAskEveryUs : kRestartAskUs);
  }
  // What the path takes, repairs included.
  double path = pathDelivered_ / newShare_;
  // The stream's own drain (below) is no measure of the path: until the path's window has passed it,
  // what the path took before it stands in. Taken from what arrived through the drain, the path had
  // lost a fifth to a quarter, and beside another engine stream, which took up what this one left, the stream
  // then kept 10 Mbit/s less for 10 s and more (on the 50 ms, 1 % link one stream of two moved 78 %
  // of the other's over 40 s).
  if (drainUntil_ != 0 || s.nowUs < afterDrainUntilUs_) path = std::max(path, drainPath_);
  const double took = Arrived(pathDelivered_, pathSent_);
  while (!pathBest_.empty() && pathBest_.back().second <= took) pathBest_.pop_back();
  pathBest_.emplace_back(s.nowUs, took);
  while (pathBest_.size() > 1 && pathBest_.front().first < s.nowUs - kCompeteRecallUs) pathBest_.pop_front();
  // The policy's share of the queue: streams that keep equal numbers of packets queued take equal
  // shares, so a high stream keeps twice a fair one's. The target's share in time is everyone's
  // alike (a high stream's larger one would leave fair streams a queue above theirs for good); a low
  // stream's is half, so that it gives way first. It grows with the square of the base round trip
  // (base x base / 0.5 s: 5 ms at 50 ms, 15 ms from 87 ms on): beside a flow that keeps no queue
  // (TCP with CUBIC on a lossy link, with a window of a few packets) every millisecond queued
  // lengthens that flow's round trip and slows it down, the more so the shorter the path. Less does
  // not keep the link full: through the link's jitter alone the least round trip of half a round
  // trip stands a few milliseconds above the base, and a target within that is met with nothing
  // queued (with half of this, 2.5 ms at 50 ms, the stream moved 89.5 Mbit/s alone on the 50 ms,
  // 1 % link, and 93.6 with this). On the long links the share in time keeps the link full
  // through the jitter: with a twentieth of the base (7.5 ms at 150 ms) the stream moved 90.4 to
  // 91.5 Mbit/s on the 150 ms, 2 % link.
  const double share = policy_ == Policy::kHigh ? 2.0 : policy_ == Policy::kLow ? 0.25 : 1.0;
  const int64_t fairTargetUs = std::clamp<int64_t>(minRtt_ * minRtt_ / 500'000, 2'000, 15'000);
  int64_t targetUs = policy_ == Policy::kLow ? fairTargetUs / 2 : fairTargetUs;
  // A start may end on a queue that is not this stream's. Of two streams that start together the
  // second one's start ended within its first round trips on the queue the first one's start
  // overshot to, at a twelfth of the link or less, and the pull toward equal shares took ten seconds
  // and more from there (on the 100 Mbit/s, 50 ms link it moved 6 Mbit/s in its first second
  // against the first stream's 73). On loopback a stall of the receiving thread ends a start early,
  // and the law then grows only by its probe over a mean that still holds the slow beginning (3 to 5
  // Gbit/s where a start that ended later gave 8 to 13). So a start begins once more, once: when the
  // queue it ended on is gone within two seconds, or when the first drain that asks (see Ask) shows
  // the stream a small part of a link that others keep a queue on; then it ends only on a queue that
  // far past the one it found. A stream alone keeps its own target queued after its start, so on a long
  // path only a start that ended within its first doublings looks for the empty queue, and one alone
  // on a slow path whose queue then empties only doubles once more.
  if (!restarted_ && startupEndUs_ >= 0 && (startupRounds_ <= kRestartRounds || minRtt_ < kSchedulingPathUs) &&
      s.nowUs - startupEndUs_ < kRestartWithinUs && queueUs_ < targetUs / 2 &&
      (policy_ == Policy::kFair || policy_ == Policy::kHigh) && !competing_ && s.nowUs >= holdUntil_ &&
      drainUntil_ == 0 && askSeenUntilUs_ == 0) {
    StartOnceMore(path, 0);
    return;
  }

  // Keep the queue of this stream at its target: send what the path takes, plus what is missing
  // from the target (or minus the excess) spread over three round trips.
  // The pull toward equal shares is the share in packets over tau, and tau grows with the round trip:
  // the share in packets grows with it, up to three times (more would queue tens of milliseconds more
  // on the longest links).
  const double packets = kQueuePackets * std::clamp(static_cast<double>(minRtt_) / kQueueRttUs, 1.0, 3.0);
  // On a slow path that many packets are a long queue (32 at 1 000 packets a second are 32 ms), and
  // a stream alone there would take its own queue for another flow's: the packets stay within half
  // the mark the competing mode watches for. Not on a path of a millisecond or two, where much of
  // what looks like queue is a loaded machine's scheduling (see below), and a smaller target would
  // make the law itself give way to it.
  // That holds only while the queue is this stream's own: a small stream on a link that larger ones
  // fill would pull toward its share with a fraction of the packets the others keep, and grow by a
  // few per cent a second (a second stream that began at a twelfth of the first came within 20 % of
  // it only in its 24th second on the 100 Mbit/s, 50 ms link). Which of the two it is, only a drain
  // tells (see Ask).
  const double heldPackets = std::max(4.0, path * static_cast<double>(CompeteQueueUs()) / 2e6);
  const bool held = minRtt_ >= kSchedulingPathUs && heldPackets < share * packets;
  const double ownPackets = held && !queueShared_ ? heldPackets : share * packets;
  double target = ownPackets + path * static_cast<double>(targetUs) / 1e6;
  double queue = path * static_cast<double>(queueUs_) / 1e6;
  double tau = static_cast<double>(std::clamp<int64_t>(3 * minRtt_, 60'000, 1'500'000)) / 1e6;
  // A low stream gives way at once: past its target it falls by up to half of what the path takes.
  const double lowGain = policy_ == Policy::kLow && queue > target ? 0.5 : kLowGain;
  double law = std::clamp(path + (target - queue) / tau, lowGain * path, kHighGain * path);
  bool holding = s.nowUs < holdUntil_;
  // No queue at all: the path takes more than is sent; grow by a share, not only by the target.
  if (!holding && queueUs_ < targetUs / 2) law = std::max(law, kProbeGain * path);
  // A sender short of data learns nothing about the path; it keeps its rate unless a queue says
  // otherwise.
  if (appLimited && queue < target) law = std::max(law, std::min(rate_, std::max(path, kInitialRate)));
  if (holding) law = std::min(law, rate_);
  if (competing_ && Compete(s)) return;
  if (policy_ == Policy::kFair || policy_ == Policy::kHigh) WatchQueue(s);
  if (competing_) {
    Compete(s);
    return;
  }
  // A queue twice what a fair stream keeps is another flow's: a low stream halves what arrives now,
  // not the mean of the last round trips, so it is out of the way within a few round trips.
  if (policy_ == Policy::kLow && queueUs_ > 2 * fairTargetUs)
    law = std::min(law, 0.5 * std::min(path, delivered_ / newShare_));
  // Another flow that fills the buffer makes a queue this stream's law cannot drain, and a rate held
  // at what the path delivers would keep it and squeeze that flow out. So no more than kFlightRounds base
  // round trips of the path's rate is kept in flight, as a window-limited flow does: past a queue of
  // a fraction of the base round trip the rate falls as the queue grows. Only a queue seen lately
  // counts, and the rate keeps most of what just arrived: a queue left from a burst that has since
  // drained, with no fresh round trip to show it, would otherwise hold the rate down for good. A
  // queue within this stream's own target is none of another flow's: on a path of a fraction of a
  // millisecond a loaded machine's scheduling alone is several base round trips, and a bound on it
  // would sink the rate to the least one and keep it there.
  int64_t rttNow = minRtt_ + queueUs_;
  // Streams whose queues never empty would take a standing queue for the base once the base's window
  // passes, each its own: the queue then grows with every window, and a stream that took a higher
  // base sees less queue and keeps more of the link. A latecomer takes the first stream's queue for
  // part of its base at once. So once the base has not been seen for a while the stream halves its
  // rate for a round trip and the time to drain its share of the queue; the other streams' bases
  // come down with what they see then. A queue of a few of this stream's packets is as good as the
  // base: draining could not show a lower one (on loopback a loaded machine's scheduling alone is a
  // few milliseconds).
  if (queue < target / 4) baseSeenUs_ = s.nowUs;
  if (drainUntil_ == 0 && s.nowUs - std::max(baseSeenUs_, drainEndUs_) > kDrainAfterUs) {
    drainUntil_ = s.nowUs + std::max<int64_t>(200'000, rttNow + queueUs_ + 50'000);
    // Fixed for the drain: what arrives falls with the rate, and half of it again each time
    // would sink the rate to the least one.
    drainPath_ = path;
    drainRate_ = kDrainGain * path;
  }
  if (drainUntil_ != 0 && s.nowUs >= drainUntil_) {
    drainUntil_ = 0;
    drainEndUs_ = s.nowUs;
    afterDrainUntilUs_ = s.nowUs + PathWindowUs() + minRtt_;
  }
  if (drainUntil_ != 0) {
    rate_ = std::min(law, drainRate_);
    return;
  }
  if ((policy_ == Policy::kFair || policy_ == Policy::kHigh) && Ask(s, held, path, targetUs)) {
    rate_ = std::min(law, askRate_);
    return;
  }
  if (phase_ == Phase::kStartup) return;
  if (queue <= target || recentRtt_.empty() || s.nowUs - recentRtt_.back().first > 2 * rttNow) {
    rate_ = law;
    return;
  }
  double flight = kFlightRounds * path * static_cast<double>(minRtt_) / static_cast<double>(rttNow);
  law = std::min(law, std::max(flight, kLowGain * delivered_ / newShare_));
  rate_ = law;
}

bool PaceModel::Ask(const Sample& s, bool held, double path, int64_t targetUs) {
  // A stream alone drains its queue at the rate it gives up, a stream beside larger ones at that
  // rate over the link's: sending at half for twice the queue's time empties a queue of its own, and
  // leaves most of one the others keep. What the round trips showed over the next round trip
  // decides until the next ask.
  const int64_t now = s.nowUs;
  if (askSeenUntilUs_ != 0) {
    if (now < askSeenUntilUs_) return now < askUntilUs_;
    askSeenUntilUs_ = 0;
    nextAskUs_ = now + kAskEveryUs;
    // No round trip came back (the acknowledgement stood behind a hole): nothing was learnt.
    if (askLeastRttUs_ == 0) return false;
    const int64_t least = askLeastRttUs_ - minRtt_;
    queueShared_ = least > askQueueUs_ / 2;
    // Sending at half for twice the queue's time takes about the stream's share of the link from the
    // queue: a stream that finds itself a small part of a link others keep a queue on soon after its
    // start ended there on their queue, and starts once more (see Steer).
    const bool small = askQueueUs_ - least < kRestartShare * static_cast<double>(askQueueUs_);
    if (queueShared_ && small && !restarted_ && now - startupEndUs_ < 2 * kRestartAskUs)
      StartOnceMore(path, askQueueUs_);
    return false;
  }
  const int64_t rttNow = minRtt_ + queueUs_;
  // Only from a queue seen lately: with no round trip for a while (an acknowledgement that stands
  // behind a hole) what the path took falls, and the stream only looks held.
  if (!held || now < nextAskUs_ || queueUs_ <= std::max<int64_t>(targetUs, kAskLeastQueueUs) || recentRtt_.empty() ||
      now - recentRtt_.back().first > rttNow)
    return false;
  askQueueUs_ = queueUs_;
  askUntilUs_ = now + 2 * queueUs_ + kAskMarginUs;
  askFromUs_ = now + rttNow;
  askSeenUntilUs_ = askUntilUs_ + rttNow + kAskMarginUs;
  askLeastRttUs_ = 0;
  askRate_ = kAskGain * path;
  // What arrives falls with the drain; what the path took before stands in until the drain has left
  // the path's window, as after the drain that looks for the base.
  drainPath_ = path;
  afterDrainUntilUs_ = askSeenUntilUs_ + PathWindowUs();
  return true;
}

void PaceModel::StartOnceMore(double path, int64_t fromQueueUs) {
  restarted_ = true;
  phase_ = Phase::kStartup;
  startupBest_ = path;
  startupFromQueueUs_ = fromQueueUs;
  rate_ = std::max(rate_, path);
}

int64_t PaceModel::CompeteQueueUs() const { return std::max<int64_t>(kCompeteQueueUs, minRtt_ / 2); }

void PaceModel::WatchQueue(const Sample& s) {
  // The queue that stays up while the stream yields is another flow's: the share of the time it was
  // past the mark, over the last seconds watched. A gap between acknowledgements counts for no more
  // than a span.
  const int64_t mark = CompeteQueueUs();
  if (watch_.empty()) lastWatchUs_ = s.nowUs;
  const double dt = static_cast<double>(std::clamp<int64_t>(s.nowUs - lastWatchUs_, 0, kWatchSpanUs));
  lastWatchUs_ = s.nowUs;
  if (watch_.empty() || watch_.back().us >= kWatchSpanUs) watch_.emplace_back();
  watch_.back().us += dt;
  if (queueUs_ > mark) watch_.back().pastUs += dt;
  double watched = 0;
  for (const WatchSpan& w : watch_) watched += w.us;
  while (watch_.size() > 1 && watched - watch_.front().us >= kCompeteWatchUs) {
    watched -= watch_.front().us;
    watch_.pop_front();
  }
  const double share = watched >= kCompeteWatchUs ? watchShare() : 0;
  // A drain that saw the queue empty may have met the other flow's own low (TCP with BBR drains for
  // 200 ms every 10 s): a queue back past the mark within the watch's time is that flow's still, and
  // the stream competes again at once. Waiting for the share to build up again gave the delay mode's
  // flight bound two to three seconds to sink the rate (beside BBR at 1 % to a quarter).
  const bool back = drainLeftUs_ >= 0 && s.nowUs - drainLeftUs_ < kCompeteWatchUs && queueUs_ > mark;
  if (!back && (share < kCompeteShare || queueUs_ <= mark)) return;
  drainLeftUs_ = -1;
  competing_ = true;
  best_.clear();
  // The mode begins from the best the path took over the last seconds: while the watch was making
  // sure of the other flow, the delay mode's flight bound sank the rate behind that flow's growing
  // queue (beside CUBIC to 300 to 1 000 packets a second where it had had 3 500), and growth from
  // there met the bound of a queue that went on growing: the rate fell to 130 packets a second and
  // the stream kept a third of the link. After a drain that left the mode too soon, it is what the
  // stream had in the mode before it.
  const double recalled = pathBest_.empty() ? 0 : pathBest_.front().second;
  best_.emplace_back(s.nowUs,
                     std::max({Arrived(pathDelivered_, pathSent_), Arrived(delivered_, shortSent_), recalled}));
  // The round trip now, the least of the last half round trip: a single sample may have come from a
  // moment of a shorter queue, and a least round trip taken from it would end the growth at once.
  recentMinRtt_ = minRtt_ + queueUs_;
  recentMinAtUs_ = s.nowUs;
  cycle_ = 0;
  cycleStartUs_ = s.nowUs;
  probeUntilUs_ = 0;
  drainUntil_ = 0;
  StartGrowth(best_.front().second);
}

double PaceModel::watchShare() const {
  double watched = 0, past = 0;
  for (const WatchSpan& w : watch_) {
    watched += w.us;
    past += w.pastUs;
  }
  return watched > 0 ? past / watched : 0;
}

void PaceModel::StartGrowth(double bw) {
  heldSinceUs_ = -1;
  growing_ = true;
  growBest_ = bw;
  // The first round trip's delivery still shows the rate from before the growth.
  growRounds_ = -1;
}

bool PaceModel::Compete(const Sample& s) {
  const int64_t now = s.nowUs;
  const int64_t rttNow = minRtt_ + queueUs_;
  const int64_t mark = CompeteQueueUs();
  // What arrived: a window's figure far above anything sent (51 000 packets a second once, beside
  // CUBIC) would otherwise be the best of the window for seconds, and the rate with it.
  const double d = Arrived(delivered_, shortSent_);
  const int64_t keep = std::clamp<int64_t>(10 * rttNow, 1'000'000, 5'000'000);
  if (probeUntilUs_ == 0) {
    while (!best_.empty() && best_.back().second <= d) best_.pop_back();
    best_.emplace_back(now, d);
  }
  while (best_.size() > 1 && best_.front().first < now - keep) best_.pop_front();
  const double bw = best_.front().second;
  // The least round trip the flight bound counts from is the other flow's queue when it was last
  // seen; a flow that keeps growing its window (CUBIC into a deep buffer) takes the round trip past
  // twice that within seconds, the bound then holds the rate under what arrives, and what arrives
  // falls with it toward nothing. So the least round trip is looked for again once the bound has
  // held the rate under the best delivery for a while.
  if (probeUntilUs_ != 0 || rttNow <= kCompeteFlight * recentMinRtt_) {
    heldSinceUs_ = -1;
  } else if (heldSinceUs_ < 0) {
    heldSinceUs_ = now;
  }
  const bool heldTooLong = heldSinceUs_ >= 0 && now - heldSinceUs_ > std::max<int64_t>(kCompeteHeldUs, 3 * rttNow);
  if (probeUntilUs_ == 0 && (now - recentMinAtUs_ > kCompeteProbeEveryUs || heldTooLong)) {
    probeUntilUs_ = now + kCompeteProbeMaxUs;
    probeDrained_ = false;
    probeMinRtt_ = 0;
    probeQueueUs_ = queueUs_;
    probeRate_ = kCompeteDrainGain * bw;
  }
  if (probeUntilUs_ != 0) {
    probeQueueUs_ = std::min(probeQueueUs_, queueUs_);
    // The drain lasts until no more of this stream's packets are on their way than it sends at the
    // drain's rate over a round trip, and a quarter of what the path holds without a queue: its
    // packets from before the drain have left the queue. Then a round trip (at least 200 ms) to see
    // what is left of the queue. A drain of fixed length left part of this stream's own queue
    // standing beside CUBIC: the least round trip it saw held some of it, and the flight bound grew
    // with every drain. Nor only what the path holds without a queue: behind another flow's queue
    // of half a second the drain's own packets are more than that, and every drain ran its longest.
    const double inFlight = static_cast<double>(s.newSentTotal - s.ackedTotal);
    const double drained =
        probeRate_ * static_cast<double>(rttNow) / 1e6 + 0.25 * bw * static_cast<double>(minRtt_) / 1e6;
    if (!probeDrained_ && inFlight <= drained) {
      probeDrained_ = true;
      probeUntilUs_ = std::min(probeUntilUs_, now + std::max<int64_t>(200'000, rttNow));
    }
    if (now < probeUntilUs_) {
      rate_ = probeRate_;
      return true;
    }
    probeUntilUs_ = 0;
    // The queue emptied while this stream drained: the other flow has gone (or keeps no queue now).
    if (probeQueueUs_ < mark / 2) {
      LeaveCompeting(now);
      drainLeftUs_ = now;
      return false;
    }
    recentMinRtt_ = probeMinRtt_ > 0 ? probeMinRtt_ : rttNow;
    recentMinAtUs_ = now;
    cycle_ = 0;
    cycleStartUs_ = now;
    // From the least round trip just seen the flight bound allows more than before: the stream grows
    // to it as when the mode began.
    StartGrowth(bw);
  }
  const double flight = kCompeteFlight * bw * static_cast<double>(recentMinRtt_) / static_cast<double>(rttNow);
  const bool roundEnded = now - cycleStartUs_ >= std::max<int64_t>(recentMinRtt_, 20'000);
  if (roundEnded) cycleStartUs_ = now;
  if (growing_) {
    if (roundEnded) {
      if (bw >= kCompeteGrowEnough * growBest_) {
        growBest_ = bw;
        growRounds_ = 0;
      } else {
        ++growRounds_;
      }
    }
    // Held by the flight bound, or grown all it can: the cycle goes on from its lower gain, which
    // takes back what the last round trips of growth put in the queue.
    if (flight <= kCompeteGains[0] * bw || growRounds_ >= kCompeteGrowRounds) {
      growing_ = false;
      cycle_ = 1;
    } else {
      rate_ = std::min(kCompeteGrowGain * bw, flight);
      return true;
    }
  } else if (roundEnded) {
    cycle_ = (cycle_ + 1) % kCompetePhases;
  }
  rate_ = std::min(kCompeteGains[cycle_] * bw, flight);
  return true;
}

void PaceModel::LeaveCompeting(int64_t nowUs) {
  // The watch goes on with the share it had: TCP with BBR drains its own queue for 200 ms every 10 s,
  // and when that falls into this stream's drain the queue empties with the flow still there. It
  // comes back at once and the stream competes again; a flow that has gone leaves the queue empty
  // and the share falls.
  competing_ = false;
  drainLeftUs_ = -1;
  growing_ = false;
  probeUntilUs_ = 0;
  best_.clear();
  baseSeenUs_ = nowUs;
  drainEndUs_ = nowUs;
  drainUntil_ = 0;
}

void PaceModel::OnTimeout(int64_t nowUs) {
  // No acknowledgement for a long time: the path may be gone or badly overloaded. Halve the rate;
  // the queue law finds the rest again if the path still has it. Not before the first round trip:
  // then the first packet or its acknowledgement was lost, which says nothing of the path, and
  // ending the start there left the stream in the delay mode at half its first rate behind another
  // flow's queue (beside TCP with BBR at 1 % loss it then sank to 50 to 150 packets a second and
  // kept 38 % of the link, where eleven runs that started kept 42 to 61 %).
  if (rttSamples_ == 0) return;
  if (competing_) LeaveCompeting(nowUs);
  rate_ *= 0.5;
  phase_ = Phase::kCruise;
  points_.clear();
  holdUntil_ = nowUs + std::max<int64_t>(2 * minRtt_, 200'000);
  Clamp();
}

double PaceModel::window() const {
  // Pacing sets the rate; the receiver's flow window bounds what is in flight. The transport counts
  // in flight everything from the first unacknowledged packet on, so behind a hole that waits for
  // repair a congestion window would stop new data, and with no new data there are no new loss
  // reports: the transport would fall back to its time-out and resend everything in flight.
  return 1e6;
}

namespace {
// Sequence numbers are 31 bits and wrap; a is after b when the short way round says so.
int32_t SeqDiff(int32_t a, int32_t b) {
  int64_t d = static_cast<int64_t>(a) - b;
  if (d > 0x3FFFFFFF) d -= 0x80000000LL;
  if (d < -0x3FFFFFFF) d += 0x80000000LL;
  return static_cast<int32_t>(d);
}

int32_t SeqAdd(int32_t seq, int32_t n) { return (seq + n) & 0x7FFFFFFF; }

// The next gap of a loss list: single numbers, and ranges as the first number with the top bit set
// followed by the last. Advances i past it.
void NextGap(const int32_t* list, int size, int& i, int32_t& first, int32_t& last) {
  first = last = list[i] & 0x7FFFFFFF;
  if ((list[i] & 0x80000000) && i + 1 < size) last = list[++i] & 0x7FFFFFFF;
  ++i;
}

// How long after a packet left, or after the acknowledgement stopped on it, a repair is owed: a
// round trip and a quarter, and room for the receiver's acknowledgement timer.
int64_t RepairWaitUs(int64_t rttUs) { return rttUs + rttUs / 4 + 20'000; }

// At most this many packets are resent for one gap that nothing else tells the extent of.
constexpr int32_t kRepairRun = 64;
// In full flow an acknowledgement comes every 10 ms; none for this long means it stands.
constexpr int64_t kAckStandsUs = 50'000;
// On a path of under a millisecond (loopback, a local network) a tail is resent whole, as far as it
// left a repair's wait ago and up to this many packets: it costs nothing there, and one run at a time
// left the rest of a lost tail for the next repair, a wait of its own (an answer of 652 packets whose
// last 65 were lost took 151 ms to arrive, the last packet 100 ms after the other 64).
constexpr int64_t kShortPathUs = 1'000;
constexpr int32_t kShortPathTailRun = 1024;
}  // namespace

bool CPaceControl::InRing(int32_t sent, int32_t seq) {
  int32_t behind = SeqDiff(sent, seq);
  return sent >= 0 && behind >= 0 && behind < kRing - 4096;
}

int64_t CPaceControl::SinceLastSent(int32_t seq, int64_t nowUs) const {
  return static_cast<uint32_t>(static_cast<uint32_t>(nowUs) - sendTimes_[seq & (kRing - 1)].load(std::memory_order_relaxed));
}

int64_t CPaceControl::RoundTripUs() const {
  // The sender's own round trip with the queue it sees now, or the transport's smoothed one, whichever
  // is longer. The smoothed one lags far behind a queue that grew (a slow receiver, a deep buffer):
  // repairs timed by it resend packets still on their way, every copy then arrives twice, and with
  // only resent packets in flight no fresh round trip can show that the queue is gone.
  int64_t minRtt = minRttShown_.load(std::memory_order_relaxed);
  int64_t path = minRtt > 0 ? minRtt + queueShown_.load(std::memory_order_relaxed) : 0;
  return std::max<int64_t>({path, m_iRTT, 1000});
}

CPaceControl::CPaceControl()
    : firstSent_(std::make_unique<std::atomic<uint32_t>[]>(kRing)),
      sendTimes_(std::make_unique<std::atomic<uint32_t>[]>(kRing)) {
  m_dPktSndPeriod = 1e6 / PaceModel::kInitialRate;
  m_dCWndSize = 1 << 16;
}

void CPaceControl::init() {
  model_ = PaceModel(static_cast<double>(m_iMSS > 100 ? m_iMSS - 44 : 1456));
  model_.Start(NowUs());
  ackInterval_ = 1;
  setACKInterval(1);
  Apply();
}

void CPaceControl::Apply() {
  int64_t ceiling = ceiling_.load(std::memory_order_relaxed);
  if (ceiling != appliedCeiling_) {
    model_.SetCeiling(ceiling);
    appliedCeiling_ = ceiling;
  }
  int policy = policy_.load(std::memory_order_relaxed);
  int64_t floor = floor_.load(std::memory_order_relaxed);
  if (policy != appliedPolicy_ || floor != appliedFloor_) {
    model_.SetPolicy(policy == kUdxPolicyLow     ? PaceModel::Policy::kLow
                     : policy == kUdxPolicyHigh  ? PaceModel::Policy::kHigh
                     : policy == kUdxPolicyFixed ? PaceModel::Policy::kFixed
                                                 : PaceModel::Policy::kFair,
                     floor);
    appliedPolicy_ = policy;
    appliedFloor_ = floor;
  }
  m_dPktSndPeriod = model_.periodUs();
  m_dCWndSize = model_.window();
  rateShown_.store(model_.rate(), std::memory_order_relaxed);
  deliveredShown_.store(model_.deliveredRate(), std::memory_order_relaxed);
  queueShown_.store(model_.queueUs(), std::memory_order_relaxed);
  minRttShown_.store(model_.minRttUs(), std::memory_order_relaxed);
  startupShown_.store(model_.inStartup(), std::memory_order_relaxed);
  competingShown_.store(model_.competing(), std::memory_order_relaxed);
  watchShown_.store(model_.watchShare(), std::memory_order_relaxed);
}

PaceModel::Sample CPaceControl::Take(int64_t nowUs) const {
  PaceModel::Sample s;
  s.nowUs = nowUs;
  s.sentTotal = sent_.load(std::memory_order_relaxed);
  s.newSentTotal = newSent_.load(std::memory_order_relaxed);
  s.lostTotal = lost_;
  s.ackedTotal = arrived_;
  const int64_t since = idleSinceUs_.load(std::memory_order_relaxed);
  s.idleUs = idleTotalUs_.load(std::memory_order_relaxed) + (since >= 0 && nowUs > since ? nowUs - since : 0);
  return s;
}

void CPaceControl::onACK(int32_t ack) {
  int64_t now = NowUs();
  lastAckUs_ = now;
  PaceModel::Sample s = Take(now);
  s.pathRttUs = NoteArrived(SeqAdd(ack, -1), now);
  s.ackedTotal = arrived_;
  model_.OnAck(s);
  // Everything sent has arrived: the stream is idle until it sends again.
  const int32_t sent = highestSent_.load(std::memory_order_acquire);
  if (sent >= 0 && ack == SeqAdd(sent, 1)) {
    int64_t busy = -1;
    idleSinceUs_.compare_exchange_strong(busy, now, std::memory_order_relaxed);
  }
  Apply();
  if (void* t = transport_.load(std::memory_order_relaxed)) RepairHoles(t, now);
}

int64_t CPaceControl::NoteArrived(int32_t seq, int64_t nowUs) {
  if (highestArrived_ >= 0 && SeqDiff(seq, highestArrived_) <= 0) return 0;
  if (highestArrived_ >= 0) arrived_ += SeqDiff(seq, highestArrived_);
  highestArrived_ = seq;
  highestArrivedShown_.store(seq, std::memory_order_relaxed);
  arrivedAtUs_.store(nowUs, std::memory_order_relaxed);
  if (!InRing(highestSent_.load(std::memory_order_acquire), seq)) return 0;
  uint32_t at = firstSent_[seq & (kRing - 1)].load(std::memory_order_relaxed);
  if (sendTimes_[seq & (kRing - 1)].load(std::memory_order_relaxed) != at) return 0;
  uint32_t rtt = static_cast<uint32_t>(nowUs) - at;
  return rtt > 0 && rtt < 60'000'000 ? rtt : 0;
}

void CPaceControl::onLoss(const int32_t* lossList, int size) {
  // Only numbers beyond the highest one counted before are new losses: a report may cover numbers
  // an earlier one did.
  int64_t now = NowUs();
  for (int i = 0; i < size;) {
    int32_t first, last;
    NextGap(lossList, size, i, first, last);
    // The receiver reports a gap when the packet after it arrives.
    if (int64_t rtt = NoteArrived(SeqAdd(last, 1), now)) model_.OnRtt(now, rtt);
    if (haveLoss_ && SeqDiff(last, highestLost_) <= 0) continue;
    if (haveLoss_ && SeqDiff(first, highestLost_) <= 0) first = SeqAdd(highestLost_, 1);
    lost_ += SeqDiff(last, first) + 1;
    highestLost_ = last;
    haveLoss_ = true;
    std::lock_guard<std::mutex> lock(repairMutex_);
    if (reported_.size() < 65536) reported_.push_back({first, last});
  }
  SteerWhileAckStands(now);
  Apply();
}

void CPaceControl::SteerWhileAckStands(int64_t nowUs) {
  // The transport passes on only an acknowledgement that moves, and behind a hole that waits for its
  // repair none does: the rate would stand where it was for that round trip and more, whatever the
  // queue did (beside TCP with BBR at 1 % it stood at three times the link for a second, and the queue
  // grew to 2.5 s). Loss reports and the receiver's reports of its gaps still come, and tell how far
  // the packets got; they steer until the acknowledgement moves again.
  if (AckStands(nowUs)) model_.OnAck(Take(nowUs));
}

bool CPaceControl::AckStands(int64_t nowUs) const { return lastAckUs_ >= 0 && nowUs - lastAckUs_ >= kAckStandsUs; }

void CPaceControl::onPktSent(const CPacket* packet) {
  sent_.fetch_add(1, std::memory_order_relaxed);
  int64_t now = NowUs();
  if (idleSinceUs_.load(std::memory_order_relaxed) >= 0) {
    const int64_t since = idleSinceUs_.exchange(-1, std::memory_order_relaxed);
    if (since >= 0 && now > since) idleTotalUs_.fetch_add(now - since, std::memory_order_relaxed);
  }
  lastSentUs_.store(now, std::memory_order_relaxed);
  int32_t seq = packet->m_iSeqNo;
  int32_t highest = highestSent_.load(std::memory_order_relaxed);
  bool fresh = highest < 0 || SeqDiff(seq, highest) > 0;
  uint32_t at = static_cast<uint32_t>(now);
  if (fresh) firstSent_[seq & (kRing - 1)].store(at, std::memory_order_relaxed);
  sendTimes_[seq & (kRing - 1)].store(at, std::memory_order_relaxed);
  if (fresh) {
    newSent_.fetch_add(highest < 0 ? 1 : SeqDiff(seq, highest), std::memory_order_relaxed);
    highestSent_.store(seq, std::memory_order_release);
  }
}

int64_t CPaceControl::IdleUs() const {
  int64_t last = lastSentUs_.load(std::memory_order_relaxed);
  return last < 0 ? INT64_MAX : NowUs() - last;
}

void CPaceControl::RepairHoles(void* t, int64_t now) {
  // The transport sends each reported packet once. Its receiver never repeats a report, so a lost
  // report or a lost retransmission leaves a hole that holds the acknowledgement back until the
  // transport's time-out, which then resends everything in flight. The first unacknowledged packet
  // is the one the receiver surely lacks: when the acknowledgement stays on it well over a round
  // trip, it is sent again, with the rest of the gap it was reported in.
  std::lock_guard<std::mutex> lock(repairMutex_);
  int32_t ack = FirstUnacked(t);
  while (!reported_.empty() && SeqDiff(reported_.front().last, ack) < 0) reported_.pop_front();
  if (ack == SeqAdd(LastSent(t), 1)) {  // everything sent is acknowledged
    stuckAck_ = -1;
    return;
  }
  if (ack != stuckAck_) {
    stuckAck_ = ack;
    stuckSince_ = now;
    return;
  }
  if (now - std::max(stuckSince_, lastRepairUs_) < RepairWaitUs(RoundTripUs())) return;
  int32_t last = ack;
  for (const Reported& r : reported_) {
    if (SeqDiff(ack, r.first) >= 0 && SeqDiff(r.last, ack) >= 0) {
      last = SeqDiff(r.last, ack) < kRepairRun ? r.last : SeqAdd(ack, kRepairRun - 1);
      break;
    }
  }
  Resend(t, ack, last);
  lastRepairUs_ = now;
  repairs_.fetch_add(1, std::memory_order_relaxed);
}

void CPaceControl::Tick() {
  void* t = transport_.load(std::memory_order_relaxed);
  if (!t) return;
  int64_t now = NowUs();
  RepairHoles(t, now);
  RepairTail(t, now);
  // Outside every lock of ours: the sending thread holds the schedule's lock while it sends.
  Schedule(t);
}

void CPaceControl::RepairTail(void* t, int64_t now) {
  // Nothing new has been heard of for well over a round trip, and packets after the newest one known
  // to have arrived left that long ago: they were lost with nothing behind them to reveal the gap.
  std::lock_guard<std::mutex> lock(repairMutex_);
  int32_t arrived = highestArrivedShown_.load(std::memory_order_relaxed);
  int32_t sent = highestSent_.load(std::memory_order_acquire);
  if (arrived < 0 || SeqDiff(sent, arrived) <= 0 || !InRing(sent, arrived)) return;
  int32_t next = SeqAdd(arrived, 1);
  int64_t wait = RepairWaitUs(RoundTripUs());
  if (now - arrivedAtUs_.load(std::memory_order_relaxed) < wait) return;
  if (SinceLastSent(next, now) < wait || now - lastTailRepairUs_ < wait) return;
  int32_t last = SeqDiff(sent, next) < kRepairRun ? sent : SeqAdd(next, kRepairRun - 1);
  const int64_t base = minRttShown_.load(std::memory_order_relaxed);
  if (base > 0 && base < kShortPathUs) {
    // The whole tail that left that long ago; what left since is still on its way.
    last = next;
    for (int32_t n = 1; n < kShortPathTailRun && SeqDiff(sent, last) > 0; ++n) {
      const int32_t after = SeqAdd(last, 1);
      if (SinceLastSent(after, now) < wait) break;
      last = after;
    }
  }
  Resend(t, next, last);
  lastTailRepairUs_ = now;
  repairs_.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The extended type of the custom control message that carries a receiver's gaps.
int32_t kGapReport = 0x4701;
constexpr int kGapReportLimit = 256;
// The transport marks the last packet of each write in its message number field (stream sockets
// too), and keeps the mark on a copy sent again.
constexpr int32_t kLastOfWrite = 0x40000000;
}  // namespace

int64_t CPaceControl::ArrivalClockUs() const { return NowUs(); }

void CPaceControl::onPktReceived(const CPacket* packet) {
  // Data reaches the reader only with an acknowledgement, which the transport sends every 10 ms: a
  // request or a small file would wait that long at each hop. While packets come sparsely each one is
  // acknowledged at once; a stream in full flow goes back to the timer, which costs far less.
  // Packets after a quiet window are a new burst (the answer to the next request) and are judged by a
  // window of their own: judged by the window of the burst before, a whole answer would wait for the
  // timer.
  // The transport looks at that timer when a packet of the stream arrives, so on the timer the end of
  // a burst waits for whatever comes next: on loopback the sender's repair of a tail it heard nothing
  // of, 30 to 35 ms later, longer on a loaded machine. So the last packet of a write is acknowledged at
  // once as well, and so is a packet that arrives behind it while nothing newer has come (a repair
  // that fills a gap of a write whose end is in). Repairs in the middle of a flow stay on the timer:
  // after a burst lost at the socket thousands of them come between new packets, and an
  // acknowledgement asked for at every other packet held the acknowledgement back for seconds.
  const int32_t seq = packet->m_iSeqNo;
  const bool endOfWrite = (packet->m_iMsgNo & kLastOfWrite) != 0;
  const bool behind = highestReceived_ >= 0 && SeqDiff(seq, highestReceived_) <= 0;
  const bool fillsEndedWrite = behind && highestEndsWrite_;
  if (!behind) {
    highestReceived_ = seq;
    highestEndsWrite_ = endOfWrite;
  }
  int64_t nowAck = ArrivalClockUs();
  const bool quiet = nowAck - lastArrivalUs_ >= kAckWindowUs;
  lastArrivalUs_ = nowAck;
  if (quiet) {
    arrivalWindowUs_ = nowAck;
    arrivals_ = 0;
    ackEach_ = true;
  } else if (nowAck - arrivalWindowUs_ >= kAckWindowUs) {
    ackEach_ = arrivals_ < kSparsePackets;
    arrivalWindowUs_ = nowAck;
    arrivals_ = 0;
  }
  const int interval = ackEach_ || endOfWrite || fillsEndedWrite ? 1 : 0;
  if (interval != ackInterval_) {
    ackInterval_ = interval;
    setACKInterval(interval);
  }
  ++arrivals_;
  // The transport reports a gap once, when it opens. Every half round trip the receiver reports the
  // gaps it still has, so that a lost report or a lost repair is seen by the sender at once rather
  // than when the acknowledgement finally stops on it.
  void* t = transport_.load(std::memory_order_relaxed);
  if (!t) return;
  int64_t now = NowUs();
  int64_t every = std::clamp<int64_t>(m_iRTT / 2, 20'000, 250'000);
  if (now - lastGapReportUs_ < every) return;
  lastGapReportUs_ = now;
  int32_t gaps[kGapReportLimit];
  // A number is 4 bytes; a range takes two, so at least two fit.
  int bytes = gapReportBytes_.load(std::memory_order_relaxed);
  int limit = bytes > 0 ? std::clamp(bytes / 4, 2, kGapReportLimit) : kGapReportLimit;
  int count = ReceiverGaps(t, gaps, limit);
  if (count <= 0) return;
  CPacket report;
  report.pack(32767, &kGapReport, gaps, count * 4);
  sendCustomMsg(report);
}

void CPaceControl::processCustomMsg(const CPacket* packet) {
  if (packet->getExtendedType() != kGapReport) return;
  void* t = transport_.load(std::memory_order_relaxed);
  if (!t) return;
  const int64_t now = NowUs();
  const auto* gaps = reinterpret_cast<const int32_t*>(packet->m_pcData);
  const int count = packet->getLength() / 4;
  ResendStillMissing(t, gaps, count, now);
  if (!AckStands(now)) return;
  // The packet after the last gap has arrived (up to half a round trip ago: the report is sent on a
  // timer, so it gives no round trip).
  int32_t first = 0, last = -1;
  for (int i = 0; i < count;) NextGap(gaps, count, i, first, last);
  if (last < 0) return;
  NoteArrived(SeqAdd(last, 1), now);
  model_.OnAck(Take(now));
  Apply();
}

void CPaceControl::ResendStillMissing(void* t, const int32_t* gaps, int count, int64_t now) {
  // A packet still missing at the receiver that left here over a round trip ago (with some room for
  // jitter) has been lost again, or its report has; one sent since is on its way.
  // The sender's own round trip and the transport's smoothed one, whichever is longer: a copy resent
  // too early is a duplicate on the path.
  if (minRttShown_.load(std::memory_order_relaxed) <= 0) return;
  int64_t after = RepairWaitUs(RoundTripUs());
  int32_t sent = highestSent_.load(std::memory_order_acquire);
  int32_t ack = FirstUnacked(t);
  if (sent < 0) return;
  int budget = 8192;
  for (int i = 0; i < count && budget > 0;) {
    int32_t first, last;
    NextGap(gaps, count, i, first, last);
    if (SeqDiff(last, first) < 0 || SeqDiff(sent, last) < 0) continue;
    if (SeqDiff(first, ack) < 0) first = ack;
    int32_t runStart = -1, runEnd = -1;
    for (int32_t seq = first; SeqDiff(seq, last) <= 0 && budget > 0; seq = SeqAdd(seq, 1), --budget) {
      if (!InRing(sent, seq)) continue;
      if (SinceLastSent(seq, now) > after) {
        if (runStart < 0) runStart = seq;
        runEnd = seq;
        continue;
      }
      if (runStart >= 0) Resend(t, runStart, runEnd);
      runStart = -1;
    }
    if (runStart >= 0) Resend(t, runStart, runEnd);
  }
}

std::string CPaceControl::Describe() const {
  char line[200];
  std::snprintf(line, sizeof line, "rate %.0f delivered %.0f queue %.1f ms minrtt %.1f ms %s repairs %lld watch %.2f",
                rateShown_.load(), deliveredShown_.load(), queueShown_.load() / 1000.0, minRttShown_.load() / 1000.0,
                startupShown_.load()     ? "startup"
                : competingShown_.load() ? "compete"
                                         : "cruise",
                static_cast<long long>(repairs_.load()), watchShown_.load());
  return line;
}

void CPaceControl::onTimeout() {
  model_.OnTimeout(NowUs());
  Apply();
}

}  // namespace fastudx
