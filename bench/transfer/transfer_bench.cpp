// Moves one file from a sender process to a receiver process, over the FastUdx engine or over a
// plain TCP socket, and prints throughput and CPU time. run.sh drives it.
//   transfer_bench receive BIND_IP PORT FOLDER COUNT   receive COUNT files (either kind) on PORT
//   transfer_bench send HOST PORT FILE udx|udx-native|tcp|tcp-bbr|tcp-cubic [SECONDS]
// With SECONDS the sender stops after that long (the receiver counts the cut file as ended) and
// reports what it moved until then.
// Each sender also prints its rate every second ("rate NAME WALL_SECONDS MBIT_S"), so that streams
// that run at once can be compared second by second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with the acknowledged byte count
#include <time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outside/fastudx/fastudx.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, all threads included. Callers subtract two readings.
// For example, 1.5 s user and 2.25 s system give 3.75.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// MB and Mbit are decimal while the CPU cost is per 2^30 bytes. For example, 1073741824 bytes in
// 10 s with 2 s of CPU prints 107.4 MB/s, 859.0 Mbit/s and 2.00 per GiB. Zero bytes prints a cost
// of 0.00 instead of dividing by zero.
void Report(const char* who, int64_t bytes, double secs, double cpu) {
  double gib = bytes / double(1ull << 30);
  std::printf("%s bytes=%lld secs=%.2f MB/s=%.1f Mbit/s=%.1f cpu_s=%.2f cpu_s_per_GiB=%.2f\n", who,
              static_cast<long long>(bytes), secs, bytes / secs / 1e6, bytes * 8 / secs / 1e6, cpu,
              gib > 0 ? cpu / gib : 0.0);
  std::fflush(stdout);
}

// Time since the epoch, so that rate lines from separate sender processes can be lined up; total
// durations use the steady clock instead.
double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Prints the rate of a byte counter once a second until stopped.
class RateSampler {
 public:
  // The callable is copied into the thread and runs there, so whatever it refers to must outlive
  // the sampler and bear being read from a second thread.
  template <typename F>
  RateSampler(std::string name, F bytes) : name_(std::move(name)) {
    thread_ = std::thread([this, bytes] {
      int64_t last = bytes();
      double lastAt = WallSeconds();
      std::unique_lock<std::mutex> lock(m_);
      // A timeout returns false and takes a sample; a stop returns true and ends the loop without
      // printing the last partial second.
      while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        int64_t now = bytes();
        double at = WallSeconds();
        // Divides by the measured interval, since a wait can run longer than a second. For
        // example, 25000000 new bytes over 1.0 s print as 200.00.
        std::printf("rate %s %.3f %.2f\n", name_.c_str(), at, (now - last) * 8 / (at - lastAt) / 1e6);
        std::fflush(stdout);
        last = now;
        lastAt = at;
      }
    });
  }
  // Setting the flag under the mutex keeps the wakeup from being lost between the thread's check
  // and its wait. After the join the byte counter is no longer called, so callers may then release
  // what it reads.
  ~RateSampler() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string name_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- receiver ----

struct Done {
  std::mutex m;
  std::condition_variable cv;
  // Ended files of both transports, cut or failed ones included; guarded by m.
  int files = 0;
};

// One per accepted stream, so that streams that run at once keep their own figures.
class UdxFileCounter : public IUdxFSink {
 public:
  // done is borrowed and must outlive this object, as must the mutex inside it that guards
  // counted_.
  UdxFileCounter(std::string folder, Done* done) : folder_(std::move(folder)), done_(done) {}
  void OnNewFile(const char*, int64_t size) override {
    size_ = size;
    start_ = Clock::now();
    // The CPU reading is for the whole process, so streams that overlap include each other's work
    // in their figures.
    cpu_ = CpuSeconds();
  }
  void OnSendFileBegin(const char*) override {}
  void OnFileCanceled() override {
    // A sender with a time limit stopped.
    Count();
  }
  void FileTransmitDone(const char* name, bool pass, int error) override {
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    if (!pass) std::printf("udx-receive %s failed, error %d\n", name, error);
    Report("udx-receive", size_, secs, CpuSeconds() - cpu_);
    std::string path = folder_ + "/" + name;
    // The received file is removed once reported, so repeated runs do not fill the folder.
    unlink(path.c_str());
    Count();
  }
  // The stream broke before its file ended or was cancelled (the sender gave up waiting for the
  // cancel's answer): the run goes on without it.
  void Broken() {
    // Checks and sets counted_ itself instead of calling Count, because the mutex is not recursive
    // and the message should appear only when this is the first end. A stream that breaks after
    // its file was counted returns here silently.
    std::lock_guard<std::mutex> lock(done_->m);
    if (counted_) return;
    std::printf("udx-receive broken before its file ended\n");
    std::fflush(stdout);
    counted_ = true;
    ++done_->files;
    done_->cv.notify_all();
  }
  void OnFileContinue(uint64_t) override {}
  void OnTransFileErro(int code) override { std::printf("udx-receive error %d\n", code); }
  void OnCancelAck() override {}

