#include "outside/fastudx/udx_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "outside/fastudx/file_crc.h"
#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"

namespace fastudx {
namespace {

constexpr int kPollMs = 50;                 // longest a stream thread sleeps before it looks around
constexpr size_t kChunk = 128 * 1024;       // file data per frame
constexpr size_t kRawQueueLimit = 512 * 1024;
constexpr int kHelloWaitMs = 5000;
constexpr int kDefaultConnectMs = 5000;
constexpr int kMss = 1500;
// Packets that may leave back to back after a pause: a request, a reply or a small file whole.
constexpr int kBurstPackets = 32;

// Names cross the link as UTF-8: a local name whose bytes are not UTF-8 is announced with U+FFFD in place
// of each byte of an invalid sequence (the receiver's side may name its copy as it knows it).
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
      ++i;
    }
  }
  return out;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Who is inside one of the engine's callbacks on this thread; such a thread must not wait for
// another stream's callback to end, or two streams destroying each other would wait forever.
thread_local int tlsInCallback = 0;

// UDT's process-wide start and clean-up, counted over the engines.
std::mutex gUdtMutex;
int gUdtUsers = 0;
std::set<int> gPortsInUse;

void UdtAcquire() {
  std::lock_guard<std::mutex> lock(gUdtMutex);
  if (gUdtUsers++ == 0) UDT::startup();
}

void UdtRelease() {
  std::lock_guard<std::mutex> lock(gUdtMutex);
  if (--gUdtUsers == 0) UDT::cleanup();
}

#ifdef __SANITIZE_THREAD__
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

// Around the calls that copy data into and out of the transport's buffers. The transport hands its
// buffers between threads in ways the race detector cannot see; each copy then counts as a race that
// a suppression must match, and matching costs so much per packet that a stream under the detector
// slows to a few packets a second. Copies on this side of the call are ours and stay checked.
class TransportCopy {
 public:
#ifdef __SANITIZE_THREAD__
  TransportCopy() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~TransportCopy() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  TransportCopy() = default;
#endif
  TransportCopy(const TransportCopy&) = delete;
  TransportCopy& operator=(const TransportCopy&) = delete;
};

int TransportSend(UDTSOCKET s, const char* data, int length) {
  [[maybe_unused]] TransportCopy quiet;
  return UDT::send(s, data, length, 0);
}

int TransportRecv(UDTSOCKET s, char* data, int length) {
  [[maybe_unused]] TransportCopy quiet;
  return UDT::recv(s, data, length, 0);
}

void SetOpt(UDTSOCKET s, UDTOpt opt, const void* value, int size) { UDT::setsockopt(s, 0, opt, value, size); }
void SetBool(UDTSOCKET s, UDTOpt opt, bool v) { SetOpt(s, opt, &v, sizeof v); }
void SetInt(UDTSOCKET s, UDTOpt opt, int v) { SetOpt(s, opt, &v, sizeof v); }

// The last component of a name the peer sent: never a folder, never up the tree.
std::string SafeFileName(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) return {};
  return base;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return {};
  std::string f = folder;
  // Folders handed over with a trailing backslash name the same folder here.
  while (f.size() > 1 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  return f + "/" + name;
}

// CRC-32 of the first length bytes of an open file; false when they cannot be read.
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

// An address of the engine's family: an IPv6 engine reaches IPv6 peers only.
bool Resolve(const std::string& address, int port, int family, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = family;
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

}  // namespace

// ---- file jobs --------------------------------------------------------------------------------------

struct CUdxStream::SendJob {
  enum State { kOffered, kStreaming, kAwaitDone };
  ~SendJob() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t next = 0;
  std::string name;
  State state = kOffered;
  bool zip = false;
  uint32_t crc = 0;
};

struct CUdxStream::RecvJob {
  enum State { kAwaitStart, kReceiving };
  ~RecvJob() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t have = 0;  // length of the partial file found
  uint64_t pos = 0;
  std::string name;
  State state = kAwaitStart;
  bool zip = false;
  uint32_t crc = 0;
};

// ---- stream: callbacks ---------------------------------------------------------------------------------

CUdxStream::CUdxStream(CUdxEngine* engine, void* userData, intptr_t userExtra)
    : engine_(engine), userData_(userData), userExtra_(userExtra) {}

CUdxStream::~CUdxStream() { Join(); }

void CUdxStream::EnterCallback() {
  inCallback_ = true;
  ++tlsInCallback;
}

void CUdxStream::LeaveCallback() {
  --tlsInCallback;
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    inCallback_ = false;
  }
  cbCv_.notify_all();
}

void CUdxStream::WaitCallbacks(std::unique_lock<std::mutex>& lock) {
  if (std::this_thread::get_id() == mainId_.load() || tlsInCallback > 0) return;
  cbCv_.wait(lock, [this] { return !inCallback_; });
}

template <typename F>
void CUdxStream::StreamEvent(F&& f) {
  IUdxTcpSink* sink;
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    sink = engine_->sink();
    if (released_.load() || !sink) return;
    EnterCallback();
  }
  f(sink);
  LeaveCallback();
}

