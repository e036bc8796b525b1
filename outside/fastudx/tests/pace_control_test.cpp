// The rate controller's decisions, fed with made-up acknowledgements of an emulated path.
#include "outside/fastudx/pace_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

using fastudx::PaceModel;

// A path with a bottleneck of capacity packets per second, a base round trip and a queue; random loss
// at lossRate. Steps of 10 ms, one acknowledgement each.
struct Path {
  double capacity;
  int64_t baseRttUs;
  double lossRate;
  double queue = 0;  // packets waiting
  int64_t sent = 0, lost = 0;
  double acked = 0;
  std::mt19937 rng{42};

  PaceModel::Sample Step(PaceModel& m, int64_t now, double stepS = 0.01) {
    double offered = m.rate() * stepS;
    double out = std::min(queue + offered, capacity * stepS);
    queue = std::max(0.0, queue + offered - capacity * stepS);
    acked += out;
    sent += static_cast<int64_t>(offered);
    std::binomial_distribution<int64_t> loss(static_cast<int64_t>(offered), lossRate);
    lost += loss(rng);
    PaceModel::Sample s;
    s.nowUs = now;
    s.rttUs = baseRttUs + static_cast<int64_t>(queue / capacity * 1e6);
    s.recvRate = static_cast<int64_t>(std::min(m.rate(), capacity));
    s.sentTotal = sent;
    s.lostTotal = lost;
    s.ackedTotal = static_cast<int64_t>(acked);
    return s;
  }
};

double Simulate(PaceModel& m, Path& p, double seconds, double* avgQueueMs = nullptr) {
  m.Start(0);
  double sum = 0, qsum = 0;
  int n = 0;
  for (int64_t t = 10000; t <= static_cast<int64_t>(seconds * 1e6); t += 10000) {
    m.OnAck(p.Step(m, t));
    if (t > seconds * 1e6 / 2) {
      sum += std::min(m.rate(), p.capacity);
      qsum += p.queue / p.capacity * 1000;
      ++n;
    }
  }
  if (avgQueueMs) *avgQueueMs = qsum / n;
  return sum / n;
}

TEST(FastUdxPace, FillsALongLossyLinkWithoutBuildingAQueue) {
  // 100 Mbit/s of 1456-byte packets, 150 ms round trip, 2 % loss.
  struct Case {
    int64_t rttUs;
    double loss;
  };
  for (Case c : {Case{50000, 0.01}, Case{150000, 0.02}, Case{2000, 0.0}}) {
    PaceModel m;
    Path p{8600, c.rttUs, c.loss};
    double queueMs = 0;
    double used = Simulate(m, p, 60, &queueMs);
    EXPECT_GT(used, 0.85 * p.capacity) << c.rttUs;
    EXPECT_LT(queueMs, 60.0) << c.rttUs << " " << used;
  }
}

TEST(FastUdxPace, IsolatedLossDoesNotCutTheRate) {
  PaceModel m;
  Path p{1e9, 20000, 0.0};  // far more capacity than the controller ever asks for
  m.Start(0);
  int64_t t = 0;
  // The pacing rate cycles around the bandwidth the controller believes in; that belief is what
  // loss must not shake.
  for (int i = 0; i < 100; ++i) m.OnAck(p.Step(m, t += 10000));
  double before = m.deliveredRate();
  p.lossRate = 0.05;
  for (int i = 0; i < 100; ++i) m.OnAck(p.Step(m, t += 10000));
  EXPECT_GE(m.deliveredRate(), before);
  // Heavy loss is taken as congestion.
  p.lossRate = 0.5;
  double peak = m.deliveredRate();
  for (int i = 0; i < 20; ++i) m.OnAck(p.Step(m, t += 10000));
  EXPECT_LT(m.deliveredRate(), peak);
  EXPECT_LT(m.rate(), peak);
}

TEST(FastUdxPace, BacksOffWhenTheQueueGrowsAndNeverPassesTheCeiling) {
  PaceModel m;
  m.SetCeiling(1456 * 2000);  // 2000 packets per second
  Path p{1e6, 10000, 0.0};
  Simulate(m, p, 10);
  EXPECT_LE(m.rate(), 2000.0 + 1e-6);
  EXPECT_GT(m.deliveredRate(), 1900.0);
  m.SetCeiling(0);
  PaceModel::Sample s;
  s.nowUs = 20'000'000;
  s.rttUs = 10000 + 200000;  // 200 ms of queue
  s.sentTotal = 1'000'000;
  s.ackedTotal = 1'000'000;
  double r = m.rate();
  m.OnAck(s);
  s.nowUs += 300000;
  s.sentTotal += 1000;
  s.ackedTotal += 1000;
  m.OnAck(s);
  EXPECT_LT(m.rate(), r);
}

TEST(FastUdxPace, AnIdleSenderDoesNotInflateItsRate) {
  PaceModel m;
  m.Start(0);
  PaceModel::Sample s;
  s.rttUs = 20000;
  for (int i = 1; i <= 500; ++i) {
    s.nowUs = i * 10000;
    m.OnAck(s);  // nothing sent
  }
  EXPECT_LE(m.rate(), PaceModel::kInitialRate);
}

TEST(FastUdxPace, TwoStreamsShareALink) {
  PaceModel a, b;
  Path shared{8600, 50000, 0.01};
  a.Start(0);
  b.Start(0);
  int64_t sa = 0, sb = 0;
  double acka = 0, ackb = 0;
  double suma = 0, sumb = 0;
  int n = 0;
  for (int64_t t = 10000; t <= 120'000'000; t += 10000) {
    double offered = (a.rate() + (t > 5'000'000 ? b.rate() : 0)) * 0.01;
    shared.queue = std::max(0.0, shared.queue + offered - shared.capacity * 0.01);
    int64_t rtt = shared.baseRttUs + static_cast<int64_t>(shared.queue / shared.capacity * 1e6);
    double total = a.rate() + b.rate();
    double share = std::min(1.0, shared.capacity / total);
    sa += static_cast<int64_t>(a.rate() * 0.01);
    acka += a.rate() * 0.01 * share;
    a.OnAck({t, rtt, 0, sa, 0, static_cast<int64_t>(acka)});
    if (t > 5'000'000) {
      sb += static_cast<int64_t>(b.rate() * 0.01);
      ackb += b.rate() * 0.01 * share;
      b.OnAck({t, rtt, 0, sb, 0, static_cast<int64_t>(ackb)});
    }
    if (t > 60'000'000) {
      suma += a.rate();
      sumb += b.rate();
      ++n;
    }
  }
  double ra = suma / n, rb = sumb / n;
  EXPECT_GT(std::min(ra, rb) / std::max(ra, rb), 0.6) << ra << " " << rb;
  EXPECT_GT(ra + rb, 0.8 * shared.capacity);
}

}  // namespace
