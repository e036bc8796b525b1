/*
 * Carries one request and its answer over a TCP socket, either plain or through OpenSSL. There are
 * two ways to connect: Connect blocks until TCP and TLS are up, while ConnectStep advances a small
 * state machine by one call at a time, and both set up TLS through PrepareTls. Bytes leave through
 * SendAll or SendSome and arrive through Receive, which appends to one buffer that grows up to a
 * bound. Close frees the TLS objects and wipes that buffer, so an answer must be read before it.
 * The trust file is shared by all links and guarded by a mutex.
 */
#include "foundation/net/socket_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sync/clock.h"

namespace {

std::mutex g_trustLock;
std::string g_trustFile;

void ReportTlsErrors() {
  // The library's error queue goes to the standard error stream; it never holds secrets.
  ERR_print_errors_fp(stderr);
}

bool IsIpLiteral(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Bounds the blocking handshake: a peer that accepts and stays silent must not hold the thread forever.
void SetReceiveTimeout(int fd, int ms) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us; 0 ms gives a zero timeval, which switches the timeout off.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Restores exactly the flags it found, so a socket that ConnectStep made non-blocking stays that
// way. If the flags cannot be read, neither end touches the descriptor.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingScope() {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_);
  }

 private:
  int fd_;
  int flags_;
};

}  // namespace

void InitTlsLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

void CSocketLink::SetTrustFile(const std::string& caFile) {
  std::lock_guard<std::mutex> lock(g_trustLock);
  g_trustFile = caFile;
}

std::string CSocketLink::TrustFile() {
  {
    std::lock_guard<std::mutex> lock(g_trustLock);
    if (!g_trustFile.empty()) return g_trustFile;
  }
  const char* env = std::getenv("CORVANE_CA_FILE");
  // A variable that is set but empty counts as unset. An empty result sends PrepareTls to the
  // system's default roots.
  return env && *env ? std::string(env) : std::string();
}

// Receive never fills the last kSpareBytes, so the received text is always followed by zero bytes.
CSocketLink::CSocketLink() : activityTick(platform::GetTickCount()), buffer_(kBufferSize + kSpareBytes, 0) {}

CSocketLink::~CSocketLink() { Close(); }

bool CSocketLink::Connect() {
  if (socket != platform::kInvalidSocket || ssl_ != nullptr || ctx_ != nullptr) Close();
  socket = platform::CreateTcpSocket();
  activityTick = platform::GetTickCount();
  if (socket == platform::kInvalidSocket) {
    Close();
    return false;
  }
  in_addr address{};
  if (!platform::ResolveIPv4(host, &address)) {
    Close();
    return false;
  }
  if (!platform::ConnectIPv4(socket, address, static_cast<uint16_t>(port & 0xffff))) {
    Close();
    return false;
  }
  state = kConnected;
  ResetBuffer();
  if (!useTls) return true;
  if (!StartTls()) {
    ReportTlsErrors();
    return false;
  }
  return true;
}

bool CSocketLink::StartTls() {
  if (!PrepareTls()) return false;
  // A zero timeout would mean no bound at all, so a non-positive idleTimeout falls back to 5
  // seconds.
  SetReceiveTimeout(socket, idleTimeout > 0 ? idleTimeout : 5000);
  const int rc = SSL_connect(ssl_);
  SetReceiveTimeout(socket, 0);
  if (rc != 1) return false;
  return SSL_get_verify_result(ssl_) == X509_V_OK;
}

// Builds the context and the session without any traffic. The verify mode must be set before
// SSL_new, because the session takes it from the context when it is created. On false, whatever
// was already built stays in ctx_ and ssl_ until Close frees it.
bool CSocketLink::PrepareTls() {
  InitTlsLibrary();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return false;
  const std::string caFile = TrustFile();
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
  } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return false;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return false;
  SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
  if (SSL_set_fd(ssl_, socket) != 1) return false;
  // The certificate must name the host we asked for; names also go out as SNI.
  if (IsIpLiteral(host)) {
    // An address is matched against the certificate's IP entries, and no SNI is sent, since SNI
    // carries DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) return false;
  } else {
    if (SSL_set1_host(ssl_, host.c_str()) != 1) return false;
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) return false;
  }
  return true;
}