template <typename F>
void CUdxStream::FileEvent(F&& f) {
  IUdxFSink* sink;
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    sink = fileSink_;
    if (released_.load() || !sink) return;
    EnterCallback();
  }
  f(sink);
  LeaveCallback();
}

void CUdxStream::SetFileSink(IUdxFSink* sink) {
  std::unique_lock<std::mutex> lock(cbMutex_);
  fileSink_ = sink;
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

bool CUdxStream::Attach() {
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    if (released_.load()) return false;
    attached_.store(true);
  }
  attachCv_.notify_all();
  return true;
}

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
  stop_.store(true);
  attachCv_.notify_all();
  sendCv_.notify_all();
  spaceCv_.notify_all();
  CUdxEngine* engine = engine_;
  busy_.fetch_sub(1);
  engine->Wake();
}

void CUdxStream::Close() { Destroy(); }

void CUdxStream::Join() {
  if (main_.joinable()) main_.join();
}

bool CUdxStream::GetPeerAddr(sockaddr_in* out) {
  if (!out || peer_.ss_family != AF_INET) return false;
  *out = reinterpret_cast<const sockaddr_in&>(peer_);
  return true;
}

void CUdxStream::Reset() {
  bytesSent_.store(0);
  bytesRecv_.store(0);
}

void CUdxStream::SetLinkCheck(int checkPeriod, int probeAfter, int deadAfter) {
  linkCheckMs_.store(std::max(checkPeriod, 0) * 100);
  linkProbeMs_.store(std::max(probeAfter, 0) * 100);
  linkDeadMs_.store(std::max(deadAfter, 0) * 100);
}

void CUdxStream::SetRecvFolder(const char* utf8Folder) {
  std::lock_guard<std::mutex> lock(fileMutex_);
  recvFolder_ = utf8Folder ? utf8Folder : "";
}

void CUdxStream::SetRecvPath(const char* utf8Path) {
  std::lock_guard<std::mutex> lock(fileMutex_);
  recvPath_ = utf8Path ? utf8Path : "";
}

// ---- stream: sending ------------------------------------------------------------------------------------

void CUdxStream::Queue(FrameType type, const std::vector<uint8_t>& payload, uint8_t flags) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, type, flags, payload.data(), payload.size());
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    controlQueue_.push_back(std::move(frame));
  }
  sendCv_.notify_one();
}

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
    take = std::min(static_cast<size_t>(length), kRawQueueLimit - rawQueued_);
    std::vector<uint8_t> frame;
    AppendFrame(frame, FrameType::kRaw, 0, data, take);
    rawQueue_.push_back(std::move(frame));
    rawQueued_ += take;
  }
  sendCv_.notify_one();
  return static_cast<int>(take);
}

void CUdxStream::Wait(int ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(sendMutex_);
  spaceCv_.wait_for(lock, std::chrono::milliseconds(ms),
                    [this] { return rawQueued_ < kRawQueueLimit / 2 || stop_.load(); });
}

int CUdxStream::SendFile(const char* utf8Path) {
  if (!utf8Path || !*utf8Path || stop_.load() || released_.load() || !connected_.load()) return 0;
  int fd = ::open(utf8Path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  auto job = std::make_shared<SendJob>();
  job->fd = fd;
  job->size = static_cast<uint64_t>(st.st_size);
  std::string path(utf8Path);
  size_t cut = path.find_last_of('/');
  job->name = ValidUtf8(cut == std::string::npos ? path : path.substr(cut + 1));
  bool zip = memoryZip_.load();
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (sendJob_) return 0;  // the job closes the file
    job->id = nextFileId_++;
    sendJob_ = job;
  }
  sendFileSize_.store(static_cast<int64_t>(job->size));
  FieldWriter w;
  w.U32(job->id).U64(job->size).U8(zip ? 1 : 0).Bytes(job->name);
  Queue(FrameType::kFileOffer, w.data());
  return static_cast<int>(job->id);
}

bool CUdxStream::Cancel(bool upload) {
  if (upload) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (!sendJob_) return false;
      id = sendJob_->id;
      sendJob_.reset();
      cancelledSendId_ = id;
    }
    FieldWriter w;
    w.U32(id).U8(1);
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