 private:
  // A stream can report more than one end, such as a cancel followed by a break; counted_ lets
  // only the first one raise files, so Receive does not stop early.
  void Count() {
    std::lock_guard<std::mutex> lock(done_->m);
    if (counted_) return;
    counted_ = true;
    ++done_->files;
    done_->cv.notify_all();
  }

  std::string folder_;
  Done* done_;
  bool counted_ = false;  // under done_->m
  int64_t size_ = 0;
  Clock::time_point start_;
  double cpu_ = 0;
};

class UdxReceiver : public IUdxTcpSink, public IUdxAcceptSink {
 public:
  UdxReceiver(std::string folder, Done* done) : folder_(std::move(folder)), done_(done) {}
  bool OnStreamAccept(IUdxTcp* stream) override {
    std::lock_guard<std::mutex> lock(m_);
    // The stream is given a raw pointer to its counter. Holding the counter through unique_ptr
    // keeps that address valid when the vector grows.
    counters_.emplace_back(stream, std::make_unique<UdxFileCounter>(folder_, done_));
    stream->SetRecvFolder(folder_.c_str());
    stream->SetFileSink(counters_.back().second.get());
    stream->Attach();
    return true;
  }
  void OnStreamConnect(IUdxTcp*, int) override {}
  void OnStreamBroken(IUdxTcp* stream) override {
    {
      // Broken takes done_->m while m_ is held, so code that needs both must lock in this order.
      // The block ends before Destroy, so m_ is not held during that call.
      std::lock_guard<std::mutex> lock(m_);
      for (auto& [s, counter] : counters_)
        if (s == stream) counter->Broken();
    }
    stream->Destroy();
  }
  void OnStreamRead(IUdxTcp*, const uint8_t*, int) override {}

 private:
  std::string folder_;
  Done* done_;
  std::mutex m_;
  // Kept to the end of the run: a stream may still report after it broke.
  std::vector<std::pair<IUdxTcp*, std::unique_ptr<UdxFileCounter>>> counters_;
};

// Serves one connection at a time on its own thread and returns when accept4 fails, which Receive
// brings about by shutting the listener down.
void TcpServe(int listener, const std::string& folder, Done* done) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uint64_t size = 0;
    // The header is 8 bytes in the sender's byte order. A connection that ends before all of it
    // arrives is dropped without counting as a file.
    if (recv(fd, &size, sizeof size, MSG_WAITALL) != sizeof size) {
      close(fd);
      continue;
    }
    auto start = Clock::now();
    double cpu = CpuSeconds();
    std::string path = folder + "/tcp.bin";
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < size) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      // A sender with a time limit closes its sending side early, so recv gives 0 here and got
      // stays below size.
      if (n <= 0) break;
      if (write(out, buf.data(), static_cast<size_t>(n)) != n) break;
      got += static_cast<uint64_t>(n);
    }
    close(out);
    // 1 means the whole announced size was written, 0 that the file was cut. The answer follows
    // the writes, so a sender waiting for it includes them in its time.
    char ok = got == size ? 1 : 0;
    send(fd, &ok, 1, MSG_NOSIGNAL);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    Report("tcp-receive", static_cast<int64_t>(got), secs, CpuSeconds() - cpu);
    unlink(path.c_str());
    close(fd);
    // Taken only after the report, so Receive cannot wake for this file before its figures are
    // printed.
    std::lock_guard<std::mutex> lock(done->m);
    ++done->files;
    done->cv.notify_all();
  }
}

