/*
 * An HTTP server written directly on sockets, so that the option mode can make it answer badly in
 * chosen ways. Start opens a listener for each port with an AcceptLoop thread, which hands each
 * connection to a thread running Serve; that reads one request, sends at most one answer and
 * closes. The threads watch stopping_, and lock_ guards the list of connection threads and the
 * last request. Stop raises the flag, then joins the accept loops, then the connections, and only
 * then frees what they used.
 */
#include "service/http/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "platform/os/process.h"
#include "service/http/documents.h"

namespace service {
namespace {

// The body as a gzip member (gzip) or a zlib stream (deflate), as a server that honours the request's
// Accept-Encoding sends it.
bool Compress(const std::string& in, bool gzip, std::string* out) {
  z_stream zs{};
  // Window bits of 15 give the zlib format; adding 16 asks zlib for a gzip header and trailer
  // instead.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // deflateBound is the largest size the result can have, so a single deflate call with Z_FINISH
  // completes; the string is then cut to what was written.
  std::string result(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(result.data());
  zs.avail_out = static_cast<uInt>(result.size());
  const int rc = deflate(&zs, Z_FINISH);
  result.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  // out changes only here, after in has been read, so both may be the same string, as they are in
  // Serve.
  out->swap(result);
  return true;
}

// 1048576 bytes. It is tested before each read, so a request can exceed it by less than one chunk.
constexpr size_t kMaxRequest = 1 << 20;
// The limit for a single read or write, not for the whole connection.
constexpr int kIoTimeoutMs = 2000;

// One connection, plain or TLS, with reads and writes bounded in time.
class Conn {
 public:
  // Takes over both fd and ssl and releases them at the end; ssl is null for a plain connection.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    FinishWrites();
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  // The TLS close notify, then the TCP end of our side; the peer may still read what was sent.
  void FinishWrites() {
    // Serve calls this before it drains the socket and the destructor calls it again; the flag
    // keeps the second call from doing anything.
    if (finished_) return;
    finished_ = true;
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  long Read(char* data, size_t n) {
    if (ssl_) {
      const int rc = SSL_read(ssl_, data, static_cast<int>(n));
      // Made to look like recv: a positive count, 0 when the peer ended the TLS session properly,
      // -1 for the rest.
      return rc > 0 ? rc : (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return ::recv(fd_, data, n, 0);
  }
  bool Write(const char* data, size_t n) {
    while (n > 0) {
      long rc;
      if (ssl_) {
        rc = SSL_write(ssl_, data, static_cast<int>(n));
      } else {
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of a signal
        // that would end the process.
        rc = ::send(fd_, data, n, MSG_NOSIGNAL);
      }
      if (rc <= 0) return false;
      data += rc;
      n -= static_cast<size_t>(rc);
    }
    return true;
  }
  bool Pending() const { return ssl_ && SSL_pending(ssl_) > 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  bool finished_ = false;
};

// Looks through the header lines after the request line; 0 when none gives a length. For
// "Content-Length: 12" the first 14 characters are the name, the colon and space are skipped, and
// 12 is read.
long long HeaderLength(const std::string& head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.size() > 15) {
      std::string name = line.substr(0, 14);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") {
        size_t i = 14;
        while (i < line.size() && (line[i] == ' ' || line[i] == ':')) ++i;
        return std::atoll(line.c_str() + i);
      }
    }
    pos = end;
  }
  return 0;
}

void SetTimeouts(int fd, int ms) {
  // 2000 ms becomes 2 s and 0 us; 50 ms becomes 0 s and 50000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool RawHttpPart::Start(const std::vector<uint16_t>& ports, const ServiceContext& context) {
  Stop();
  platform::InitProcess();  // a peer that leaves mid-answer must not end the process
  context_ = context;
  // Stop has just set the flag; it must be down again before the first thread starts.
  stopping_ = false;
  const std::string mode = context_.Option("mode", "exact");
  if (tls_) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, context_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, context_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // OpenSSL keeps errors in a queue per thread; one left behind could be taken for the failure
      // of a later call.
      ERR_clear_error();
      Stop();
      return false;
    }
  }
  for (uint16_t port : ports) {
    auto l = std::make_unique<Listener>();
    l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (l->fd < 0) {
      Stop();
      return false;
    }
    const int one = 1;
    setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t len = sizeof sa;
    // getsockname tells which port the system picked when 0 was asked. In mode "refuse" the socket
    // is bound but does not listen, so the port stays taken while connections to it are refused.
    if (::bind(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        (mode != "refuse" && ::listen(l->fd, 16) != 0)) {
      ::close(l->fd);
      // This listener is not in the list yet, so its socket is closed by hand; Stop sees to the
      // earlier ones.
      Stop();
      return false;
    }
    l->port = ntohs(sa.sin_port);
    // The thread gets the plain pointer because l is moved into the list; the Listener itself
    // stays where it is.
    Listener* raw = l.get();
    if (mode != "refuse") l->thread = std::thread([this, raw] { AcceptLoop(raw); });
    listeners_.push_back(std::move(l));
  }
  return !listeners_.empty();
}

std::vector<uint16_t> RawHttpPart::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& l : listeners_) ports.push_back(l->port);
  return ports;
}

std::string RawHttpPart::LastRequest() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(lock_));
  return lastRequest_;
}

