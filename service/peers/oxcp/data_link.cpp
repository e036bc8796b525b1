/*
 * Carries typed messages over one UDP stream, with two threads beside the callers. Outgoing
 * messages pass from SendSealed through outbox_ to SendLoop, which numbers, seals and sends them;
 * incoming ones pass from the engine's callback through OnMessage and Unseal to inbox_, where Recv
 * takes them. mutex_ guards the receiving side and the link's state, outMutex_ the outgoing queue,
 * and the two are never held together. DataClient opens the engine and stream, owns the client's
 * link and forwards the engine's callbacks to it. A link must be bound before data flows, and the
 * first fault ends it for good.
 */
#include "service/peers/oxcp/data_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "outside/orvixutil/orvix_util.h"

namespace oxtpwire {

namespace {

// One byte of type and eight of sequence number.
constexpr size_t kHeaderSize = 9;
constexpr size_t kInboxLimit = 16u << 20;
constexpr int64_t kWindowMin = 256 << 10;
constexpr int64_t kWindowMax = 64 << 20;
// Must stay below kWindowMin: acknowledgements every 64 KiB reach a sender before even the
// smallest window of 256 KiB is used up.
constexpr int64_t kAckEvery = 64 << 10;
// What waits for the sending thread: a few chunks, so that reading the next one overlaps sealing this one.
constexpr size_t kOutboxLimit = 1u << 20;
constexpr size_t kSpareBodies = 4;
constexpr size_t kSpareMin = 64 << 10;

void PutSeq(char* p, uint64_t seq) {
  for (int i = 7; i >= 0; --i) *p++ = static_cast<char>((seq >> (8 * i)) & 0xff);
}

// Takes the start of the whole message and skips the type byte, whereas PutSeq is given the place
// of the number itself. Bytes 0 0 0 0 0 0 1 2 after the type give 258.
uint64_t ReadSeq(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 1; i <= 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The two sides pick opposite keys for sealing and opening. Each direction needs its own key and
// salt because both count their messages from 0, and GCM must not meet the same nonce twice under
// one key.
DataLink::DataLink(IUdxTcp* stream, Side side, const SessionKeys* keys)
    : stream_(stream), side_(side), encrypted_(keys != nullptr) {
  if (keys) {
    keys_ = *keys;
    const bool client = side_ == kClient;
    sealKey_ = std::make_unique<GcmKey>(client ? keys_.toService : keys_.toClient,
                                        client ? keys_.saltToService : keys_.saltToClient);
    openKey_ = std::make_unique<GcmKey>(client ? keys_.toClient : keys_.toService,
                                        client ? keys_.saltToClient : keys_.saltToService);
  }
  // Started last, when the keys are in place, since the thread uses them at once. Without a stream
  // there is no thread, and SendSealed refuses every message.
  if (stream_) sender_ = std::thread([this] { SendLoop(); });
}

// Close joins the sending thread first, so nothing is still sealing when the keys are wiped.
DataLink::~DataLink() {
  Close();
  WipeKeys(&keys_);
}

bool DataLink::SendSealed(uint8_t type, std::string body) {
  {
    std::lock_guard<std::mutex> state(mutex_);
    if (ended_ || closed_ || !stream_) return false;
    // Counted when queued, not when sent, so WaitSendable also sees what still waits in the
    // outbox. Only kData counts; control and probe messages use none of the window.
    if (type == kData) dataSent_ += static_cast<int64_t>(body.size());
  }
  std::unique_lock<std::mutex> lock(outMutex_);
  // The limit is tested before the body is added, so a single message larger than the limit still
  // gets through once there is room, and the queue can exceed it by one body.
  outCv_.wait(lock, [this] { return outboxBytes_ < kOutboxLimit || outStop_ || outFailed_; });
  if (outStop_ || outFailed_) return false;
  outboxBytes_ += body.size();
  outbox_.push_back({type, std::move(body)});
  outCv_.notify_all();
  return true;
}

void DataLink::SendLoop() {
  for (;;) {
    Outgoing m;
    {
      std::unique_lock<std::mutex> lock(outMutex_);
      outCv_.wait(lock, [this] { return !outbox_.empty() || outStop_; });
      // The wait passes with an empty queue only when outStop_ is set, so a stop still lets the
      // queued messages go.
      if (outbox_.empty()) return;  // stopped, and all that was queued has gone
      m = std::move(outbox_.front());
      outbox_.pop_front();
    }
    // Runs without outMutex_, so callers can queue the next message while this one is sealed.
    const bool sent = SendOne(m.type, m.body);
    std::lock_guard<std::mutex> lock(outMutex_);
    // Taken off only now, so the message being sent has counted against the limit until it was
    // done. The size must be read before the body is moved to the spares.
    outboxBytes_ -= m.body.size();
    if (m.body.capacity() >= kSpareMin && spareOut_.size() < kSpareBodies) spareOut_.push_back(std::move(m.body));
    if (!sent) {
      // Nothing after a message that could not go may follow it: the peer would find a gap.
      outFailed_ = true;
      outbox_.clear();
      outboxBytes_ = 0;
    }
    outCv_.notify_all();
    if (!sent) break;
  }
  // Reached after the loop has released outMutex_, as Fail takes mutex_.
  Fail("the data stream refused a message");
}

// Lays out header, clear token (BIND only) and sealed or plain body. With keys, a 5-byte body
// takes 9 + 5 + kTagSize bytes, and a BIND holds the token twice. Without keys a BIND holds it
// once, hence the sealed length of 0.
bool DataLink::SendOne(uint8_t type, const std::string& body) {
  const uint64_t seq = sendSeq_++;
  // BIND (seq 0) carries the token in the clear, then sealed: the service finds the session by the one
  // and checks the keys by the other.
  const bool bind = type == kBind;
  const size_t clearLen = bind ? body.size() : 0;
  const size_t sealedLen = encrypted_ ? body.size() + kTagSize : bind ? 0 : body.size();
  const size_t size = kHeaderSize + clearLen + sealedLen;
  // The buffer is kept from message to message: it grows to the largest and is never filled twice.
  if (wire_.size() < size) wire_.resize(size);
  char* w = wire_.data();
  w[0] = static_cast<char>(type);
  PutSeq(w + 1, seq);
  std::memcpy(w + kHeaderSize, body.data(), clearLen);
  if (encrypted_) {
    // The header must be complete by now, since it goes in as associated data: the receiver checks
    // type and number along with the body.
    if (!sealKey_->SealTo(seq, w, kHeaderSize, body.data(), body.size(), w + kHeaderSize + clearLen)) return false;
  } else if (!bind) {
    std::memcpy(w + kHeaderSize, body.data(), body.size());
  }
  // Passes size and not wire_.size(), because the buffer may still end in bytes of an earlier,
  // longer message.
  return stream_->SendMsg(w, static_cast<int>(size));
}

// The buffer still holds the old message's bytes, so the caller must overwrite or resize it before
// sending.
std::string DataLink::SpareBody() {
  std::lock_guard<std::mutex> lock(outMutex_);
  if (spareOut_.empty()) return {};
  std::string body = std::move(spareOut_.back());
  spareOut_.pop_back();
  return body;
}

bool DataLink::Send(uint8_t type, const std::string& body) { return SendSealed(type, body); }

bool DataLink::Send(uint8_t type, std::string&& body) { return SendSealed(type, std::move(body)); }

// BIND is the client's first message, and so seq 0.
bool DataLink::SendBind(const std::string& token) { return side_ == kClient && SendSealed(kBind, token); }

// Checks shape only: length, type and number 0. The token found here serves to look up the
// session; AcceptBind does the comparison.
bool DataLink::BindToken(const uint8_t* data, int length, std::string* token) {
  if (length < static_cast<int>(kHeaderSize + kTokenSize) || data[0] != kBind || ReadSeq(data) != 0) return false;
  token->assign(reinterpret_cast<const char*>(data) + kHeaderSize, kTokenSize);
  return true;
}

// Handles the raw first message in place of OnMessage. With keys, both the clear and the sealed
// token must equal the session's; without keys, any bytes after the token are refused.
bool DataLink::AcceptBind(const uint8_t* data, int length, const std::string& token) {
  std::string got;
  if (!BindToken(data, length, &got) || !EqualConstantTime(got, token)) return false;
  // Cannot wrap below zero, since BindToken has already required a header and a full token.
  const size_t rest = static_cast<size_t>(length) - kHeaderSize - kTokenSize;
  if (encrypted_) {
    std::string opened;
    const std::string aad(reinterpret_cast<const char*>(data), kHeaderSize);
    if (!Open(keys_.toService, keys_.saltToService, 0, aad, reinterpret_cast<const char*>(data) + kHeaderSize + kTokenSize,
              rest, &opened) ||
        !EqualConstantTime(opened, token))
      return false;
  } else if (rest != 0) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // BIND did not pass through Unseal, so its number 0 is marked as used here. Otherwise the
    // client's next message, number 1, would be taken as out of sequence.
    recvSeq_ = 1;
    bound_ = true;
  }
  return SendSealed(kBound, "");
}

bool DataLink::WaitBound(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return bound_ || ended_ || closed_; });
  return bound_ && !ended_;
}