// Runs both transports on the same port number and lets them share one Done, so count may be made
// up of files of either kind. done and udx are locals that the engine's callbacks and the TCP
// thread use, so both must be stopped before this returns normally.
int Receive(const char* bind, int port, const std::string& folder, int count) {
  Done done;
  UdxReceiver udx(folder, &done);
  IUdxEngine* engine = CreateFastUdx();
  engine->SetSink(&udx);
  if (!engine->Create(bind, port) || !engine->Listen(&udx)) {
    std::fprintf(stderr, "cannot bind udx port %d\n", port);
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, bind, &at.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 4) != 0) {
    std::fprintf(stderr, "cannot bind tcp port %d\n", port);
    return 1;
  }
  std::thread tcp(TcpServe, listener, folder, &done);
  // Printed only once both transports listen, so a sender started on this line can use either.
  std::printf("ready\n");
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(done.m);
    // Ends after 30 minutes even if fewer than count files have ended.
    done.cv.wait_for(lock, std::chrono::minutes(30), [&] { return done.files >= count; });
  }
  // On Linux, shutdown wakes a thread blocked in accept4, which close alone does not do; without
  // it the join could hang.
  shutdown(listener, SHUT_RDWR);
  close(listener);
  tcp.join();
  engine->Destroy();
  return 0;
}

// ---- sender ----

class UdxSender : public IUdxTcpSink, public IUdxFSink {
 public:
  // connected_ means the attempt is over, not that it succeeded: a failure also wakes SendUdx at
  // once, and a null stream_ tells it apart.
  void OnStreamConnect(IUdxTcp* stream, int error) override {
    std::lock_guard<std::mutex> lock(m_);
    error_ = error;
    stream_ = error == 0 ? stream : nullptr;
    connected_ = true;
    cv_.notify_all();
  }
  void OnStreamBroken(IUdxTcp*) override { Finish(false); }
  void OnStreamRead(IUdxTcp*, const uint8_t*, int) override {}
  void OnNewFile(const char*, int64_t) override {}
  void OnSendFileBegin(const char*) override { begin_ = Clock::now(); }
  void OnFileCanceled() override { Finish(false); }
  void FileTransmitDone(const char*, bool pass, int) override { Finish(pass); }
  void OnFileContinue(uint64_t) override {}
  void OnTransFileErro(int) override { Finish(false); }
  // The acknowledgement is the expected end of a run with a time limit, so it counts as success.
  void OnCancelAck() override { Finish(true); }
  // Sets the result and the flag under one lock, so a waiter that sees finished_ also sees the
  // matching ok_.
  void Finish(bool ok) {
    std::lock_guard<std::mutex> lock(m_);
    ok_ = ok;
    finished_ = true;
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool connected_ = false, finished_ = false, ok_ = false;
  int error_ = 0;
  IUdxTcp* stream_ = nullptr;
  Clock::time_point begin_;
};

int SendUdx(const char* host, int port, const char* file, bool native, int seconds) {
  UdxSender s;
  IUdxEngine* engine = CreateFastUdx();
  engine->SetSink(&s);
  if (native) engine->SetOption(kUdxOptionNativeControl);
  if (!engine->Create("", 0)) return 1;
  engine->Connect(host, port, 0, nullptr, 0, 0, 0, 50, nullptr, 0, 0);
  {
    std::unique_lock<std::mutex> lock(s.m_);
    // A timeout leaves stream_ null and error_ 0, so it takes the same exit as a refused
    // connection and prints 0 as the code.
    s.cv_.wait_for(lock, std::chrono::seconds(10), [&] { return s.connected_; });
    if (!s.stream_) {
      std::printf("udx connect failed: %d\n", s.error_);
      engine->Destroy();
      return 1;
    }
  }
  s.stream_->Attach();
  s.stream_->SetFileSink(&s);
  struct stat st {};
  stat(file, &st);
  auto start = Clock::now();
  double cpu = CpuSeconds();
  if (!s.stream_->SendFile(file)) return 1;
  double secs = 0;
  int64_t moved = 0;
  {
    // The sampler reads the stream from its own thread. This block ends, and joins that thread,
    // before the engine is destroyed below.
    RateSampler rate(std::string(native ? "udx-native-" : "udx-") + std::to_string(getpid()),
                     [&s] { return s.stream_->GetStats()->GetBytesSent(); });
    std::unique_lock<std::mutex> lock(s.m_);
    // Without a limit the wait is up to 1800 s, and the test on seconds keeps such a timeout from
    // cancelling the transfer. With a limit, a file that ends sooner skips the branch.
    if (!s.cv_.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 1800), [&] { return s.finished_; }) &&
        seconds > 0) {
      // Time and bytes are read before the cancel, so waiting for its acknowledgement does not
      // lower the rate.
      secs = std::chrono::duration<double>(Clock::now() - start).count();
      moved = s.stream_->GetStats()->GetBytesSent();
      // Finish needs this mutex, so it is released while Cancel runs and taken again for the wait.
      lock.unlock();
      s.stream_->Cancel(true);
      lock.lock();
      s.cv_.wait_for(lock, std::chrono::seconds(10), [&] { return s.finished_; });
    }
  }
  // secs still 0 means the cancel branch was not taken, so the time runs to here and the amount is
  // the file's whole size. If ok_ is false, the report shows 0 bytes.
  if (secs == 0) {
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    moved = st.st_size;
  }
  double used = CpuSeconds() - cpu;
  Report(native ? "udx-native-send" : "udx-send", s.ok_ ? moved : 0, secs, used);
  engine->Destroy();
  return s.ok_ ? 0 : 1;
}