// Writes a whole buffer, riding out the short send time-outs; false when the stream ended. A short
// write after a pause goes at once, within the rate the owner set (the transport's own control, for
// comparison, gets no such credit).
static bool SendAll(UDTSOCKET s, void* transport, const CPaceControl* pace, const uint8_t* data, size_t length,
                    const std::atomic<bool>& stop) {
  size_t done = 0;
  while (done < length) {
    int n = TransportSend(s, reinterpret_cast<const char*>(data + done), static_cast<int>(length - done));
    if (n > 0 && transport && pace) {
      [[maybe_unused]] TransportCopy quiet;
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

bool CUdxStream::WireHasRoom() {
  UDT::TRACEINFO perf{};
  int32_t buffered = 0;
  int len = sizeof buffered;
  if (UDT::perfmon(socket_, &perf, false) == UDT::ERROR ||
      UDT::getsockopt(socket_, 0, UDT_SNDDATA, &buffered, &len) == UDT::ERROR) {
    UDT::getlasterror().clear();
    return true;
  }
  double rate = perf.usPktSndPeriod > 0 ? 1e6 / perf.usPktSndPeriod : 1e5;
  double unsent = static_cast<double>(buffered) - static_cast<double>(perf.pktFlightSize);
  return unsent < std::max(128.0, rate * 0.1);
}

void CUdxStream::SendLoop() {
  std::vector<uint8_t> chunk(kChunk);
  std::vector<uint8_t> packed(compressBound(kChunk) + 16);
  std::vector<uint8_t> frame;
  while (!stop_.load()) {
    std::vector<uint8_t> out;
    int64_t payloadBytes = 0;
    std::shared_ptr<SendJob> job;
    uint64_t offset = 0;
    size_t want = 0;
    // Bulk data waits while the transport holds more than a moment's worth of unsent data, so that
    // messages, cancels and the speed counters stay close to what is on the wire.
    bool room = WireHasRoom();
    {
      std::unique_lock<std::mutex> lock(sendMutex_);
      sendCv_.wait_for(lock, std::chrono::milliseconds(room ? kPollMs : 2), [this, room] {
        return stop_.load() || !controlQueue_.empty() ||
               (room && (!rawQueue_.empty() || (sendJob_ && sendJob_->state == SendJob::kStreaming)));
      });
      if (stop_.load()) break;
      if (!room && controlQueue_.empty()) continue;
      if (!controlQueue_.empty()) {
        out = std::move(controlQueue_.front());
        controlQueue_.pop_front();
        if (!out.empty() && out[0] == static_cast<uint8_t>(FrameType::kMessage))
          payloadBytes = static_cast<int64_t>(out.size() - kHeaderSize);
      } else if (!rawQueue_.empty()) {
        out = std::move(rawQueue_.front());
        rawQueue_.pop_front();
        payloadBytes = static_cast<int64_t>(out.size() - kHeaderSize);
        rawQueued_ -= static_cast<size_t>(payloadBytes);
        spaceCv_.notify_all();
      } else if (sendJob_ && sendJob_->state == SendJob::kStreaming) {
        job = sendJob_;
        offset = job->next;
        want = static_cast<size_t>(std::min<uint64_t>(kChunk, job->size - job->next));
      } else {
        continue;
      }
    }
    // A rate or policy the owner set just before writing holds for what it wrote.
    ApplyOptions();
    if (job) {
      // File data is read outside the lock; a cancel meanwhile only makes this chunk go unsent.
      ssize_t n = want ? pread(job->fd, chunk.data(), want, static_cast<off_t>(offset)) : 0;
      if (want && n <= 0) {
        {
          std::lock_guard<std::mutex> lock(sendMutex_);
          if (sendJob_ == job) sendJob_->state = SendJob::kAwaitDone;
        }
        std::lock_guard<std::mutex> lock(postMutex_);
        postedSendErrors_.emplace_back(job->id, kUdxFileRead);
        continue;
      }
      size_t got = static_cast<size_t>(n);
      frame.clear();
      if (got) {
        FieldWriter head;
        head.U32(job->id);
        uLongf packedLen = static_cast<uLongf>(packed.size());
        bool useZip = job->zip && compress2(packed.data(), &packedLen, chunk.data(), got, 1) == Z_OK &&
                      packedLen + 4 < got;
        std::vector<uint8_t> payload = head.data();
        if (useZip) {
          FieldWriter raw;
          raw.U32(static_cast<uint32_t>(got));
          payload.insert(payload.end(), raw.data().begin(), raw.data().end());
          payload.insert(payload.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedLen));
        } else {
          payload.insert(payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
        AppendFrame(frame, FrameType::kFileData, useZip ? kFlagCompressed : 0, payload.data(), payload.size());
      }
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sendJob_ != job || job->state != SendJob::kStreaming || job->next != offset) continue;
        job->crc = FileCrc(job->crc, chunk.data(), got);
        job->next += got;
        if (job->next >= job->size) {
          job->state = SendJob::kAwaitDone;
          last = true;
        }
      }
      if (!frame.empty() && !SendAll(socket_, transport_, pace_, frame.data(), frame.size(), stop_)) break;
      bytesSent_.fetch_add(static_cast<int64_t>(got));
      if (last) {
        FieldWriter w;
        w.U32(job->id).U64(job->size).U32(job->crc);
        frame.clear();
        AppendFrame(frame, FrameType::kFileEnd, 0, w.data().data(), w.data().size());
        if (!SendAll(socket_, transport_, pace_, frame.data(), frame.size(), stop_)) break;
      }
      continue;
    }
    if (!SendAll(socket_, transport_, pace_, out.data(), out.size(), stop_)) break;
    bytesSent_.fetch_add(payloadBytes);
  }
  if (!stop_.load()) sendFailed_.store(true);
}

// ---- stream: connecting -----------------------------------------------------------------------------------

void CUdxStream::StartOutgoing(std::string address, int port, int connectTimeMs, std::string channel, int option) {
  main_ = std::thread(&CUdxStream::MainOutgoing, this, std::move(address), port, connectTimeMs, std::move(channel),
                      option);
}

void CUdxStream::StartAccepted(UDTSOCKET socket) {
  socket_ = socket;
  main_ = std::thread(&CUdxStream::MainAccepted, this);
}

bool CUdxStream::SendDirect(FrameType type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, type, 0, payload.data(), payload.size());
  return SendAll(socket_, transport_, pace_, frame.data(), frame.size(), stop_);
}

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
      if (code == CUDTException::ETIMEOUT || code == CUDTException::EASYNCRCV) continue;
      return false;
    }
    got.insert(got.end(), byte, byte + n);
    if (got.size() == kHeaderSize && need == kHeaderSize) {
      uint32_t len = got[4] | (got[5] << 8) | (got[6] << 16) | (static_cast<uint32_t>(got[7]) << 24);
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
    while (error == kUdxConnectOk) {
      UDTSTATUS st = UDT::getsockstate(socket_);
      if (st == CONNECTED) break;
      if (stop_.load()) error = kUdxConnectClosed;
      else if (st != CONNECTING && st != OPENED) error = kUdxConnectRefused;
      else if (NowMs() >= deadline) error = kUdxConnectTimeout;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SetBool(socket_, UDT_RCVSYN, true);
  }
  if (error == kUdxConnectOk) {
    peer_ = to;
    transport_ = TransportOf(socket_);
    FieldWriter hello;
    hello.U32(kHelloMagic).U32(kProtocolVersion).Bytes(channel);
    Frame answer;
    if (!SendDirect(FrameType::kHello, hello.data())) {
      error = kUdxConnectRefused;
    } else if (!ReadFrame(&answer, std::max(deadline, NowMs() + 1000))) {
      error = stop_.load() ? kUdxConnectClosed : kUdxConnectTimeout;
    } else {
      FieldReader r(answer.payload.data(), answer.payload.size());
      uint32_t result = 1;
      if (answer.type != FrameType::kHelloAck || !r.U32(&result) || result != 0) error = kUdxConnectRefused;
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
    channelName_ = r.Rest();
  }
  if (ok) {
    connected_.store(true);
    IUdxAcceptSink* sink = engine_->acceptSink();
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(cbMutex_);
      if (!released_.load() && sink) EnterCallback();
      else sink = nullptr;
    }
    if (sink) {
      keep = sink->OnStreamAccept(this);
      LeaveCallback();
    }
    FieldWriter w;
    w.U32(keep && !released_.load() ? 0 : 1);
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

bool CUdxStream::WaitForAttach() {
  std::unique_lock<std::mutex> lock(cbMutex_);
  attachCv_.wait(lock, [this] { return attached_.load() || released_.load() || stop_.load(); });
  return attached_.load() && !released_.load() && !stop_.load();
}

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
  finished_.store(true);
  engine_->Wake();
}

// ---- stream: running ------------------------------------------------------------------------------------------

void CUdxStream::RunConnected() {
  SetInt(socket_, UDT_RCVTIMEO, kPollMs);
  SetInt(socket_, UDT_SNDTIMEO, kPollMs);
  lastHeardMs_ = lastProbeMs_ = lastCheckMs_ = NowMs();
  CCC* cc = nullptr;
  int size = sizeof cc;
  if (UDT::getsockopt(socket_, 0, UDT_CC, &cc, &size) != UDT::ERROR) pace_ = dynamic_cast<CPaceControl*>(cc);
  if (pace_) pace_->SetTransport(transport_);
  sender_ = std::thread(&CUdxStream::SendLoop, this);
  std::vector<uint8_t> buf(1 << 20);
  FrameDecoder decoder;
  Frame frame;
  bool broken = false;
  while (!stop_.load()) {
    int n = TransportRecv(socket_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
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
      decoder.Feed(buf.data(), static_cast<size_t>(n));
      while (!stop_.load() && decoder.Next(&frame)) HandleFrame(frame);
      if (decoder.failed()) {
        broken = true;
        break;
      }
    }
    if (sendFailed_.load()) {
      broken = true;
      break;
    }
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
  if (broken && !stop_.load()) StreamEvent([this](IUdxTcpSink* s) { s->OnStreamBroken(this); });
}

void CUdxStream::ApplyOptions() {
  // The owner's send-rate field becomes the controller's ceiling.
  {
    std::lock_guard<std::mutex> lock(rateMutex_);
    int64_t rate = options_.sendRate.load();
    if (rate != appliedRate_) {
      appliedRate_ = rate;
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

void CUdxStream::Periodic(int64_t now) {
  ApplyOptions();
  if (pace_) pace_->Tick();

  // Errors the send thread ran into.
  std::vector<std::pair<uint32_t, int>> errors;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    errors.swap(postedSendErrors_);
  }
  for (auto& [id, code] : errors) {
    bool current;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      current = sendJob_ && sendJob_->id == id;
      if (current) sendJob_.reset();
    }
    if (!current) continue;
    FieldWriter w;
    w.U32(id).U8(0).U32(static_cast<uint32_t>(code));
    Queue(FrameType::kFileError, w.data());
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
      int64_t packets = perf.pktRecvTotal + perf.pktRecvACKTotal + perf.pktRecvNAKTotal;
      if (packets != peerPackets_) {
        peerPackets_ = packets;
        lastHeardMs_ = now;
      }
    } else {
      UDT::getlasterror().clear();
    }
  }
  if (probeMs > 0 && now - lastHeardMs_ >= probeMs && now - lastProbeMs_ >= probeMs) {
    lastProbeMs_ = now;
    Queue(FrameType::kPing, {});
  }

  // FASTUDX_TRACE=1 prints the transport's state once a second, for tuning on real links.
  static const bool trace = std::getenv("FASTUDX_TRACE") != nullptr;
  if (trace && now - lastTraceMs_ >= 1000) {
    lastTraceMs_ = now;
    UDT::TRACEINFO p{};
    int32_t buffered = 0;
    int len = sizeof buffered;
    UDT::perfmon(socket_, &p, true);
    UDT::getsockopt(socket_, 0, UDT_SNDDATA, &buffered, &len);
    std::fprintf(stderr,
                 "fastudx: rtt %.1f ms, period %.1f us (%.0f pkt/s), flight %d, cwnd %d, flow %d, buf %d, "
                 "send %.1f Mbit/s, loss %d, retrans %d | %s\n",
                 p.msRTT, p.usPktSndPeriod, p.usPktSndPeriod > 0 ? 1e6 / p.usPktSndPeriod : 0.0, p.pktFlightSize,
                 p.pktCongestionWindow, p.pktFlowWindow, buffered, p.mbpsSendRate, p.pktSndLoss, p.pktRetrans,
                 pace_ ? pace_->Describe().c_str() : "native");
  }

  // Speeds over about the last second.
  if (now - lastSpeedMs_ >= 250) {
    lastSpeedMs_ = now;
    speedSamples_.push_back({now, bytesSent_.load(), bytesRecv_.load()});
    while (speedSamples_.size() > 5) speedSamples_.pop_front();
    const SpeedSample& a = speedSamples_.front();
    const SpeedSample& b = speedSamples_.back();
    if (b.ms > a.ms) {
      double secs = static_cast<double>(b.ms - a.ms) / 1000.0;
      sendSpeed_.store(static_cast<float>(std::max<int64_t>(b.sent - a.sent, 0) / secs));
      recvSpeed_.store(static_cast<float>(std::max<int64_t>(b.recv - a.recv, 0) / secs));
    }
  }
}

void CUdxStream::HandleFrame(const Frame& f) {
  switch (f.type) {
    case FrameType::kMessage: {
      bytesRecv_.fetch_add(static_cast<int64_t>(f.payload.size()));
      const uint8_t* data = f.payload.data();
      int len = static_cast<int>(f.payload.size());
      StreamEvent([this, data, len](IUdxTcpSink* s) { s->OnStreamRead(this, data, len); });
      break;
    }
    case FrameType::kRaw:
      bytesRecv_.fetch_add(static_cast<int64_t>(f.payload.size()));
      break;
    case FrameType::kPing:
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
    default: break;
  }
}

// ---- stream: receiving files ------------------------------------------------------------------------------

void CUdxStream::FailReceive(uint32_t id, int code) {
  // Tell the sender (about the file it sends) and this side's sink.
  FieldWriter w;
  w.U32(id).U8(1).U32(static_cast<uint32_t>(code));
  Queue(FrameType::kFileError, w.data());
  FileEvent([code](IUdxFSink* s) { s->OnTransFileErro(code); });
}

void CUdxStream::OnFileOffer(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint64_t size = 0;
  uint8_t zip = 0;
  if (!r.U32(&id) || !r.U64(&size) || !r.U8(&zip)) return;
  std::string name = SafeFileName(r.Rest());
  {
    // A new offer replaces a file the sender gave up on.
    std::lock_guard<std::mutex> lock(fileMutex_);
    recvJob_.reset();
  }
  if (name.empty()) {
    FailReceive(id, kUdxFileNoPath);
    return;
  }
  recvFileSize_.store(static_cast<int64_t>(size));
  FileEvent([&name, size](IUdxFSink* s) { s->OnNewFile(name.c_str(), static_cast<int64_t>(size)); });
  std::string path;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    path = !recvPath_.empty() ? recvPath_ : JoinPath(recvFolder_, name);
  }
  if (path.empty()) {
    FailReceive(id, kUdxFileNoPath);
    return;
  }
  auto job = std::make_shared<RecvJob>();
  job->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (job->fd < 0) {
    FailReceive(id, kUdxFileOpen);
    return;
  }
  struct stat st {};
  uint64_t have = 0;
  if (fstat(job->fd, &st) == 0 && S_ISREG(st.st_mode)) have = static_cast<uint64_t>(st.st_size);
  uint32_t crc = 0;
  // A partial file resumes only when it is not longer than the file offered and can be read.
  if (have > size || (have > 0 && !PrefixCrc(job->fd, have, &crc))) have = 0;
  job->id = id;
  job->size = size;
  job->have = have;
  job->name = name;
  job->zip = zip && memoryZip_.load();
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    recvJob_ = job;
  }
  FieldWriter w;
  w.U32(id).U64(have).U32(crc).U8(job->zip ? 1 : 0);
  Queue(FrameType::kFileAccept, w.data());
}