// Calls must come one at a time: mutex_ is released between reading recvSeq_ and advancing it, so
// that opening a large body does not hold up the other threads.
bool DataLink::Unseal(const uint8_t* data, int length, Frame* frame) {
  if (length < static_cast<int>(kHeaderSize)) {
    Fail("a data message shorter than its header");
    return false;
  }
  const uint64_t seq = ReadSeq(data);
  uint64_t want;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    want = recvSeq_;
  }
  // There is no reordering: if 7 is due, both a repeated 6 and an early 8 end the link.
  if (seq != want) {
    Fail("a data message out of sequence (replayed or lost): " + std::to_string(seq) + " for " + std::to_string(want));
    return false;
  }
  frame->type = data[0];
  const char* body = reinterpret_cast<const char*>(data) + kHeaderSize;
  const size_t bodyLen = static_cast<size_t>(length) - kHeaderSize;
  // Small messages leave the spares alone, so a few bytes do not occupy a large buffer.
  if (bodyLen >= kSpareMin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spareIn_.empty()) {
      frame->payload = std::move(spareIn_.back());
      spareIn_.pop_back();
    }
  }
  if (encrypted_) {
    if (!openKey_->Open(seq, reinterpret_cast<const char*>(data), kHeaderSize, body, bodyLen, &frame->payload)) {
      Fail("a data message that fails authentication");
      return false;
    }
  } else {
    frame->payload.assign(body, bodyLen);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Advanced only once the body has been opened, so a message that fails does not use up its
  // number.
  recvSeq_ = seq + 1;
  return true;
}

