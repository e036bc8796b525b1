#include "outside/fastudx/batch_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "outside/fastudx/unchecked_accesses.h"

namespace fastudx {
namespace {

constexpr int kMaxSegments = 64;            // the kernel's most segments in one offloaded send
constexpr size_t kMaxBatchBytes = 65000;    // one offloaded send stays below 64 KiB with its headers
constexpr size_t kMaxDatagram = 65535;
// A data datagram's first piece, the transport's header, is copied when it is held: the transport
// turns it back to its own byte order once the call returns. The payload is not: it lies in the
// transport's send buffer, which keeps it until the peer acknowledges it, and a datagram is held only
// until its thread next waits.
constexpr size_t kMaxHeader = 32;
constexpr int kCoalescedSlots = 8;          // each up to 64 KiB of coalesced datagrams
constexpr int kSingleSlots = 64;            // one datagram each, where the kernel does not coalesce

std::atomic<int> gMode{-1};
std::atomic<ReceiveFilter> gReceiveFilter{nullptr};
std::atomic<int64_t> gSendCalls{0}, gSentDatagrams{0}, gRecvCalls{0}, gRecvDatagrams{0};

// Indexed by descriptor, a line each so that two engines' receiving threads do not share one; pages
// of descriptors never used are never touched.
constexpr int kCountedFds = 1 << 16;
struct alignas(64) CallCount {
  std::atomic<uint32_t> begun{0};
};
CallCount gCallsBegun[kCountedFds];

// Keeps errno across work the caller does not expect to touch it.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_;
};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

size_t TotalLength(const msghdr* msg) {
  size_t n = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) n += msg->msg_iov[i].iov_len;
  return n;
}

// A transport data packet: its header's first bit is clear (control packets set it).
bool IsDataPacket(const msghdr* msg) {
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    if (msg->msg_iov[i].iov_len == 0) continue;
    return (static_cast<const unsigned char*>(msg->msg_iov[i].iov_base)[0] & 0x80) == 0;
  }
  return false;
}

// The transport's data datagrams come as its header and the payload; only those are held.
bool Holdable(const msghdr* msg) {
  return msg->msg_iovlen >= 1 && msg->msg_iovlen <= 2 && msg->msg_iov[0].iov_len <= kMaxHeader;
}

bool IsRefusal(int err) {
  return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT || err == EMSGSIZE;
}

// ---- send -----------------------------------------------------------------------------------------

struct SendBatch {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  char headers[kMaxSegments][kMaxHeader];
  iovec pieces[2 * kMaxSegments] = {};  // each datagram's header copy and its payload
  size_t lens[kMaxSegments] = {};
  int count = 0;
  size_t bytes = 0;
  int64_t firstNs = 0;
  int offloadFd = -1;          // the socket the refusal below belongs to
  bool offloadRefused = false;  // the route takes no segmentation offload: sendmmsg instead

  bool Offload() const {
    return gMode.load(std::memory_order_relaxed) == static_cast<int>(BatchMode::kOffload) &&
           !(offloadFd == fd && offloadRefused);
  }

  bool Fits(int sock, const msghdr* msg, size_t len) const {
    if (count == 0) return true;
    if (sock != fd || msg->msg_namelen != peerLen || std::memcmp(msg->msg_name, &peer, peerLen) != 0) return false;
    if (count == kMaxSegments || bytes + len > kMaxBatchBytes) return false;
    // Segments of one offloaded send are all of the first one's size, but the last may be shorter.
    if (Offload() && (len > lens[0] || lens[count - 1] != lens[0])) return false;
    return true;
  }

  void Add(int sock, const msghdr* msg, size_t len) {
    if (count == 0) {
      fd = sock;
      peerLen = msg->msg_namelen;
      std::memcpy(&peer, msg->msg_name, peerLen);
      firstNs = NowNs();
    }
    // The caller (see Holdable) passes a header and at most one payload piece.
    const iovec& head = msg->msg_iov[0];
    {
      [[maybe_unused]] UncheckedAccesses copy;  // stands in for the kernel's copy, never seen either
      std::memcpy(headers[count], head.iov_base, head.iov_len);
    }
    pieces[2 * count] = {headers[count], head.iov_len};
    pieces[2 * count + 1] = msg->msg_iovlen > 1 ? msg->msg_iov[1] : iovec{nullptr, 0};
    lens[count++] = len;
    bytes += len;
  }

  bool SendOffloaded() {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &peer;
    m.msg_namelen = peerLen;
    m.msg_iov = pieces;
    m.msg_iovlen = static_cast<size_t>(2 * count);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(lens[0]);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (::sendmsg(fd, &m, 0) >= 0 || !IsRefusal(errno)) return true;  // other errors: a lost burst
    offloadFd = fd;
    offloadRefused = true;
    return false;
  }

