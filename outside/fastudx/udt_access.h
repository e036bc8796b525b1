#pragma once
// The one repair UDT 4 lacks: it never repeats a loss report, so a retransmission that is lost as
// well leaves a hole that only a sender time-out fills, and on a lossy link new loss reports keep
// postponing that time-out while the cumulative acknowledgement stands still. The controller uses
// these to resend the first unacknowledged packet when the acknowledgement is stuck, and to report the
// receiver's gaps again. The engine also uses them to send small writes at once and to take a failed
// connection attempt off the transport's list, which UDT 4 leaves pointing at a freed object.
#include <cstdint>

namespace fastudx {

// The connection object of a connected socket, or null (also for a socket already closed).
void* TransportOf(int socket);
int32_t FirstUnacked(void* transport);
int32_t LastSent(void* transport);
// Queues the packets first..last (inclusive) for retransmission.
void Resend(void* transport, int32_t first, int32_t last);
// Puts the connection back on the send queue's schedule, as the transport's own send call does: one
// with nothing new to send is off it, and would not send queued repairs. Only from a thread that is
// not the transport's and holds no lock the transport's threads take.
void Schedule(void* transport);
// Lets the data just written go out at once: the transport paces every packet, and its sending
// thread sleeps in steps of 10 ms, so a message of a few packets after a pause would otherwise take
// a step per packet. When no more than burst packets wait unsent, they get the credit of that many
// periods and the connection is put first on the schedule; with a ceiling (the transport's maximum
// bandwidth) only as many as it allows in idleUs, the time since a packet last left, so that a writer
// of short messages keeps to the rate it was given. Same threads as Schedule.
void SendSoon(void* transport, int burst, int64_t idleUs);
// Takes a connection attempt that did not succeed off the transport's list of pending attempts; call
// it before closing the socket. The transport gives up on an attempt after three seconds but leaves it
// listed, and its own close then skips the removal: once the socket is freed, the receiving thread
// keeps writing into the freed connection object (a crash minutes later, or a later connect that
// shares the memory and never completes).
void ForgetConnect(void* transport);
// The connection attempts still listed for the port a socket is bound to (-1: no such socket).
int PendingConnects(int socket);
// The receiver's gaps in the loss-report form (single numbers, and ranges as first with the top bit
// set followed by last), at most limit numbers; returns how many were written.
int ReceiverGaps(void* transport, int32_t* out, int limit);

// Marks the UDP socket under a bound UDT socket close-on-exec (UDT creates it without the flag).
bool SetCloseOnExec(int socket);

}  // namespace fastudx
