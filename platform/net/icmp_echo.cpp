/*
 * Sends one ICMP echo request at a time and blocks until its reply arrives or the time runs out.
 * Open picks the kind of socket and records it in raw_, because SendEcho has to parse and filter
 * replies differently for each kind. SendEcho fails until Open has succeeded. A process-wide
 * sequence counter tells the requests of all senders apart.
 */
#include "platform/net/icmp_echo.h"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The Internet checksum: the complement of the sum of big-endian 16-bit words, with carries folded
// back in. The header 08 00 00 00 00 01 00 01 sums to 0x0802 and gives 0xF7FD.
uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::atomic<uint16_t> g_sequence{0};

class IcmpEchoSender final : public IEchoSender {
 public:
  ~IcmpEchoSender() override { Close(); }

  bool Open() override {
    // Reopening first releases the former descriptor.
    Close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw_ = false;
    if (fd_ < 0) {
      fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      raw_ = true;
    }
    return fd_ >= 0;
  }

  bool SendEcho(const in_addr& to, const uint8_t* payload, size_t length, uint32_t timeoutMs,
                uint32_t* roundTripMs) override {
    if (fd_ < 0) return false;
    const uint16_t id = static_cast<uint16_t>(::getpid());
    const uint16_t seq = ++g_sequence;
    // The vector starts zeroed, and the checksum field at bytes 2 and 3 must still be zero when
    // the sum is taken.
    std::vector<uint8_t> packet(8 + length);
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    if (length) std::memcpy(packet.data() + 8, payload, length);
    const uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = to;
    const auto start = std::chrono::steady_clock::now();
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
      return false;
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    uint8_t reply[1500];
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // The cast drops fractions, so 0.4 ms left would become 0 and poll would spin; adding 1
      // makes it sleep.
      const int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
      const int rc = ::poll(&p, 1, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const long n = ::recvfrom(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      size_t offset = 0;
      if (raw_) {  // raw sockets deliver the IP header too, and every ICMP packet of the host
        // The low four bits give the IP header length in 32-bit words: 5 means 20 bytes.
        offset = static_cast<size_t>(reply[0] & 0x0f) * 4;
        if (static_cast<size_t>(n) < offset + 8) continue;
      } else if (n < 8) {
        continue;
      }
      const uint8_t* icmp = reply + offset;
      if (icmp[0] != ICMP_ECHOREPLY || from.sin_addr.s_addr != to.s_addr) continue;
      const uint16_t replySeq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
      const uint16_t replyId = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
      // A late reply to an earlier request is skipped, and the wait goes on toward the same
      // deadline.
      if (replySeq != seq) continue;
      if (raw_ && replyId != id) continue;  // datagram sockets get only their own replies
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (roundTripMs)
        *roundTripMs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      return true;
    }
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool raw_ = false;
};

}  // namespace

std::unique_ptr<IEchoSender> CreateIcmpEchoSender() { return std::make_unique<IcmpEchoSender>(); }

}  // namespace platform
