/*
 * Runs the streams of one engine over a single UDP port. Create binds an anchor socket, and
 * sockets made later by NewSocket bind to the same address, so UDT carries them over the same UDP
 * socket. Connect and the accept thread put streams into streams_ under mutex_, the reaper thread
 * takes ended ones out, and Destroy stops both threads, closes what is left and frees the engine.
 * Connect and Listen need a successful Create; SetDatagramSize works only before it.
 */
#include "outside/fastudx/udx_engine.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <set>

#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"
#include "outside/fastudx/udx_helpers.h"

namespace fastudx {
namespace {

constexpr int kMss = 1500;

// UDT's process-wide start and clean-up, counted over the engines.
std::mutex gUdtMutex;
int gUdtUsers = 0;
std::set<int> gPortsInUse;

// The lock is held through the start, so a second engine cannot create sockets before UDT is
// ready. With two engines the count goes 1, 2, 1, 0, and only the last step cleans up.
void UdtAcquire() {
  std::lock_guard<std::mutex> lock(gUdtMutex);
  if (gUdtUsers++ == 0) UDT::startup();
}

void UdtRelease() {
  std::lock_guard<std::mutex> lock(gUdtMutex);
  if (--gUdtUsers == 0) UDT::cleanup();
}

}  // namespace

// ---- engine -------------------------------------------------------------------------------------------------

CUdxEngine::CUdxEngine() = default;

CUdxEngine::~CUdxEngine() = default;

// Gives the caller a socket it must close, or INVALID_SOCK. While anchor_ is unset the socket
// comes back unbound; Create makes the anchor that way and binds it itself.
UDTSOCKET CUdxEngine::NewSocket(int option) {
  UDTSOCKET s = UDT::socket(family_, SOCK_STREAM, 0);
  if (s == UDT::INVALID_SOCK) return s;
  SetInt(s, UDT_MSS, datagramSize_ > 0 ? datagramSize_ : kMss);
  // Room for a long, lossy link: data waiting for repair stays in these buffers.
  SetInt(s, UDT_FC, 65536);
  SetInt(s, UDT_SNDBUF, 64 << 20);
  // UDT turns this into packets of the size set above, less 28 bytes of headers, and caps it at
  // UDT_FC, so both must be set first: 67108864 / 1472 gives 45590 packets, below 65536.
  SetInt(s, UDT_RCVBUF, 64 << 20);
  SetInt(s, UDP_SNDBUF, 4 << 20);
  SetInt(s, UDP_RCVBUF, 4 << 20);
  linger lg{1, 1};
  SetOpt(s, UDT_LINGER, &lg, sizeof lg);
  SetBool(s, UDT_REUSEADDR, true);
  SetInt(s, UDT_RCVTIMEO, kPollMs);
  SetInt(s, UDT_SNDTIMEO, kPollMs);
  if (option != kUdxOptionNativeControl) {
    // UDT clones the factory while setting the option, so a local one is enough.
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
  // The block above ends first because UdtAcquire locks gUdtMutex again, and one thread cannot
  // lock a std::mutex twice.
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
    // Undone in reverse: the anchor closes before the UDT count drops, since the last release
    // shuts UDT down. Create may then be called again.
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
    // Insertion and start share one hold of mutex_, so the reaper cannot examine a stream that has
    // not started. The engine keeps ownership: the pointer returned is good only until the stream
    // is reaped or the engine destroyed.
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[raw] = std::move(stream);
    raw->StartOutgoing(address ? address : "", port, connectTime > 0 ? connectTime * 100 : 0,
                       channelName ? channelName : "", option_.load());
  }
  return raw;
}

// 0 restores the default. UDT shares a UDP port only among sockets with equal MSS, so the size
// cannot change once the anchor exists.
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
    // Destroy may have begun while accept returned; the peer is then closed instead of becoming a
    // stream.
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
    // Notices are sent without mutex_ held and can be missed; the time limit keeps the delay to
    // about 200 ms.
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
    // Destroying a stream waits for its threads, and one inside ChannelKnown would be waiting for
    // mutex_: holding it here could deadlock.
    lock.unlock();
    done.clear();  // joins their threads
    lock.lock();
  }
}

// Joins the acceptor and the reaper, so neither may call it. Both end first, so that nothing else
// adds or reaps streams while the rest are closed.
void CUdxEngine::Destroy() {
  stopping_.store(true);
  reapCv_.notify_all();
  if (acceptor_.joinable()) {
    acceptor_.join();
    StopListening(anchor_);  // before its streams go: no peer connects to an engine on its way out
  }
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

// Registering a known name overwrites its entry and evicts nothing. At 4096 entries a new name
// pushes out the one that sorts first, not the oldest.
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

// Addresses are compared as text, so another spelling of the same address does not match.
bool CUdxEngine::ChannelKnown(const std::string& address, int port, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(name);
  return it != channels_.end() && it->second.address == address && it->second.port == port;
}

}  // namespace fastudx

// Null when the allocation fails. The engine is ended by Destroy, which deletes it.
extern "C" __attribute__((visibility("default"))) IUdxEngine* CreateFastUdx() {
  return new (std::nothrow) fastudx::CUdxEngine();
}