// Runs on the engine's callback. Binding, acknowledgements, probes and rates are dealt with here;
// other types go to the inbox for Recv.
void DataLink::OnMessage(const uint8_t* data, int length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || closed_) return;
  }
  Frame f;
  if (!Unseal(data, length, &f)) return;
  if (f.type == kBound && side_ == kClient) {
    std::lock_guard<std::mutex> lock(mutex_);
    bound_ = true;
    cv_.notify_all();
    return;
  }
  if (f.type == kAck) {
    Reader r(f.payload);
    const uint64_t consumed = r.U64();
    if (!r.ok()) return Fail("an acknowledgement without its count");
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigned, not added, because the peer sends its running total of consumed bytes.
    dataAcked_ = static_cast<int64_t>(consumed);
    cv_.notify_all();
    return;
  }
  if (f.type == kProbe) {
    uint64_t total = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probeReceived_ += f.payload.size();
      // A first byte of 1 marks the last piece of a probe; until then the pieces are just counted,
      // marker byte included.
      if (f.payload.empty() || f.payload[0] != 1) return;
      total = probeReceived_;
      probeReceived_ = 0;
    }
    // Sent after the lock is released, because SendSealed takes mutex_ itself.
    SendSealed(kProbeAck, Writer().U64(total).Bytes());
    return;
  }
  if (f.type == kProbeAck) {
    Reader r(f.payload);
    const uint64_t total = r.U64();
    std::lock_guard<std::mutex> lock(mutex_);
    probeAcked_ = total;
    probeAnswered_ = true;
    cv_.notify_all();
    return;
  }
  if (f.type == kRate) {
    Reader r(f.payload);
    const uint64_t kbps = r.U64();
    if (!r.ok()) return Fail("a rate message without its rate");
    // The sharing fields are optional: a message that ends after the rate leaves policy, minimum
    // rate and report size as they were.
    if (!r.AtEnd()) {
      LinkSharing sharing;
      sharing.policy = r.U8();
      sharing.minKbps = r.U64();
      sharing.gapReportBytes = r.U32();
      if (!r.ok()) return Fail("a rate message with a damaged sharing");
      SetSharing(sharing);
    }
    SetRate(kbps);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // A full inbox holds this reader, and with it the sender; Close and a broken link release it.
  cv_.wait(lock, [this] { return inboxBytes_ < kInboxLimit || ended_ || closed_; });
  if (ended_ || closed_) return;
  // As with the outbox, the limit is tested before adding, so the inbox may exceed 16 MiB by one
  // message.
  inboxBytes_ += f.payload.size();
  inbox_.push_back(std::move(f));
  cv_.notify_all();
}

void DataLink::OnBroken() { Fail("the data stream broke"); }

void DataLink::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first reason is kept, and a break that comes after Close is not reported as an error.
  if (ended_ || closed_) return;
  ended_ = true;
  error_ = reason;
  orvix::LogError("OXTP data link: %s", reason.c_str());
  cv_.notify_all();
}

