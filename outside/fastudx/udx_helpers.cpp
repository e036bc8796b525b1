/*
 * Stateless helpers for the handshake and the stream's threads. They clean file names, build
 * paths, sum file prefixes, resolve addresses, and wrap the UDT calls. Failures come back as false
 * or an empty string, except that the option setters report nothing.
 */
#include "outside/fastudx/udx_helpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "outside/fastudx/file_crc.h"
#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"
#include "outside/fastudx/unchecked_accesses.h"

namespace fastudx {
namespace {

// Packets that may leave back to back after a pause: a request, a reply or a small file whole.
constexpr int kBurstPackets = 32;

}  // namespace

// Takes the sequence length from the lead byte, then gathers six bits from each further byte: E2
// 82 AC gives 0x02, 0x82, 0x20AC.
std::string ValidUtf8(const std::string& in) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(in[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are invalid too.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += kReplacement;
      // Moves on by one byte only, so a valid character right after a bad byte survives. The
      // overlong C0 80 thus becomes two replacements, as 80 cannot lead a sequence either.
      ++i;
    }
  }
  return out;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int TransportSend(UDTSOCKET s, const char* data, int length) {
  [[maybe_unused]] UncheckedAccesses copy;
  return UDT::send(s, data, length, 0);
}

int TransportRecv(UDTSOCKET s, char* data, int length) {
  [[maybe_unused]] UncheckedAccesses copy;
  return UDT::recv(s, data, length, 0);
}

// The size must be the one the option expects: UDT_MAXBW takes an int64_t, so its caller comes
// here and not through SetInt.
void SetOpt(UDTSOCKET s, UDTOpt opt, const void* value, int size) { UDT::setsockopt(s, 0, opt, value, size); }
void SetBool(UDTSOCKET s, UDTOpt opt, bool v) { SetOpt(s, opt, &v, sizeof v); }
void SetInt(UDTSOCKET s, UDTOpt opt, int v) { SetOpt(s, opt, &v, sizeof v); }

// Cuts at either kind of slash, whatever system the peer runs: "a/b\c.txt" gives "c.txt". An empty
// result means the name is unusable, as for "dir/" or "..".
std::string SafeFileName(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) return {};
  return base;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // Without a folder there is no path; a bare "/" plus the name would point at the root.
  if (folder.empty()) return {};
  std::string f = folder;
  // Folders handed over with a trailing backslash name the same folder here.
  while (f.size() > 1 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  return f + "/" + name;
}

// Uses pread, so the descriptor's own position stays put. A file that ends before length fails and
// leaves *crc untouched; a length of 0 succeeds with the sum of no bytes.
bool PrefixCrc(int fd, uint64_t length, uint32_t* crc) {
  std::vector<uint8_t> buf(1 << 20);
  uLong c = crc32(0L, Z_NULL, 0);
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
    ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n <= 0) return false;
    c = FileCrc(static_cast<uint32_t>(c), buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  *crc = static_cast<uint32_t>(c);
  return true;
}

socklen_t AddrLen(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Takes the first address found. *out is zeroed before any check, so a failure leaves no old
// address in it.
bool Resolve(const std::string& address, int port, int family, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = family;
  // UDT runs over UDP, hence the datagram hint; the port is filled in below, as getaddrinfo gets
  // no service.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  std::memcpy(out, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof *out));
  freeaddrinfo(res);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(static_cast<uint16_t>(port));
  }
  return true;
}

int PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// The transport may take only part of the buffer, so done moves by what each call took. stop is
// looked at only after a time-out, so a write that makes progress runs on to its end.
bool SendAll(UDTSOCKET s, void* transport, const CPaceControl* pace, const uint8_t* data, size_t length,
             const std::atomic<bool>& stop) {
  size_t done = 0;
  while (done < length) {
    int n = TransportSend(s, reinterpret_cast<const char*>(data + done), static_cast<int>(length - done));
    // The burst credit needs both the transport and this engine's own controller.
    if (n > 0 && transport && pace) {
      [[maybe_unused]] UncheckedAccesses copy;
      SendSoon(transport, kBurstPackets, pace->IdleUs());
    }
    if (n == UDT::ERROR) {
      int code = UDT::getlasterror_code();
      UDT::getlasterror().clear();
      if (code == CUDTException::ETIMEOUT || code == CUDTException::EASYNCSND) {
        if (stop.load()) return false;
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace fastudx
