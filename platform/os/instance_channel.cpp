/*
 * Carries one request and one reply per connection over a Unix stream socket between two processes
 * of the same user. Start binds the socket and launches a thread; there Serve accepts peers in
 * turn and ServeOne reads a frame, checks it, calls the handler and writes the answer.
 * SendChannelRequest is the other end: it connects, sends the frame and waits for the reply under
 * a single deadline. Headers travel as plain structs in host layout, so both ends must agree on
 * their fields. Stop has to wake and join the thread before the descriptors it polls are closed.
 */
#include "platform/os/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/os/private_dir.h"

namespace platform {
namespace {

constexpr uint32_t kRequestMagic = 0x43564943;  // "CIVC" little-endian
// Differs from the request magic, so a peer that only echoed the request back would fail the check
// in SendChannelRequest.
constexpr uint32_t kReplyMagic = 0x52564943;

// Leads each request; the class, the title and the optional command record follow directly,
// without terminators, so the lengths alone tell where each part ends. With a class of 10 bytes, a
// title of 20 and no record, the frame is 20 + 10 + 20 = 50 bytes.
struct RequestHeader {
  uint32_t magic;
  uint32_t op;
  uint32_t classLen;
  uint32_t titleLen;
  uint32_t dataLen;
};

struct ReplyFrame {
  uint32_t magic;
  uint32_t found;
  int64_t result;
};
// 4 + 4 + 8 bytes leave no padding, so the raw copy into the output buffer is exactly what the
// sender reads back.
static_assert(sizeof(ReplyFrame) == 16);

// After the reply frame of an identity request: the three texts' sizes, then the texts.
struct IdentityHeader {
  uint32_t platformLen;
  uint32_t userLen;
  uint32_t userIdLen;
};

using Clock = std::chrono::steady_clock;

// Connections waiting to be served; a peer past them waits for room (SendChannelRequest).
constexpr int kBacklog = 32;

// Rounds down, so less than a whole millisecond counts as expired. It never returns a negative
// number, which poll would take as a wait without end.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads or writes exactly size bytes on a non-blocking socket before the deadline.
enum class IoResult { kOk, kClosed, kTimedOut, kFailed };

// Tries recv first and polls only when nothing is there, so data that has already arrived is taken
// even after the deadline. A size of 0 succeeds without touching the socket. The outcome of poll
// needs no look: after a time-out or an interruption the loop tries recv again and then finds the
// time left.
IoResult ReadAll(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    // A peer that closes with our bytes still unread shows up as a reset rather than an end of
    // stream; both mean that it hung up.
    if (errno == ECONNRESET) return IoResult::kClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kFailed;
    const int left = RemainingMs(deadline);
    if (left == 0) return IoResult::kTimedOut;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return IoResult::kFailed;
  }
  return IoResult::kOk;
}

IoResult WriteAll(int fd, const void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which is handled below, instead of a
    // signal that could end the process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return IoResult::kClosed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kFailed;
    const int left = RemainingMs(deadline);
    if (left == 0) return IoResult::kTimedOut;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return IoResult::kFailed;
  }
  return IoResult::kOk;
}

// The kernel records these credentials when the peer connects or listens, so the peer cannot
// choose them. Any failure to read them counts as another user.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

