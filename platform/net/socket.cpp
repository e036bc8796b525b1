/*
 * Thin wrappers over BSD sockets, used in the order resolve, create, connect, transfer, close.
 * They hold no state: the caller owns the descriptor and passes it to each call.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool ResolveIPv4(const std::string& host, in_addr* out) {
  if (host.empty() || out == nullptr) return false;
  // A dotted address is answered here, without a name lookup.
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      *out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

SocketHandle CreateTcpSocket() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? kInvalidSocket : s;
}

bool ConnectIPv4(SocketHandle s, const in_addr& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Resets the caller's variable too, so a second call does nothing and cannot close a reused
// descriptor number.
void CloseSocket(SocketHandle& s) {
  if (s != kInvalidSocket) {
    ::close(s);
    s = kInvalidSocket;
  }
}

// poll returns once one asked condition holds, so asking for both while only writing is possible
// gives false.
bool SocketReady(SocketHandle s, int flags, int timeoutMs) {
  if (s == kInvalidSocket || flags == 0) return false;
  pollfd p{};
  p.fd = s;
  if (flags & kReadable) p.events |= POLLIN;
  if (flags & kWritable) p.events |= POLLOUT;
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  // A closed or failed socket counts as readable (the read then reports it), as select() has it.
  const bool readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  const bool writable = (p.revents & (POLLOUT | POLLERR)) != 0;
  if ((flags & kReadable) && !readable) return false;
  if ((flags & kWritable) && !writable) return false;
  return true;
}

// May send fewer bytes than asked; the caller must continue with the rest.
long SendSome(SocketHandle s, const void* data, size_t length) {
  long rc;
  do {
    rc = ::send(s, data, length, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Returns 0 when the peer has closed its sending side, and -1 with errno on failure.
long ReceiveSome(SocketHandle s, void* data, size_t length) {
  long rc;
  do {
    rc = ::recv(s, data, length, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::string IPv4ToText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace platform