void CUdxStream::OnFileStart(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint64_t offset = 0;
  if (!r.U32(&id) || !r.U64(&offset)) return;
  std::shared_ptr<RecvJob> job;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_ || recvJob_->id != id || recvJob_->state != RecvJob::kAwaitStart) return;
    job = recvJob_;
  }
  // The sender may start over when the partial file is not a prefix of its file.
  if (offset > job->have || ftruncate(job->fd, static_cast<off_t>(offset)) != 0) {
    {
      std::lock_guard<std::mutex> lock(fileMutex_);
      if (recvJob_ == job) recvJob_.reset();
    }
    FailReceive(id, kUdxFileWrite);
    return;
  }
  job->pos = offset;
  job->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  job->state = RecvJob::kReceiving;
  if (offset > 0) FileEvent([offset](IUdxFSink* s) { s->OnFileContinue(offset); });
}

void CUdxStream::OnFileData(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  if (!r.U32(&id)) return;
  int error = kUdxFileOk;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_ || recvJob_->id != id || recvJob_->state != RecvJob::kReceiving) return;  // cancelled
    RecvJob& job = *recvJob_;
    const uint8_t* data = r.Here();
    size_t len = r.Remaining();
    std::vector<uint8_t> unpacked;
    if (f.flags & kFlagCompressed) {
      uint32_t rawLen = 0;
      uLongf outLen = 0;
      if (!job.zip || !r.U32(&rawLen) || rawLen > 16 * kChunk) {
        error = kUdxFileBadData;
      } else {
        unpacked.resize(rawLen);
        outLen = rawLen;
        if (uncompress(unpacked.data(), &outLen, r.Here(), static_cast<uLong>(r.Remaining())) != Z_OK ||
            outLen != rawLen)
          error = kUdxFileBadData;
      }
      data = unpacked.data();
      len = rawLen;
    }
    size_t done = 0;
    while (error == kUdxFileOk && done < len) {
      ssize_t n = pwrite(job.fd, data + done, len - done, static_cast<off_t>(job.pos + done));
      if (n <= 0) error = kUdxFileWrite;
      else done += static_cast<size_t>(n);
    }
    if (error == kUdxFileOk) {
      job.crc = FileCrc(job.crc, data, static_cast<size_t>(len));
      job.pos += len;
      bytesRecv_.fetch_add(static_cast<int64_t>(len));
      return;
    }
    recvJob_.reset();
    recvPath_.clear();
  }
  FailReceive(id, error);
}

