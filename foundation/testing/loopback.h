#pragma once
// A socket of a test's own on the loopback address: a TCP listener that a test's peer answers on (or
// that never accepts), or a UDP port that is held and never answers. It takes a free port unless told
// one, and is closed with the object.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testing_support {

class LoopbackSocket {
 public:
  enum Kind { kTcpListener, kUdp };

  // backlog: the listener's queue (a TCP listener only). port 0: a free one.
  explicit LoopbackSocket(Kind kind, int backlog = 4, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, (kind == kTcpListener ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(port);
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        (kind == kTcpListener && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      Close();
    }
  }
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return ntohs(address_.sin_port); }
  const sockaddr_in& address() const { return address_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

}  // namespace testing_support
