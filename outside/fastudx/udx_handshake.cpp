/*
 * Takes a stream from a bare socket to running and down again, on the stream's own main thread.
 * The connecting side resolves the address, connects, sends a hello with magic, version and
 * channel name, and reads an answer whose first number is 0 for yes. The accepting side reads that
 * hello, asks the accept sink, and answers. On success either side waits for the owner to attach
 * and then stays in RunConnected; every path ends in Finish.
 */
#include "outside/fastudx/udx_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outside/fastudx/file_crc.h"
#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"
#include "outside/fastudx/udx_engine.h"
#include "outside/fastudx/udx_file_jobs.h"
#include "outside/fastudx/udx_helpers.h"
#include "outside/fastudx/udx_stream_events.h"
#include "outside/fastudx/unchecked_accesses.h"

namespace fastudx {
namespace {

// An accepted socket whose hello is not complete by then is given up, so a silent peer does not
// hold its thread.
constexpr int kHelloWaitMs = 5000;
constexpr int kDefaultConnectMs = 5000;

}  // namespace

// ---- stream: connecting -----------------------------------------------------------------------------------

void CUdxStream::StartOutgoing(std::string address, int port, int connectTimeMs, std::string channel, int option) {
  main_ = std::thread(&CUdxStream::MainOutgoing, this, std::move(address), port, connectTimeMs, std::move(channel),
                      option);
}

void CUdxStream::StartAccepted(UDTSOCKET socket) {
  // Set before the thread starts, so MainAccepted finds the socket without a lock.
  socket_ = socket;
  main_ = std::thread(&CUdxStream::MainAccepted, this);
}

// Writes past the queues on the calling thread. That holds only while sender_ is not running:
// later, two threads would mix their bytes on one socket, so frames then go through Queue.
bool CUdxStream::SendDirect(FrameType type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, type, 0, payload.data(), payload.size());
  return SendAll(socket_, transport_, pace_, frame.data(), frame.size(), stop_);
}

// Reads in two steps, first the header, then the length it names, and never past the frame's end:
// bytes that follow belong to the decoder in RunConnected and would be lost here.
bool CUdxStream::ReadFrame(Frame* frame, int64_t deadlineMs) {
  // Only used before the stream runs, when the peer sends nothing but the handshake.
  FrameDecoder decoder;
  uint8_t byte[256];
  size_t need = kHeaderSize;
  std::vector<uint8_t> got;
  while (!stop_.load() && NowMs() < deadlineMs) {
    int n = TransportRecv(socket_, reinterpret_cast<char*>(byte), static_cast<int>(std::min(need - got.size(), sizeof byte)));
    if (n == UDT::ERROR) {
      int code = UDT::getlasterror_code();
      UDT::getlasterror().clear();
      // A time-out only gives the loop a chance to look at stop_ and the deadline again.
      if (code == CUDTException::ETIMEOUT || code == CUDTException::EASYNCRCV) continue;
      return false;
    }
    got.insert(got.end(), byte, byte + n);
    if (got.size() == kHeaderSize && need == kHeaderSize) {
      // The length is little-endian in bytes 4 to 7: 2C 01 00 00 is 44 + 256 = 300, so need
      // becomes kHeaderSize + 300.
      uint32_t len = got[4] | (got[5] << 8) | (got[6] << 16) | (static_cast<uint32_t>(got[7]) << 24);
      // Bounds what a peer's length field can make this gather before the handshake is through.
      if (len > 4096) return false;
      need = kHeaderSize + len;
    }
    if (got.size() == need) {
      decoder.Feed(got.data(), got.size());
      return decoder.Next(frame);
    }
  }
  return false;
}

