/*
 * Holds the owner's side of a stream and its main loop. Owner calls put frames into controlQueue_
 * or rawQueue_ or set up sendJob_, all under sendMutex_, and the send thread writes them out.
 * RunConnected starts that thread, then receives, hands frames to HandleFrame and runs Periodic
 * between reads. cbMutex_ guards the sinks and the callback state, which lets Destroy wait for a
 * running callback, and fileMutex_ guards the receiving job and its paths.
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
#include "outside/fastudx/file_writer.h"
#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"
#include "outside/fastudx/udx_engine.h"
#include "outside/fastudx/udx_file_jobs.h"
#include "outside/fastudx/udx_helpers.h"
#include "outside/fastudx/udx_stream_events.h"
#include "outside/fastudx/unchecked_accesses.h"

namespace fastudx {
namespace {

// Bounds the raw data waiting in rawQueue_; messages and control frames are not counted against
// it.
constexpr size_t kRawQueueLimit = 512 * 1024;
// A file this small goes whole with its offer, without waiting a round trip for the receiver's accept:
// on a 100 Mbit/s link it takes about 20 ms, less than the round trip that resuming a partial copy
// of it would save. Larger files wait for the accept and may resume.
constexpr uint64_t kWholeFileBytes = 256 * 1024;

// Who is inside one of the engine's callbacks on this thread; such a thread must not wait for
// another stream's callback to end, or two streams destroying each other would wait forever.
thread_local int tlsInCallback = 0;

}  // namespace

// ---- stream: callbacks ---------------------------------------------------------------------------------

CUdxStream::CUdxStream(CUdxEngine* engine, void* userData, intptr_t userExtra)
    : engine_(engine), userData_(userData), userExtra_(userExtra) {}

// Waits for the main thread, which uses the members until it returns from Finish.
CUdxStream::~CUdxStream() { Join(); }

// The caller holds cbMutex_, under which it has also checked that the stream is not released. The
// counter belongs to the thread, inCallback_ to the stream.
void CUdxStream::EnterCallback() {
  inCallback_ = true;
  ++tlsInCallback;
}

// Takes cbMutex_ itself, so it must be called without it. The flag changes under the lock so that
// a waiter between its test and its sleep cannot miss the notification.
void CUdxStream::LeaveCallback() {
  --tlsInCallback;
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    inCallback_ = false;
  }
  cbCv_.notify_all();
}

// The lock is given up while waiting, which LeaveCallback needs to clear the flag. On the main
// thread the wait would be for the caller itself.
void CUdxStream::WaitCallbacks(std::unique_lock<std::mutex>& lock) {
  if (std::this_thread::get_id() == mainId_.load() || tlsInCallback > 0) return;
  cbCv_.wait(lock, [this] { return !inCallback_; });
}


void CUdxStream::SetFileSink(IUdxFSink* sink) {
  std::unique_lock<std::mutex> lock(cbMutex_);
  fileSink_ = sink;
  // Once a null sink is set and this returns, the old sink is out of use, unless the call came
  // from inside a callback. Setting another sink does not wait for the old one.
  if (!sink) WaitCallbacks(lock);
}

void* CUdxStream::GetUserData() {
  std::lock_guard<std::mutex> lock(cbMutex_);
  return userData_;
}

void CUdxStream::SetUserData(void* user, intptr_t extra) {
  std::lock_guard<std::mutex> lock(cbMutex_);
  userData_ = user;
  userExtra_ = extra;
}

// Lets WaitForAttach go on to RunConnected. False means the stream was released first and will not
// run.
bool CUdxStream::Attach() {
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    if (released_.load()) return false;
    attached_.store(true);
  }
  attachCv_.notify_all();
  return true;
}

// Only the first call does the work; later ones return at once. released_ is set before the wait,
// so no new callback can slip in behind the one being waited for.
void CUdxStream::Destroy() {
  // The stream may be reaped once released and ended; this call keeps it until its last touch.
  busy_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(cbMutex_);
    if (released_.load()) {
      busy_.fetch_sub(1);
      return;
    }
    released_.store(true);
    fileSink_ = nullptr;
    userData_ = nullptr;
    userExtra_ = 0;
    WaitCallbacks(lock);
  }
  // Set after the wait, then each condition is notified, so that a thread asleep on one of them
  // looks at stop_ without waiting out its time.
  stop_.store(true);
  attachCv_.notify_all();
  sendCv_.notify_all();
  spaceCv_.notify_all();
  // Copied because the stream may be deleted as soon as busy_ falls, while the engine must still
  // be woken.
  CUdxEngine* engine = engine_;
  busy_.fetch_sub(1);
  engine->Wake();
}

void CUdxStream::Close() { Destroy(); }

void CUdxStream::Join() {
  if (main_.joinable()) main_.join();
}

// Serves IPv4 peers only: for another family, or before the peer is known, it returns false and
// leaves *out alone.
bool CUdxStream::GetPeerAddr(sockaddr_in* out) {
  if (!out || peer_.ss_family != AF_INET) return false;
  *out = reinterpret_cast<const sockaddr_in&>(peer_);
  return true;
}

void CUdxStream::Reset() {
  bytesSent_.store(0);
  bytesRecv_.store(0);
}

// The arguments count tenths of a second: 30 becomes 3000 ms. Negative values become 0, and 0
// turns off the pings for probeAfter and the dead-link test for deadAfter.
void CUdxStream::SetLinkCheck(int checkPeriod, int probeAfter, int deadAfter) {
  linkCheckMs_.store(std::max(checkPeriod, 0) * 100);
  linkProbeMs_.store(std::max(probeAfter, 0) * 100);
  linkDeadMs_.store(std::max(deadAfter, 0) * 100);
}

void CUdxStream::SetRecvFolder(const char* utf8Folder) {
  std::lock_guard<std::mutex> lock(fileMutex_);
  recvFolder_ = utf8Folder ? utf8Folder : "";
}

// Cancelling a download clears this path again, so it does not carry over to the next file.
void CUdxStream::SetRecvPath(const char* utf8Path) {
  std::lock_guard<std::mutex> lock(fileMutex_);
  recvPath_ = utf8Path ? utf8Path : "";
}

// ---- stream: sending ------------------------------------------------------------------------------------

void CUdxStream::Queue(FrameType type, const std::vector<uint8_t>& payload, uint8_t flags) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, type, flags, payload.data(), payload.size());
  {
    // The frame is built before the lock is taken, so the send thread is held up only for the
    // push.
    std::lock_guard<std::mutex> lock(sendMutex_);
    controlQueue_.push_back(std::move(frame));
  }
  sendCv_.notify_one();
}

// True means queued, not delivered. An empty message is allowed, even with null data; a length
// above kMaxPayload is refused.
bool CUdxStream::SendMsg(const void* data, int length) {
  if (length < 0 || static_cast<uint32_t>(length) > kMaxPayload || (!data && length > 0)) return false;
  if (stop_.load() || released_.load() || sendFailed_.load()) return false;
  std::vector<uint8_t> frame;
  AppendFrame(frame, FrameType::kMessage, 0, data, static_cast<size_t>(length));
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    controlQueue_.push_back(std::move(frame));
  }
  sendCv_.notify_one();
  return true;
}

int CUdxStream::SendRaw(const void* data, int length) {
  if (length <= 0 || !data || stop_.load() || released_.load() || sendFailed_.load()) return 0;
  size_t take;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (rawQueued_ >= kRawQueueLimit) return 0;
    // Takes what fits and returns that count, so the caller must offer the rest again: with 500
    // KiB queued, an offer of 100 KiB is cut to 12 KiB.
    take = std::min(static_cast<size_t>(length), kRawQueueLimit - rawQueued_);
    std::vector<uint8_t> frame;
    AppendFrame(frame, FrameType::kRaw, 0, data, take);
    rawQueue_.push_back(std::move(frame));
    rawQueued_ += take;
  }
  sendCv_.notify_one();
  return static_cast<int>(take);
}

// Wakes at half the limit, not at the first free byte, so that a caller filling the queue wakes
// for a worthwhile amount of room. It returns nothing, so the caller learns from SendRaw whether
// there is room.
void CUdxStream::Wait(int ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(sendMutex_);
  spaceCv_.wait_for(lock, std::chrono::milliseconds(ms),
                    [this] { return rawQueued_ < kRawQueueLimit / 2 || stop_.load(); });
}

// Returns the file's id, or 0 when it cannot be opened, is no regular file, or another file is
// still being sent.
int CUdxStream::SendFile(const char* utf8Path) {
  if (!utf8Path || !*utf8Path || stop_.load() || released_.load() || !connected_.load()) return 0;
  int fd = ::open(utf8Path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  // Checked on the open descriptor, so the size and type are those of the very file that will be
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  auto job = std::make_shared<SendJob>();
  // From here the job owns the descriptor, and its destructor closes it on every way out.
  job->fd = fd;
  job->size = static_cast<uint64_t>(st.st_size);
  std::string path(utf8Path);
  size_t cut = path.find_last_of('/');
  job->name = ValidUtf8(cut == std::string::npos ? path : path.substr(cut + 1));
  bool zip = memoryZip_.load();
  // Both ends must agree: a 200 KiB file goes whole to a peer of version kWholeFileVersion or
  // later, but waits for the accept with an older one, as a 300 KiB file does with either.
  job->whole = job->size <= kWholeFileBytes && peerVersion_.load() >= kWholeFileVersion;
  if (job->whole) {
    // Sent as it stands: the receiver's zip answer would cost the round trip this saves.
    job->state = SendJob::kStreaming;
    job->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  }
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (sendJob_) return 0;  // the job closes the file
    job->id = nextFileId_++;
    FieldWriter w;
    // The zip byte is 1 only for a file that waits for the accept.
    w.U32(job->id).U64(job->size).U8(zip && !job->whole ? 1 : 0).Bytes(job->name);
    std::vector<uint8_t> offer;
    AppendFrame(offer, FrameType::kFileOffer, job->whole ? kFlagWhole : 0, w.data().data(), w.data().size());
    // The offer goes ahead of the data in the same step, so the send thread cannot take data first.
    controlQueue_.push_back(std::move(offer));
    sendJob_ = job;
    // Under the lock, so that the accept, which reads it for the begin event, never finds it stale.
    sendFileSize_.store(static_cast<int64_t>(job->size));
  }
  sendCv_.notify_one();
  return static_cast<int>(job->id);
}

// Returns false when no file is under way in that direction. The peer is told with the file's id
// and a byte that is 1 for an upload and 0 for a download.
bool CUdxStream::Cancel(bool upload) {
  if (upload) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (!sendJob_) return false;
      id = sendJob_->id;
      // The send thread may still hold the job for a chunk it is reading; the file closes when it
      // lets go, and the chunk is dropped because sendJob_ no longer matches.
      sendJob_.reset();
      cancelledSendId_ = id;
    }
    FieldWriter w;
    w.U32(id).U8(1);
    // Called after the lock is released, since Queue takes sendMutex_ itself and the mutex is not
    // recursive.
    Queue(FrameType::kCancel, w.data());
    return true;
  }
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_) return false;
    id = recvJob_->id;
    recvJob_.reset();
    cancelledRecvId_ = id;
    recvPath_.clear();
  }
  FieldWriter w;
  w.U32(id).U8(0);
  Queue(FrameType::kCancel, w.data());
  return true;
}

// ---- stream: running ------------------------------------------------------------------------------------------

void CUdxStream::RunConnected() {
  SetInt(socket_, UDT_RCVTIMEO, kPollMs);
  SetInt(socket_, UDT_SNDTIMEO, kPollMs);
  // Starting from now keeps the dead-link test from counting the time before the stream ran.
  lastHeardMs_ = lastProbeMs_ = lastCheckMs_ = NowMs();
  CCC* cc = nullptr;
  int size = sizeof cc;
  // pace_ stays null when the socket runs another congestion control, which is why each use of it
  // is guarded.
  if (UDT::getsockopt(socket_, 0, UDT_CC, &cc, &size) != UDT::ERROR) pace_ = dynamic_cast<CPaceControl*>(cc);
  if (pace_) pace_->SetTransport(transport_);
  // Started only after pace_ is set, because the send thread reads it without a lock.
  sender_ = std::thread(&CUdxStream::SendLoop, this);
  // The transport's data goes straight into the decoder, and frames are handled where they lie.
  constexpr int kReadBytes = 1 << 20;
  FrameDecoder decoder;
  FrameView frame;
  bool broken = false;
  while (!stop_.load()) {
    int n = TransportRecv(socket_, reinterpret_cast<char*>(decoder.Space(kReadBytes)), kReadBytes);
    int64_t now = NowMs();
    if (n == UDT::ERROR) {
      int code = UDT::getlasterror_code();
      UDT::getlasterror().clear();
      if (code != CUDTException::ETIMEOUT && code != CUDTException::EASYNCRCV) {
        broken = true;
        break;
      }
    } else if (n > 0) {
      lastHeardMs_ = now;
      decoder.Commit(static_cast<size_t>(n));
      while (!stop_.load() && decoder.Next(&frame)) HandleFrame(frame);
      // A stream of bytes that no longer parses has no point to resume from, so the link counts as
      // broken.
      if (decoder.failed()) {
        broken = true;
        break;
      }
    }
    if (sendFailed_.load()) {
      broken = true;
      break;
    }
    // The receive waits at most kPollMs, so this comes round on an idle link as well as on a busy
    // one.
    if (now - lastPeriodicMs_ >= kPollMs) {
      lastPeriodicMs_ = now;
      Periodic(now);
      int dead = linkDeadMs_.load();
      if (dead > 0 && now - lastHeardMs_ > dead) {
        broken = true;
        break;
      }
    }
  }
  connected_.store(false);
  writer_.reset();  // writes what waits
  // An owner who destroyed the stream has set stop_ and is not told of a break.
  if (broken && !stop_.load()) StreamEvent([this](IUdxTcpSink* s) { s->OnStreamBroken(this); });
}

void CUdxStream::ApplyOptions() {
  // The owner's send-rate field becomes the controller's ceiling.
  {
    // Both the main and the send thread come here; the lock keeps appliedRate_ and the two
    // settings made from it in step.
    std::lock_guard<std::mutex> lock(rateMutex_);
    int64_t rate = options_.sendRate.load();
    if (rate != appliedRate_) {
      appliedRate_ = rate;
      // UDT takes -1 for no limit, while the controller's ceiling uses 0 in that case.
      int64_t maxBw = rate > 0 ? rate : -1;
      SetOpt(socket_, UDT_MAXBW, &maxBw, sizeof maxBw);
      if (pace_) pace_->SetCeiling(rate > 0 ? rate : 0);
    }
  }
  if (pace_) {
    pace_->SetPolicy(options_.policy.load(), options_.minRate.load());
    pace_->SetGapReportBytes(options_.gapReportBytes.load());
  }
}

// Runs on the main thread about every kPollMs: applies options, reports send errors, checks the
// link, and updates the trace and the speeds.
void CUdxStream::Periodic(int64_t now) {
  ApplyOptions();
  if (pace_) pace_->Tick();

  // Errors the send thread ran into.
  std::vector<std::pair<uint32_t, int>> errors;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    // Swapped out so that postMutex_ is free again before the sink is called.
    errors.swap(postedSendErrors_);
  }
  for (auto& [id, code] : errors) {
    bool current;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      // The file may have been cancelled, and another begun, since the error was posted; an id
      // that no longer matches is dropped in silence.
      current = sendJob_ && sendJob_->id == id;
      if (current) sendJob_.reset();
    }
    if (!current) continue;
    FieldWriter w;
    w.U32(id).U8(0).U32(static_cast<uint32_t>(code));
    Queue(FrameType::kFileError, w.data());
    // A plain copy, because C++17 does not let a lambda capture a structured binding.
    int c = code;
    FileEvent([c](IUdxFSink* s) { s->OnTransFileErro(c); });
  }

  // Link check: anything from the peer (data or the transport's acknowledgements) counts as alive.
  int checkMs = linkCheckMs_.load();
  int probeMs = linkProbeMs_.load();
  if (linkDeadMs_.load() > 0 && now - lastCheckMs_ >= std::max(checkMs, kPollMs)) {
    lastCheckMs_ = now;
    UDT::TRACEINFO perf{};
    if (UDT::perfmon(socket_, &perf, false) != UDT::ERROR) {
      // Compared with the last total: a change from 100 to 103 proves the peer alive even when no
      // data came, as when this side only sends and gets acknowledgements back.
      int64_t packets = perf.pktRecvTotal + perf.pktRecvACKTotal + perf.pktRecvNAKTotal;
      if (packets != peerPackets_) {
        peerPackets_ = packets;
        lastHeardMs_ = now;
      }
    } else {
      UDT::getlasterror().clear();
    }
  }
  // Both times must have passed, so a silent peer gets one ping per period: with 3000 ms, at about
  // 3000, 6000 and so on, not on every round.
  if (probeMs > 0 && now - lastHeardMs_ >= probeMs && now - lastProbeMs_ >= probeMs) {
    lastProbeMs_ = now;
    Queue(FrameType::kPing, {});
  }

  // FASTUDX_TRACE=1 prints the transport's state once a second, for tuning on real links;
  // FASTUDX_TRACE=MS (2 or more) every MS milliseconds, at most as often as this runs (kPollMs), which
  // shows how a fast stream's start went. Each line begins with the milliseconds of the clock.
  static const char* traceSetting = std::getenv("FASTUDX_TRACE");
  static const bool trace = traceSetting != nullptr;
  // A setting of 200 gives 200 ms; 1, or text that is no number, gives 1000.
  static const int traceEveryMs = trace && std::atoi(traceSetting) > 1 ? std::atoi(traceSetting) : 1000;
  if (trace && now - lastTraceMs_ >= traceEveryMs) {
    lastTraceMs_ = now;
    UDT::TRACEINFO p{};
    int32_t buffered = 0;
    int len = sizeof buffered;
    // Passing true restarts the interval counters, so each line covers the time since the last
    // one. The other perfmon call here passes false to leave them running.
    UDT::perfmon(socket_, &p, true);
    UDT::getsockopt(socket_, 0, UDT_SNDDATA, &buffered, &len);
    std::fprintf(stderr,
                 "fastudx: %lld rtt %.1f ms, period %.1f us (%.0f pkt/s), flight %d, cwnd %d, flow %d, buf %d, "
                 "send %.1f Mbit/s, loss %d, retrans %d | %s\n",
                 static_cast<long long>(now % 100000), p.msRTT, p.usPktSndPeriod,
                 p.usPktSndPeriod > 0 ? 1e6 / p.usPktSndPeriod : 0.0, p.pktFlightSize, p.pktCongestionWindow,
                 p.pktFlowWindow, buffered, p.mbpsSendRate, p.pktSndLoss, p.pktRetrans,
                 pace_ ? pace_->Describe().c_str() : "native");
  }

  // Speeds over about the last second.
  if (now - lastSpeedMs_ >= 250) {
    lastSpeedMs_ = now;
    // Five samples 250 ms apart span four gaps, about 1000 ms. If sent grew by 2,000,000 over that
    // second, the speed is 2,000,000 bytes per second.
    speedSamples_.push_back({now, bytesSent_.load(), bytesRecv_.load()});
    while (speedSamples_.size() > 5) speedSamples_.pop_front();
    const SpeedSample& a = speedSamples_.front();
    const SpeedSample& b = speedSamples_.back();
    // A single sample is both front and back; the test avoids dividing by zero then.
    if (b.ms > a.ms) {
      double secs = static_cast<double>(b.ms - a.ms) / 1000.0;
      // Reset may set the counters back between two samples; the difference is then held at 0 and
      // not negative.
      sendSpeed_.store(static_cast<float>(std::max<int64_t>(b.sent - a.sent, 0) / secs));
      recvSpeed_.store(static_cast<float>(std::max<int64_t>(b.recv - a.recv, 0) / secs));
    }
  }
}

// Runs on the main thread with the payload still inside the decoder's buffer, so a sink that needs
// the data after its callback must copy it.
void CUdxStream::HandleFrame(const FrameView& f) {
  switch (f.type) {
    case FrameType::kMessage: {
      bytesRecv_.fetch_add(static_cast<int64_t>(f.payload.size()));
      const uint8_t* data = f.payload.data();
      int len = static_cast<int>(f.payload.size());
      StreamEvent([this, data, len](IUdxTcpSink* s) { s->OnStreamRead(this, data, len); });
      break;
    }
    // Raw data is only counted towards the receive speed; no sink sees it.
    case FrameType::kRaw:
      bytesRecv_.fetch_add(static_cast<int64_t>(f.payload.size()));
      break;
    case FrameType::kPing:
      // The answer goes through the queue, as the send thread alone writes to the socket by now.
      Queue(FrameType::kPong, {});
      break;
    case FrameType::kFileOffer: OnFileOffer(f); break;
    case FrameType::kFileAccept: OnFileAccept(f); break;
    case FrameType::kFileStart: OnFileStart(f); break;
    case FrameType::kFileData: OnFileData(f); break;
    case FrameType::kFileEnd: OnFileEnd(f); break;
    case FrameType::kFileDone: OnFileDone(f); break;
    case FrameType::kFileError: OnFileErrorFrame(f); break;
    case FrameType::kCancel: OnCancelFrame(f); break;
    case FrameType::kCancelAck: OnCancelAckFrame(f); break;
    // Other types, kPong among them, need no action: their arrival has already renewed
    // lastHeardMs_.
    default: break;
  }
}

}  // namespace fastudx