CSocketLink::ConnectProgress CSocketLink::StepTlsHandshake() {
  // SSL_get_error also looks at the thread's error queue; a stale entry would turn a plain "want
  // read" into a failure.
  ERR_clear_error();
  const int rc = SSL_connect(ssl_);
  if (rc == 1) {
    pendingConnect_ = 0;
    if (SSL_get_verify_result(ssl_) != X509_V_OK) {
      Close();
      return kConnectFailed;
    }
    return kConnectDone;
  }
  const int err = SSL_get_error(ssl_, rc);
  // pendingConnect_ stays 2, so the next ConnectStep resumes the handshake here.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return kConnectPending;
  ReportTlsErrors();
  Close();
  return kConnectFailed;
}

// The stages fall through, so one call may go from the TCP connect right into the first handshake
// step. Success and every failure leave pendingConnect_ at 0, which means that a further call
// drops the old connection and starts a new one.
CSocketLink::ConnectProgress CSocketLink::ConnectStep() {
  if (pendingConnect_ == 0) {
    if (socket != platform::kInvalidSocket || ssl_ != nullptr || ctx_ != nullptr) Close();
    activityTick = platform::GetTickCount();
    in_addr address{};
    if (!platform::ResolveIPv4(host, &address)) return kConnectFailed;
    socket = platform::CreateTcpSocket();
    if (socket == platform::kInvalidSocket) return kConnectFailed;
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
      Close();
      return kConnectFailed;
    }
    if (!platform::ConnectIPv4(socket, address, static_cast<uint16_t>(port & 0xffff))) {
      // EINPROGRESS is the normal answer of a non-blocking connect. errno has to be read before
      // Close can change it.
      if (errno != EINPROGRESS) {
        Close();
        return kConnectFailed;
      }
      pendingConnect_ = 1;
      return kConnectPending;
    }
    pendingConnect_ = 1;  // connected at once (loopback): finish below
  }
  if (pendingConnect_ == 1) {
    // The socket turns writable when the connect has ended either way; SO_ERROR below tells
    // success from failure.
    if (!platform::SocketReady(socket, platform::kWritable, 0)) return kConnectPending;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      Close();
      return kConnectFailed;
    }
    state = kConnected;
    ResetBuffer();
    if (!useTls) {
      pendingConnect_ = 0;
      return kConnectDone;
    }
    if (!PrepareTls()) {
      ReportTlsErrors();
      Close();
      return kConnectFailed;
    }
    // Sends in pieces from a buffer the caller may rebuild between steps.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    pendingConnect_ = 2;
  }
  return StepTlsHandshake();
}