void CUdxStream::MainOutgoing(std::string address, int port, int connectTimeMs, std::string channel, int option) {
  // Stored first, so that WaitCallbacks can tell when it is called from this thread.
  mainId_.store(std::this_thread::get_id());
  int64_t deadline = NowMs() + (connectTimeMs > 0 ? connectTimeMs : kDefaultConnectMs);
  int error = kUdxConnectOk;
  sockaddr_storage to{};
  if (!Resolve(address, port, engine_->family(), &to)) {
    error = kUdxConnectBadAddress;
  } else if (!channel.empty() && !engine_->ChannelKnown(address, port, channel)) {
    error = kUdxConnectNoChannel;
  } else {
    socket_ = engine_->NewSocket(option);
    if (socket_ == UDT::INVALID_SOCK) error = kUdxConnectSocket;
  }
  if (error == kUdxConnectOk) {
    // Connect without blocking, so that a destroy ends the attempt at once.
    SetBool(socket_, UDT_RCVSYN, false);
    if (UDT::connect(socket_, reinterpret_cast<sockaddr*>(&to), static_cast<int>(AddrLen(to.ss_family))) == UDT::ERROR) {
      UDT::getlasterror().clear();
      error = kUdxConnectRefused;
    }
    // CONNECTED is tested before the deadline, so a link made at the last moment still counts.
    while (error == kUdxConnectOk) {
      UDTSTATUS st = UDT::getsockstate(socket_);
      if (st == CONNECTED) break;
      if (stop_.load()) error = kUdxConnectClosed;
      else if (st != CONNECTING && st != OPENED) error = kUdxConnectRefused;
      else if (NowMs() >= deadline) error = kUdxConnectTimeout;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // ReadFrame relies on a receive that waits; without this it would spin until its deadline.
    SetBool(socket_, UDT_RCVSYN, true);
  }
  if (error == kUdxConnectOk) {
    peer_ = to;
    transport_ = TransportOf(socket_);
    FieldWriter hello;
    hello.U32(kHelloMagic).U32(kProtocolVersion).Bytes(channel);
    Frame answer;
    // The answer gets at least a second of its own: with a limit of 5000 ms and a link made after
    // 4800, it may take 1000 ms, not 200.
    if (!SendDirect(FrameType::kHello, hello.data())) {
      error = kUdxConnectRefused;
    } else if (!ReadFrame(&answer, std::max(deadline, NowMs() + 1000))) {
      error = stop_.load() ? kUdxConnectClosed : kUdxConnectTimeout;
    } else {
      FieldReader r(answer.payload.data(), answer.payload.size());
      uint32_t result = 1, version = 1;
      if (answer.type != FrameType::kHelloAck || !r.U32(&result) || result != 0) error = kUdxConnectRefused;
      // An answer that ends after the result leaves peerVersion_ as it was.
      if (r.U32(&version)) peerVersion_.store(version);
    }
  }
  if (error == kUdxConnectOk) {
    connected_.store(true);
    StreamEvent([this](IUdxTcpSink* s) { s->OnStreamConnect(this, kUdxConnectOk); });
    if (WaitForAttach()) RunConnected();
  } else {
    if (socket_ != UDT::INVALID_SOCK) ForgetConnect(TransportOf(socket_));
    StreamEvent([this, error](IUdxTcpSink* s) { s->OnStreamConnect(this, error); });
    released_.store(true);  // a failed stream is the engine's to release
  }
  Finish();
}

void CUdxStream::MainAccepted() {
  mainId_.store(std::this_thread::get_id());
  SetBool(socket_, UDT_RCVSYN, true);
  SetBool(socket_, UDT_SNDSYN, true);
  SetInt(socket_, UDT_RCVTIMEO, kPollMs);
  SetInt(socket_, UDT_SNDTIMEO, kPollMs);
  int len = sizeof peer_;
  UDT::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer_), &len);
  transport_ = TransportOf(socket_);
  Frame hello;
  bool ok = ReadFrame(&hello, NowMs() + kHelloWaitMs) && hello.type == FrameType::kHello;
  if (ok) {
    FieldReader r(hello.payload.data(), hello.payload.size());
    uint32_t magic = 0, version = 0;
    ok = r.U32(&magic) && r.U32(&version) && magic == kHelloMagic && version >= 1;
    peerVersion_.store(version);
    channelName_ = r.Rest();
  }
  if (ok) {
    connected_.store(true);
    IUdxAcceptSink* sink = engine_->acceptSink();
    bool keep = false;
    {
      // Testing released_ and entering the callback under one lock means that Destroy either
      // prevents the call or sees it running.
      std::lock_guard<std::mutex> lock(cbMutex_);
      if (!released_.load() && sink) EnterCallback();
      else sink = nullptr;
    }
    if (sink) {
      keep = sink->OnStreamAccept(this);
      LeaveCallback();
    }
    FieldWriter w;
    // A refused peer is answered too, with 1, so it learns of it at once and need not wait for its
    // time-out.
    w.U32(keep && !released_.load() ? 0 : 1).U32(kProtocolVersion);
    ok = SendDirect(FrameType::kHelloAck, w.data()) && keep;
  }
  if (ok && WaitForAttach()) {
    RunConnected();
  } else {
    connected_.store(false);
    released_.store(true);
  }
  Finish();
}

// Has no time limit: it ends when the owner attaches or destroys the stream, or when the stream
// stops. A destroy wins over an attach that came before it.
bool CUdxStream::WaitForAttach() {
  std::unique_lock<std::mutex> lock(cbMutex_);
  attachCv_.wait(lock, [this] { return attached_.load() || released_.load() || stop_.load(); });
  return attached_.load() && !released_.load() && !stop_.load();
}

// The send thread is joined before the jobs are dropped and the socket closed, since it uses both.
void CUdxStream::Finish() {
  connected_.store(false);
  stop_.store(true);
  sendCv_.notify_all();
  spaceCv_.notify_all();
  if (sender_.joinable()) sender_.join();
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendJob_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    recvJob_.reset();
  }
  if (socket_ != UDT::INVALID_SOCK) {
    UDT::close(socket_);
    socket_ = UDT::INVALID_SOCK;
  }
  // Set last, when nothing of the stream's work is left, and before the engine is woken to look at
  // it.
  finished_.store(true);
  engine_->Wake();
}

}  // namespace fastudx
