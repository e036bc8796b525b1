#include "outside/fastudx/pace_control.h"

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
  double allowed = rate_ * static_cast<double>(elapsed) / 1e6;
  epochStart_ = s.nowUs;
  epochSent_ = s.sentTotal;
  epochLost_ = s.lostTotal;

  if (s.nowUs < holdUntil_) return;  // the last back-off is still draining the queue
  int64_t queueing = minRtt_ > 0 ? s.rttUs - minRtt_ : 0;
  int64_t threshold = std::clamp<int64_t>(minRtt_ / 4, 4'000, 50'000);
  bool heavyLoss = sent > 20 && static_cast<double>(lost) > kHeavyLoss * static_cast<double>(sent);
  bool appLimited = static_cast<double>(sent) < 0.7 * allowed;

  if (queueing > threshold || heavyLoss) {
    if (startup_) {
      startup_ = false;
      // What arrived at the receiver is what the path carries; fall back to half the probe.
      double delivered = static_cast<double>(s.recvRate);
      rate_ = (delivered > 0 && delivered < rate_) ? delivered * 0.9 : rate_ * 0.5;
    } else {
      rate_ *= kBackoff;
    }
    holdUntil_ = s.nowUs + rtt;
  } else if (!appLimited) {
    if (startup_) {
      rate_ *= 2.0;
      // Far beyond what arrives: the path is full even without a queue showing.
      if (s.recvRate > 0 && rate_ > 4.0 * static_cast<double>(s.recvRate)) {
        startup_ = false;
        rate_ = static_cast<double>(s.recvRate);
      }
    } else {
      // A near-constant step, so that streams sharing a path converge to equal shares.
      rate_ += 40.0 + 0.005 * rate_;
    }
  }
  Clamp();
}

void PaceModel::OnTimeout(int64_t nowUs) {
  // No acknowledgement for a long time: the path may be gone or badly overloaded.
  rate_ *= 0.5;
  startup_ = false;
  holdUntil_ = nowUs;
  Clamp();
}

double PaceModel::window(int64_t rttUs) const {
  double seconds = 2.0 * static_cast<double>(std::max<int64_t>(rttUs, 1000)) / 1e6 + 1.0;
  return std::max(rate_ * seconds, 256.0);
}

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

void CPaceControl::onACK(int32_t) {
  PaceModel::Sample s;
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
  // The list holds single numbers and ranges (first with the top bit set, then the last).
  for (int i = 0; i < size; ++i) {
    if (lossList[i] & 0x80000000) {
      int32_t first = lossList[i] & 0x7FFFFFFF;
      int32_t last = (i + 1 < size) ? lossList[i + 1] : first;
      int32_t n = last - first;
      if (n < 0) n += 0x7FFFFFFF;  // sequence numbers wrap
      lost_ += n + 1;
      ++i;
    } else {
      ++lost_;
    }
  }
  Apply();
}

void CPaceControl::onTimeout() {
  model_.OnTimeout(NowUs());
  Apply();
}

}  // namespace fastudx