void CUdxStream::OnFileEnd(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, crc = 0;
  uint64_t size = 0;
  if (!r.U32(&id) || !r.U64(&size) || !r.U32(&crc)) return;
  std::shared_ptr<RecvJob> job;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_ || recvJob_->id != id || recvJob_->state != RecvJob::kReceiving) return;
    job = recvJob_;
    recvJob_.reset();
    recvPath_.clear();
  }
  int error = kUdxFileOk;
  if (job->pos != size || size != job->size) error = kUdxFileSizeMismatch;
  else if (job->crc != crc) error = kUdxFileChecksum;
  std::string name = job->name;
  job.reset();  // closes the file before anyone is told
  bool pass = error == kUdxFileOk;
  FieldWriter w;
  w.U32(id).U8(pass ? 1 : 0).U32(static_cast<uint32_t>(error));
  Queue(FrameType::kFileDone, w.data());
  FileEvent([&name, pass, error](IUdxFSink* s) { s->FileTransmitDone(name.c_str(), pass, error); });
}

// ---- stream: sending files (answers of the receiver) ---------------------------------------------------------

void CUdxStream::OnFileAccept(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, crc = 0;
  uint64_t offset = 0;
  uint8_t zip = 0;
  if (!r.U32(&id) || !r.U64(&offset) || !r.U32(&crc) || !r.U8(&zip)) return;
  std::shared_ptr<SendJob> job;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!sendJob_ || sendJob_->id != id || sendJob_->state != SendJob::kOffered) return;
    job = sendJob_;
  }
  // Resume only when the receiver's partial file is a prefix of this one.
  if (offset > 0) {
    uint32_t mine = 0;
    if (offset > job->size || !PrefixCrc(job->fd, offset, &mine) || mine != crc) offset = 0;
  }
  std::string name = job->name;
  FileEvent([&name](IUdxFSink* s) { s->OnSendFileBegin(name.c_str()); });
  if (offset > 0) FileEvent([offset](IUdxFSink* s) { s->OnFileContinue(offset); });
  FieldWriter w;
  w.U32(id).U64(offset);
  std::vector<uint8_t> frame;
  AppendFrame(frame, FrameType::kFileStart, 0, w.data().data(), w.data().size());
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (sendJob_ != job) return;  // cancelled during the callbacks
    controlQueue_.push_back(std::move(frame));
    job->next = offset;
    job->zip = zip != 0;
    job->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    job->state = SendJob::kStreaming;
  }
  sendCv_.notify_one();
}

