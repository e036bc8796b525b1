#pragma once
// ICMP echo, in place of the IP helper's echo handle: an unprivileged ICMP datagram socket where the
// system allows it (net.ipv4.ping_group_range), a raw socket otherwise (needs CAP_NET_RAW).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class IEchoSender {
 public:
  virtual ~IEchoSender() = default;
  // Sets up the echo facility; false when neither kind of socket can be had.
  virtual bool Open() = 0;
  // One echo request; true with the round-trip time when the matching reply came within timeoutMs.
  virtual bool SendEcho(const in_addr& to, const uint8_t* payload, size_t length, uint32_t timeoutMs,
                        uint32_t* roundTripMs) = 0;
  virtual void Close() = 0;
};

std::unique_ptr<IEchoSender> CreateIcmpEchoSender();

}  // namespace platform
