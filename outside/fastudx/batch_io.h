#pragma once
// Batched socket calls under the transport. UDT's channel sends and receives one datagram per system
// call, and on a fast path that call is most of the engine's processor time (on loopback the
// receiver's delivery runs inside the sender's call too). The transport is linked from a copy of
// its archive in which the channel's socket calls, and the waits of its threads, are renamed to the
// functions below (see CMakeLists.txt), so the transport itself stays as built.
//
// Send: consecutive data datagrams of one thread to one peer are held and leave together, as one
// segmentation-offload send (UDP_SEGMENT) or, where the route refuses that, one sendmmsg. A held
// datagram leaves when the batch is full, when the thread sends anything else (a control packet, or
// to another peer), when it is about to wait or sleep, or at its next send once it has been held
// kMaxHoldUs. The transport's sending thread waits before every packet that is not yet due, so
// datagrams are held only while it is behind its schedule: the pacing stays as the controller set
// it, and the last packet of a burst leaves when the thread next waits.
// A held datagram's header is copied, its payload is not: the payload lies in the transport's send
// buffer until the peer acknowledges it, and the kernel copies it once, straight from there.
// Receive: one call pulls every datagram that is waiting (recvmmsg, with receive coalescing, UDP_GRO,
// split again by the segment size the kernel reports) and later calls hand them out one by one,
// each exactly as the kernel would have: the same bytes, source address and truncation flag.
// Each thread keeps its own batches, so nothing here takes a lock.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace fastudx {

enum class BatchMode {
  kOff,        // one system call per datagram, as the transport does alone
  kMultiple,   // sendmmsg and recvmmsg only
  kOffload,    // segmentation offload and receive coalescing, sendmmsg where refused (the default)
};

// The process's mode; FASTUDX_BATCH=off|mmsg|offload sets it at the first call (for measuring).
BatchMode CurrentBatchMode();
void SetBatchMode(BatchMode mode);

// Sends what this thread holds now.
void FlushHeldSends();

// Seam for tests: a datagram received that the filter refuses (returns false for) is dropped, as the
// network would drop it. Null (the default): none. It runs on the transport's receiving threads.
using ReceiveFilter = bool (*)(const msghdr* datagram, size_t length);
void SetReceiveFilter(ReceiveFilter filter);

// Totals over the process, for tests and traces.
struct BatchCounts {
  int64_t sendCalls = 0;      // system calls that sent data datagrams
  int64_t sentDatagrams = 0;  // datagrams they carried
  int64_t recvCalls = 0;      // receiving system calls that returned data
  int64_t recvDatagrams = 0;  // datagrams they returned
};
BatchCounts CurrentBatchCounts();

// Receiving calls begun on a descriptor since the process started, or -1 for one past those counted.
// The transport's receiving thread makes exactly one call per turn of its loop and handles the
// datagram it got before the next, so once the count has moved on, whatever that thread took before
// has been dealt with (the engine orders a close after a connect the thread may be completing).
int64_t ReceiveCallsBegun(int fd);

constexpr int kMaxHoldUs = 200;

}  // namespace fastudx

// The names the transport's archive calls.
extern "C" {
ssize_t fastudx_udt_sendmsg(int fd, const struct msghdr* msg, int flags);
ssize_t fastudx_udt_recvmsg(int fd, struct msghdr* msg, int flags);
int fastudx_udt_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int fastudx_udt_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* at);
int fastudx_udt_nanosleep(const struct timespec* want, struct timespec* left);
int fastudx_udt_usleep(useconds_t us);
}
