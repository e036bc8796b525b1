#pragma once
// The few socket operations the system needs, over BSD sockets. A socket value of -1 means none (0 is a
// valid descriptor). Every socket is close-on-exec.
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Resolves a dotted IPv4 address or a host name (first IPv4 address); false when neither works.
bool ResolveIPv4(const std::string& host, in_addr* out);

// A blocking IPv4 TCP stream socket, close-on-exec; kInvalidSocket when it cannot be made.
SocketHandle CreateTcpSocket();
// Connects a blocking socket; false with errno set on failure.
bool ConnectIPv4(SocketHandle s, const in_addr& address, uint16_t port);
void CloseSocket(SocketHandle& s);

enum ReadyFlags : int { kReadable = 1, kWritable = 2 };
// Polls without waiting (timeoutMs 0) or up to timeoutMs; true only when every asked condition holds.
bool SocketReady(SocketHandle s, int flags, int timeoutMs = 0);

// Sends without raising SIGPIPE; the result of send().
long SendSome(SocketHandle s, const void* data, size_t length);
long ReceiveSome(SocketHandle s, void* data, size_t length);

std::string IPv4ToText(const in_addr& address);

}  // namespace platform
