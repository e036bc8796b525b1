#include "outside/fastudx/pace_control.h"

#include "outside/fastudx/udt_access.h"

#include <udt/packet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fastudx {
namespace {
constexpr int64_t kMinRttWindowUs = 10'000'000;
constexpr double kStartupGain = 2.0;
constexpr double kDrainGain = 0.5;
// One round above the bandwidth to find out whether the path carries more, one below to take back
// the queue that made, then six at the bandwidth.
constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kCongestedShare = 0.9;
constexpr double kHeavyLoss = 0.15;
// The transport's round trip is smoothed at both ends and shows a change up to a second late.
constexpr int64_t kRttLagUs = 1'000'000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void PaceModel::Start(int64_t nowUs) {
  started_ = true;
  roundStart_ = nowUs;
  windowStart_ = nowUs;
  Clamp();
}

void PaceModel::SetCeiling(int64_t bytesPerSecond) {
  ceiling_ = bytesPerSecond > 0 ? static_cast<double>(bytesPerSecond) / payload_ : 0;
  Clamp();
}

void PaceModel::Clamp() {
  rate_ = std::clamp(rate_, kMinRate, kMaxRate);
  if (ceiling_ > 0 && rate_ > ceiling_) rate_ = std::max(ceiling_, 1.0);
}

void PaceModel::NoteRtt(int64_t nowUs, int64_t rttUs) {
  // The minimum is kept over two windows so that a route that got longer is learnt within 20 s,
  // while a queue never becomes the baseline.
  if (windowMin_ == 0 || rttUs < windowMin_) windowMin_ = rttUs;
  if (nowUs - windowStart_ > kMinRttWindowUs) {
    prevWindowMin_ = windowMin_;
    windowMin_ = rttUs;
    windowStart_ = nowUs;
  }
  minRtt_ = prevWindowMin_ ? std::min(prevWindowMin_, windowMin_) : windowMin_;
}

void PaceModel::OnAck(const Sample& s) {
  if (!started_) Start(s.nowUs);
  // The transport's round trip starts from a default and is smoothed twice (at both ends), so the
  // first acknowledgements carry values between that default and the truth: none becomes the minimum.
  // Waiting much longer would let the queue of the first probe become the minimum instead.
  if (++acks_ > kSettleAcks && s.rttUs > 0) NoteRtt(s.nowUs, s.rttUs);
  roundMaxRate_ = std::max(roundMaxRate_, rate_);
  // A round lasts one round trip (at least 20 ms, at most 500 ms): what it sent shows after that long.
  int64_t round = std::clamp<int64_t>(minRtt_ > 0 ? minRtt_ : s.rttUs, 20'000, 500'000);
  int64_t elapsed = s.nowUs - roundStart_;
  if (elapsed < round) return;
  EndRound(s, elapsed);
  roundStart_ = s.nowUs;
  roundSent_ = s.sentTotal;
  roundLost_ = s.lostTotal;
  roundAcked_ = s.ackedTotal;
  roundMaxRate_ = rate_;
}

void PaceModel::EndRound(const Sample& s, int64_t elapsedUs) {
  double roundSeconds = static_cast<double>(elapsedUs) / 1e6;
  double sent = static_cast<double>(s.sentTotal - roundSent_);
  double lost = static_cast<double>(s.lostTotal - roundLost_);
  std::copy_backward(recent_, recent_ + kRecentRounds - 1, recent_ + kRecentRounds);
  recent_[0] = {static_cast<double>(s.ackedTotal - roundAcked_), roundSeconds, roundMaxRate_, sent / roundSeconds};
  // Delivery is taken over the last rounds together: a link may release packets in bursts, and the
  // maximum of single rounds would take its bursts for bandwidth. What arrives in a round was sent
  // in the round before, and the receiver cannot take in more than was sent.
  double arrived = 0, seconds = 0, paced = 0, leastPaced = kMaxRate;
  for (const Round& r : recent_) {
    arrived += r.acked;
    seconds += r.seconds;
    paced = std::max(paced, r.maxRate);
    leastPaced = std::min(leastPaced, r.maxRate);
  }
  double delivered = arrived / seconds;
  delivered = std::min(delivered, paced);
  // A round that sent less than the path takes, for want of data or while draining, tells only
  // that the path takes at least what arrived.
  bool appLimited = sent < 0.7 * rate_ * roundSeconds;
  bool heldBack = appLimited || leastPaced < 0.95 * bandwidth_;
  std::copy_backward(delivery_, delivery_ + kBandwidthRounds - 1, delivery_ + kBandwidthRounds);
  delivery_[0] = heldBack ? std::max(delivered, bandwidth_) : delivered;
  bandwidth_ = *std::max_element(delivery_, delivery_ + kBandwidthRounds);

  // What was sent beyond the bandwidth waits in the path's queue; what fell short of it drains it.
  double sendRate = std::min(rate_, sent / roundSeconds);
  queue_ = std::max(0.0, queue_ + (sendRate - bandwidth_) * roundSeconds);
  if (phase_ == Phase::kStartup) {
    startupSends_[startupRounds_ % kStartupHistory] = {0, roundSeconds, 0, sendRate};
    ++startupRounds_;
  }

  // Loss that stays far above its usual share is congestion; the usual share is the path's own.
  double lossShare = sent > 20 ? lost / sent : 0;
  bool heavyLoss = lossShare > std::max(kHeavyLoss, 3 * usualLoss_);
  if (heavyLoss) {
    ++lossyRounds_;
  } else {
    lossyRounds_ = 0;
    if (sent > 20) usualLoss_ = usualLoss_ < 0 ? lossShare : 0.94 * usualLoss_ + 0.06 * lossShare;
  }
  // A queue that stays over several rounds means the bandwidth is overestimated or the path is
  // shared with more traffic than before; a deep one says so at once. The probing cycle alone makes
  // a queue of a quarter round at most, and that drains in the next round.
  // A queue that is shrinking is already being dealt with.
  int64_t queueing = minRtt_ > 0 ? s.rttUs - minRtt_ : 0;
  // The transport's round trip wanders by tens of milliseconds on a bursty link without any queue
  // of ours, so a short round trip gets a threshold above that.
  int64_t threshold = std::clamp<int64_t>(minRtt_ / 2, 30'000, 100'000);
  bool growing = queueing >= lastQueueing_;
  lastQueueing_ = queueing;
  if (queueing <= threshold || !growing) queuedSince_ = 0;
  else if (queuedSince_ == 0) queuedSince_ = s.nowUs;
  bool queueStays = queuedSince_ != 0 && s.nowUs - queuedSince_ >= std::max<int64_t>(3 * minRtt_, 400'000);
  bool deepQueue = queueing > 4 * threshold && growing;
  // While draining, the queue that is going away still shows in the late round trip; loss reports
  // come without that delay.
  bool judged = phase_ != Phase::kDrain && s.nowUs >= holdUntil_;
  if ((judged && (deepQueue || queueStays)) || lossyRounds_ >= 2) {
    Congested(s.nowUs, delivered);
    queue_ = std::max(queue_, static_cast<double>(queueing) * bandwidth_ / 1e6);
  }

  // Startup has filled the path when sending more than the path took did not raise what arrived,
  // or when more is in flight than the path holds without a queue (with room for startup's lead).
  double bdp = bandwidth_ * static_cast<double>(std::max<int64_t>(minRtt_, 1000)) / 1e6;
  bool knownFlight = s.inFlight > 0 && minRtt_ > 0;
  if (phase_ == Phase::kStartup && knownFlight && static_cast<double>(s.inFlight) > 3 * bdp + 100) {
    phase_ = Phase::kDrain;
  } else if (phase_ == Phase::kStartup && sent > 20 && sendRate >= 0.9 * bandwidth_) {
    if (bandwidth_ > 1.25 * startupBest_) {
      startupBest_ = bandwidth_;
      flatRounds_ = 0;
    } else if (++flatRounds_ >= 3) {
      phase_ = Phase::kDrain;
      queue_ = StartupQueue();
    }
  }
  // What is in flight beyond the path's own content is the queue, known without the round trip's
  // delay; the controller's own bookkeeping stands in when the transport does not tell.
  bool drained = knownFlight ? static_cast<double>(s.inFlight) <= 1.1 * bdp + 10 : queue_ <= 0.1 * bdp;
  if (phase_ == Phase::kDrain && drained) {
    phase_ = Phase::kCruise;
    cyclePhase_ = 2;
    holdUntil_ = s.nowUs + kRttLagUs;
  } else if (phase_ == Phase::kCruise) {
    cyclePhase_ = (cyclePhase_ + 1) % 8;
  }
  SetRate();
}

double PaceModel::StartupQueue() const {
  // The bandwidth estimate lags behind the growing rate, so the queue that startup left is only
  // known now: what it sent beyond the bandwidth found at its end.
  double queue = 0;
  int first = std::max(0, startupRounds_ - kStartupHistory);
  for (int i = first; i < startupRounds_; ++i) {
    const Round& r = startupSends_[i % kStartupHistory];
    queue = std::max(0.0, queue + (r.sendRate - bandwidth_) * r.seconds);
  }
  return queue;
}

void PaceModel::Congested(int64_t nowUs, double delivered) {
  // Fall back under what actually arrived lately, forget the higher bandwidth seen before, and drain
  // the queue. What arrived lately may be low because a hole stopped the acknowledgement, so one
  // verdict cuts to no less than half.
  bandwidth_ = kCongestedShare * std::min(bandwidth_, std::max(delivered, 0.6 * bandwidth_));
  std::fill(delivery_, delivery_ + kBandwidthRounds, bandwidth_);
  std::fill(recent_, recent_ + kRecentRounds, Round{});
  phase_ = Phase::kDrain;
  queuedSince_ = 0;
  lossyRounds_ = 0;
  holdUntil_ = nowUs;
}

void PaceModel::SetRate() {
  switch (phase_) {
    case Phase::kStartup: rate_ = std::max(kInitialRate, kStartupGain * bandwidth_); break;
    case Phase::kDrain: rate_ = kDrainGain * bandwidth_; break;
    case Phase::kCruise: rate_ = kCycle[cyclePhase_] * bandwidth_; break;
  }
  Clamp();
}

void PaceModel::OnTimeout(int64_t nowUs) {
  // No acknowledgement for a long time: the path may be gone or badly overloaded. Halve what it is
  // believed to carry; probing finds the rest again if the path still has it.
  bandwidth_ *= 0.5;
  std::fill(delivery_, delivery_ + kBandwidthRounds, bandwidth_);
  std::fill(recent_, recent_ + kRecentRounds, Round{});
  phase_ = Phase::kCruise;
  cyclePhase_ = 2;
  queue_ = 0;
  startupRounds_ = 0;
  holdUntil_ = nowUs + kRttLagUs;
  rate_ = bandwidth_;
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
}  // namespace

CPaceControl::CPaceControl() {
  m_dPktSndPeriod = 1e6 / PaceModel::kInitialRate;
  m_dCWndSize = 1 << 16;
}

void CPaceControl::init() {
  model_ = PaceModel(static_cast<double>(m_iMSS > 100 ? m_iMSS - 44 : 1456));
  model_.Start(NowUs());
  Apply();
}

void CPaceControl::Apply() {
  int64_t ceiling = ceiling_.load(std::memory_order_relaxed);
  if (ceiling != appliedCeiling_) {
    model_.SetCeiling(ceiling);
    appliedCeiling_ = ceiling;
  }
  m_dPktSndPeriod = model_.periodUs();
  m_dCWndSize = model_.window();
  rateShown_.store(model_.rate(), std::memory_order_relaxed);
  deliveredShown_.store(model_.deliveredRate(), std::memory_order_relaxed);
  recvRateShown_.store(m_iRcvRate, std::memory_order_relaxed);
  minRttShown_.store(model_.minRttUs(), std::memory_order_relaxed);
  startupShown_.store(model_.inStartup(), std::memory_order_relaxed);
}

void CPaceControl::onACK(int32_t ack) {
  NoteArrived((ack - 1) & 0x7FFFFFFF);
  void* t = transport_.load(std::memory_order_relaxed);
  PaceModel::Sample s;
  s.ackedTotal = arrived_;
  s.nowUs = NowUs();
  s.rttUs = m_iRTT;
  s.recvRate = m_iRcvRate;
  s.sentTotal = sent_.load(std::memory_order_relaxed);
  s.lostTotal = lost_;
  if (t && highestArrived_ >= 0) s.inFlight = std::max(0, SeqDiff(LastSent(t), highestArrived_));
  int64_t ceiling = ceiling_.load(std::memory_order_relaxed);
  if (ceiling != appliedCeiling_) {
    model_.SetCeiling(ceiling);
    appliedCeiling_ = ceiling;
  }
  model_.OnAck(s);
  Apply();
}

void CPaceControl::NoteArrived(int32_t seq) {
  if (highestArrived_ >= 0 && SeqDiff(seq, highestArrived_) > 0) arrived_ += SeqDiff(seq, highestArrived_);
  if (highestArrived_ < 0 || SeqDiff(seq, highestArrived_) > 0) highestArrived_ = seq;
}

void CPaceControl::onLoss(const int32_t* lossList, int size) {
  // The receiver repeats its whole loss list until the holes are filled, so only numbers beyond the
  // highest one counted before are new losses. The list holds single numbers and ranges (first with
  // the top bit set, then the last).
  for (int i = 0; i < size; ++i) {
    int32_t first = lossList[i] & 0x7FFFFFFF;
    int32_t last = first;
    if ((lossList[i] & 0x80000000) && i + 1 < size) last = lossList[++i];
    // The receiver reports a gap when the packet after it arrives.
    NoteArrived((last + 1) & 0x7FFFFFFF);
    if (haveLoss_ && SeqDiff(last, highestLost_) <= 0) continue;
    if (haveLoss_ && SeqDiff(first, highestLost_) <= 0) first = (highestLost_ + 1) & 0x7FFFFFFF;
    lost_ += SeqDiff(last, first) + 1;
    highestLost_ = last;
    haveLoss_ = true;
    std::lock_guard<std::mutex> lock(reportedMutex_);
    if (reported_.size() < 65536) reported_.push_back({first, last, NowUs(), 0});
  }
  Apply();
}

void CPaceControl::onPktSent(const CPacket* packet) {
  sent_.fetch_add(1, std::memory_order_relaxed);
  void* t = transport_.load(std::memory_order_relaxed);
  if (!t) return;
  int64_t now = NowUs();
  // Send times of new data, one in 16, to tell how long the first unacknowledged packet has been out.
  int32_t seq = packet->m_iSeqNo;
  if (sendTimes_.empty() || SeqDiff(seq, sendTimes_.back().first) >= 16) {
    sendTimes_.push_back({seq, now});
    if (sendTimes_.size() > 1 << 16) sendTimes_.pop_front();
  }
  if (++sentSinceCheck_ < 32) return;
  sentSinceCheck_ = 0;
  RepairHoles(t, now);
}

void CPaceControl::RepairHoles(void* t, int64_t now) {
  // A repair normally completes within a round trip of its report. A reported packet that the
  // acknowledgement has not passed well after that may have lost its retransmission too, so it is
  // sent again; a packet already there costs one duplicate.
  int64_t rtt = std::max(m_iRTT, 1000);
  int64_t wait = rtt + rtt / 2 + 20'000;
  int32_t ack = FirstUnacked(t);
  {
    std::lock_guard<std::mutex> lock(reportedMutex_);
    while (!reported_.empty() && SeqDiff(reported_.front().last, ack) < 0) reported_.pop_front();
    for (Reported& r : reported_) {
      // Each report is resent a few times at growing intervals; the acknowledgement may stand still
      // behind another hole for long, and resending everything behind it would flood the path.
      if (r.tries >= 3 || now - r.atUs < wait << r.tries) continue;
      ++r.tries;
      int32_t first = SeqDiff(r.first, ack) < 0 ? ack : r.first;
      Resend(t, first, r.last);
      r.atUs = now;
      repairs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The first unacknowledged packet, sent well over a round trip ago: its loss report or its
  // retransmission was lost, and nothing else would send it again before the transport's time-out.
  while (sendTimes_.size() > 1 && SeqDiff(sendTimes_[1].first, ack) <= 0) sendTimes_.pop_front();
  if (sendTimes_.empty() || SeqDiff(sendTimes_.front().first, ack) > 0) return;
  if (ack == ((LastSent(t) + 1) & 0x7FFFFFFF)) return;  // everything sent is acknowledged
  if (now - sendTimes_.front().second > wait && (ack != stuckAck_ || now - lastRepairUs_ > rtt / 2 + 10'000)) {
    Resend(t, ack, ack);
    stuckAck_ = ack;
    lastRepairUs_ = now;
    repairs_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string CPaceControl::Describe() const {
  char line[200];
  std::snprintf(line, sizeof line, "rate %.0f delivered %.0f recvrate %lld minrtt %.1f ms %s repairs %lld",
                rateShown_.load(), deliveredShown_.load(), static_cast<long long>(recvRateShown_.load()),
                minRttShown_.load() / 1000.0, startupShown_.load() ? "startup" : "cruise",
                static_cast<long long>(repairs_.load()));
  return line;
}

void CPaceControl::onTimeout() {
  model_.OnTimeout(NowUs());
  Apply();
}

}  // namespace fastudx
