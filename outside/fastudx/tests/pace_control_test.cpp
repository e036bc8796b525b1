// The rate controller's decisions, fed with made-up acknowledgements of an emulated path.
#include "outside/fastudx/pace_control.h"

#include <gtest/gtest.h>
#include <udt/packet.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

namespace {

using fastudx::PaceModel;

// A path with a bottleneck of capacity packets per second, a base round trip and a FIFO queue; random
// loss at lossRate after the bottleneck. Steps of 10 ms, one acknowledgement each, carrying the round
// trip of the newest packet and the totals the controller counts.
struct Path {
  double capacity;
  int64_t baseRttUs;
  double lossRate;
  // Each round trip is longer by between half of this and all of it (a loaded machine's scheduling).
  int64_t delayUs = 0;
  // A transport that sends more than its period says: a share more, and packets a second more.
  double excess = 1, extraRate = 0;
  double queue = 0;  // packets waiting
  double sent = 0, lost = 0, passed = 0;
  std::mt19937 rng{42};

  PaceModel::Sample Step(PaceModel& m, int64_t now, double stepS = 0.01) {
    double offered = (excess * 1e6 / m.periodUs() + extraRate) * stepS;
    double out = std::min(queue + offered, capacity * stepS);
    queue = std::max(0.0, queue + offered - capacity * stepS);
    sent += offered;
    passed += out;
    std::binomial_distribution<int64_t> loss(static_cast<int64_t>(out), lossRate);
    lost += static_cast<double>(loss(rng));
    PaceModel::Sample s;
    s.nowUs = now;
    s.pathRttUs = baseRttUs + static_cast<int64_t>(queue / capacity * 1e6);
    if (delayUs > 0) s.pathRttUs += std::uniform_int_distribution<int64_t>(delayUs / 2, delayUs)(rng);
    s.sentTotal = static_cast<int64_t>(sent);
    s.newSentTotal = static_cast<int64_t>(sent - lost);  // each loss costs one repair
    s.lostTotal = static_cast<int64_t>(lost);
    s.ackedTotal = static_cast<int64_t>(passed);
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

// The transport sends beyond its period; the stream still keeps no more queued than its target (9 ms
// at 50 ms, 26 ms at 150 ms) and still fills the link. A queue of the excess times the law's three
// round trips would come on top (10 and 29 ms).
TEST(FastUdxPace, ATransportThatSendsBeyondItsPeriodKeepsTheQueueAtItsTarget) {
  struct Case {
    int64_t rttUs;
    double loss, excess, extraRate, queueMs;
  };
  for (Case c : {Case{50000, 0.01, 1.065, 0, 12}, Case{50000, 0.01, 1, 500, 12}, Case{150000, 0.02, 1.065, 0, 32}}) {
    SCOPED_TRACE(testing::Message() << c.rttUs << " " << c.excess << " " << c.extraRate);
    PaceModel m;
    Path p{8600, c.rttUs, c.loss};
    p.excess = c.excess;
    p.extraRate = c.extraRate;
    double queueMs = 0;
    const double used = Simulate(m, p, 60, &queueMs);
    EXPECT_LT(queueMs, c.queueMs);
    EXPECT_GT(used, 0.85 * p.capacity);
  }
}

// A time-out before the first round trip (the first packet or its acknowledgement lost) keeps the
// start, which then grows the rate; one after it halves the rate.
TEST(FastUdxPace, ATimeOutBeforeTheFirstRoundTripKeepsTheStart) {
  PaceModel m;
  m.Start(0);
  m.OnTimeout(300'000);
  EXPECT_TRUE(m.inStartup());
  EXPECT_DOUBLE_EQ(m.rate(), PaceModel::kInitialRate);
  Path p{8600, 50000, 0.01};
  int64_t t = 300'000;
  for (int i = 0; i < 30; ++i) m.OnAck(p.Step(m, t += 10000));
  const double before = m.rate();
  EXPECT_GT(before, PaceModel::kInitialRate);
  m.OnTimeout(t += 10000);
  EXPECT_FALSE(m.inStartup());
  EXPECT_DOUBLE_EQ(m.rate(), 0.5 * before);
}

TEST(FastUdxPace, IsolatedLossDoesNotCutTheRate) {
  PaceModel m;
  Path p{1e9, 20000, 0.0};  // far more capacity than the controller ever asks for
  m.Start(0);
  int64_t t = 0;
  for (int i = 0; i < 100; ++i) m.OnAck(p.Step(m, t += 10000));
  double before = m.rate();
  p.lossRate = 0.05;
  for (int i = 0; i < 100; ++i) m.OnAck(p.Step(m, t += 10000));
  EXPECT_GE(m.rate(), before);
  // Heavy loss is taken as congestion.
  p.lossRate = 0.5;
  double peak = m.rate();
  for (int i = 0; i < 20; ++i) m.OnAck(p.Step(m, t += 10000));
  EXPECT_LT(m.rate(), peak);
}

TEST(FastUdxPace, BacksOffWhenThePathNarrowsAndNeverPassesTheCeiling) {
  PaceModel m;
  m.SetCeiling(1456 * 2000);  // 2000 packets per second
  Path p{1e6, 10000, 0.0};
  Simulate(m, p, 10);
  EXPECT_LE(m.rate(), 2000.0 + 1e-6);
  EXPECT_GT(m.deliveredRate(), 1900.0);
  // The path now carries half of that: the rate follows and the queue stays small.
  m.SetCeiling(0);
  p.capacity = 1000;
  int64_t t = 10'000'000;
  double queueMs = 0;
  for (int i = 0; i < 1000; ++i) {
    m.OnAck(p.Step(m, t += 10000));
    if (i >= 500) queueMs = std::max(queueMs, p.queue / p.capacity * 1000);
  }
  EXPECT_LT(m.rate(), 1300.0);
  EXPECT_GT(m.rate(), 800.0);
  EXPECT_LT(queueMs, 60.0);
  // Alone on the slow path the stream's own queue is no other flow's.
  EXPECT_FALSE(m.competing());
}

// Alone on a slow path the stream's own queue is no other flow's, on short and long round trips
// alike: the drains that ask whether the queue is its own find it empty, and it keeps its own packets
// within half the mark it watches.
TEST(FastUdxPace, AloneOnASlowPathTheStreamNeverCompetesWithItself) {
  for (int64_t baseUs : {50'000, 87'000, 150'000}) {
    for (double capacity : {300.0, 1000.0, 2000.0}) {
      SCOPED_TRACE(testing::Message() << baseUs << " " << capacity);
      PaceModel m;
      Path p{capacity, baseUs, 0.01};
      m.Start(0);
      bool competed = false;
      double delivered = 0;
      for (int64_t t = 10'000; t <= 60'000'000 && !competed; t += 10'000) {
        m.OnAck(p.Step(m, t));
        competed = m.competing();
        if (t > 30'000'000) delivered += m.deliveredRate() / 3000;
      }
      EXPECT_FALSE(competed);
      EXPECT_GT(delivered, 0.8 * capacity);
    }
  }
}

TEST(FastUdxPace, DelaysOfALoadedMachineOnAShortPathAreNoQueueToGiveWayTo) {
  // Loopback: a base of 150 us, each packet acknowledged at once (a fresh round trip every
  // millisecond). After the first second a stall of 8 ms ends the startup, and from then on every
  // round trip is longer by a loaded machine's scheduling. That delay is no queue of another flow:
  // the stream keeps its ceiling and does not sink to the least rate (when the delay stays under the
  // start's exit, the start begins once more, held by the ceiling).
  for (int64_t delayUs : {int64_t{0}, int64_t{400}, int64_t{1500}, int64_t{5000}, int64_t{10000}}) {
    PaceModel m;
    m.SetCeiling(1456 * 1440);
    Path p{1e6, 150, 0.0};
    m.Start(0);
    double least = 1e9;
    bool stallEndedStart = false;
    for (int64_t t = 1000; t <= 20'000'000; t += 1000) {
      p.delayUs = t < 1'000'000 ? 0 : t < 1'100'000 ? 16'000 : delayUs;
      m.OnAck(p.Step(m, t, 0.001));
      if (t > 1'000'000 && !m.inStartup()) stallEndedStart = true;
      if (t > 5'000'000) least = std::min(least, m.rate());
    }
    EXPECT_TRUE(stallEndedStart) << delayUs;
    EXPECT_GT(least, 0.8 * 1440) << delayUs;
  }
}

// Loopback: a stall of the receiver 30 ms into the run ends the start at a sixth of what the path
// takes, and no queue shows after it. The start begins once more, and from half a second to one and
// a half the stream moves more than three quarters of what the path takes (0.85); growing only by
// its probe over a mean that held the slow beginning, it moved 0.64.
TEST(FastUdxPace, AStartThatAStallOnLoopbackEndedEarlyBeginsOnceMore) {
  PaceModel m;
  Path p{1e6, 150, 0.0};
  m.Start(0);
  double sum = 0;
  int n = 0;
  for (int64_t t = 1000; t <= 1'500'000; t += 1000) {
    p.delayUs = t >= 30'000 && t < 40'000 ? 16'000 : 0;
    m.OnAck(p.Step(m, t, 0.001));
    if (t > 500'000) {
      sum += std::min(m.rate(), p.capacity);
      ++n;
    }
  }
  EXPECT_GT(sum / n, 0.75 * p.capacity);
}

// A stream that answers requests: bursts of 650 packets (a listing of 10 000 files), each after a pause
// of 80 ms with nothing to send, over loopback (a base of 100 us, every packet acknowledged) with and
// without a loaded machine's delays. The pauses say nothing of the path: each answer leaves at the rate
// the bursts before it showed, and the rate does not sink toward the mean of bursts and pauses (which
// made each answer take hundreds of milliseconds).
TEST(FastUdxPace, AStreamThatSendsInBurstsKeepsItsRateThroughThePauses) {
  for (int64_t delayUs : {int64_t{0}, int64_t{5000}, int64_t{16000}}) {
    PaceModel m;
    m.Start(0);
    std::mt19937 rng{7};
    double sent = 0;
    int64_t t = 0, idleUs = 0, slowestMs = 0;
    for (int burst = 0; burst < 200; ++burst) {
      double left = 650;
      const int64_t begin = t;
      while (left > 0) {
        t += 1000;
        const double now = std::min(left, m.rate() * 0.001);
        left -= now;
        sent += now;
        PaceModel::Sample s;
        s.nowUs = t;
        s.pathRttUs = 100;
        if (delayUs > 0) s.pathRttUs += std::uniform_int_distribution<int64_t>(delayUs / 2, delayUs)(rng);
        s.sentTotal = s.newSentTotal = s.ackedTotal = static_cast<int64_t>(sent);
        s.idleUs = idleUs;
        m.OnAck(s);
      }
      if (burst >= 100) slowestMs = std::max(slowestMs, (t - begin) / 1000);
      t += 80'000;  // nothing in flight, nothing to send, no acknowledgement
      idleUs += 80'000;
    }
    EXPECT_LE(slowestMs, 20) << delayUs;
  }
}

TEST(FastUdxPace, AnIdleSenderDoesNotInflateItsRate) {
  PaceModel m;
  m.Start(0);
  PaceModel::Sample s;
  for (int i = 1; i <= 500; ++i) {
    s.nowUs = i * 10000;
    s.pathRttUs = 20000;
    m.OnAck(s);  // nothing sent
  }
  EXPECT_LE(m.rate(), PaceModel::kInitialRate);
}

// Two streams on one link, the second joining after 5 s, while the first keeps a queue standing:
// their mean rates over the second minute, and the least ratio of the smaller one's mean over a
// second to the larger one's from 15 s after the join on.
struct Shares {
  double a, b;
  double worstSecond;
  double whole;  // the smaller stream's delivery over the larger's, from the second one's start on
};

// The second stream starts at joinUs; the run ends at endUs.
Shares Share(PaceModel& a, PaceModel& b, Path shared, int64_t joinUs = 5'000'000, int64_t endUs = 120'000'000) {
  a.Start(0);
  b.Start(0);
  double sa = 0, sb = 0;
  double acka = 0, ackb = 0;
  double suma = 0, sumb = 0;
  int n = 0;
  double seconda = 0, secondb = 0, worst = 1;
  double wholea = 0, wholeb = 0;
  for (int64_t t = 10000; t <= endUs; t += 10000) {
    double ra = a.rate(), rb = t > joinUs ? b.rate() : 0;
    double offered = (ra + rb) * 0.01;
    double out = std::min(shared.queue + offered, shared.capacity * 0.01);
    shared.queue = std::max(0.0, shared.queue + offered - shared.capacity * 0.01);
    int64_t rtt = shared.baseRttUs + static_cast<int64_t>(shared.queue / shared.capacity * 1e6);
    // A FIFO queue passes each stream's packets in proportion to what it offers.
    sa += ra * 0.01;
    acka += out * ra / (ra + rb);
    PaceModel::Sample s;
    s.nowUs = t;
    s.pathRttUs = rtt;
    s.sentTotal = s.newSentTotal = static_cast<int64_t>(sa);
    s.ackedTotal = static_cast<int64_t>(acka);
    a.OnAck(s);
    if (t > joinUs) {
      sb += rb * 0.01;
      ackb += out * rb / (ra + rb);
      wholea += out * ra / (ra + rb);
      wholeb += out * rb / (ra + rb);
      s.sentTotal = s.newSentTotal = static_cast<int64_t>(sb);
      s.ackedTotal = static_cast<int64_t>(ackb);
      b.OnAck(s);
    }
    if (t > 60'000'000) {
      suma += a.rate();
      sumb += b.rate();
      ++n;
    }
    seconda += a.rate();
    secondb += b.rate();
    if (t % 1'000'000 == 0) {
      if (t > 20'000'000) worst = std::min(worst, std::min(seconda, secondb) / std::max(seconda, secondb));
      seconda = secondb = 0;
    }
  }
  return {n ? suma / n : 0, n ? sumb / n : 0, worst, std::min(wholea, wholeb) / std::max(wholea, wholeb)};
}

// Two fair streams, the second joining while the first holds the link: within 15 s they are within
// 20 % of each other, and they stay so every second for the rest of two minutes, with the link
// full. The latecomer first takes the queue the first one keeps for part of its base round trip,
// and a base never seen again would let the standing queue grow into the base window after window.
// On the 50 ms link they stay within 2 %: a stream's drain, which shows the others the base, costs
// it nothing after (taken for a measure of the path, it cost the drained stream 3.5 % in its worst
// second here, and on the emulated link 10 Mbit/s for 10 s).
// On half that link the streams' own packets are held back by their rates, and until a stream
// asked whether the queue was its own they kept the shares they began with (0.57 of each other in
// their worst second).
TEST(FastUdxPace, TwoStreamsConvergeToEqualSharesAndStayThere) {
  struct Case {
    double capacity;
    int64_t rttUs;
    double worstSecond;
  };
  for (Case c : {Case{8600, 50000, 0.98}, Case{8600, 150000, 0.8}, Case{4300, 50000, 0.8}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.rttUs);
    PaceModel first, second;
    Shares s = Share(first, second, Path{c.capacity, c.rttUs, 0.01});
    EXPECT_GT(s.worstSecond, c.worstSecond) << s.a << " " << s.b;
    EXPECT_GT(s.a + s.b, 0.9 * c.capacity);
  }
}

// Two streams that start together, the second a little later: its start ends on the queue the
// first one's start overshoots to, and it starts once more when that is gone. Over 40 s the smaller
// moves more than 85 % of what the larger does (80 % when it started 100 ms late, before it started
// once more).
TEST(FastUdxPace, StreamsThatStartTogetherShareFromTheStart) {
  for (int64_t joinUs : {50'000, 100'000}) {
    SCOPED_TRACE(joinUs);
    PaceModel first, second;
    Shares s = Share(first, second, Path{8600, 50000, 0.01}, joinUs, 40'000'000);
    EXPECT_GT(s.whole, 0.85);
  }
}

// Beside a fair stream: another fair one takes as much, a high one about twice, a low one little.
TEST(FastUdxPace, PoliciesSetTheShareOfALink) {
  using P = PaceModel::Policy;
  struct Case {
    P policy;
    double lowRatio, highRatio;  // of the second stream's rate to the first's
  } cases[] = {{P::kFair, 0.6, 1.67}, {P::kHigh, 1.5, 3.0}, {P::kLow, 0.0, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    PaceModel fair, other;
    other.SetPolicy(c.policy, 0);
    const Shares s = Share(fair, other, Path{8600, 50000, 0.01});
    const double rf = s.a, ro = s.b;
    EXPECT_GT(ro / rf, c.lowRatio) << rf << " " << ro;
    EXPECT_LT(ro / rf, c.highRatio) << rf << " " << ro;
    EXPECT_GT(rf + ro, 0.8 * 8600);
  }
}

// Beside a loss-driven flow that keeps 40 ms queued at the bottleneck and takes what is left, a low
// stream falls to its floor; a fair one holds on to more; a fixed one keeps its rate.
TEST(FastUdxPace, ALowStreamYieldsToAStandingQueueButKeepsItsFloor) {
  const double floor = 500;  // packets per second
  auto underQueue = [&](PaceModel::Policy policy, double ceiling = 0) {
    PaceModel m;
    m.SetPolicy(policy, static_cast<int64_t>(floor * 1456));
    m.SetCeiling(static_cast<int64_t>(ceiling * 1456));
    const double capacity = 8600, step = 0.01;
    double queue = 0, sent = 0, passed = 0, sum = 0;
    m.Start(0);
    for (int i = 1; i <= 4000; ++i) {
      double mine = m.rate() * step;
      // The other flow joins after 10 s: it offers at least half the link, and more where that keeps
      // the queue at 40 ms.
      double theirs = i > 1000 ? std::max(0.5 * capacity * step, capacity * step + 0.04 * capacity - queue - mine) : 0;
      double out = std::min(queue + mine + theirs, capacity * step);
      queue = std::max(0.0, queue + mine + theirs - capacity * step);
      sent += mine;
      passed += out * mine / (mine + theirs);
      PaceModel::Sample s;
      s.nowUs = i * 10000;
      s.pathRttUs = 50000 + static_cast<int64_t>(queue / capacity * 1e6);
      s.sentTotal = s.newSentTotal = static_cast<int64_t>(sent);
      s.ackedTotal = static_cast<int64_t>(passed);
      m.OnAck(s);
      if (i > 3000) sum += m.rate();
    }
    return sum / 1000;
  };
  const double low = underQueue(PaceModel::Policy::kLow);
  const double fair = underQueue(PaceModel::Policy::kFair);
  EXPECT_GE(low, floor - 1e-6);
  EXPECT_LT(low, 1.2 * floor);
  EXPECT_LT(low, 0.7 * fair) << low << " " << fair;
  EXPECT_DOUBLE_EQ(underQueue(PaceModel::Policy::kFixed, 6000), 6000);
}

// A fixed stream sends at its rate through heavy loss and a silent path alike; without a rate it
// steers as a fair one does.
TEST(FastUdxPace, AFixedStreamKeepsItsRateWhateverTheLinkDoes) {
  PaceModel m;
  m.SetPolicy(PaceModel::Policy::kFixed, 0);
  m.SetCeiling(1456 * 3000);
  Path p{2000, 10000, 0.5};  // narrower than the rate, and half of what passes lost
  Simulate(m, p, 5);
  EXPECT_DOUBLE_EQ(m.rate(), 3000);
  m.OnTimeout(6'000'000);
  EXPECT_DOUBLE_EQ(m.rate(), 3000);
  m.SetCeiling(0);
  m.OnTimeout(7'000'000);
  EXPECT_LT(m.rate(), 3000);
}

// One stream beside one TCP-like flow on a drop-tail bottleneck of 100 Mbit/s with a buffer of 1.6 s
// (the emulated links' wire), 50 ms base round trip, random loss after the bottleneck; steps of 2 ms.
// The stream's round trip is that of the packet leaving the bottleneck half a base round trip ago.
// A loss-driven flow grows its window by a cubic law and cuts it to 0.7 on a loss, once a round trip
// at most; on the emulated links its window stops at what its socket buffers hold (about 1 MB), so
// that without loss it keeps a standing queue of some 50 ms and never overflows the buffer. A
// model-driven one paces at its best delivery of the last ten round trips with a cycle of gains, keeps
// two of its bandwidth-delay products in flight, measured with the least round trip of the last 10 s
// (which holds the other flow's queue), drains to four packets for 200 ms when that least one is
// 10 s old, and ignores loss.
enum class Tcp { kLossDriven, kModelDriven };

struct Beside {
  Tcp kind;
  double loss;
  double window = 0;           // packets the loss-driven flow keeps in flight at most (0: no bound)
  double tcpStops = 0;         // seconds after which the TCP flow ends (0: never)
  double stream = 0, tcp = 0;  // mean packets per second delivered over the last quarter
  double queueMs = 0;          // the bottleneck's mean queue over the last quarter
};

void RunBeside(PaceModel* m, Beside& r, double seconds, uint32_t seed) {
  const double capacity = 8600, buffer = 1.6 * capacity, dt = 0.002, base = 0.05;
  std::mt19937 rng{seed};
  double queue = 0;
  double sent = 0, acked = 0, lost = 0;
  std::deque<std::pair<double, double>> enqueued;  // {time, when it leaves the bottleneck}
  // The TCP flow.
  double cwnd = 10, wmax = 10, epoch = 0, lastCut = -1, bw = 0, cycleStart = 0;
  double minRtt = 1, minRttAt = 0, probeUntil = -1, probeMin = 1;
  int cycle = 0;
  std::deque<std::pair<double, double>> bwSamples;
  std::deque<std::pair<double, double>> best;  // {time, rate}, falling from front to back
  double sumStream = 0, sumTcp = 0, sumQueue = 0;
  int n = 0;
  if (m) m->Start(0);
  for (int64_t i = 1; static_cast<double>(i) * dt <= seconds; ++i) {
    const double t = static_cast<double>(i) * dt;
    const double rtt = base + queue / capacity;
    const Tcp kind = r.kind;
    double tcpRate = 0;
    const bool tcpRuns = r.tcpStops == 0 || t < r.tcpStops;
    if (!tcpRuns) {
    } else if (kind == Tcp::kLossDriven) {
      tcpRate = (r.window > 0 ? std::min(cwnd, r.window) : cwnd) / rtt;
    } else if (kind == Tcp::kModelDriven) {
      static const double gains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
      if (rtt <= minRtt) {
        minRtt = rtt;
        minRttAt = t;
      }
      if (probeUntil < 0 && t - minRttAt > 10) {
        probeUntil = t + 0.2 + rtt;
        probeMin = rtt;
      }
      if (probeUntil >= 0) {
        probeMin = std::min(probeMin, rtt);
        if (t >= probeUntil) {
          probeUntil = -1;
          minRtt = probeMin;
          minRttAt = t;
        }
      }
      if (t - cycleStart > minRtt) {
        cycleStart = t;
        cycle = (cycle + 1) % 8;
      }
      tcpRate = bw > 0 ? std::min(gains[cycle] * bw, 2 * bw * minRtt / rtt) : 2 * cwnd / rtt;
      if (probeUntil >= 0) tcpRate = 4 / rtt;
      if (bw == 0) cwnd *= std::pow(2.0, dt / rtt);  // startup
    }
    const double mine = m ? m->rate() * dt : 0, theirs = tcpRate * dt, in = mine + theirs;
    const double accepted = std::min(in, buffer - queue + capacity * dt);
    const double dropped = in - accepted;
    const double out = std::min(queue + accepted, capacity * dt);
    queue += accepted - out;
    const double myShare = in > 0 ? mine / in : 0;
    const double myOut = out * myShare, theirOut = out - myOut;
    std::binomial_distribution<int64_t> randomLoss(static_cast<int64_t>(out * 4), r.loss);  // quarter packets
    const double randomLost = static_cast<double>(randomLoss(rng)) / 4;
    enqueued.emplace_back(t, t + queue / capacity);
    while (enqueued.size() > 1 && enqueued[1].second <= t - base / 2) enqueued.pop_front();
    if (m) {
      sent += mine;
      acked += myOut + dropped * myShare;
      lost += (dropped + randomLost) * myShare;
      PaceModel::Sample s;
      s.nowUs = i * 2000;
      s.pathRttUs = static_cast<int64_t>((base + enqueued.front().second - enqueued.front().first) * 1e6);
      s.sentTotal = static_cast<int64_t>(sent);
      s.newSentTotal = static_cast<int64_t>(sent - lost);  // each loss costs one repair
      s.lostTotal = static_cast<int64_t>(lost);
      s.ackedTotal = static_cast<int64_t>(acked);
      m->OnAck(s);
    }
    if (!tcpRuns) {
    } else if (kind == Tcp::kLossDriven) {
      const double theirLost = (dropped + randomLost) * (1 - myShare);
      if (theirLost > 0.05 && t - lastCut > rtt) {
        wmax = cwnd;
        cwnd = std::max(2.0, 0.7 * cwnd);
        epoch = lastCut = t;
      } else {
        const double target = 0.4 * std::pow(t - epoch - std::cbrt(wmax * 0.3 / 0.4), 3) + wmax;
        cwnd = std::max(cwnd + theirOut / cwnd, std::min(target, cwnd * 1.5));
      }
    } else if (kind == Tcp::kModelDriven) {
      bwSamples.emplace_back(t, theirOut);
      while (bwSamples.front().first < t - rtt) bwSamples.pop_front();
      double round = 0;
      for (const auto& b : bwSamples) round += b.second;
      // The best of the last ten round trips.
      if (t > 1 && probeUntil < 0) {
        while (!best.empty() && best.back().second <= round / rtt) best.pop_back();
        best.emplace_back(t, round / rtt);
      }
      while (best.size() > 1 && best.front().first < t - 10 * rtt) best.pop_front();
      if (!best.empty()) bw = best.front().second;
    }
    if (t > 0.75 * seconds) {
      sumStream += myOut / dt;
      sumTcp += theirOut / dt;
      sumQueue += queue / capacity * 1000;
      ++n;
    }
  }
  r.stream = sumStream / n;
  r.tcp = sumTcp / n;
  r.queueMs = sumQueue / n;
}

// Random loss is no signal beside another flow either: beside a loss-driven flow on a lossy link, which
// keeps no queue, the stream fills what that flow leaves and leaves it what it gets alone; beside a
// model-driven flow, which ignores loss, the stream's share is the one it has without loss.
TEST(FastUdxPace, RandomLossChangesNothingBesideATcpFlow) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Beside alone{Tcp::kLossDriven, 0.01};
    RunBeside(nullptr, alone, 40, seed);
    PaceModel m;
    Beside r{Tcp::kLossDriven, 0.01};
    RunBeside(&m, r, 40, seed);
    EXPECT_GE(r.tcp, 0.8 * alone.tcp) << r.stream << " " << r.tcp;
    EXPECT_GT(r.stream + r.tcp, 0.85 * 8600);

    PaceModel clean, lossy;
    Beside withoutLoss{Tcp::kModelDriven, 0.0}, withLoss{Tcp::kModelDriven, 0.01};
    RunBeside(&clean, withoutLoss, 40, seed);
    RunBeside(&lossy, withLoss, 40, seed);
    EXPECT_NEAR(withLoss.stream, withoutLoss.stream, 0.1 * withoutLoss.stream);
    EXPECT_GT(withLoss.stream + withLoss.tcp, 0.9 * 8600);
  }
}

// Beside a flow that keeps a queue of its own the stream competes and takes about half of the link
// from 20 s on: TCP with BBR with and without loss, TCP with CUBIC without loss, held by a window
// that keeps the queue between where a small stream's law gives way and the mark (17 to 20 ms:
// until such a stream asked whether the queue was its own, it yielded there to a seventh of the link
// for good), by one of under twice the link's round trip, by one of seven times it, and by none (it
// fills the buffer and backs off only when that overflows). A low stream yields to the same flows
// and never competes.
TEST(FastUdxPace, AFairStreamTakesItsShareBesideAFlowThatKeepsAQueue) {
  struct Case {
    Tcp kind;
    double loss, window;
  } cases[] = {{Tcp::kModelDriven, 0.0, 0},  {Tcp::kModelDriven, 0.01, 0},  {Tcp::kLossDriven, 0.0, 500},
               {Tcp::kLossDriven, 0.0, 750}, {Tcp::kLossDriven, 0.0, 3000}, {Tcp::kLossDriven, 0.0, 0}};
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.loss << " " << seed);
      PaceModel fair;
      Beside r{c.kind, c.loss, c.window};
      RunBeside(&fair, r, 27, seed);
      EXPECT_TRUE(fair.competing());
      EXPECT_GT(r.stream / (r.stream + r.tcp), 0.35) << r.stream << " " << r.tcp;
      EXPECT_LT(r.stream / (r.stream + r.tcp), 0.65) << r.stream << " " << r.tcp;
      EXPECT_GT(r.stream + r.tcp, 0.85 * 8600);

      PaceModel low;
      low.SetPolicy(PaceModel::Policy::kLow, 0);
      Beside l{c.kind, c.loss, c.window};
      RunBeside(&low, l, 27, seed);
      EXPECT_FALSE(low.competing());
      EXPECT_LT(l.stream / (l.stream + l.tcp), 0.2) << l.stream << " " << l.tcp;
    }
  }
}

// Another flow's queue that swings within a few round trips (TCP with BBR on a lossy link, between a
// few and a hundred and more milliseconds) but stands past the mark most of the time: the stream
// competes within a few seconds. One that stands past it about half the time is no reason to.
TEST(FastUdxPace, AQueueThatSwingsButMostlyStandsIsAnotherFlowsWithinSeconds) {
  struct Case {
    int64_t lowUs;  // of every 400 ms, the queue is 5 ms for this long and 60 ms for the rest
    bool competes;
  };
  for (Case c : {Case{30'000, true}, Case{160'000, false}}) {
    SCOPED_TRACE(c.lowUs);
    PaceModel m;
    m.Start(0);
    double sent = 0;
    int64_t t = 0, competingAt = -1;
    while (t < 20'000'000 && competingAt < 0) {
      t += 10'000;
      sent += m.rate() * 0.01;
      PaceModel::Sample s;
      s.nowUs = t;
      s.pathRttUs = 50'000 + (t % 400'000 < c.lowUs ? 5'000 : 60'000);
      s.sentTotal = s.newSentTotal = s.ackedTotal = static_cast<int64_t>(sent);
      m.OnAck(s);
      if (m.competing()) competingAt = t;
    }
    if (c.competes) {
      EXPECT_GT(competingAt, 0);
      EXPECT_LT(competingAt, 3'500'000);
    } else {
      EXPECT_LT(competingAt, 0);
    }
  }
}

