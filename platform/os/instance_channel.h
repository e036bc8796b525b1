#pragma once
// The channel between instances of the main program, and from the updater to it: what a window
// search and a synchronous window message across processes do on the desktop the system was written
// for. The running instance listens on a Unix socket in the user's private folder (mode 0600); a peer
// asks it to find one of its windows by class and title and, optionally, to restore that window or to
// hand it a CopyDataCommand, and waits for the answer with a time-out, so a hung receiver never keeps
// the sender forever.
//
// A second start with a request asks the running instance who is signed in there (kIdentity): only the
// running process knows its current site and user; the settings file holds those of an earlier run.
//
// Both ends check who is on the other side (SO_PEERCRED): the listener serves only processes of its own
// user, and a sender talks only to a listener of its own user. A frame of the wrong shape (magic,
// operation, sizes; a command record must be exactly 1044 bytes) is refused by closing the connection
// without an answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/os/copy_data_command.h"

namespace platform {

struct ChannelRequest {
  enum Op : uint32_t {
    kFind = 1,     // only: is there such a window?
    kRestore = 2,  // restore the window (a posted restore command)
    kCommand = 3,  // hand the window the command record, synchronously
    kIdentity = 4, // who is signed in where that window runs (never the password)
  };
  static constexpr size_t kMaxClass = 128;  // UTF-8 bytes
  static constexpr size_t kMaxTitle = 512;

  uint32_t op = kFind;
  std::string windowClass;  // UTF-8
  std::string windowTitle;  // UTF-8
  CopyDataCommand command{};  // kCommand only
};

struct ChannelReply {
  static constexpr size_t kMaxIdentityText = 1024;  // UTF-8 bytes of each identity text

  ChannelReply(bool found = false, int64_t result = 0) : found(found), result(result) {}
  bool found = false;  // the window exists
  int64_t result = 0;  // the window's answer to a command
  // kIdentity only (UTF-8): the site's name, the user name and the user id the service gave.
  std::string platform;
  std::string user;
  std::string userId;
};

// The socket of a channel name in the user's private folder; empty when that folder is not usable. Any
// depth of that folder works: a path longer than a socket address holds is bound and reached through
// a descriptor of its folder.
std::string ChannelPath(const std::string& name);

class ChannelServer {
 public:
  // Runs on the channel's own thread, one request at a time.
  using Handler = std::function<ChannelReply(const ChannelRequest&)>;

  ChannelServer() = default;
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Listens on socketPath, replacing a socket left behind there (the caller holds the instance lock, so
  // nobody else listens on it); false when it cannot listen.
  bool Start(const std::string& socketPath, Handler handler);
  // Idempotent; removes the socket unless another listener has replaced it.
  void Stop();
  bool IsRunning() const { return listenFd_ >= 0; }

  // How long a connected peer may take to send its frame.
  void SetReadTimeoutMs(uint32_t ms) { readTimeoutMs_ = ms; }
  // Peers and frames refused so far.
  uint32_t RefusedCount() const { return refused_.load(); }

 private:
  void Serve();
  void ServeOne(int fd);

  std::string path_;
  uint64_t socketIno_ = 0;
  uint64_t socketDev_ = 0;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint32_t readTimeoutMs_ = 2000;
  std::atomic<uint32_t> refused_{0};
  std::thread thread_;
};

enum class ChannelSendResult {
  kOk,        // the reply arrived
  kNoPeer,    // nobody listens
  kRefused,   // the peer is another user's, or it closed without an answer
  kTimedOut,  // no answer within the time-out
  kFailed,    // a local failure (socket, path)
};

// Connects, sends the request and waits for the reply, all within timeoutMs.
ChannelSendResult SendChannelRequest(const std::string& socketPath, const ChannelRequest& request,
                                     ChannelReply* reply, uint32_t timeoutMs);

}  // namespace platform
