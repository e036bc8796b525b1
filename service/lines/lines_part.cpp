// The part "lines": transfer lines for the speed test, each a peer of the UDP engine on a port of its own,
// so that a test of several lines measures several peers. Probe data is counted and dropped by the engine.
//
//   corvane-service lines=PORT[,PORT...] [--opt kinds=KIND[,KIND...]] [--opt breakms=MS]
//
// Kinds, one per port in order (missing ones are "ok"):
//   ok      takes every connection and keeps it
//   broken  takes a connection and breaks it after breakms (default 200 ms)
//   silent  a UDP port that never answers: a connect to it is never taken
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "outside/fastudx/fastudx.h"
#include "service/core/service_part.h"

namespace lines_service {
namespace {

using Clock = std::chrono::steady_clock;

// One "ok" or "broken" line: an engine and the streams it has taken. Whoever removes a stream from
// streams_ under mutex_ (Stop, BreakLoop or OnStreamBroken) is the one to destroy it, and does so
// after letting the lock go. So no stream is destroyed twice, and a callback made during Destroy
// can take the lock.
class Line : public IUdxTcpSink, public IUdxAcceptSink {
 public:
  Line(bool breaks, int breakMs) : breaks_(breaks), breakMs_(breakMs) {}
  virtual ~Line() { Stop(); }

  // A false return may leave an engine behind; the destructor releases it through Stop.
  bool Start(uint16_t port) {
    engine_ = CreateFastUdx();
    if (engine_ == nullptr) return false;
    // Set before the port is opened, so that no event comes without a receiver.
    engine_->SetSink(this);
    if (!engine_->Create("127.0.0.1", port) || !engine_->Listen(this)) return false;
    const sockaddr* local = engine_->GetLocalAddr();
    if (local == nullptr || local->sa_family != AF_INET) return false;
    // With port 0 this is how the number the system chose becomes known. It is stored in network
    // byte order.
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(local)->sin_port);
    if (breaks_) breaker_ = std::thread([this] { BreakLoop(); });
    return true;
  }
  // The breaker is joined first so that it no longer touches the streams, and the streams go
  // before the engine they belong to. A second call finds no thread, no streams and a null engine,
  // and does nothing.
  void Stop() {
    stopping_.store(true);
    if (breaker_.joinable()) breaker_.join();
    std::map<IUdxTcp*, Clock::time_point> streams;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Emptied in one step under the lock: an OnStreamBroken that comes during the loop below
      // finds nothing to erase and leaves the stream alone.
      streams.swap(streams_);
    }
    for (auto& [stream, since] : streams) stream->Destroy();
    if (engine_ != nullptr) engine_->Destroy();
    engine_ = nullptr;
  }
  uint16_t Port() const { return port_; }

  bool OnStreamAccept(IUdxTcp* stream) override {
    stream->SetLinkCheck(20, 10, 120);
    stream->Attach();
    std::lock_guard<std::mutex> lock(mutex_);
    // BreakLoop counts breakMs_ from this moment.
    streams_[stream] = Clock::now();
    return true;
  }
  void OnStreamConnect(IUdxTcp*, int) override {}
  void OnStreamBroken(IUdxTcp* stream) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Zero means that Stop or BreakLoop has already taken the stream and destroys it.
      if (streams_.erase(stream) == 0) return;
    }
    stream->Destroy();
  }
  void OnStreamRead(IUdxTcp*, const uint8_t*, int) override {}

 private:
  // Looks every 10 ms or so for streams older than breakMs_, so with 200 a break comes after
  // roughly 200 to 210 ms. The same pause bounds how long Stop waits for the join.
  void BreakLoop() {
    while (!stopping_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<IUdxTcp*> due;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = streams_.begin(); it != streams_.end();) {
          if (Clock::now() - it->second >= std::chrono::milliseconds(breakMs_)) {
            due.push_back(it->first);
            // erase gives the next element, so this branch must not advance the iterator as well.
            it = streams_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (IUdxTcp* stream : due) stream->Destroy();
    }
  }

  const bool breaks_;
  const int breakMs_;
  IUdxEngine* engine_ = nullptr;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::map<IUdxTcp*, Clock::time_point> streams_;
  std::atomic<bool> stopping_{false};
  std::thread breaker_;
};

// A bound UDP port that reads nothing.
class SilentLine {
 public:
  ~SilentLine() { Stop(); }
  // Binding is enough to stay silent: datagrams are queued and not read, and the system sends no
  // "port unreachable" as it may for a closed port. On failure the descriptor is left to Stop.
  bool Start(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname overwrites address with the port really bound, which differs from the one asked
    // for when that was 0.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    return true;
  }
  void Stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Turns the port list into one object per port. The objects are kept by type, but ports_ keeps the
// order of the request, so callers can match ports to kinds.
class LinesPart : public service::ServicePart {
 public:
  ~LinesPart() override { Stop(); }

  bool Start(const std::vector<uint16_t>& ports, const service::ServiceContext& context) override {
    if (ports.empty()) return false;
    std::vector<std::string> kinds;
    std::stringstream list(context.Option("kinds"));
    for (std::string kind; std::getline(list, kind, ',');) kinds.push_back(kind);
    const int breakMs = static_cast<int>(context.OptionInt("breakms", 200));
    for (size_t i = 0; i < ports.size(); ++i) {
      // Three ports with kinds=broken,silent become broken, silent and ok; surplus kinds are
      // ignored. An empty entry between two commas is not a missing one: it is an unknown kind and
      // fails the start.
      const std::string kind = i < kinds.size() ? kinds[i] : "ok";
      if (kind == "silent") {
        auto line = std::make_unique<SilentLine>();
        if (!line->Start(ports[i])) return Fail();
        ports_.push_back(line->Port());
        silent_.push_back(std::move(line));
      } else if (kind == "ok" || kind == "broken") {
        auto line = std::make_unique<Line>(kind == "broken", breakMs);
        if (!line->Start(ports[i])) return Fail();
        ports_.push_back(line->Port());
        lines_.push_back(std::move(line));
      } else {
        return Fail();
      }
    }
    return true;
  }
  std::vector<uint16_t> Ports() const override { return ports_; }
  void Stop() override {
    // Destroying the objects runs their own Stop, which frees the ports and threads.
    lines_.clear();
    silent_.clear();
    ports_.clear();
  }

 private:
  // Takes down the lines already started, so a failed Start holds no port.
  bool Fail() {
    Stop();
    return false;
  }
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<std::unique_ptr<SilentLine>> silent_;
  std::vector<uint16_t> ports_;
};

}  // namespace
}  // namespace lines_service

CORVANE_SERVICE_PART("lines", "transfer lines for the speed test: UDP engine peers that take, break or ignore",
                     lines_service::LinesPart)