  void SendMultiple() {
    mmsghdr msgs[kMaxSegments] = {};
    for (int i = 0; i < count; ++i) {
      msgs[i].msg_hdr.msg_name = &peer;
      msgs[i].msg_hdr.msg_namelen = peerLen;
      msgs[i].msg_hdr.msg_iov = &pieces[2 * i];
      msgs[i].msg_hdr.msg_iovlen = 2;
    }
    // A datagram the kernel refuses is lost, as it would be alone; the rest still go.
    int done = 0;
    while (done < count) {
      int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), 0);
      if (n <= 0) ++done;
      else done += n;
    }
  }

  void Flush() {
    if (count == 0) return;
    KeepErrno keep;
    if (count == 1 || !Offload() || !SendOffloaded()) SendMultiple();
    gSendCalls.fetch_add(1, std::memory_order_relaxed);
    gSentDatagrams.fetch_add(count, std::memory_order_relaxed);
    count = 0;
    bytes = 0;
  }
};

// A thread that ends with datagrams held drops them: its socket may already be closed, and its
// number taken by another. Only the transport's sending thread holds any, and it ends with the socket.
thread_local std::unique_ptr<SendBatch> tSend;

// ---- receive --------------------------------------------------------------------------------------

struct RecvSlots {
  int fd = -1;
  bool coalesce = false;
  int slots = 0;
  size_t slotSize = 0;
  std::unique_ptr<char[]> storage;
  mmsghdr msgs[kSingleSlots] = {};
  iovec iovs[kSingleSlots] = {};
  sockaddr_storage names[kSingleSlots] = {};
  alignas(cmsghdr) char control[kSingleSlots][CMSG_SPACE(sizeof(int))] = {};
  size_t segment[kSingleSlots] = {};
  int count = 0;     // datagram groups received
  int slot = 0;      // the group served next
  size_t offset = 0; // within it

  bool Pending() const { return slot < count; }

  void Shape(size_t capacity) {
    size_t size = coalesce ? kMaxDatagram : std::max<size_t>(capacity, 1);
    int n = coalesce ? kCoalescedSlots : kSingleSlots;
    if (size == slotSize && n == slots) return;
    slotSize = size;
    slots = n;
    storage.reset(new char[slotSize * static_cast<size_t>(slots)]);
  }

  ssize_t Fill(int flags) {
    for (int i = 0; i < slots; ++i) {
      iovs[i] = {storage.get() + slotSize * static_cast<size_t>(i), slotSize};
      msghdr& h = msgs[i].msg_hdr;
      h = {};
      h.msg_name = &names[i];
      h.msg_namelen = sizeof names[i];
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i];
      h.msg_controllen = sizeof control[i];
      msgs[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(slots), flags | MSG_WAITFORONE, nullptr);
    if (n <= 0) return -1;
    int datagrams = 0;
    for (int i = 0; i < n; ++i) {
      segment[i] = 0;
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          if (seg > 0) segment[i] = static_cast<size_t>(seg);
        }
      }
      size_t len = msgs[i].msg_len;
      datagrams += segment[i] && len ? static_cast<int>((len + segment[i] - 1) / segment[i]) : 1;
    }
    count = n;
    slot = 0;
    offset = 0;
    gRecvCalls.fetch_add(1, std::memory_order_relaxed);
    gRecvDatagrams.fetch_add(datagrams, std::memory_order_relaxed);
    return n;
  }

  // The next datagram into the caller's message, as the kernel would have put it there.
  ssize_t Serve(msghdr* msg) {
    const mmsghdr& m = msgs[slot];
    const size_t len = m.msg_len;
    const size_t seg = segment[slot] ? segment[slot] : len;
    const size_t piece = std::min(seg, len - offset);
    const char* from = storage.get() + slotSize * static_cast<size_t>(slot) + offset;
    size_t copied = 0;
    {
      [[maybe_unused]] UncheckedAccesses copy;  // stands in for the kernel's copy, never seen either
      for (size_t i = 0; i < msg->msg_iovlen && copied < piece; ++i) {
        size_t n = std::min(msg->msg_iov[i].iov_len, piece - copied);
        std::memcpy(msg->msg_iov[i].iov_base, from + copied, n);
        copied += n;
      }
    }
    offset += piece;
    const bool last = offset >= len;
    int outFlags = 0;
    if (copied < piece || (last && (m.msg_hdr.msg_flags & MSG_TRUNC))) outFlags |= MSG_TRUNC;
    if (msg->msg_name) {
      socklen_t n = std::min(msg->msg_namelen, m.msg_hdr.msg_namelen);
      std::memcpy(msg->msg_name, &names[slot], n);
      msg->msg_namelen = m.msg_hdr.msg_namelen;
    }
    msg->msg_controllen = 0;
    msg->msg_flags = outFlags;
    if (last) {
      ++slot;
      offset = 0;
    }
    return static_cast<ssize_t>(copied);
  }
};

// Normally one socket per thread (the transport gives each socket a receiving thread of its own).
thread_local std::vector<std::unique_ptr<RecvSlots>> tRecv;

