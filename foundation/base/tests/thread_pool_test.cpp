/*
 * Checks what the job pool promises to the owner of a job: how many jobs run at once, when a
 * submission counts, and when a job may be deleted. The fixture sets up the shared pool for each
 * test and tears it down again. Tests own their jobs and hand the pool raw pointers, so a job is
 * taken back with RemoveJob, or the pool is shut down, before the job goes away. Gated jobs keep
 * workers busy, which makes waiting and running states reproducible.
 */
#include <gtest/gtest.h>

#include "foundation/testing/wait_for.h"

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/base/thread_pool.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

using platform::Event;
using testing_support::WaitFor;

namespace {

// A job that runs until its gate opens or it is cancelled, and counts what happens to it.
class GateJob : public CThreadJob {
 public:
  // A running counter must come with a peak counter, because peak_ is dereferenced whenever
  // running_ is set. Without a gate the job ends at once.
  explicit GateJob(Event* gate = nullptr, std::atomic<int>* running = nullptr, std::atomic<int>* peak = nullptr)
      : gate_(gate), running_(running), peak_(peak) {}
  void DoThreadJob() override {
    ++runs;
    if (running_) {
      const int now = ++*running_;
      int seen = peak_->load();
      // Raises the peak to now without losing a higher value from another worker. With now 3 and
      // peak 2 it stores 3; if another job has stored 4 meanwhile, the failed exchange reloads
      // seen as 4 and the loop ends.
      while (now > seen && !peak_->compare_exchange_weak(seen, now)) {
      }
    }
    if (gate_) {
      // Waits in 5 ms slices, since a cancel only sets a flag and does not wake the gate.
      while (!cancelled.load() && !gate_->Wait(5)) {
      }
    }
    if (running_) --*running_;
    // Set last, so true means that the work ran to its end and not merely that it began.
    workDone = true;
  }
  void Cancel() override { cancelled = true; }
  void OnFinish() override { ++finishes; }

  std::atomic<int> runs{0};
  std::atomic<int> finishes{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> workDone{false};

 private:
  Event* gate_;
  std::atomic<int>* running_;
  std::atomic<int>* peak_;
};

// Locals of a test body are destroyed before TearDown runs, so the Uninit there comes too late to
// protect them: a body must take its jobs back itself.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = CThreadPoolHelp::Instance();
    ASSERT_TRUE(pool->Init());
  }
  void TearDown() override {
    // Workers have to end before the instance they use is destroyed.
    pool->Uninit();
    CThreadPoolHelp::Destroy();
  }
  // Occupies all four workers until the gate opens.
  void FillWorkers(Event& gate, std::vector<std::unique_ptr<GateJob>>& blockers) {
    for (int i = 0; i < CThreadPoolHelp::kWorkers; ++i) {
      blockers.push_back(std::make_unique<GateJob>(&gate));
      pool->AddJob(blockers.back().get());
    }
    // Being queued is not enough: each blocker must have started, or a free worker could pick up
    // the job that a test wants to keep waiting.
    ASSERT_TRUE(WaitFor([&] {
      for (auto& b : blockers)
        if (b->runs.load() == 0) return false;
      return true;
    }));
  }
  // An owner takes every job back before deleting it: that waits for a worker still finishing it.
  void Reclaim(std::vector<std::unique_ptr<GateJob>>& jobs) {
    for (auto& j : jobs) pool->RemoveJob(j.get());
  }
  CThreadPoolHelp* pool = nullptr;
};

}  // namespace

TEST_F(PoolTest, SixJobsRunAtMostFourAtATimeAndAllRun) {
  // Manual reset, so a single Set releases every job that waits on it.
  Event gate(true, false);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::unique_ptr<GateJob>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(std::make_unique<GateJob>(&gate, &running, &peak));
    pool->AddJob(jobs.back().get());
  }
  ASSERT_TRUE(WaitFor([&] { return running.load() == 4; }));
  // Gives a fifth job time to start, if the pool would let it.
  platform::SleepMs(20);
  EXPECT_EQ(running.load(), 4);
  gate.Set();
  for (auto& j : jobs) ASSERT_TRUE(j->DoneEvent().Wait(5000));
  // The finish counts are polled separately, so the test does not depend on OnFinish coming before
  // the done event.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& j : jobs)
      if (j->finishes.load() != 1) return false;
    return true;
  }));
  // The peak also catches a short overrun that the sampled running count would miss.
  EXPECT_EQ(peak.load(), 4);
  for (auto& j : jobs) EXPECT_EQ(j->runs.load(), 1);
  Reclaim(jobs);
}

TEST_F(PoolTest, AJobSubmittedTwiceWhileListedRunsOnce) {
  Event gate(true, false);
  std::vector<std::unique_ptr<GateJob>> blockers;
  FillWorkers(gate, blockers);
  GateJob job;
  EXPECT_FALSE(pool->IsListed(&job));
  // All workers are held at the gate, so the second submission surely finds the job still waiting
  // in the list.
  pool->AddJob(&job);
  pool->AddJob(&job);
  EXPECT_TRUE(pool->IsListed(&job));
  gate.Set();
  ASSERT_TRUE(WaitFor([&] { return !pool->IsListed(&job); }));
  EXPECT_EQ(job.finishes.load(), 1);
  // Time for a second run to show up, had the job been queued twice.
  platform::SleepMs(30);
  EXPECT_EQ(job.runs.load(), 1);
  pool->RemoveJob(&job);
  Reclaim(blockers);
}

