#include "outside/fastudx/pace_control.h"

#include "outside/fastudx/udt_access.h"

#include <udt/packet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fastudx {
namespace {
constexpr int64_t kMinRttWindowUs = 10'000'000;
constexpr double kBackoff = 0.9;
constexpr double kHeavyLoss = 0.15;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void PaceModel::Start(int64_t nowUs) {
  started_ = true;
  epochStart_ = nowUs;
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

double PaceModel::DeliveredMax() const {
  // Packets acknowledged over the last epochs per second of those epochs: the cumulative
  // acknowledgement leaps when a hole is filled, so single epochs overstate what the path carries.
  double packets = 0, seconds = 0;
  for (int i = 0; i < 8; ++i) {
    packets += delivered_[i];
    seconds += epochSeconds_[i];
  }
  return seconds > 0 ? packets / seconds : 0;
}

void PaceModel::OnAck(const Sample& s) {
  if (!started_) Start(s.nowUs);
  // The transport's round trip starts from a default and is smoothed twice (at both ends), so the
  // first acknowledgements carry values between that default and the truth: none becomes the minimum.
  if (++acks_ > kSettleAcks && s.rttUs > 0) NoteRtt(s.nowUs, s.rttUs);
  int64_t rtt = std::max<int64_t>(s.rttUs, 1);
  // One decision per round trip (at least 20 ms, at most 500 ms): a change shows after that long.
  int64_t epoch = std::clamp<int64_t>(rtt, 20'000, 500'000);
  int64_t elapsed = s.nowUs - epochStart_;
  if (elapsed < epoch) return;

  int64_t sent = s.sentTotal - epochSent_;
  int64_t lost = s.lostTotal - epochLost_;
  double acked = static_cast<double>(s.ackedTotal - epochAcked_);
  double allowed = rate_ * static_cast<double>(elapsed) / 1e6;
  epochStart_ = s.nowUs;
  epochSent_ = s.sentTotal;
  epochLost_ = s.lostTotal;
  epochAcked_ = s.ackedTotal;
  // What the receiver confirmed per second is what the path carries; the transport's own rate
  // estimates are not to be trusted on links that release packets in bursts.
  delivered_[deliveredAt_] = acked;
  epochSeconds_[deliveredAt_] = static_cast<double>(elapsed) / 1e6;
  deliveredAt_ = (deliveredAt_ + 1) % 8;
  double deliveredMax = DeliveredMax();

  int64_t queueing = minRtt_ > 0 ? s.rttUs - minRtt_ : 0;
  int64_t threshold = std::clamp<int64_t>(minRtt_ / 3, 5'000, 60'000);
  // After a back-off, wait until the queue it left has drained (or a few round trips have passed)
  // instead of cutting again for the same queue.
  if (holdUntil_ != 0) {
    if (s.nowUs < holdUntil_ && queueing > threshold / 2) return;
    holdUntil_ = 0;
    if (queueing <= threshold) return;
  }
  bool heavyLoss = sent > 20 && static_cast<double>(lost) > kHeavyLoss * static_cast<double>(sent);
  bool appLimited = static_cast<double>(sent) < 0.7 * allowed;

  if (queueing > threshold || heavyLoss) {
    // The rate that filled the path, averaged over the back-offs seen.
    knownLimit_ = knownLimit_ > 0 ? 0.75 * knownLimit_ + 0.25 * rate_ : rate_;
    if (startup_) {
      // The probe went past the path by up to a round trip's growth: fall back to what arrived.
      startup_ = false;
      rate_ = deliveredMax > 0 && deliveredMax < rate_ ? std::max(deliveredMax, rate_ * 0.4) : rate_ * 0.5;
    } else {
      // The deeper the queue, the deeper the cut: the queue must drain, and what is seen of it is
      // already some round trips old.
      double excess = static_cast<double>(queueing - threshold) / static_cast<double>(std::max<int64_t>(minRtt_, 1));
      rate_ *= std::clamp(kBackoff - 0.5 * excess, 0.7, kBackoff);
    }
    holdUntil_ = s.nowUs + 4 * rtt;
  } else if (!appLimited) {
    if (startup_) {
      // Grow by half per round trip, but never beyond twice what was seen delivered: feedback lags by a
      // round trip and a deep queue on the path would hide the overshoot for long. Delivery that
      // stops growing for a few round trips means the path is full.
      if (deliveredMax > bestDelivered_ * 1.25) {
        bestDelivered_ = deliveredMax;
        flatEpochs_ = 0;
      } else {
        ++flatEpochs_;
      }
      if (flatEpochs_ >= 4 && deliveredMax > 0) {
        startup_ = false;
        rate_ = std::max(deliveredMax, rate_ * 0.75);
      } else {
        // Until the round trip has settled there is no queue signal, so the probe grows slower.
        double growth = minRtt_ > 0 ? 1.5 : 1.25;
        rate_ = std::min(rate_ * growth, std::max(2.0 * deliveredMax, kInitialRate));
      }
    } else {
      // Streams sharing a path see the same queue, back off by the same share and grow by nearly
      // the same step, so they converge to equal shares. The cumulative acknowledgement stands still
      // while a hole waits for repair, so what it says was delivered is no ceiling here.
      // Back quickly to just under the rate at which the queue showed lately, then creep: the queue
      // signal comes late, so a fast probe above that rate would overshoot by much.
      if (knownLimit_ > 0 && rate_ < 0.95 * knownLimit_)
        rate_ = std::min(rate_ * 1.08 + 40.0, 0.95 * knownLimit_);
      else
        rate_ += knownLimit_ > 0 ? 20.0 + 0.004 * rate_ : 40.0 + 0.02 * rate_;
    }
  }
  Clamp();
}

void PaceModel::OnTimeout(int64_t nowUs) {
  // No acknowledgement for a long time: the path may be gone or badly overloaded.
  // Then probe again from half the rate, doubling up to what the path delivers.
  rate_ *= 0.5;
  knownLimit_ = 0;
  startup_ = true;
  bestDelivered_ = 0;
  flatEpochs_ = 0;
  holdUntil_ = nowUs;
  Clamp();
}

double PaceModel::window(int64_t) const {
  // Pacing sets the rate; the receiver's flow window bounds what is in flight. A congestion window
  // would stop new data while a hole waits for repair, and with no new data there are no new loss
  // reports, so the transport would fall back to its time-out and resend everything in flight.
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
  m_dCWndSize = model_.window(m_iRTT);
  rateShown_.store(model_.rate(), std::memory_order_relaxed);
  deliveredShown_.store(model_.deliveredRate(), std::memory_order_relaxed);
  recvRateShown_.store(m_iRcvRate, std::memory_order_relaxed);
  minRttShown_.store(model_.minRttUs(), std::memory_order_relaxed);
  startupShown_.store(model_.inStartup(), std::memory_order_relaxed);
}

void CPaceControl::onACK(int32_t ack) {
  if (lastAck_ >= 0 && SeqDiff(ack, lastAck_) > 0) acked_ += SeqDiff(ack, lastAck_);
  if (lastAck_ < 0 || SeqDiff(ack, lastAck_) > 0) lastAck_ = ack;
  PaceModel::Sample s;
  s.ackedTotal = acked_;
  s.nowUs = NowUs();
  s.rttUs = m_iRTT;
  s.recvRate = m_iRcvRate;
  s.sentTotal = sent_.load(std::memory_order_relaxed);
  s.lostTotal = lost_;
  int64_t ceiling = ceiling_.load(std::memory_order_relaxed);
  if (ceiling != appliedCeiling_) {
    model_.SetCeiling(ceiling);
    appliedCeiling_ = ceiling;
  }
  model_.OnAck(s);
  Apply();
}

void CPaceControl::onLoss(const int32_t* lossList, int size) {
  // The receiver repeats its whole loss list until the holes are filled, so only numbers beyond the
  // highest one counted before are new losses. The list holds single numbers and ranges (first with
  // the top bit set, then the last).
  for (int i = 0; i < size; ++i) {
    int32_t first = lossList[i] & 0x7FFFFFFF;
    int32_t last = first;
    if ((lossList[i] & 0x80000000) && i + 1 < size) last = lossList[++i];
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