void RawHttpPart::Stop() {
  stopping_ = true;
  // Joined first: once the accept loops have ended, no further connection thread can be added.
  for (auto& l : listeners_)
    if (l->thread.joinable()) l->thread.join();
  // The threads are moved out under the lock but joined without it, since Serve takes the same
  // lock to store its request and would otherwise block forever.
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(lock_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  // Closed only now, because a closed descriptor's number can be given out again while a thread
  // still polls it.
  for (auto& l : listeners_)
    if (l->fd >= 0) ::close(l->fd);
  listeners_.clear();
  // Last, as connection threads create their TLS sessions from it.
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

// Sleeps for ms in steps of 5 ms; true as soon as the part is stopping, false when the time has
// passed.
bool RawHttpPart::WaitStopped(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RawHttpPart::AcceptLoop(Listener* listener) {
  while (!stopping_) {
    pollfd p{listener->fd, POLLIN, 0};
    // Waking every 20 ms is how the loop notices stopping_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(lock_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawHttpPart::Serve(int fd) {
  // Set before the handshake, so a peer that connects and says nothing cannot hold SSL_accept for
  // longer either.
  SetTimeouts(fd, kIoTimeoutMs);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(ctx_);
    // No Conn owns the socket yet, so a failed handshake releases the session and the descriptor
    // here.
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      if (ssl) SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, ssl);

  // The request: its head, then as many body bytes as it announces.
  std::string request;
  char chunk[8192];
  size_t headEnd = std::string::npos;
  long long want = -1;
  while (!stopping_ && request.size() < kMaxRequest) {
    // With a head of 60 bytes and a Content-Length of 12 the reading ends once 72 bytes have
    // arrived.
    if (headEnd != std::string::npos && static_cast<long long>(request.size() - headEnd) >= want) break;
    const long n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return;
    request.append(chunk, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      const size_t blank = request.find("\r\n\r\n");
      if (blank != std::string::npos) {
        // The body starts after the four bytes of the blank line; the head passed on keeps the
        // last header's own line end.
        headEnd = blank + 4;
        want = HeaderLength(request.substr(0, blank + 2));
      }
    }
  }
  // The loop can also end on the size limit or on stopping, before a full head was seen.
  if (headEnd == std::string::npos) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lastRequest_ = request;
  }
  ++requests_;

  const std::string mode = context_.Option("mode", "exact");
  // The request is read and recorded, then the connection ends without a byte of answer.
  if (mode == "close") return;
  if (mode == "silent") {
    // Hold the connection open, unanswered, until the peer or the service gives up.
    SetTimeouts(fd, 50);
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
      if (p.revents & POLLIN) {
        char sink[512];
        // Bytes that arrive are thrown away undecrypted; 0 means the peer has closed its side.
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;
      }
    }
    return;
  }

  const size_t lineEnd = request.find("\r\n");
  const std::string line = request.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  // For "GET /a.xml HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4.
  // Without a second space it runs to the end of the line.
  const std::string path = sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string body = context_.Option("body", "hello from the local service");
  std::string type = context_.Option("type", "text/plain;charset=UTF-8");
  // A document found for the path replaces the body and type given as options.
  if (const auto doc = FindDocument(context_, method, path)) {
    body = doc->body;
    type = doc->contentType;
  }
  std::string encodingLine;
  if (mode == "gzip" || mode == "deflate") {
    // Compressed whether or not the request allows it; the length announced below is that of the
    // compressed body.
    if (!Compress(body, mode == "gzip", &body)) return;
    encodingLine = "\r\nContent-Encoding: " + mode;
  }
  long long announced = static_cast<long long>(body.size());
  // Announces a length that differs from the body sent: the default body has 28 bytes and is
  // announced as 38, so the client waits for 10 that do not come. A negative delta announces too
  // few, down to 0.
  if (mode == "length") announced += context_.OptionInt("delta", 10);
  if (announced < 0) announced = 0;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type + encodingLine +
                             "\r\nContent-Length: " + std::to_string(announced) +
                             "\r\nConnection: close\r\n\r\n" + body;
  if (mode == "split") {
    // Counted from the start of the whole answer, so a small value cuts inside the head. Values
    // outside the answer are moved to its ends, and the default is the middle.
    long at = context_.OptionInt("at", static_cast<long>(answer.size() / 2));
    if (at < 0) at = 0;
    if (static_cast<size_t>(at) > answer.size()) at = static_cast<long>(answer.size());
    if (!conn.Write(answer.data(), static_cast<size_t>(at))) return;
    // The pause ends early when the part stops, and the second piece is then not sent.
    if (WaitStopped(static_cast<int>(context_.OptionInt("pause", 100)))) return;
    conn.Write(answer.data() + at, answer.size() - static_cast<size_t>(at));
  } else {
    conn.Write(answer.data(), answer.size());
  }
  // Give the peer the chance to read everything before the close.
  conn.FinishWrites();
  // Closing a socket with unread input makes TCP send a reset, which can cost the peer the end of
  // the answer. So input is read and dropped until the peer closes, for at most 100 rounds of up
  // to 20 ms, about 2 s.
  for (int i = 0; i < 100 && !stopping_; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char sink[512];
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
  }
}

}  // namespace service

// The mode and its settings follow the part on the command line: rawhttp=0 --opt mode=length --opt
// delta=-5 announces five bytes fewer than it sends.
CORVANE_SERVICE_PART("rawhttp", "HTTP answers on raw sockets that can misbehave (option mode)", service::RawHttpPlainPart)
CORVANE_SERVICE_PART("rawhttps", "HTTPS answers on raw sockets that can misbehave (option mode)", service::RawHttpTlsPart)