// Behind a hole that waits for its repair the acknowledgement stands, and then moves on by all that
// arrived meanwhile: a window that ends there shows a delivery several times the link. The competing
// mode, which begins from the best the path took over the last seconds, does not begin from that.
TEST(FastUdxPace, AnAcknowledgementThatStoodBehindAHoleIsNoDeliveryToCompeteFrom) {
  PaceModel m;
  Path p{8600, 50000, 0.0};
  m.Start(0);
  int64_t t = 0;
  for (int i = 0; i < 300; ++i) m.OnAck(p.Step(m, t += 10000));
  // A second in which the acknowledgement stands behind a hole, then one that covers it all.
  const int64_t stood = p.Step(m, t += 10000).ackedTotal;
  for (int i = 0; i < 100; ++i) {
    PaceModel::Sample s = p.Step(m, t += 10000);
    s.ackedTotal = stood;
    s.pathRttUs = 0;
    m.OnAck(s);
  }
  m.OnAck(p.Step(m, t += 10000));
  // Then a queue that stands, as another flow's.
  p.delayUs = 80'000;
  for (int i = 0; i < 500 && !m.competing(); ++i) m.OnAck(p.Step(m, t += 10000));
  ASSERT_TRUE(m.competing());
  // The mode's growth begins at twice what the path took, which was the link (2.3 times it when
  // taken from the window that ended with the jump).
  EXPECT_LE(m.rate(), 2.05 * p.capacity);
}