TEST_F(PoolTest, TakingBackAWaitingJobReturnsAtOnceAndItNeverRuns) {
  Event gate(true, false);
  std::vector<std::unique_ptr<GateJob>> blockers;
  FillWorkers(gate, blockers);
  GateJob job;
  pool->AddJob(&job);
  // The gate is still closed, so this call cannot depend on a worker becoming free. The one finish
  // comes from the take-back itself, as no worker touched the job.
  pool->RemoveJob(&job);
  EXPECT_EQ(job.finishes.load(), 1);
  gate.Set();
  platform::SleepMs(30);
  EXPECT_EQ(job.runs.load(), 0);
  Reclaim(blockers);
}

TEST_F(PoolTest, TakingBackARunningJobCancelsAndWaitsForItsEnd) {
  // Never opened: only the cancel ends the job.
  Event gate(true, false);
  GateJob job(&gate);
  pool->AddJob(&job);
  ASSERT_TRUE(WaitFor([&] { return job.runs.load() == 1; }));
  pool->RemoveJob(&job);
  EXPECT_TRUE(job.cancelled.load());
  EXPECT_TRUE(job.workDone.load());
  EXPECT_EQ(job.finishes.load(), 2);  // once by the worker, once by the take-back
}

TEST_F(PoolTest, TakeBackRightAfterSubmitNeverRunsAJobAfterItsOwnerDeletedIt) {
  // Under AddressSanitizer a worker that runs a job its owner has deleted shows up as a use after free.
  for (int i = 0; i < 300; ++i) {
    auto* job = new GateJob;
    pool->AddJob(job);
    pool->RemoveJob(job);
    delete job;
  }
  // The same without the sanitizer: a job taken back is never started afterwards, and one that was
  // started had ended by the time RemoveJob returned.
  std::vector<std::unique_ptr<GateJob>> jobs;
  // The run count of each job at the moment RemoveJob returned. The jobs are kept alive so that
  // the counts can be compared again once no worker is left.
  std::vector<int> runsAtTakeBack;
  for (int i = 0; i < 300; ++i) {
    jobs.push_back(std::make_unique<GateJob>());
    pool->AddJob(jobs.back().get());
    pool->RemoveJob(jobs.back().get());
    runsAtTakeBack.push_back(jobs.back()->runs.load());
    // Either the job never ran (0 runs, work not done) or it ran completely (1 run, work done); a
    // start without an end would break the equality.
    EXPECT_EQ(jobs.back()->workDone.load(), runsAtTakeBack.back() == 1) << i;
  }
  pool->Uninit();  // every worker has ended: nothing can start any more
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->runs.load(), runsAtTakeBack[i]) << i;
}

TEST_F(PoolTest, AJobSubmittedAgainRightAfterItFinishedIsNotDropped) {
  GateJob job;
  for (int i = 1; i <= 100; ++i) {
    // Submits the same object again as soon as its done event is seen, when the worker may still
    // be busy with the end of the previous run.
    pool->AddJob(&job);
    ASSERT_TRUE(WaitFor([&] { return job.runs.load() == i; })) << "run " << i << " was dropped";
    ASSERT_TRUE(job.DoneEvent().Wait(5000));
  }
  pool->RemoveJob(&job);
}

TEST_F(PoolTest, AJobMaySubmitAnotherFromItsWork) {
  struct Parent : CThreadJob {
    CThreadPoolHelp* pool;
    GateJob child;
    // Runs on a worker, so AddJob must be callable while a job is executing; a pool that held its
    // own lock around the job could deadlock here.
    void DoThreadJob() override { pool->AddJob(&child); }
  } parent;
  parent.pool = pool;
  pool->AddJob(&parent);
  ASSERT_TRUE(WaitFor([&] { return parent.child.finishes.load() == 1; }));
  // The parent goes first: once it is back, nothing can submit the child any more.
  pool->RemoveJob(&parent);
  pool->RemoveJob(&parent.child);
}

TEST_F(PoolTest, UninitWaitsForRunningJobsFinishesNeverRunJobsAndRefusesNewOnes) {
  Event gate(true, false);
  std::vector<std::unique_ptr<GateJob>> blockers;
  FillWorkers(gate, blockers);
  GateJob waiting;
  pool->AddJob(&waiting);
  // The gate is never opened, so the blockers can only end through a cancel by Uninit. The waiting
  // job is finished without being run.
  pool->Uninit();
  for (auto& b : blockers) {
    EXPECT_TRUE(b->cancelled.load());
    EXPECT_TRUE(b->workDone.load());
  }
  EXPECT_EQ(waiting.runs.load(), 0);
  EXPECT_EQ(waiting.finishes.load(), 1);
  pool->Uninit();  // idempotent
  GateJob late;
  pool->AddJob(&late);
  platform::SleepMs(20);
  EXPECT_EQ(late.runs.load(), 0);
}