// congestion: the kernel's controller by name, or empty for the system's default.
int SendTcp(const char* host, int port, const char* file, const std::string& congestion, int seconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Chosen before connect so that the controller governs the connection from its start. The call
  // fails when the kernel does not offer that name, which ends the run instead of measuring
  // another controller.
  if (!congestion.empty() &&
      setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion.data(), static_cast<socklen_t>(congestion.size())) != 0) {
    std::printf("tcp congestion control %s not available\n", congestion.c_str());
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("tcp connect failed\n");
    return 1;
  }
  int in = open(file, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  fstat(in, &st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto start = Clock::now();
  double cpu = CpuSeconds();
  send(fd, &size, sizeof size, MSG_NOSIGNAL);
  char ok = 0;
  int64_t acked = 0;
  auto ackedNow = [fd] {
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    // Counts everything the peer acknowledged on this connection, the 8-byte size header included.
    return static_cast<int64_t>(info.tcpi_bytes_acked);
  };
  {
    // What the peer acknowledged, not what the socket buffer took.
    RateSampler rate("tcp-" + (congestion.empty() ? std::string("default") : congestion) + "-" + std::to_string(getpid()),
                     ackedNow);
    std::vector<char> buf(1 << 16);
    bool cut = false;
    for (;;) {
      // Checked between chunks of 65536 bytes, so a send that blocks can carry the run somewhat
      // past the limit.
      if (seconds > 0 && Clock::now() - start >= std::chrono::seconds(seconds)) {
        cut = true;
        break;
      }
      ssize_t n = read(in, buf.data(), buf.size());
      if (n <= 0) break;
      if (send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (cut) {
      // The receiver sees the end and answers; what was acknowledged by then counts.
      acked = ackedNow();
      // Closes only the sending direction: the receiver sees the end of the data while its answer
      // byte can still come back.
      shutdown(fd, SHUT_WR);
      recv(fd, &ok, 1, MSG_WAITALL);
      // A file cut short is answered with 0, but stopping at the limit is a normal end, so the
      // answer is replaced and the acknowledged bytes are reported.
      ok = 1;
    } else {
      // Waiting for the answer puts the receiver's last writes inside the measured time. If the
      // connection ends without one, ok stays 0 and the run reports 0 bytes.
      recv(fd, &ok, 1, MSG_WAITALL);
      acked = ok ? st.st_size : 0;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Report("tcp-send", ok ? acked : 0, secs, CpuSeconds() - cpu);
  close(in);
  close(fd);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 6) return Receive(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (mode == "send" && (argc == 6 || argc == 7)) {
    std::string kind = argv[5];
    // 0 stands for no time limit, here and in both send functions.
    int seconds = argc == 7 ? std::atoi(argv[6]) : 0;
    if (kind == "tcp") return SendTcp(argv[2], std::atoi(argv[3]), argv[4], "", seconds);
    // Tests for the prefix and passes on the rest, so "tcp-bbr" selects "bbr".
    if (kind.rfind("tcp-", 0) == 0) return SendTcp(argv[2], std::atoi(argv[3]), argv[4], kind.substr(4), seconds);
    // Kinds that match neither TCP form end up here, and only the exact word "udx-native" sets the
    // native option.
    return SendUdx(argv[2], std::atoi(argv[3]), argv[4], kind == "udx-native", seconds);
  }
  std::fprintf(stderr, "usage: transfer_bench receive BIND PORT FOLDER COUNT | send HOST PORT FILE udx|udx-native|tcp|tcp-NAME [SECONDS]\n");
  return 2;
}