// Once the other flow has gone, the stream's next drain finds the queue empty: it steers by delay
// again, fills the link and keeps only its own small queue.
TEST(FastUdxPace, ACompetingStreamSteersByDelayAgainOnceTheOtherFlowHasGone) {
  for (Tcp kind : {Tcp::kModelDriven, Tcp::kLossDriven}) {
    SCOPED_TRACE(static_cast<int>(kind));
    PaceModel m;
    Beside r{kind, 0.0, 750, 20};
    RunBeside(&m, r, 60, 1);
    EXPECT_FALSE(m.competing());
    EXPECT_GT(r.stream, 0.9 * 8600);
    EXPECT_LT(r.queueMs, 15);
  }
}

// The receiving side of the controller: how often the transport acknowledges, which is when the
// reader gets its data. In full flow the transport's timer acknowledges, and it looks at that timer
// only when the next packet comes; the last packet of a write, and a repair that fills a gap, must
// not wait for one that may never come.
class AckProbe {
 public:
  AckProbe() { control.init(); }
  int ackInterval() const { return control.AckInterval(); }
  // A packet that arrives one microsecond after the one before, by the controller's arrival clock.
  void Arrive(int32_t seq, bool lastOfWrite = false) {
    CPacket packet;
    packet.m_iSeqNo = seq;
    packet.m_iMsgNo = 1 | (lastOfWrite ? 0x40000000 : 0);
    control.nowUs += 1;
    control.onPktReceived(&packet);
  }
  // Plain packets, one after another, until the acknowledgement interval is the one wanted; false if
  // it never came within a second of packets.
  bool ArriveUntil(int32_t* seq, int interval) {
    for (int i = 0; i < 1'000'000; ++i) {
      Arrive((*seq)++);
      if (ackInterval() == interval) return true;
    }
    return false;
  }

