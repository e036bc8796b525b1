#pragma once
// One client TCP connection to the service, optionally wrapped in TLS, that a network request job uses
// for one request and its answer. The owner polls WaitReady before each SendAll or Receive; reads never
// block. Received bytes collect in the link's buffer: 16384 bytes (plus spare) held from construction,
// grown only when an answer is longer, up to a bound.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/socket.h"

// Once per process before the first TLS connection; safe to call again (also across runs of the restart
// loop). The library's cleanup is never called: a later run in the same process still needs it.
void InitTlsLibrary();

class CSocketLink {
 public:
  static constexpr int kBufferSize = 16384;
  static constexpr int kSpareBytes = 10;
  // Sane upper bound of one answer; past it the link stops reading (Overflowed()).
  static constexpr size_t kDefaultMaxReceive = 16u << 20;

  enum State : int32_t { kClosed = 0, kConnected = 1, kSent = 2 };
  enum WaitFlags : int { kWaitRead = 1, kWaitWrite = 2 };
  enum ReceiveResult : int { kReceiveDone = 1, kReceiveAgain = 2 };

  CSocketLink();
  ~CSocketLink();
  CSocketLink(const CSocketLink&) = delete;
  CSocketLink& operator=(const CSocketLink&) = delete;

  bool Connect();
  bool WaitReady(int flags);
  bool SendAll(const char* bytes, int length);

  // The same connection for a loop of short steps that must never block: ConnectStep starts the
  // connect (and the TLS handshake) and is called again while it answers kConnectPending; SendSome
  // sends what the socket takes now. The socket stays non-blocking. Name resolution still blocks.
  enum ConnectProgress : int { kConnectDone = 0, kConnectPending = 1, kConnectFailed = 2 };
  ConnectProgress ConnectStep();
  // Bytes taken (0 when the socket is full for now), or -1 when the connection failed.
  long SendSome(const char* bytes, int length);
  // Marks the request as out (state kSent) once every byte has gone with SendSome.
  void MarkSent();
  int Receive();
  void Close();

  // Trust store of certificate verification: a CA file set here wins, then the environment variable
  // CORVANE_CA_FILE, then the system's default roots. Process-wide; empty restores the default.
  static void SetTrustFile(const std::string& caFile);
  static std::string TrustFile();

  const char* Data() const { return buffer_.data(); }
  int32_t ReceivedLength() const { return received_; }
  // The last read found the connection closed by the peer (or failed): no more bytes will come.
  bool PeerClosed() const { return peerClosed_; }
  bool Overflowed() const { return overflowed_; }
  void SetMaxReceive(size_t bytes) { maxReceive_ = bytes < kBufferSize ? kBufferSize : bytes; }
  bool HasTlsSession() const { return ssl_ != nullptr; }

  // Set directly by the owner.
  platform::SocketHandle socket = platform::kInvalidSocket;
  int32_t state = kConnected;
  uint32_t activityTick = 0;
  int32_t idleTimeout = 5000;
  std::string host;
  int32_t port = 0;
  bool useTls = false;

 private:
  bool StartTls();
  bool PrepareTls();
  ConnectProgress StepTlsHandshake();
  void ResetBuffer();

  SSL* ssl_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::vector<char> buffer_;
  int32_t received_ = 0;
  size_t maxReceive_ = kDefaultMaxReceive;
  bool peerClosed_ = false;
  bool overflowed_ = false;
  // ConnectStep: 0 idle, 1 TCP connect under way, 2 TLS handshake under way.
  int pendingConnect_ = 0;
};