RecvSlots* SlotsFor(int fd, size_t capacity) {
  for (auto& r : tRecv)
    if (r->fd == fd) return r.get();
  if (CurrentBatchMode() == BatchMode::kOff) return nullptr;
  auto r = std::make_unique<RecvSlots>();
  r->fd = fd;
  if (CurrentBatchMode() == BatchMode::kOffload) {
    int on = 1;
    r->coalesce = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  r->Shape(capacity);
  tRecv.push_back(std::move(r));
  return tRecv.back().get();
}

void DropSlots(int fd) {
  tRecv.erase(std::remove_if(tRecv.begin(), tRecv.end(), [fd](const auto& r) { return r->fd == fd; }), tRecv.end());
}

}  // namespace

BatchMode CurrentBatchMode() {
  int mode = gMode.load(std::memory_order_relaxed);
  if (mode >= 0) return static_cast<BatchMode>(mode);
  BatchMode chosen = BatchMode::kOffload;
  if (const char* env = std::getenv("FASTUDX_BATCH")) {
    if (std::strcmp(env, "off") == 0) chosen = BatchMode::kOff;
    else if (std::strcmp(env, "mmsg") == 0) chosen = BatchMode::kMultiple;
  }
  int expected = -1;
  gMode.compare_exchange_strong(expected, static_cast<int>(chosen));
  return static_cast<BatchMode>(gMode.load());
}

void SetBatchMode(BatchMode mode) {
  FlushHeldSends();
  gMode.store(static_cast<int>(mode));
}

void FlushHeldSends() {
  if (tSend) tSend->Flush();
}

void SetReceiveFilter(ReceiveFilter filter) { gReceiveFilter.store(filter); }

int64_t ReceiveCallsBegun(int fd) {
  if (fd < 0 || fd >= kCountedFds) return -1;
  return gCallsBegun[fd].begun.load(std::memory_order_acquire);
}

BatchCounts CurrentBatchCounts() {
  BatchCounts c;
  c.sendCalls = gSendCalls.load();
  c.sentDatagrams = gSentDatagrams.load();
  c.recvCalls = gRecvCalls.load();
  c.recvDatagrams = gRecvDatagrams.load();
  return c;
}

}  // namespace fastudx

using fastudx::BatchMode;

extern "C" ssize_t fastudx_udt_sendmsg(int fd, const struct msghdr* msg, int flags) {
  using namespace fastudx;
  const size_t len = TotalLength(msg);
  const bool batchable = flags == 0 && msg->msg_name && msg->msg_namelen <= sizeof(sockaddr_storage) &&
                         !msg->msg_controllen && len <= kMaxBatchBytes && Holdable(msg) && IsDataPacket(msg) &&
                         CurrentBatchMode() != BatchMode::kOff;
  if (!batchable) {
    FlushHeldSends();
    return ::sendmsg(fd, msg, flags);
  }
  if (!tSend) tSend = std::make_unique<SendBatch>();
  SendBatch& b = *tSend;
  if (!b.Fits(fd, msg, len)) b.Flush();
  b.Add(fd, msg, len);
  const bool full = b.count == kMaxSegments || b.bytes + len > kMaxBatchBytes;
  if (full || NowNs() - b.firstNs >= kMaxHoldUs * 1000LL) b.Flush();
  return static_cast<ssize_t>(len);
}

extern "C" ssize_t fastudx_udt_recvmsg(int fd, struct msghdr* msg, int flags) {
  using namespace fastudx;
  if (fd >= 0 && fd < kCountedFds) gCallsBegun[fd].begun.fetch_add(1, std::memory_order_release);
  FlushHeldSends();
  RecvSlots* r = flags == 0 ? SlotsFor(fd, TotalLength(msg)) : nullptr;
  ssize_t n;
  if (!r) {
    n = ::recvmsg(fd, msg, flags);
  } else {
    if (!r->Pending()) {
      if (!r->coalesce) r->Shape(TotalLength(msg));
      if (r->Fill(0) < 0) {
        const int err = errno;
        if (err == EBADF || err == ENOTSOCK) DropSlots(fd);
        errno = err;
        return -1;
      }
    }
    n = r->Serve(msg);
  }
  const ReceiveFilter filter = gReceiveFilter.load(std::memory_order_relaxed);
  if (n > 0 && filter && !filter(msg, static_cast<size_t>(n))) {
    errno = EAGAIN;  // as a receive that found nothing
    return -1;
  }
  return n;
}

extern "C" int fastudx_udt_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  fastudx::FlushHeldSends();
  return pthread_cond_wait(cond, mutex);
}

extern "C" int fastudx_udt_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* at) {
  fastudx::FlushHeldSends();
  return pthread_cond_timedwait(cond, mutex, at);
}

extern "C" int fastudx_udt_nanosleep(const struct timespec* want, struct timespec* left) {
  fastudx::FlushHeldSends();
  return nanosleep(want, left);
}

extern "C" int fastudx_udt_usleep(useconds_t us) {
  fastudx::FlushHeldSends();
  return usleep(us);
}
