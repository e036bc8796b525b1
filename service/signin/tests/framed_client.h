#pragma once
// A client of the framed sign-in site for its tests and benchmark: a loopback connection, and one login
// request with its answer's code.
#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "core/netjobs/frame.h"

namespace framed_client {

inline int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that stopped accepting leaves connect in the SYN retries: bounded here.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One sign-in: the answer's code, or "" when no whole answer came within timeoutMs.
inline std::string SignIn(uint16_t port, const std::string& user, const std::string& password, int timeoutMs) {
  const int fd = ConnectTo(port);
  if (fd < 0) return "";
  Json::Value request;
  request["serviceName"] = "login";
  request["data"]["userName"] = user;
  request["data"]["password"] = password;
  request["data"]["MACAddress"] = "00:11:22:33:44:55";
  const std::string frame = BuildFrame(Json::writeString(Json::StreamWriterBuilder(), request), kDefaultServiceKey);
  std::string got;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (!IsFrameComplete(got.data(), got.size()) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto view = ReadFrame(got.data(), got.size(), kDefaultServiceKey);
  if (!view || !view->whole) return "";
  Json::Value answer;
  std::istringstream in(view->body);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, nullptr)) return "";
  return answer["errorCode"].asString();
}

}  // namespace framed_client
