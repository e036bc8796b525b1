#include "outside/fastudx/pace_control.h"

#include "outside/fastudx/udt_access.h"

#include <algorithm>
#include <chrono>

namespace fastudx {
namespace {
constexpr int64_t kMinRttWindowUs = 10'000'000;
constexpr double kBackoff = 0.85;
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

double PaceModel::DeliveredMax() const { return *std::max_element(std::begin(delivered_), std::end(delivered_)); }

void PaceModel::OnAck(const Sample& s) {
  if (!started_) Start(s.nowUs);
  if (s.rttUs > 0) NoteRtt(s.nowUs, s.rttUs);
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
  delivered_[deliveredAt_] = acked * 1e6 / static_cast<double>(elapsed);
  deliveredAt_ = (deliveredAt_ + 1) % 8;
  double deliveredMax = DeliveredMax();

  if (s.nowUs < holdUntil_) return;  // the last back-off is still draining the queue
  int64_t queueing = minRtt_ > 0 ? s.rttUs - minRtt_ : 0;
  int64_t threshold = std::clamp<int64_t>(minRtt_ / 4, 4'000, 50'000);
  bool heavyLoss = sent > 20 && static_cast<double>(lost) > kHeavyLoss * static_cast<double>(sent);
  bool appLimited = static_cast<double>(sent) < 0.7 * allowed;

  if (queueing > threshold || heavyLoss) {
    if (startup_) {
      startup_ = false;
      rate_ = deliveredMax > 0 && deliveredMax < rate_ ? deliveredMax * 0.9 : rate_ * 0.5;
    } else {
      rate_ *= kBackoff;
    }
    holdUntil_ = s.nowUs + rtt;
  } else if (!appLimited) {
    if (startup_) {
      // Double per round trip, but never beyond twice what was seen delivered: feedback lags by a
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
        rate_ = deliveredMax;
      } else {
        rate_ = std::min(rate_ * 2.0, std::max(2.0 * deliveredMax, kInitialRate));
      }
    } else {
      // A near-constant step, so that streams sharing a path converge to equal shares; never far
      // beyond what the path delivered.
      // Well below what was delivered lately (after a back-off), close most of the gap at once.
      double step = std::max(40.0 + 0.01 * rate_, 0.25 * (0.9 * deliveredMax - rate_));
      rate_ = std::min(rate_ + step, std::max(1.1 * deliveredMax, rate_));
    }
  }
  if (!startup_ && deliveredMax > 0) rate_ = std::min(rate_, std::max(1.1 * deliveredMax, kMinRate * 4));
  Clamp();
}

void PaceModel::OnTimeout(int64_t nowUs) {
  // No acknowledgement for a long time: the path may be gone or badly overloaded.
  // Then probe again from half the rate, doubling up to what the path delivers.
  rate_ *= 0.5;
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
  }
  Apply();
}

void CPaceControl::onPktSent(const CPacket*) {
  sent_.fetch_add(1, std::memory_order_relaxed);
  void* t = transport_.load(std::memory_order_relaxed);
  if (!t || ++sentSinceCheck_ < 32) return;
  sentSinceCheck_ = 0;
  int64_t now = NowUs();
  int32_t ack = FirstUnacked(t);
  if (ack != stuckAck_) {
    stuckAck_ = ack;
    stuckSinceUs_ = now;
    return;
  }
  if (ack == ((LastSent(t) + 1) & 0x7FFFFFFF)) return;  // everything sent is acknowledged
  // A repair normally takes one round trip; past twice that the retransmission itself was lost.
  int64_t rtt = std::max(m_iRTT, 1000);
  int64_t limit = 2 * rtt + 20'000;
  if (now - stuckSinceUs_ > limit && now - lastRepairUs_ > rtt + 10'000) {
    Resend(t, ack);
    lastRepairUs_ = now;
    repairs_.fetch_add(1, std::memory_order_relaxed);
  }
}

void CPaceControl::onTimeout() {
  model_.OnTimeout(NowUs());
  Apply();
}

}  // namespace fastudx