// The caller must have finished with the frame it passes in, as its payload may be taken for
// reuse. Messages already queued are still delivered after the link has ended; -1 comes once they
// are gone.
int DataLink::Recv(Frame* frame, int timeoutMs) {
  uint64_t ack = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !inbox_.empty() || ended_ || closed_; });
    if (inbox_.empty()) return (ended_ || closed_) ? -1 : 0;
    // The consumer is done with the frame it held: its buffer takes a later message.
    if (frame->payload.capacity() >= kSpareMin && spareIn_.size() < kSpareBodies)
      spareIn_.push_back(std::move(frame->payload));
    *frame = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= frame->payload.size();
    cv_.notify_all();
    if (frame->type == kData) {
      // With more messages waiting, three of 30,000 bytes bring the unacknowledged count to
      // 90,000, past 65,536, and the third is acknowledged. An emptied inbox acknowledges any
      // smaller rest, so the sender does not wait on bytes already taken.
      dataConsumed_ += static_cast<int64_t>(frame->payload.size());
      // What the consumer has taken opens the sender's window again.
      if (dataConsumed_ - dataAckSent_ >= kAckEvery || inbox_.empty()) {
        dataAckSent_ = dataConsumed_;
        ack = static_cast<uint64_t>(dataConsumed_);
      }
    }
  }
  if (ack) SendSealed(kAck, Writer().U64(ack).Bytes());
  return 1;
}

// The engine counts bytes per second, so 100000 kbit/s becomes 12,500,000. A rate of 0 is not
// passed on: the pause works through WaitSendable, so a sender that skips that call is not paused.
void DataLink::SetRate(uint64_t kbps) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rateKbps_ = kbps;
    cv_.notify_all();
  }
  if (kbps > 0 && stream_) stream_->GetOptions()->sendRate.store(static_cast<int64_t>(kbps * 1000 / 8));
}

uint64_t DataLink::Rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rateKbps_;
}

void DataLink::SetSharing(const LinkSharing& sharing) {
  if (!stream_) return;
  UdxOptions* o = stream_->GetOptions();
  o->policy.store(sharing.policy);
  o->minRate.store(static_cast<int64_t>(sharing.minKbps * 1000 / 8));
  // Capped at 1 MiB before the cast, so a large value from the peer cannot turn negative as an
  // int.
  o->gapReportBytes.store(static_cast<int>(std::min<uint32_t>(sharing.gapReportBytes, 1 << 20)));
}

bool DataLink::SendRate(uint64_t kbps, const LinkSharing* sharing) {
  Writer w;
  w.U64(kbps);
  if (sharing) w.U8(static_cast<uint8_t>(sharing->policy)).U64(sharing->minKbps).U32(sharing->gapReportBytes);
  return SendSealed(kRate, w.Bytes());
}

// Bytes must be above 0, since otherwise no piece carries the final mark and no answer comes. For
// 150,000 the pieces are 65,536, 65,536 and 18,928 bytes, and the last one starts with 1.
uint64_t DataLink::Probe(uint64_t bytes, int timeoutMs) {
  constexpr size_t kPiece = 64 * 1024;
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the first piece goes out, so the answer cannot arrive first and be wiped.
    probeAnswered_ = false;
  }
  uint64_t sent = 0;
  std::string piece(kPiece, '\0');
  while (sent < bytes) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, bytes - sent)));
    sent += piece.size();
    piece[0] = sent >= bytes ? 1 : 0;
    if (!SendSealed(kProbe, piece)) return 0;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // A total that differs from what was sent counts as no answer.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return probeAnswered_ || ended_ || closed_; }) ||
      !probeAnswered_ || probeAcked_ != sent)
    return 0;
  // Covers queueing, sending and the answer's way back. 150,000 bytes in 12 ms give 100,000
  // kbit/s.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ms > 0 ? static_cast<uint64_t>(static_cast<double>(sent) * 8.0 / ms) : 0;  // bytes*8/ms = kbit/s
}

bool DataLink::WaitSendable(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A quarter second of the rate may be unconfirmed: enough for a long link's round trip at the
  // rate the job asked for, little enough that a pause stops the data soon.
  auto window = [this] {
    // At 100000 kbit/s the window is 3,125,000 bytes. Below about 8,389 kbit/s the minimum of 256
    // KiB applies, and above about 2,147,483 kbit/s the maximum of 64 MiB.
    return std::clamp<int64_t>(static_cast<int64_t>(rateKbps_ * 1000 / 8 / 4), kWindowMin, kWindowMax);
  };
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return ended_ || closed_ || (rateKbps_ != 0 && dataSent_ - dataAcked_ < window());
  });
  // Tested again because the wait also ends on a timeout or when the link has ended.
  return !ended_ && !closed_ && rateKbps_ != 0 && dataSent_ - dataAcked_ < window();
}