 private:
  struct HandClocked : fastudx::CPaceControl {
    int64_t ArrivalClockUs() const override { return nowUs; }
    int64_t nowUs = 1'000'000;
  };
  HandClocked control;
};

TEST(FastUdxPace, TheEndOfAWriteAndARepairOfAnEndedWriteAreAcknowledgedAtOnceInFullFlow) {
  AckProbe probe;
  EXPECT_EQ(probe.ackInterval(), 1);  // sparse: every packet at once
  int32_t seq = 1000;
  ASSERT_TRUE(probe.ArriveUntil(&seq, 0));  // full flow: the timer
  probe.Arrive(seq++, true);
  EXPECT_EQ(probe.ackInterval(), 1);
  ASSERT_TRUE(probe.ArriveUntil(&seq, 0));  // and the next write goes on the timer again
  // A repair in the middle of the flow stays on the timer: after a burst lost at the socket they come
  // by the thousand between new packets.
  probe.Arrive(seq - 40);
  EXPECT_EQ(probe.ackInterval(), 0);
  // Once the write's end is in, a repair that fills one of its gaps is acknowledged at once, however
  // many come, until a newer packet arrives.
  probe.Arrive(seq++, true);
  probe.Arrive(seq - 30);
  EXPECT_EQ(probe.ackInterval(), 1);
  probe.Arrive(seq - 20);
  EXPECT_EQ(probe.ackInterval(), 1);
  ASSERT_TRUE(probe.ArriveUntil(&seq, 0));
}

}  // namespace