void CUdxStream::OnFileDone(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, error = 0;
  uint8_t pass = 0;
  if (!r.U32(&id) || !r.U8(&pass) || !r.U32(&error)) return;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!sendJob_ || sendJob_->id != id) return;
    name = sendJob_->name;
    sendJob_.reset();
  }
  int e = static_cast<int>(error);
  bool ok = pass != 0;
  FileEvent([&name, ok, e](IUdxFSink* s) { s->FileTransmitDone(name.c_str(), ok, e); });
}

void CUdxStream::OnFileErrorFrame(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, code = 0;
  uint8_t aboutMyUpload = 0;
  if (!r.U32(&id) || !r.U8(&aboutMyUpload) || !r.U32(&code)) return;
  bool mine = false;
  if (aboutMyUpload) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    mine = sendJob_ && sendJob_->id == id;
    if (mine) sendJob_.reset();
  } else {
    std::lock_guard<std::mutex> lock(fileMutex_);
    mine = recvJob_ && recvJob_->id == id;
    if (mine) {
      recvJob_.reset();
      recvPath_.clear();
    }
  }
  int c = static_cast<int>(code);
  if (mine) FileEvent([c](IUdxFSink* s) { s->OnTransFileErro(c); });
}

void CUdxStream::OnCancelFrame(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint8_t senderCancelled = 0;
  if (!r.U32(&id) || !r.U8(&senderCancelled)) return;
  bool had = false;
  if (senderCancelled) {
    // The peer gave up sending: the partial file stays for a later resume.
    std::lock_guard<std::mutex> lock(fileMutex_);
    had = recvJob_ && recvJob_->id == id;
    if (had) {
      recvJob_.reset();
      recvPath_.clear();
    }
  } else {
    std::lock_guard<std::mutex> lock(sendMutex_);
    had = sendJob_ && sendJob_->id == id;
    if (had) sendJob_.reset();
  }
  if (had) FileEvent([](IUdxFSink* s) { s->OnFileCanceled(); });
  FieldWriter w;
  w.U32(id).U8(senderCancelled);
  Queue(FrameType::kCancelAck, w.data());
}

