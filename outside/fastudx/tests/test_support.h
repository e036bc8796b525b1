/*
 * Turns the engine's callbacks into state that a test thread can wait on and check. The stream and
 * file sinks append each callback to an EventLog as a short text, and StreamSink also keeps the
 * streams and message bytes it was handed. Each log has a mutex of its own, separate from the one
 * over StreamSink's lists. StreamSink fills those lists before it logs the matching event, so a
 * test that waits for the event and then asks for the stream or message finds it there. The
 * remaining helpers poll a condition, read an engine's port, and make, write and read test data.
 */
#pragma once
// Recording sinks and small helpers shared by the engine tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/testing/loopback.h"
#include "foundation/testing/wait_for.h"
#include "outside/fastudx/fastudx.h"

namespace udxtest {

using Clock = std::chrono::steady_clock;

// A plain UDP socket bound to a free loopback port: a port that is held but never answers. Returns
// the descriptor (-1 on failure) and fills *at with the bound address.
inline int BindSilentUdp(sockaddr_in* at) {
  testing_support::LoopbackSocket held(testing_support::LoopbackSocket::kUdp);
  *at = held.address();
  return held.Release();
}

// Events as short texts, in the order they came, with a wait for a predicate.
class EventLog {
 public:
  void Add(std::string e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Matches at the start of an event only: "connect:" finds "connect:0" and "connect:5", while
  // "connect:1" would also find "connect:10".
  bool Has(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Looks through the whole history and consumes nothing, so an event logged before the call
  // satisfies it at once, and so does a second wait for the same prefix. To wait for a repeat,
  // count the entries in Events().
  bool WaitFor(const std::string& prefix, int ms = testing_support::kLongWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (auto& e : events_)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::string Joined() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (auto& e : events_) s += e + " ";
    return s;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The engine's stream events plus the accepting side; accepted streams are attached at once.
class StreamSink : public IUdxTcpSink, public IUdxAcceptSink {
 public:
  void OnStreamConnect(IUdxTcp* stream, int error) override {
    if (error == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_.push_back(stream);
    }
    log.Add("connect:" + std::to_string(error));
  }
  // Logs before the hook runs, unlike the other callbacks here, so a test woken by "broken" may
  // get ahead of onBroken.
  void OnStreamBroken(IUdxTcp* stream) override {
    log.Add("broken");
    if (onBroken) onBroken(stream);
  }
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied by length, so zero bytes inside a message survive.
      messages_.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    if (onRead) onRead(stream, data, length);
    log.Add("read");
  }
  bool OnStreamAccept(IUdxTcp* stream) override {
    if (!acceptStreams) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.push_back(stream);
    }
    // The hook runs before Attach(), which lets a test set the stream up first. A refused stream
    // leaves no entry in the list or the log.
    if (onAccept) onAccept(stream);
    stream->Attach();
    log.Add("accept");
    return true;
  }
  IUdxTcp* Connected(size_t i = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < connected_.size() ? connected_[i] : nullptr;
  }
  IUdxTcp* Accepted(size_t i = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < accepted_.size() ? accepted_[i] : nullptr;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

  EventLog log;
  bool acceptStreams = true;
  // Hooks are called without mutex_ held, so they may use the accessors above. They are also read
  // without it, so set them before callbacks can arrive.
  std::function<void(IUdxTcp*)> onAccept;
  std::function<void(IUdxTcp*)> onBroken;
  std::function<void(IUdxTcp*, const uint8_t*, int)> onRead;

 private:
  std::mutex mutex_;
  std::vector<IUdxTcp*> connected_;
  std::vector<IUdxTcp*> accepted_;
  std::vector<std::string> messages_;
};

class FileSink : public IUdxFSink {
 public:
  void OnNewFile(const char* name, int64_t size) override {
    if (onNewFile) onNewFile(name, size);
    log.Add("new:" + std::string(name) + ":" + std::to_string(size));
  }
  void OnSendFileBegin(const char* name) override { log.Add("begin:" + std::string(name)); }
  void OnFileCanceled() override { log.Add("canceled"); }
  void FileTransmitDone(const char* name, bool pass, int error) override {
    // A pass for "a.bin" with error 0 reads "done:a.bin:1:0".
    log.Add("done:" + std::string(name) + ":" + (pass ? "1" : "0") + ":" + std::to_string(error));
  }
  void OnFileContinue(uint64_t offset) override { log.Add("continue:" + std::to_string(offset)); }
  void OnTransFileErro(int code) override { log.Add("error:" + std::to_string(code)); }
  void OnCancelAck() override { log.Add("cancelack"); }

  EventLog log;
  std::function<void(const char*, int64_t)> onNewFile;
};

inline bool WaitUntil(const std::function<bool()>& pred, int ms = testing_support::kLongWait) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives ms = 0 a single check.
  return pred();
}

inline int PortOf(IUdxEngine* engine) {
  auto* in = reinterpret_cast<const sockaddr_in*>(engine->GetLocalAddr());
  return in ? ntohs(in->sin_port) : 0;
}

// Pseudo-random bytes that do not compress, or text that does.
inline std::string MakeData(size_t n, uint32_t seed, bool compressible = false) {
  std::string s(n, '\0');
  // The shifts below can never leave zero; the + 1 makes seed 0 start from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    if (compressible) {
      // Runs of seven equal letters: seed 0 gives "aaaaaaabbbbbbb" and repeats after 182 bytes.
      // Seeds 26 apart give the same text.
      s[i] = static_cast<char>('a' + (i / 7 + seed) % 26);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = static_cast<char>(x);
    }
  }
  return s;
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace udxtest