bool DataLink::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_ || closed_;
}

std::string DataLink::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// The order matters: closed_ releases waiting readers and a callback held by a full inbox,
// outStop_ lets the sending thread finish, and only after the join is the stream destroyed, since
// that thread uses it. It must not be called from the sending thread, which it joins. A second
// call returns at once.
void DataLink::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  // What was queued before goes out first (a download's END, an answer); the sending thread never waits
  // on the peer, so this ends soon.
  {
    std::lock_guard<std::mutex> lock(outMutex_);
    outStop_ = true;
    outCv_.notify_all();
  }
  if (sender_.joinable()) sender_.join();
  // The engine waits for a callback in progress, which the notify above has released.
  if (stream_) stream_->Destroy();
  stream_ = nullptr;
}

// ---- DataClient -----------------------------------------------------------------------------------

DataClient::~DataClient() { Close(); }

// The returned link stays owned by this object and is deleted in Close, so callers must not delete
// it. The stream and the binding are waited for in turn: with timeoutMs 5000 that is up to 6
// seconds and then up to 5 more.
DataLink* DataClient::Connect(EngineFactory factory, const std::string& host, uint16_t port, const SessionKeys* keys,
                              const std::string& token, int timeoutMs, std::string* reason, int datagramSize,
                              bool ipv6) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connectResult_ = -1;  // a client may connect again after Close
  }
  engine_ = factory ? factory() : nullptr;
  if (!engine_) return *reason = "no UDP engine", nullptr;
  engine_->SetSink(this);
  if (datagramSize != 0 && !engine_->SetDatagramSize(datagramSize))
    return *reason = "a datagram size outside 576 to 1500 bytes", nullptr;
  // A colon in the host means an IPv6 address, so the engine is bound to "::" even when ipv6 is
  // false.
  if (!engine_->Create(ipv6 || host.find(':') != std::string::npos ? "::" : nullptr, 0)) return *reason = "the UDP port cannot be bound", nullptr;
  IUdxTcp* stream = engine_->Connect(host.c_str(), port, 0, nullptr, 0, 0, 0, std::max(1, timeoutMs / 100), nullptr, 0, 0);
  if (!stream) return *reason = "the UDP stream cannot be opened", nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs + 1000), [this] { return connectResult_ >= 0; });
    // The value is -1 while no result has come, and otherwise the code OnStreamConnect was given.
    if (connectResult_ != kUdxConnectOk) {
      *reason = connectResult_ < 0 ? "no answer on the UDP port" : "the UDP port refused the stream";
      return nullptr;  // a failed stream is released by the engine
    }
  }
  auto* link = new DataLink(stream, DataLink::kClient, keys);
  {
    // Set before Attach, so that callbacks from then on find the link. OnStreamRead drops a
    // message while link_ is null, and the missing number would later end the link.
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = link;
  }
  stream->SetLinkCheck(10, 30, 150);
  stream->Attach();
  if (!link->SendBind(token) || !link->WaitBound(timeoutMs)) {
    *reason = link->Ended() && !link->Error().empty() ? link->Error() : "the UDP stream was not bound";
    // The reason is copied out first, because Close deletes the link that holds it.
    Close();
    return nullptr;
  }
  return link;
}

// The link is taken out under the lock but closed outside it: closing waits for a callback in
// progress, and that callback may need mutex_. The stream goes before the engine it came from.
void DataClient::Close() {
  DataLink* link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
    link_ = nullptr;
  }
  if (link) {
    link->Close();
    delete link;
  }
  if (engine_) engine_->Destroy();
  engine_ = nullptr;
}

void DataClient::OnStreamConnect(IUdxTcp*, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectResult_ = error;
  cv_.notify_all();
}

void DataClient::OnStreamBroken(IUdxTcp*) {
  DataLink* link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
  }
  if (link) link->OnBroken();
}

// Forwards without holding mutex_, as OnMessage may wait on a full inbox and Close must still get
// the lock to release it. The copied pointer stays valid, because Close waits for this callback
// before it deletes the link.
void DataClient::OnStreamRead(IUdxTcp*, const uint8_t* data, int length) {
  DataLink* link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
  }
  if (link) link->OnMessage(data, length);
}

}  // namespace oxtpwire