void CUdxStream::OnCancelAckFrame(const Frame& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint8_t myUpload = 0;
  if (!r.U32(&id) || !r.U8(&myUpload)) return;
  bool mine = false;
  if (myUpload) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    mine = cancelledSendId_ == id;
    if (mine) cancelledSendId_ = 0;
  } else {
    std::lock_guard<std::mutex> lock(fileMutex_);
    mine = cancelledRecvId_ == id;
    if (mine) cancelledRecvId_ = 0;
  }
  if (mine) FileEvent([](IUdxFSink* s) { s->OnCancelAck(); });
}

// ---- engine -------------------------------------------------------------------------------------------------

CUdxEngine::CUdxEngine() = default;

CUdxEngine::~CUdxEngine() = default;

UDTSOCKET CUdxEngine::NewSocket(int option) {
  UDTSOCKET s = UDT::socket(family_, SOCK_STREAM, 0);
  if (s == UDT::INVALID_SOCK) return s;
  SetInt(s, UDT_MSS, datagramSize_ > 0 ? datagramSize_ : kMss);
  // Room for a long, lossy link: data waiting for repair stays in these buffers.
  SetInt(s, UDT_FC, 65536);
  SetInt(s, UDT_SNDBUF, 64 << 20);
  SetInt(s, UDT_RCVBUF, 64 << 20);
  SetInt(s, UDP_SNDBUF, 4 << 20);
  SetInt(s, UDP_RCVBUF, 4 << 20);
  linger lg{1, 1};
  SetOpt(s, UDT_LINGER, &lg, sizeof lg);
  SetBool(s, UDT_REUSEADDR, true);
  SetInt(s, UDT_RCVTIMEO, kPollMs);
  SetInt(s, UDT_SNDTIMEO, kPollMs);
  if (option != kUdxOptionNativeControl) {
    CCCFactory<CPaceControl> factory;
    SetOpt(s, UDT_CC, &factory, sizeof factory);
  }
  if (anchor_ != UDT::INVALID_SOCK && s != anchor_) {
    sockaddr_storage at = local_;
    if (UDT::bind(s, reinterpret_cast<sockaddr*>(&at), static_cast<int>(AddrLen(family_))) == UDT::ERROR) {
      UDT::getlasterror().clear();
      UDT::close(s);
      return UDT::INVALID_SOCK;
    }
  }
  return s;
}

