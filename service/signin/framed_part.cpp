/*
 * Listens on one loopback port and takes each connection through a single exchange: read a length
 * and a body, decipher, answer the JSON, send one frame, close. Start has the socket and the pool
 * ready before it starts the accept thread, which uses both without a lock, and Stop takes them
 * down only after joining that thread. The accept loop and the reads wait at most 50 ms at a time
 * before looking at stopping_ again. The one thing a connection leaves for later ones is the
 * machine's account name, stored by a login and looked up by a balance request.
 */
#include "service/signin/framed_part.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/netjobs/frame.h"
#include "platform/os/process.h"
#include "service/signin/signin_answers.h"

namespace service {
namespace {

constexpr int kIoTimeoutMs = 2000;
// Connections served at once; more wait in the pool's queue. Hundreds of silent peers leave room for a
// normal sign-in.
constexpr size_t kMaxConnectionThreads = 512;

// Reads exactly n bytes within the deadline; false on close, error or time-out.
bool ReadExactly(int fd, char* data, size_t n, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stopping) {
  // n is what is still missing and data moves along with it. With n = 0 the loop is skipped and
  // the result is true, whatever the deadline or the stop flag say.
  while (n > 0) {
    if (stopping) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The wait is cut to 50 ms, or to the time left if that is shorter, so that a stop is noticed
    // while the peer is silent. A time-out or an interrupted poll just goes round again.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    const long got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A missing member and one that is not a string both give an empty text. v must be an object or
// null, because jsoncpp does not allow a lookup by name on other values; Answer checks this before
// each use.
std::string Text(const Json::Value& v, const char* name) {
  const Json::Value& m = v[name];
  return m.isString() ? m.asString() : std::string();
}

}  // namespace

bool FramedPart::Start(const std::vector<uint16_t>& ports, const ServiceContext& context) {
  // Makes a second Start possible: assigning to acceptThread_ while it is still joinable would end
  // the process.
  Stop();
  platform::InitProcess();
  if (ports.size() != 1) return false;
  std::string error;
  if (!accounts_.Load(context.Option("accounts"), &error)) {
    std::fprintf(stderr, "corvane-service framed: %s\n", error.c_str());
    return false;
  }
  key_ = context.Option("key", kDefaultServiceKey);
  maxFrame_ = static_cast<size_t>(context.OptionInt("maxframe", 65536));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(ports[0]);
  socklen_t len = sizeof a;
  // A full listen queue drops a burst's connections into the peers' SYN retries (a second each).
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // With port 0 the kernel picks a free port, and getsockname has written the real one into a.
  port_ = ntohs(a.sin_port);
  // Stop above left the flag set, so it must be cleared before the thread starts, or AcceptLoop
  // would return at once.
  stopping_ = false;
  connections_ = std::make_unique<GrowingPool>(kMaxConnectionThreads);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FramedPart::Stop() {
  stopping_ = true;
  // The join comes first because AcceptLoop uses both connections_ and fd_. Closing the socket
  // earlier could let its number be reused while the loop still polls it.
  if (acceptThread_.joinable()) acceptThread_.join();
  // Queued connections are still served: each sees the stop at once and closes.
  if (connections_) connections_->shutdown();
  connections_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FramedPart::AcceptLoop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // From here Serve owns the descriptor and closes it on every path.
    connections_->enqueue([this, c] { Serve(c); });
  }
}

void FramedPart::Serve(int fd) {
  // One deadline covers header and body together, so a peer sending byte by byte gains no extra
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  unsigned char header[4];
  if (ReadExactly(fd, reinterpret_cast<char*>(header), 4, deadline, stopping_)) {
    // Big-endian: the bytes 00 00 01 02 give 258. The widening to size_t comes before the shift,
    // as a first byte of 128 or more would overflow an int.
    const size_t n = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
    // The length is the peer's claim, so nothing is allocated for one above maxFrame_; the next
    // condition then skips the read.
    std::string body(n <= maxFrame_ ? n : 0, '\0');
    if (n <= maxFrame_ && ReadExactly(fd, body.data(), n, deadline, stopping_)) {
      // RC4 is its own inverse, so the enciphering call also deciphers.
      EncipherFrameBody(body.data(), body.size(), key_);
      const std::string answer = Answer(body);
      if (!answer.empty()) {
        const std::string frame = BuildFrame(answer, key_);
        size_t sent = 0;
        while (sent < frame.size()) {
          const long rc = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (rc <= 0) break;
          sent += static_cast<size_t>(rc);
        }
        ++answered_;
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// An empty result tells Serve to close without answering. That covers text that is not a JSON
// object and a login without a data object; an unknown service still gets an answer, with code
// 0404.
std::string FramedPart::Answer(const std::string& request) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  if (!reader->parse(request.data(), request.data() + request.size(), &v, &errors) || !v.isObject()) return std::string();
  const std::string service = Text(v, "serviceName");
  if (service == "login") {
    const Json::Value& data = v["data"];
    if (!data.isObject()) return std::string();
    ServiceAccount account;
    const SignInVerdict verdict = accounts_.SignIn(Text(data, "userName"), Text(data, "password"), &account);
    const std::string code = FramedLoginCode(verdict, account);
    // Both codes tie the machine to the account, replacing an earlier one; any other code leaves
    // the entry as it was.
    if (code == "0000" || code == "1007") {
      std::lock_guard<std::mutex> lock(lock_);
      machineUser_[Text(data, "MACAddress")] = account.name;
    }
    return FramedLoginAnswer(code, account, "http://127.0.0.1/avatar/");
  }
  if (service == "balance") {
    // The name is copied out so that the lock is released before the account lookup. A balance
    // request finds it only if its tokenId equals the MACAddress sent at login.
    std::string user;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = machineUser_.find(Text(v, "tokenId"));
      if (it != machineUser_.end()) user = it->second;
    }
    const auto account = user.empty() ? std::nullopt : accounts_.Find(user);
    if (!account) return FramedBalanceAnswer("0001", 0, "not signed in");
    return FramedBalanceAnswer("0000", account->downloadDisable, "");
  }
  return FramedBalanceAnswer("0404", 0, "unknown service");
}

}  // namespace service

CORVANE_SERVICE_PART("framed", "the framed-protocol site: login and balance (needs --opt accounts=FILE)", service::FramedPart)