// The address of a socket path for bind and connect. A path longer than an address holds (a deep
// temporary folder) is reached through a descriptor of its folder, "/proc/self/fd/N/<name>", which fits
// for any folder since channel names are short.
class SocketAddress {
 public:
  SocketAddress() = default;
  ~SocketAddress() {
    if (folderFd_ >= 0) ::close(folderFd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // The path must stay below the size of sun_path so that a zero from the memset ends it: with the
  // 108 bytes of Linux, 107 characters are used directly and 108 go through the folder's
  // descriptor. That descriptor must stay open until bind or connect has run, which is why the
  // object owns it. An empty path is refused because an address starting with a zero byte means an
  // abstract socket, not a file.
  bool Fill(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (path.empty()) return false;
    if (path.size() < sizeof addr_.sun_path) return Put(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    folderFd_ = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) return false;
    return Put("/proc/self/fd/" + std::to_string(folderFd_) + path.substr(slash));
  }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Size() const { return sizeof addr_; }

 private:
  bool Put(const std::string& text) {
    if (text.size() >= sizeof addr_.sun_path) return false;
    std::memcpy(addr_.sun_path, text.data(), text.size());
    return true;
  }
  sockaddr_un addr_{};
  int folderFd_ = -1;
};

}  // namespace

std::string ChannelPath(const std::string& name) {
  const std::string dir = PrivateRuntimeDir();
  // A name with a slash could lead out of the private folder.
  if (dir.empty() || name.empty() || name.find('/') != std::string::npos) return {};
  return dir + name + ".sock";
}

ChannelServer::~ChannelServer() { Stop(); }

bool ChannelServer::Start(const std::string& socketPath, Handler handler) {
  if (listenFd_ >= 0) return false;
  SocketAddress addr;
  if (!addr.Fill(socketPath)) return false;
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link here is refused like any other non-socket
  // and its target is left alone.
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return false;  // never remove what is not a socket
    ::unlink(socketPath.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The mode is set before listen because a connect to a socket that does not listen yet is
  // refused; no peer can get in while the file still has the mode the umask gave it.
  if (::bind(fd, addr.Get(), addr.Size()) != 0 || ::chmod(socketPath.c_str(), 0600) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    ::unlink(socketPath.c_str());
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::unlink(socketPath.c_str());
    return false;
  }
  // Remembers which file is ours, so that Stop can tell it from one a later listener has bound at
  // the same path.
  struct stat bound{};
  ::lstat(socketPath.c_str(), &bound);
  socketIno_ = bound.st_ino;
  socketDev_ = bound.st_dev;
  path_ = socketPath;
  handler_ = std::move(handler);
  listenFd_ = fd;
  wakeFd_ = wake;
  // Comes last because Serve reads the descriptors and the handler without a lock; they must all
  // be set before the thread exists.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Must not be called from the handler, which runs on the thread being joined. It may block until
// the peer in service is done. The descriptors are closed only after the join, since a closed
// number could be reused while Serve still polls it.
void ChannelServer::Stop() {
  if (listenFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  // The next instance may have put its own socket there already once this one gave up the lock.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == socketIno_ && st.st_dev == socketDev_) ::unlink(path_.c_str());
  path_.clear();
}

void ChannelServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake event is checked before the listener, so a stop wins over peers still waiting in
    // the queue.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The accepted socket must be non-blocking, as ReadAll and WriteAll rely on EAGAIN to get to
    // their deadline check.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ServeOne(fd);
    ::close(fd);
  }
}

// Leaves closing fd to Serve. Each early return therefore ends the connection without an answer,
// which the sender reports as kRefused.
void ChannelServer::ServeOne(int fd) {
  if (!PeerIsSameUser(fd)) {
    ++refused_;
    return;
  }
  // One deadline covers the whole frame, so a peer sending a byte at a time cannot stretch it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_);
  RequestHeader header{};
  // The lengths are checked before anything is resized, so a peer cannot cause an allocation
  // beyond the two maxima. The data length must match the operation exactly: the record's size for
  // kCommand, 0 for the others.
  if (ReadAll(fd, &header, sizeof header, deadline) != IoResult::kOk || header.magic != kRequestMagic ||
      header.op < ChannelRequest::kFind || header.op > ChannelRequest::kIdentity ||
      header.classLen > ChannelRequest::kMaxClass || header.titleLen > ChannelRequest::kMaxTitle ||
      header.dataLen != (header.op == ChannelRequest::kCommand ? sizeof(CopyDataCommand) : 0)) {
    ++refused_;
    return;
  }
  ChannelRequest request;
  request.op = header.op;
  request.windowClass.resize(header.classLen);
  request.windowTitle.resize(header.titleLen);
  if (ReadAll(fd, request.windowClass.data(), header.classLen, deadline) != IoResult::kOk ||
      ReadAll(fd, request.windowTitle.data(), header.titleLen, deadline) != IoResult::kOk ||
      ReadAll(fd, &request.command, header.dataLen, deadline) != IoResult::kOk) {
    ++refused_;
    return;
  }
  // Nothing may follow the frame.
  uint8_t extra = 0;
  // With nothing waiting, the non-blocking recv returns an error at once and the request goes on;
  // a peer that has shut down its sending side gives 0 and passes too.
  if (::recv(fd, &extra, 1, MSG_PEEK) > 0) {
    ++refused_;
    return;
  }
  ChannelReply reply = handler_ ? handler_(request) : ChannelReply{};
  const ReplyFrame frame{kReplyMagic, reply.found ? 1u : 0u, reply.result};
  std::vector<uint8_t> out(sizeof frame);
  std::memcpy(out.data(), &frame, sizeof frame);
  if (request.op == ChannelRequest::kIdentity) {
    // The sender refuses an identity text above the maximum, so a text of 1500 bytes goes out as
    // its first 1024.
    for (std::string* text : {&reply.platform, &reply.user, &reply.userId})
      if (text->size() > ChannelReply::kMaxIdentityText) text->resize(ChannelReply::kMaxIdentityText);
    const IdentityHeader sizes{static_cast<uint32_t>(reply.platform.size()), static_cast<uint32_t>(reply.user.size()),
                               static_cast<uint32_t>(reply.userId.size())};
    const auto* raw = reinterpret_cast<const uint8_t*>(&sizes);
    out.insert(out.end(), raw, raw + sizeof sizes);
    for (const std::string* text : {&reply.platform, &reply.user, &reply.userId}) out.insert(out.end(), text->begin(), text->end());
  }
  // Starts a fresh deadline, since the handler may have used up the first one. The result is
  // ignored: a peer that has left only loses its own reply.
  WriteAll(fd, out.data(), out.size(), Clock::now() + std::chrono::milliseconds(readTimeoutMs_));
}

// Writes *reply only when it returns kOk; on any other result the caller's object is untouched.
// reply may be null when only the outcome matters.
ChannelSendResult SendChannelRequest(const std::string& socketPath, const ChannelRequest& request,
                                     ChannelReply* reply, uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  SocketAddress addr;
  if (!addr.Fill(socketPath) || request.windowClass.size() > ChannelRequest::kMaxClass ||
      request.windowTitle.size() > ChannelRequest::kMaxTitle) {
    return ChannelSendResult::kFailed;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ChannelSendResult::kFailed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The listener serves one peer at a time, so many peers at once (a browser starting the program for
  // each of many files) fill its queue of connections. A connect then waits for room, within the time;
  // the rest of the exchange runs on a non-blocking socket.
  for (;;) {
    const int left = RemainingMs(deadline);
    // The send time-out also bounds a blocking connect. With 2500 ms left it is 2 s and 500000 µs,
    // and it is worked out anew on each pass so that an interruption does not restart the wait.
    const timeval wait{left / 1000, left > 0 ? (left % 1000) * 1000 : 1};  // zero would wait for ever
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return ChannelSendResult::kFailed;
    if (::connect(fd, addr.Get(), addr.Size()) == 0) break;
    if (errno == EINTR && RemainingMs(deadline) > 0) continue;
    // Either there is no socket file, or one is left over that nobody listens on.
    if (errno == ENOENT || errno == ECONNREFUSED) return ChannelSendResult::kNoPeer;
    if (errno == EACCES || errno == EPERM) return ChannelSendResult::kRefused;
    if (errno == EAGAIN || errno == EINTR) return ChannelSendResult::kTimedOut;  // no room in time
    return ChannelSendResult::kFailed;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ChannelSendResult::kFailed;
  // Checked before the first byte is sent, so another user's listener never sees the request.
  if (!PeerIsSameUser(fd)) return ChannelSendResult::kRefused;

  const bool withData = request.op == ChannelRequest::kCommand;
  const RequestHeader header{kRequestMagic, request.op, static_cast<uint32_t>(request.windowClass.size()),
                             static_cast<uint32_t>(request.windowTitle.size()),
                             withData ? static_cast<uint32_t>(sizeof(CopyDataCommand)) : 0u};
  std::vector<uint8_t> frame(sizeof header + header.classLen + header.titleLen + header.dataLen);
  uint8_t* p = frame.data();
  std::memcpy(p, &header, sizeof header);
  p += sizeof header;
  std::memcpy(p, request.windowClass.data(), header.classLen);
  p += header.classLen;
  std::memcpy(p, request.windowTitle.data(), header.titleLen);
  p += header.titleLen;
  if (withData) std::memcpy(p, &request.command, sizeof(CopyDataCommand));

  switch (WriteAll(fd, frame.data(), frame.size(), deadline)) {
    case IoResult::kOk: break;
    case IoResult::kTimedOut: return ChannelSendResult::kTimedOut;
    case IoResult::kClosed: return ChannelSendResult::kRefused;
    case IoResult::kFailed: return ChannelSendResult::kFailed;
  }
  ReplyFrame answer{};
  // The wait for the handler happens here, because the listener sends nothing until it has
  // returned.
  switch (ReadAll(fd, &answer, sizeof answer, deadline)) {
    case IoResult::kOk: break;
    case IoResult::kTimedOut: return ChannelSendResult::kTimedOut;
    case IoResult::kClosed: return ChannelSendResult::kRefused;
    case IoResult::kFailed: return ChannelSendResult::kFailed;
  }
  if (answer.magic != kReplyMagic) return ChannelSendResult::kRefused;
  ChannelReply got;
  got.found = answer.found != 0;
  got.result = answer.result;
  if (request.op == ChannelRequest::kIdentity) {
    IdentityHeader sizes{};
    if (ReadAll(fd, &sizes, sizeof sizes, deadline) != IoResult::kOk) return ChannelSendResult::kRefused;
    for (auto [text, size] : {std::pair{&got.platform, sizes.platformLen}, std::pair{&got.user, sizes.userLen},
                              std::pair{&got.userId, sizes.userIdLen}}) {
      // Checked before the resize, so a wrong length cannot ask for a huge buffer.
      if (size > ChannelReply::kMaxIdentityText) return ChannelSendResult::kRefused;
      text->resize(size);
      if (ReadAll(fd, text->data(), size, deadline) != IoResult::kOk) return ChannelSendResult::kRefused;
    }
  }
  if (reply) *reply = std::move(got);
  return ChannelSendResult::kOk;
}

}  // namespace platform
