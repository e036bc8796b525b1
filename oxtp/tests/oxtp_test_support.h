#pragma once
// Helpers of the manager tests: a recorder of callback events, a scripted peer that plays oxcp on the
// management port, a capture of the utility log and a check for oxcp children left behind.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/testing/wait_for.h"
#include "outside/orvixutil/orvix_util.h"
#include "oxtp/functor.h"
#include "oxtp/mgmt_message.h"
#include "oxtp/records.h"

namespace oxtp_test {

using namespace Orvix::OxtpManager;

struct Event {
  int32_t event;
  int32_t state;
  int32_t errorCode;
  std::string errorText;
  std::string jobId;
  std::string file;
  int32_t fileCode;
  uint64_t fileWritten;
  uint64_t totalWritten;
  uint64_t sessionTransferBytes;
  uint64_t rate;
};

class Recorder {
 public:
  int32_t On(int32_t event, const SessionRecord& s, const FileRecord& f) {
    Event e{event, s.state, s.error_code, s.error_text ? s.error_text : "", s.job_id ? s.job_id : "",
            f.file_name ? f.file_name : "", f.file_code, f.bytes_written, s.total_bytes_written,
            s.session_transfer_bytes, s.rate};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(e);
    return 0;
  }
  // Waits until an event with this number has been recorded (the count-th one).
  bool WaitEvent(int32_t event, int timeoutMs = testing_support::kLongWait, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const Event& e : events_)
        if (e.event == event) ++n;
      return n >= count;
    });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  Event Last(int32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->event == event) return *it;
    return Event{-1, -1, 0, "", "", "", 0, 0, 0, 0, 0};
  }
  // The event numbers with repeats of progress (5) folded into one.
  std::vector<int32_t> Sequence() {
    std::vector<int32_t> seq;
    for (const Event& e : Events())
      if (seq.empty() || !(e.event == 5 && seq.back() == 5)) seq.push_back(e.event);
    return seq;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  void SetHook(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  CallbackFunctor<Recorder> Functor() { return CallbackFunctor<Recorder>(this, &Recorder::On); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

// The wire text of one management message.
inline std::string Wire(const char* type, std::vector<std::pair<std::string, std::string>> fields = {}, int version = 2) {
  std::string s = "OXTPMGR " + std::to_string(version) + "\nType: " + type + "\n";
  for (const auto& [k, v] : fields) s += k + ": " + v + "\n";
  return s + "\n";
}

class Peer {
 public:
  ~Peer() { Close(); }
  bool Connect(uint16_t port) {
    fd_ = orvix::ConnectTcp("127.0.0.1", port, 2000);
    return fd_ >= 0;
  }
  bool Send(const std::string& wire) { return orvix::SendAll(fd_, wire.data(), wire.size()); }
  // 0 a message, 1 nothing within the time, else the reader's result.
  int Read(MgmtMessage* m, int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return 1;
    return as_mgmt_read_msg(fd_, m);
  }
  // True when the manager closed the connection within the time.
  bool ClosedByManager(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class LogCapture {
 public:
  LogCapture() {
    orvix::LogSetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(line);
    });
  }
  ~LogCapture() { orvix::LogSetSink(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Children of this process whose program is named like the given one, zombies included.
inline int ChildrenNamed(const std::string& comm) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string line;
    if (!orvix::ReadFileText(std::string("/proc/") + e->d_name + "/stat", &line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::string rest = line.substr(close + 2);  // "S ppid ..."
    const auto sp1 = rest.find(' ');
    const auto sp2 = rest.find(' ', sp1 + 1);
    const std::string ppid = rest.substr(sp1 + 1, sp2 - sp1 - 1);
    if (ppid == self && name == comm) ++n;
  }
  ::closedir(d);
  return n;
}

// Waits (bounded) until no child of that name is left, reaping handed-over ones meanwhile.
inline bool NoChildrenLeft(const std::string& comm, int timeoutMs = 5000) {
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    orvix::ReapChildren();
    if (ChildrenNamed(comm) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = testing_support::kLongWait) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace oxtp_test