// After a TLS write that answered 0, the same bytes must be offered again, though they may have
// moved in memory. A connection error closes the link, which also discards anything received.
long CSocketLink::SendSome(const char* bytes, int length) {
  if (bytes == nullptr || length <= 0 || socket == platform::kInvalidSocket) return -1;
  if (useTls) {
    if (ssl_ == nullptr) return -1;
    ERR_clear_error();
    const int rc = SSL_write(ssl_, bytes, length);
    if (rc > 0) {
      activityTick = platform::GetTickCount();
      return rc;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    if (ERR_peek_error() != 0) ReportTlsErrors();
    Close();
    return -1;
  }
  long rc;
  do {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the process by default.
    rc = ::send(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0) {
    if (rc > 0) activityTick = platform::GetTickCount();
    return rc;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  Close();
  return -1;
}

void CSocketLink::MarkSent() {
  state = kSent;
  activityTick = platform::GetTickCount();
}

bool CSocketLink::WaitReady(int flags) {
  if (socket == platform::kInvalidSocket) return false;
  int asked = 0;
  if (flags & kWaitRead) {
    // Bytes already decrypted by the TLS layer count as readable.
    if (!(ssl_ != nullptr && SSL_pending(ssl_) > 0)) asked |= platform::kReadable;
  }
  if (flags & kWaitWrite) asked |= platform::kWritable;
  // With nothing left to poll, either decrypted bytes already satisfy the read (true) or no known
  // flag was given (false).
  if (asked == 0) return (flags & (kWaitRead | kWaitWrite)) != 0;
  return platform::SocketReady(socket, asked, 0);
}

bool CSocketLink::SendAll(const char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return false;
  if (socket == platform::kInvalidSocket) return false;
  int sent = 0;
  while (sent < length) {
    if (useTls) {
      if (ssl_ == nullptr) return false;
      ERR_clear_error();
      const int rc = SSL_write(ssl_, bytes + sent, length - sent);
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        activityTick = platform::GetTickCount();
        return false;
      }
      if (err != SSL_ERROR_NONE) {
        ReportTlsErrors();
        return false;
      }
      if (rc <= 0) {
        Close();
        return false;
      }
      sent += rc;
    } else {
      // The socket may take less than offered: 3000 bytes taken 1000 at a time need three rounds,
      // and only then does the state become kSent.
      const long rc = platform::SendSome(socket, bytes + sent, static_cast<size_t>(length - sent));
      if (rc < 0) {
        Close();
        return false;
      }
      sent += static_cast<int>(rc);
    }
  }
  state = kSent;
  activityTick = platform::GetTickCount();
  return true;
}

// Makes one read and reports through the members: ReceivedLength grows, or PeerClosed or
// Overflowed is set. kReceiveAgain means that TLS has no complete record yet; a plain socket
// without data returns kReceiveDone with nothing changed.
int CSocketLink::Receive() {
  activityTick = platform::GetTickCount();
  if (socket == platform::kInvalidSocket) {
    peerClosed_ = true;
    return kReceiveDone;
  }
  size_t room = static_cast<size_t>(buffer_.size() - kSpareBytes) - static_cast<size_t>(received_);
  if (room == 0) {
    const size_t capacity = buffer_.size() - kSpareBytes;
    // An answer that exactly fills the bound is not yet an overflow; only a further read attempt
    // marks it as one.
    if (capacity >= maxReceive_) {
      overflowed_ = true;
      return kReceiveDone;
    }
    // Capacity doubles and the last step is clipped: with a bound of 40000 it goes 16384, 32768,
    // 40000.
    const size_t grown = capacity * 2 < maxReceive_ ? capacity * 2 : maxReceive_;
    buffer_.resize(grown + kSpareBytes, 0);
    room = grown - static_cast<size_t>(received_);
  }
  // Taken only after the resize, which may move the buffer.
  char* at = buffer_.data() + received_;
  if (useTls) {
    if (ssl_ == nullptr) {
      peerClosed_ = true;
      return kReceiveDone;
    }
    const int ask = room > 0x40000000 ? 0x40000000 : static_cast<int>(room);
    ERR_clear_error();
    int rc;
    int err;
    {
      NonBlockingScope scope(socket);  // a record that arrives only in part must not block the thread
      rc = SSL_read(ssl_, at, ask);
      // Asked before the scope ends, because the fcntl that restores the flags could alter errno.
      err = SSL_get_error(ssl_, rc);
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      activityTick = platform::GetTickCount();
      return kReceiveAgain;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      return kReceiveDone;
    }
    if (err != SSL_ERROR_NONE) {
      // A peer that drops the connection without a close notify lands here too.
      if (ERR_peek_error() != 0) ReportTlsErrors();
      peerClosed_ = true;
      return kReceiveDone;
    }
    if (rc > 0) received_ += rc;
    else peerClosed_ = true;
    return kReceiveDone;
  }
  long rc;
  do {
    rc = ::recv(socket, at, room, MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) {
    received_ += static_cast<int32_t>(rc);
  } else if (rc == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    // A return of 0 is an orderly close, and errors other than "no data now" count as closed too.
    peerClosed_ = true;
  }
  return kReceiveDone;
}

// The TLS session goes first because its close notify still needs the open socket. Pointers are
// nulled, so a repeated call frees nothing twice.
void CSocketLink::Close() {
  if (ssl_ != nullptr) {
    if (socket != platform::kInvalidSocket) {
      NonBlockingScope scope(socket);  // a close notify must not wait on a stalled peer
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  // Errors left by the shutdown must not be blamed on the next TLS call of this thread.
  ERR_clear_error();
  platform::CloseSocket(socket);
  pendingConnect_ = 0;
  state = kClosed;
  ResetBuffer();
}

void CSocketLink::ResetBuffer() {
  // A grown buffer is replaced by one of the base size; assign alone would keep the large
  // allocation.
  if (buffer_.size() != static_cast<size_t>(kBufferSize + kSpareBytes)) {
    buffer_.assign(kBufferSize + kSpareBytes, 0);
    buffer_.shrink_to_fit();
  } else {
    std::memset(buffer_.data(), 0, buffer_.size());
  }
  received_ = 0;
  peerClosed_ = false;
  overflowed_ = false;
}
