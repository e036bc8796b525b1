#pragma once
// Small helpers of the engine's streams: names crossing the link, addresses, the transport's calls
// and the clock. Used on any of a stream's threads; none keeps state.
#include <sys/socket.h>
#include <udt/udt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fastudx {

class CPaceControl;

constexpr int kPollMs = 50;            // longest a stream thread sleeps before it looks around
constexpr size_t kChunk = 128 * 1024;  // file data per frame
// Plain file data per frame on a fast path: about 10 ms of the stream's rate, from kChunk up to this.
// Each write to the transport costs its locks and a wake-up of its sending thread, so a fast stream
// writes fewer, larger frames; a slow one keeps frames small, so that a message queued behind one
// waits no longer than before. Receivers take frames of any length up to kMaxPayload.
constexpr size_t kMaxChunk = 1024 * 1024;
constexpr size_t kPayloadBytes = 1456;  // a packet's data at the usual datagram size, for sizing chunks

// Names cross the link as UTF-8: a local name whose bytes are not UTF-8 is announced with U+FFFD in place
// of each byte of an invalid sequence (the receiver's side may name its copy as it knows it).
std::string ValidUtf8(const std::string& in);

int64_t NowMs();

// Copies into and out of the transport's buffers, which it hands between its threads unseen.
int TransportSend(UDTSOCKET s, const char* data, int length);
int TransportRecv(UDTSOCKET s, char* data, int length);

void SetOpt(UDTSOCKET s, UDTOpt opt, const void* value, int size);
void SetBool(UDTSOCKET s, UDTOpt opt, bool v);
void SetInt(UDTSOCKET s, UDTOpt opt, int v);

// The last component of a name the peer sent: never a folder, never up the tree.
std::string SafeFileName(const std::string& name);
std::string JoinPath(const std::string& folder, const std::string& name);

// CRC-32 of the first length bytes of an open file; false when they cannot be read.
bool PrefixCrc(int fd, uint64_t length, uint32_t* crc);

socklen_t AddrLen(int family);
// An address of the engine's family: an IPv6 engine reaches IPv6 peers only.
bool Resolve(const std::string& address, int port, int family, sockaddr_storage* out);
int PortOf(const sockaddr_storage& a);

// Writes a whole buffer, riding out the short send time-outs; false when the stream ended. A short
// write after a pause goes at once, within the rate the owner set (the transport's own control, for
// comparison, gets no such credit).
bool SendAll(UDTSOCKET s, void* transport, const CPaceControl* pace, const uint8_t* data, size_t length,
             const std::atomic<bool>& stop);

}  // namespace fastudx
