#include <gtest/gtest.h>

#include "core/worker/transfer_module.h"

TEST(WorkerSpeed, FromTheSamples) {
  struct Case {
    std::vector<ProgressSample> samples;
    bool known;
    uint64_t speed;
  } cases[] = {
      {{{0, 1000}, {1048576, 2000}, {2097152, 3000}}, true, 1048576},
      {{{0, 5000}, {3000, 5000}}, true, 1500},  // the same tick: bytes divided by the count
      {{{500, 1000}}, false, 0},
      {{{900, 1000}, {100, 2000}}, false, 0},  // counters going backwards
      {{{0, 0xFFFFFF00u}, {1000, 0x00000100u}}, true, 1000 * 1000 / 0x200},  // across the tick's wrap
  };
  for (const auto& c : cases) {
    uint64_t speed = 0;
    EXPECT_EQ(SpeedOfSamples(c.samples.data(), static_cast<int32_t>(c.samples.size()), &speed), c.known);
    if (c.known) {
      EXPECT_EQ(speed, c.speed);
    }
  }
}

TEST(WorkerState, NamesByValue) {
  EXPECT_STREQ(WorkerStateName(enWorkIdle), "Idle");
  EXPECT_STREQ(WorkerStateName(enWorkGetFolder), "Interaction_GetFolder");
  EXPECT_STREQ(WorkerStateName(enWorkProgress), "TransferProgress");
  EXPECT_STREQ(WorkerStateName(enWorkStopping), "Stopping");
  EXPECT_STREQ(WorkerStateName(15), "Unknown");
}

TEST(Worker, WithoutASchedulerItDoesNotStartAndIdleOperationsDoNothing) {
  CTransferModule worker(nullptr);
  worker.SetId(3);
  EXPECT_FALSE(worker.BeepOn());
  worker.TransferStop(false);  // idle: nothing
  worker.SetWorkSatet(enWorkUpload);
  int32_t state = -1;
  worker.GetWorkState(&state, nullptr);
  EXPECT_EQ(state, enWorkIdle);
  // Without a connection the watchdog's services change nothing: no state, no tick, no progress, and
  // the worker holds no connection or packet afterwards.
  worker.ReConnect();
  worker.Retry();
  worker.ClearWorkSpace();
  uint32_t since = 1;
  worker.GetWorkState(&state, &since);
  EXPECT_EQ(state, enWorkIdle);
  EXPECT_EQ(since, 0u);
  EXPECT_EQ(worker.Connection(), nullptr);
  EXPECT_EQ(worker.CurrentPacket(), nullptr);
  uint64_t progress[5] = {1, 1, 1, 1, 1};
  worker.GetProgress(progress);
  for (uint64_t bytes : progress) EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(worker.BeepOff());
}
