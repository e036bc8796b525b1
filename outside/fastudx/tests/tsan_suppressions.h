#pragma once
// UDT synchronises its buffers in ways the race detector cannot see; races inside it are not ours.
// Included once by each test program.
#ifdef __SANITIZE_THREAD__
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:CRcvBuffer\nrace:CSndBuffer\nrace:CUnitQueue\nrace:CChannel\nrace:CUDT::\nrace:CRcvQueue\n"
         "race:CSndQueue\nrace:CSndUList\nrace:CRcvUList\nrace:CRcvLossList\nrace:CSndLossList\n"
         "race:CPktTimeWindow\nrace:CTimer\nrace:CUDTUnited\nrace:CEPoll\nrace:CCC::\nrace:CACKWindow\n"
         "race:CHash\nrace:CRendezvousQueue\nrace:CInfoBlock\nrace:CCache\ndeadlock:CUDTUnited\ndeadlock:CUDT::\n";
}
#endif
