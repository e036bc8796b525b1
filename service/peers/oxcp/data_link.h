#pragma once
// One session's data stream between oxcp and the service's OXTP endpoint, over a stream of the
// reliable-UDP engine; the same class at both ends.
//
// A message is [type u8][seq u64, big-endian][body]. With keys the body is sealed (AES-128-GCM, the
// header as associated data) and seq must be the next one of its direction, so that a changed, replayed
// or reordered message ends the link with a logged reason instead of reaching a file. The first message
// of a client binds the stream to its TCP session: BIND carries the session's token in the clear (to find
// the session) and, with keys, a sealed copy of it (to prove the sender holds them).
//
// Received messages wait in a queue bounded in bytes: a full queue holds the engine's reader, and so the
// sender, back; a slow disk never makes memory grow. The receiver acknowledges the data its consumer has
// taken (ACK), and a sender waits (WaitSendable) while more than a quarter second of its rate is
// unacknowledged: the engine's own buffer takes megabytes at once, and without the window a pause or a
// new rate would act only after all of it had drained. RATE messages are acted on by the link itself,
// never put in that queue: the side that sends the data takes the rate its peer asks for, and with it how
// to share the link (policy, minimum rate) and the size of the receiver's repeated loss reports.
//
// What a side sends waits in a short queue (about a megabyte) for the link's sending thread, which seals
// each message and hands it to the engine in order, so a message's sequence number is its place in that
// queue. The thread that reads the file goes on to the next chunk while the last one is sealed. Message
// bodies are handed back for the next chunk (SpareBody), and received ones are kept for the next
// message, so that neither side takes and faults in a new buffer for every message.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/fastudx/fastudx.h"
#include "service/peers/oxcp/oxtp_wire.h"

namespace oxtpwire {

// How a stream shares its link: a UdxPolicy, the rate a low stream keeps, and the bytes of a repeated
// loss report (0: the engine's default).
struct LinkSharing {
  int policy = kUdxPolicyFair;
  uint64_t minKbps = 0;
  uint32_t gapReportBytes = 0;
};

class DataLink {
 public:
  enum Side { kClient, kService };
  // keys null: the link is in the clear (-T).
  DataLink(IUdxTcp* stream, Side side, const SessionKeys* keys);
  ~DataLink();
  DataLink(const DataLink&) = delete;
  DataLink& operator=(const DataLink&) = delete;

  // ---- binding ----
  bool SendBind(const std::string& token);
  // The token in a BIND message, read before the session (and its keys) is known.
  static bool BindToken(const uint8_t* data, int length, std::string* token);
  // The service side checks the BIND (its seal with keys) and answers BOUND.
  bool AcceptBind(const uint8_t* data, int length, const std::string& token);
  // The client side waits for BOUND.
  bool WaitBound(int timeoutMs);

  // ---- data ----
  // Queues a message; false when the link has ended. A full queue holds the caller until the link's
  // sending thread has sealed what is ahead (it never waits on the peer).
  bool Send(uint8_t type, const std::string& body);
  bool Send(uint8_t type, std::string&& body);
  // A buffer of a message already sent, its size and capacity kept (empty when none waits): a caller
  // that fills it to the same size writes no byte twice.
  std::string SpareBody();
  // True once the link takes data now (not paused, little queued ahead of the wire); false after
  // timeoutMs or when the link has ended.
  bool WaitSendable(int timeoutMs);
  // 1 a message, 0 nothing within timeoutMs, -1 the link has ended (Error says why).
  int Recv(Frame* frame, int timeoutMs);

  // ---- rate ----
  // Kilobits per second of what this side sends; 0 pauses it.
  void SetRate(uint64_t kbps);
  uint64_t Rate() const;
  // How this side's stream shares the link, and what its repeated loss reports may hold.
  void SetSharing(const LinkSharing& sharing);
  // Asks the peer to send at this rate (and to share the link so).
  bool SendRate(uint64_t kbps, const LinkSharing* sharing = nullptr);

  // ---- path bandwidth ----
  // Sends bytes of probe data that the peer counts and drops, and gives the kilobits per second the
  // path took them at (0 when no answer came within timeoutMs).
  uint64_t Probe(uint64_t bytes, int timeoutMs);

  // ---- engine callbacks ----
  void OnMessage(const uint8_t* data, int length);
  void OnBroken();

  bool Ended() const;
  std::string Error() const;
  bool Encrypted() const { return encrypted_; }
  // Ends the link and releases the stream; no callback reaches the link afterwards.
  void Close();

 private:
  bool SendSealed(uint8_t type, std::string body);
  // The sending thread: seals (with keys) and sends what the queue holds, in order, until Close has
  // been called and the queue is empty, or the stream fails.
  void SendLoop();
  bool SendOne(uint8_t type, const std::string& body);
  // Opens a received message; false (and the link ends) on any fault.
  bool Unseal(const uint8_t* data, int length, Frame* frame);
  void Fail(const std::string& reason);

  IUdxTcp* stream_;
  const Side side_;
  const bool encrypted_;
  SessionKeys keys_{};
  // The data path's keys, each direction's schedule made once (null in the clear).
  std::unique_ptr<GcmKey> sealKey_, openKey_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> inbox_;
  size_t inboxBytes_ = 0;
  bool ended_ = false, closed_ = false, bound_ = false;
  std::string error_;
  uint64_t recvSeq_ = 0;
  uint64_t rateKbps_ = 0;
  // Data bytes sent and confirmed taken by the peer's consumer; their difference is held to a window.
  int64_t dataSent_ = 0, dataAcked_ = 0;
  int64_t dataConsumed_ = 0, dataAckSent_ = 0;
  uint64_t probeReceived_ = 0;
  uint64_t probeAcked_ = 0;
  bool probeAnswered_ = false;
  // Bodies of received messages that the consumer has taken, for the next messages' payloads.
  std::vector<std::string> spareIn_;

  struct Outgoing {
    uint8_t type;
    std::string body;
  };
  std::mutex outMutex_;
  std::condition_variable outCv_;
  std::deque<Outgoing> outbox_;
  size_t outboxBytes_ = 0;
  bool outStop_ = false, outFailed_ = false;
  std::vector<std::string> spareOut_;
  // Only the sending thread touches these: the next sequence number and the message being formed.
  uint64_t sendSeq_ = 0;
  std::string wire_;
  std::thread sender_;
};

// The client's engine and its one stream to the endpoint's UDP port. The engine comes from the factory,
// so that a program may load the engine's library only when it needs a stream.
class DataClient : private IUdxTcpSink {
 public:
  using EngineFactory = IUdxEngine* (*)();
  DataClient() = default;
  ~DataClient();
  // Opens the stream and binds it; null and a reason when it cannot. ipv6 (or a host that is an IPv6
  // address) takes an IPv6 engine; datagramSize 0 is the engine's default.
  DataLink* Connect(EngineFactory factory, const std::string& host, uint16_t port, const SessionKeys* keys,
                    const std::string& token, int timeoutMs, std::string* reason, int datagramSize = 0,
                    bool ipv6 = false);
  void Close();

 private:
  void OnStreamConnect(IUdxTcp* stream, int error) override;
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override;

  IUdxEngine* engine_ = nullptr;
  DataLink* link_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  int connectResult_ = -1;
};

}  // namespace oxtpwire