bool CUdxEngine::Create(const char* localAddr, int port) {
  if (created_ || port < 0 || port > 65535) return false;
  sockaddr_storage at{};
  if (localAddr && std::strchr(localAddr, ':')) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, localAddr, &v6.sin6_addr) != 1) return false;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(at);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    if (localAddr && *localAddr) {
      if (inet_pton(AF_INET, localAddr, &v4.sin_addr) != 1) return false;
    } else {
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
    }
  }
  family_ = at.ss_family;
  {
    // The transport would share a port between engines of one process; an engine owns its port.
    std::lock_guard<std::mutex> lock(gUdtMutex);
    if (port != 0 && gPortsInUse.count(port)) return false;
  }
  UdtAcquire();
  udtStarted_ = true;
  anchor_ = NewSocket(option_.load());
  bool ok = anchor_ != UDT::INVALID_SOCK &&
            UDT::bind(anchor_, reinterpret_cast<sockaddr*>(&at), static_cast<int>(AddrLen(family_))) != UDT::ERROR;
  if (ok) {
    int len = sizeof local_;
    ok = UDT::getsockname(anchor_, reinterpret_cast<sockaddr*>(&local_), &len) != UDT::ERROR;
  }
  // Every stream of the engine shares this one UDP socket.
  if (ok) ok = SetCloseOnExec(anchor_);
  if (ok) {
    std::lock_guard<std::mutex> lock(gUdtMutex);
    int bound = PortOf(local_);
    ok = gPortsInUse.insert(bound).second;
  }
  if (!ok) {
    UDT::getlasterror().clear();
    if (anchor_ != UDT::INVALID_SOCK) UDT::close(anchor_);
    anchor_ = UDT::INVALID_SOCK;
    UdtRelease();
    udtStarted_ = false;
    return false;
  }
  port_ = PortOf(local_);
  created_ = true;
  reaper_ = std::thread(&CUdxEngine::ReapLoop, this);
  return true;
}

const sockaddr* CUdxEngine::GetLocalAddr() {
  return created_ ? reinterpret_cast<const sockaddr*>(&local_) : nullptr;
}

void CUdxEngine::Add(std::unique_ptr<CUdxStream> stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  CUdxStream* key = stream.get();
  streams_[key] = std::move(stream);
}

IUdxTcp* CUdxEngine::Connect(const char* address, int port, int, void* userData, intptr_t userExtra, int, int,
                             int connectTime, const char* channelName, int, int) {
  if (!created_ || stopping_.load()) return nullptr;
  auto stream = std::make_unique<CUdxStream>(this, userData, userExtra);
  CUdxStream* raw = stream.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[raw] = std::move(stream);
    raw->StartOutgoing(address ? address : "", port, connectTime > 0 ? connectTime * 100 : 0,
                       channelName ? channelName : "", option_.load());
  }
  return raw;
}

bool CUdxEngine::SetDatagramSize(int bytes) {
  if (created_ || (bytes != 0 && (bytes < 576 || bytes > kMss))) return false;
  datagramSize_ = bytes;
  return true;
}

bool CUdxEngine::Listen(IUdxAcceptSink* sink) {
  if (!created_ || !sink || acceptor_.joinable()) return false;
  acceptSink_.store(sink);
  SetBool(anchor_, UDT_RCVSYN, false);  // accept polls, so that a destroy ends it
  if (UDT::listen(anchor_, 64) == UDT::ERROR) {
    UDT::getlasterror().clear();
    return false;
  }
  acceptor_ = std::thread(&CUdxEngine::AcceptLoop, this);
  return true;
}

void CUdxEngine::AcceptLoop() {
  while (!stopping_.load()) {
    sockaddr_storage from{};  // the transport writes an IPv6 peer's whole address
    int len = sizeof from;
    UDTSOCKET s = UDT::accept(anchor_, reinterpret_cast<sockaddr*>(&from), &len);
    if (s == UDT::INVALID_SOCK) {
      UDT::getlasterror().clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto stream = std::make_unique<CUdxStream>(this, nullptr, 0);
    CUdxStream* raw = stream.get();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) {
      UDT::close(s);
      break;
    }
    streams_[raw] = std::move(stream);
    raw->StartAccepted(s);
  }
}

void CUdxEngine::ReapLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_.load()) {
    reapCv_.wait_for(lock, std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<CUdxStream>> done;
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->first->Reapable()) {
        done.push_back(std::move(it->second));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    done.clear();  // joins their threads
    lock.lock();
  }
}

void CUdxEngine::Destroy() {
  stopping_.store(true);
  reapCv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (reaper_.joinable()) reaper_.join();
  std::map<CUdxStream*, std::unique_ptr<CUdxStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& [raw, stream] : streams) stream->Close();
  streams.clear();  // joins every stream thread
  if (anchor_ != UDT::INVALID_SOCK) {
    UDT::close(anchor_);
    anchor_ = UDT::INVALID_SOCK;
  }
  if (created_) {
    std::lock_guard<std::mutex> lock(gUdtMutex);
    gPortsInUse.erase(port_);
  }
  if (udtStarted_) UdtRelease();
  delete this;
}

bool CUdxEngine::Register(const char* address, int port, const char* channelName) {
  if (!address || !channelName || !*channelName) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Channels are few and short-lived; a bound keeps a misbehaving caller from growing the table.
  if (channels_.size() >= 4096 && !channels_.count(channelName)) channels_.erase(channels_.begin());
  channels_[channelName] = Channel{address, port};
  return true;
}

bool CUdxEngine::Unregister(const char* channelName) {
  if (!channelName) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.erase(channelName) > 0;
}

bool CUdxEngine::ChannelKnown(const std::string& address, int port, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(name);
  return it != channels_.end() && it->second.address == address && it->second.port == port;
}

}  // namespace fastudx

extern "C" __attribute__((visibility("default"))) IUdxEngine* CreateFastUdx() {
  return new (std::nothrow) fastudx::CUdxEngine();
}
