// End to end: the manager drives the real module/oxcp, which moves files to and from the local service's
// OXTP endpoint on loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "outside/orvixutil/orvix_util.h"
#include "service/peers/oxcp/file_crypt.h"
#include "service/peers/oxcp/oxtp_wire.h"
#include "oxtp/manager_impl.h"
#include "oxtp/tests/oxtp_test_support.h"
#include "service/oxtp/oxtp_endpoint.h"

using namespace Orvix::OxtpManager;
using namespace oxtp_test;

namespace {

constexpr const char* kUser = "alice";
// Spaces and double quotes make any step that splits or requotes the password show up as a failed
// sign-in.
constexpr const char* kPassword = "correct horse \"battery\" staple";

// Gives the digest of the whole file in hex, or the word "missing" if its size or content cannot
// be read. Two absent files therefore compare equal, so one side of a comparison should be a file
// the test is known to have written.
std::string Digest(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::string d;
  if (ec || !oxtpwire::FileDigest(path, size, &d)) return "missing";
  return oxtpwire::Hex(d);
}

// The same size and seed give the same bytes on each run. Two seeds with one size give files that
// differ in content alone, which the resume and overwrite tests need.
void WriteRandom(const std::string& path, size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  testing_support::WriteFile(path, data);
}

// A fresh Ed25519 key pair: the private key in PEM at path, the public key's PEM returned.
std::string WriteKeyPair(const std::string& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer from BIO_get_mem_data leads into the BIO's own buffer, so the text is copied
  // before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string ParentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// An absent file counts as 0 bytes, so a test can poll for growth before the receiver has created
// the file.
uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto s = std::filesystem::file_size(path, ec);
  return ec ? 0 : s;
}

// Stands between oxcp and the endpoint on loopback, TCP and UDP, and keeps every byte that passes.
class RecordingRelay {
 public:
  // Both listening sockets bind to port 0 and the chosen ports are read back, so they are known
  // when the constructor returns. front_ faces oxcp and back_ faces the endpoint. back_ is
  // connected, so it can send without an address and receives datagrams from the endpoint's port
  // alone.
  explicit RecordingRelay(uint16_t target) : target_(target) {
    listen_ = orvix::TcpSocket();
    orvix::BindLoopback(listen_, 0);
    orvix::LocalPort(listen_, &tcpPort_);
    orvix::Listen(listen_, 8);
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    orvix::BindLoopback(front_, 0);
    orvix::LocalPort(front_, &udpPort_);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The thread starts last, because Run reads the sockets and target_ without a lock.
    thread_ = std::thread([this] { Run(); });
  }
  // The loop is stopped and joined before the sockets are closed; otherwise it could poll a
  // descriptor that is closed or already reused. The wait is short, as poll returns after 20 ms at
  // the latest.
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : {listen_, front_, back_}) orvix::CloseSocket(fd);
    for (auto& [a, b] : pairs_) orvix::CloseSocket(a), orvix::CloseSocket(b);
  }
  // Flips the last byte of the nth datagram of at least 1000 bytes on its way to the endpoint.
  void DamageDatagram(int nth) { damage_ = nth; }
  uint16_t TcpPort() const { return tcpPort_; }
  uint16_t UdpPort() const { return udpPort_; }
  // Returns a copy under the lock, since the relay thread may be appending at the same moment.
  std::string Recorded() {
    std::lock_guard<std::mutex> lock(lock_);
    return recorded_;
  }
  // What the first TCP connection carried each way.
  std::string FirstToService() {
    std::lock_guard<std::mutex> lock(lock_);
    return firstToService_;
  }
  std::string FirstToClient() {
    std::lock_guard<std::mutex> lock(lock_);
    return firstToClient_;
  }

 private:
  // Both directions of TCP and UDP go into one string in the order in which the relay read them.
  void Keep(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(lock_);
    recorded_.append(data, n);
  }
  void Run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      // The poll list is rebuilt on each round with fixed places: 0 is the TCP listener, 1 and 2
      // are the UDP sockets, and pair k sits at 3 + 2k (the client's side) and 4 + 2k (the
      // endpoint's side). The code below finds sockets by these places.
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {front_, POLLIN, 0}, {back_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      // The 20 ms limit lets the loop notice stop_ when no traffic arrives. A timeout or an error
      // just starts the next round.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int in = orvix::Accept(listen_);
        const int out = in >= 0 ? orvix::ConnectTcp("127.0.0.1", target_, 2000) : -1;
        // A new pair is added to pairs_ but not to fds, so it is first served on the next round
        // and the places in this round stay right.
        if (out >= 0) pairs_.emplace_back(in, out);
      }
      if (fds[1].revents & POLLIN) {
        socklen_t len = sizeof client_;
        // client_ takes the address of the latest sender, and the endpoint's answers go back to
        // that address. The relay thus serves one UDP client at a time.
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
        // Small datagrams are not counted. With damage_ at 40, the first 39 large ones lower it to
        // 1 and the fortieth lowers it to 0 and is changed; after that the test for damage_ > 0
        // fails, so one datagram is hit. XOR with a value other than 0 is sure to change the byte.
        if (n >= 1000 && damage_ > 0 && --damage_ == 0) buf[static_cast<size_t>(n) - 1] ^= 0x5a;
        if (n > 0) Keep(buf.data(), static_cast<size_t>(n)), ::send(back_, buf.data(), static_cast<size_t>(n), 0);
      }
      if (fds[2].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) {
          Keep(buf.data(), static_cast<size_t>(n));
          ::sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
        }
      }
      for (size_t i = 3; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        // Places 3 and 4 give pair 0, places 5 and 6 give pair 1, as the division drops the
        // remainder.
        auto& pair = pairs_[(i - 3) / 2];
        const int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
        const ssize_t n = orvix::Recv(from, buf.data(), buf.size());
        // Bytes are recorded and then sent on. An end of stream or an error is passed on as a
        // shutdown of the sending side, so the opposite direction can still finish; the sockets
        // themselves stay in pairs_ until the destructor closes them.
        if (n > 0) {
          Keep(buf.data(), static_cast<size_t>(n));
          // Places 3 and 4 are the first connection, and 3 is the socket accepted from the client.
          // The lock is taken anew here, after Keep has released it, because a std::mutex cannot
          // be locked twice by one thread.
          if (i < 5) {
            std::lock_guard<std::mutex> lock(lock_);
            (i == 3 ? firstToService_ : firstToClient_).append(buf.data(), static_cast<size_t>(n));
          }
          orvix::SendAll(to, buf.data(), static_cast<size_t>(n));
        } else {
          ::shutdown(to, SHUT_WR);
        }
      }
    }
  }

  uint16_t target_, tcpPort_ = 0, udpPort_ = 0;
  int listen_ = -1, front_ = -1, back_ = -1;
  sockaddr_in client_{};
  // Touched by the relay thread, and by the destructor once that thread has been joined, so it
  // needs no lock.
  std::vector<std::pair<int, int>> pairs_;
  std::atomic<bool> stop_{false};
  // Atomic, because the test's thread sets it while the relay thread counts it down.
  std::atomic<int> damage_{0};
  std::thread thread_;
  std::mutex lock_;
  std::string recorded_, firstToService_, firstToClient_;
};

// The frames of a recorded stream of control bytes.
std::vector<oxtpwire::Frame> FramesOf(const std::string& bytes) {
  std::vector<oxtpwire::Frame> frames;
  // A frame is one type byte, a four-byte length with the highest byte first, and then the
  // payload. A length field of 00 00 00 03 makes a frame of 8 bytes, so the next one starts 8
  // bytes further on.
  for (size_t at = 0; at + 5 <= bytes.size();) {
    // Each byte is cast to uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise widen to a negative number and spoil the length.
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 24) | (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[at + 3])} << 8) | static_cast<uint8_t>(bytes[at + 4]);
    // A frame cut off by the end of the recording is left out.
    if (at + 5 + n > bytes.size()) break;
    frames.push_back({static_cast<uint8_t>(bytes[at]), bytes.substr(at + 5, n)});
    at += 5 + n;
  }
  return frames;
}

// What a recording of a session shows of a file: its name, its size (as the wire writes numbers, and in
// digits) or a piece of its bytes.
std::vector<std::string> SeenOnTheWire(const std::string& recorded, const std::string& name, const std::string& data) {
  std::vector<std::string> seen;
  if (recorded.find(name) != std::string::npos) seen.push_back("the name");
  // Writes the size with the wire's own writer, so the search follows the byte order of the
  // protocol.
  const std::string size = oxtpwire::Writer().U64(data.size()).Bytes();
  if (recorded.find(size) != std::string::npos || recorded.find(std::to_string(data.size())) != std::string::npos)
    seen.push_back("the size");
  // Takes seven samples of 32 bytes spread over the data. For 300017 bytes the step is 42859 + 1 =
  // 42860, so the samples start at 0, 42860 and so on up to 257160. A sample that two datagrams
  // share may not be found whole, so a caller should not count on seeing each of them.
  for (size_t at = 0; at + 32 <= data.size(); at += data.size() / 7 + 1)
    if (recorded.find(data.substr(at, 32)) != std::string::npos) seen.push_back("bytes at " + std::to_string(at));
  return seen;
}

// Gives each test its own endpoint, manager and temporary folder. A test launches a session with
// Session, waits for its start, sends paths with Transfer or AddSourcePath, and then judges the
// result by the events in rec_ and by the files on disk. Files of the account alice lie below
// storage/alice.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    service::oxtp::EndpointOptions eo;
    eo.storageRoot = tmp_ / "storage";
    // carol signs in with a key only.
    eo.accounts = {{kUser, kPassword, ""}, {"bob", "other", ""}, {"carol", "", WriteKeyPair(tmp_ / "carol.key")}};
    // A valid key whose public half is dropped here, so no account accepts it.
    WriteKeyPair(tmp_ / "stranger.key");
    // The lock lets a test read the log through EndpointLog while the endpoint is still writing to
    // it.
    eo.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logLock_);
      endpointLog_ += line + "\n";
    };
    // The endpoint comes up first, because Session needs its port. A failed assertion in SetUp
    // keeps the test body from running.
    ASSERT_TRUE(endpoint_.Start(eo));
    std::filesystem::create_directories(tmp_ / "local");
    ManagerOptions o;
    o.oxcpPath = OXCP_PATH;
    o.selectPeriodMs = 50;
    o.logToFile = true;
    o.logPath = tmp_ / "orvix-oxtpmanager.log";
    mgr_ = std::make_unique<ManagerImpl>(o);
    mgr_->Start();
    mgr_->SetLogLevel(1);  // oxcp's debug lines (-D) are few at this level
  }
  void TearDown() override {
    // The manager goes first, while the endpoint is still there for any session that is ending.
    // The last check then holds for each test: no oxcp process outlives its manager, not even one
    // kept for a next job.
    mgr_.reset();
    endpoint_.Stop();
    EXPECT_TRUE(NoChildrenLeft("oxcp"));
  }

  // Launches a persistent session the way the transfer library does and waits until it has started.
  std::string Session(bool upload, uint64_t rateKbps = 1000000, const char* password = kPassword,
                      const std::function<void(XferParams&)>& tweak = nullptr, const char* host = "127.0.0.1") {
    std::unique_ptr<Location> local(Location::CreateLocal());
    std::unique_ptr<Location> remote(Location::CreateRemote(host, kUser, password));
    XferParams p;
    p.tcp_port = endpoint_.Port();
    p.udp_port = endpoint_.Port();
    // The rate is in kilobits per second: 8000 means 8,000,000 bits, or 1 MB, per second.
    p.target_rate = rateKbps;
    p.min_rate = 5000;
    p.create_destination = true;
    p.resume_level = 3;
    p.cookie = "Tan wafer dough!";
    p.preserve_times = true;
    p.overwrite = 3;
    // Runs after the defaults are set, so a test can replace any of them, the ports included.
    if (tweak) tweak(p);
    // The first location is the source and the second the destination; swapping them turns an
    // upload into a download.
    JobRequest req{upload ? local.get() : remote.get(), upload ? remote.get() : local.get(), &p};
    CallbackFunctor<Recorder> f = rec_.Functor();
    // The id comes back as a C string that the caller must release with free, so it is copied
    // first. Nothing here waits for the start event: a test that needs a running session calls
    // Started or StartedJob next.
    char* id = mgr_->LaunchJob(req, &f);
    const std::string s(id);
    free(id);
    return s;
  }
  // Counts the start events of all jobs since the recorder was last cleared. The second session of
  // a test therefore needs Started(2), as Started() would be satisfied by the first one.
  bool Started(size_t count = 1) { return rec_.WaitEvent(kEvSessionStart, 10000, count); }
  bool StartedJob(const std::string& id) {
    // Looks for the start of this one job, so it also works when other sessions ran before it.
    return WaitUntil([&] {
      for (const Event& e : rec_.Events())
        if (e.jobId == id && e.event == kEvSessionStart) return true;
      return false;
    }, 10000);
  }
  // Sends one path, locks the session and waits for its end (stop or error).
  int32_t Transfer(const std::string& id, const std::string& src, const std::string& dst, size_t endCount = 1) {
    mgr_->AddSourcePath(id.c_str(), src.c_str(), dst.c_str(), 0, 0);
    // The lock says that no more paths follow, so the session ends after those it has. The loop
    // below waits for that end, for up to 20 seconds; -1 means that none came.
    mgr_->LockPersistentJob(id.c_str());
    if (!WaitUntil([&] {
          size_t n = 0;
          for (const Event& e : rec_.Events())
            if (e.jobId == id && (e.event == kEvSessionStop || e.event == kEvSessionError)) ++n;
          return n >= 1;
        }, 20000))
      return -1;
    for (const Event& e : rec_.Events())
      if (e.jobId == id && (e.event == kEvSessionStop || e.event == kEvSessionError)) return e.event;
    (void)endCount;
    return -1;
  }
  // Progress events are left out unless asked for, since their number depends on timing. What
  // remains can be compared with a fixed list.
  std::vector<int32_t> EventsOf(const std::string& id, bool withProgress = false) {
    std::vector<int32_t> seq;
    for (const Event& e : rec_.Events())
      if (e.jobId == id && (withProgress || e.event != kEvProgress)) seq.push_back(e.event);
    return seq;
  }
  // Returns a default Event while the job has not ended, so it can be polled inside WaitUntil. The
  // result is a copy and stays valid as more events arrive.
  Event EndOf(const std::string& id) {
    for (const Event& e : rec_.Events())
      if (e.jobId == id && (e.event == kEvSessionStop || e.event == kEvSessionError)) return e;
    return Event{};
  }
  std::string Stored(const std::string& rel) { return tmp_ / ("storage/" + std::string(kUser) + "/" + rel); }

  std::string EndpointLog() {
    std::lock_guard<std::mutex> lock(logLock_);
    return endpointLog_;
  }

  // Members are destroyed from the last to the first: the manager goes before the endpoint, and
  // both go before the folder, the log and the recorder that they write to.
  Recorder rec_;
  std::mutex logLock_;
  std::string endpointLog_;
  testing_support::TempDir tmp_;
  service::oxtp::Endpoint endpoint_;
  std::unique_ptr<ManagerImpl> mgr_;
};

TEST_F(EndToEnd, UploadThenDownloadBackWithTheSameDigest) {
  // Created before the session, so that it catches the line with the command that starts oxcp.
  LogCapture log;
  const std::string local = tmp_ / "local/scene.bin";
  // The odd 17 bytes make the last block a short one.
  WriteRandom(local, 3 * 1024 * 1024 + 17, 1);

  const std::string up = Session(true);
  ASSERT_TRUE(Started());
  // The remote path mixes both kinds of slash; the check of the stored file shows that each one
  // separates folders.
  ASSERT_EQ(Transfer(up, local, "1000/1234/proj\\scene.bin"), kEvSessionStop);
  EXPECT_EQ(EventsOf(up), (std::vector<int32_t>{kEvSessionConnecting, kEvSessionStart, kEvFileStart, kEvFileStop, kEvSessionStop}));
  EXPECT_EQ(Digest(Stored("1000/1234/proj/scene.bin")), Digest(local));
  const Event upEnd = EndOf(up);
  EXPECT_EQ(upEnd.state, kJobFinished);
  EXPECT_EQ(upEnd.errorCode, 0);
  EXPECT_EQ(upEnd.totalWritten, SizeOf(local));

  const std::string back = tmp_ / "local/back/scene.bin";  // the folder is created on the way
  const std::string down = Session(false);
  ASSERT_TRUE(Started(2));
  ASSERT_EQ(Transfer(down, "1000/1234/proj\\scene.bin", back), kEvSessionStop);
  EXPECT_EQ(Digest(back), Digest(local));
  EXPECT_EQ(EventsOf(down), (std::vector<int32_t>{kEvSessionConnecting, kEvSessionStart, kEvFileStart, kEvFileStop, kEvSessionStop}));

  // The password went through the environment and the proof only: never a command line or a log line.
  EXPECT_NE(log.text().find("OXTP Manager: executing: "), std::string::npos);
  // The check above proves that the command line was logged at all; without it, the absence of the
  // password would say nothing.
  EXPECT_EQ(log.text().find(kPassword), std::string::npos);
  EXPECT_EQ(testing_support::ReadFile(tmp_ / "orvix-oxtpmanager.log").find(kPassword), std::string::npos);
}

TEST_F(EndToEnd, ResumesWhereTheRemoteCopyEndsAndSkipsAWholeOne) {
  const std::string local = tmp_ / "local/big.bin";
  WriteRandom(local, 2 * 1024 * 1024, 2);
  // A remote copy cut short at 1 MB, as a broken transfer leaves it.
  std::filesystem::create_directories(Stored("1000/1234"));
  {
    const std::string data = testing_support::ReadFile(local);
    // The first half of the source, byte for byte, so the session may continue it: 2097152 -
    // 1048576 leaves 1048576 bytes to send.
    testing_support::WriteFile(Stored("1000/1234/big.bin"), data.substr(0, 1024 * 1024));
  }
  const std::string first = Session(true);
  ASSERT_TRUE(Started());
  ASSERT_EQ(Transfer(first, local, "1000/1234/big.bin"), kEvSessionStop);
  EXPECT_EQ(Digest(Stored("1000/1234/big.bin")), Digest(local));
  EXPECT_EQ(rec_.Last(kEvFileStop).sessionTransferBytes, 1024u * 1024u);  // only the missing half moved

  const std::string second = Session(true);
  ASSERT_TRUE(Started(2));
  ASSERT_EQ(Transfer(second, local, "1000/1234/big.bin"), kEvSessionStop);
  EXPECT_EQ(EndOf(second).sessionTransferBytes, 0u);  // the same content is not sent again
  EXPECT_EQ(EventsOf(second), (std::vector<int32_t>{kEvSessionConnecting, kEvSessionStart, kEvFileStart, kEvFileStop, kEvSessionStop}));

  // A different remote file of the same size is overwritten from the start.
  WriteRandom(Stored("1000/1234/big.bin"), 2 * 1024 * 1024, 3);
  const std::string third = Session(true);
  ASSERT_TRUE(Started(3));
  ASSERT_EQ(Transfer(third, local, "1000/1234/big.bin"), kEvSessionStop);
  EXPECT_EQ(Digest(Stored("1000/1234/big.bin")), Digest(local));
  // The sizes are equal, so the content alone shows that the stored file is another one. A smaller
  // count here would mean that part of the wrong file was kept.
  EXPECT_EQ(EndOf(third).sessionTransferBytes, 2u * 1024u * 1024u);
}

TEST_F(EndToEnd, CancelInFlightEndsTheJobWithItsError) {
  const std::string local = tmp_ / "local/slow.bin";
  WriteRandom(local, 4 * 1024 * 1024, 4);
  const std::string id = Session(true, 4000);  // 500 KB/s: eight seconds if left alone
  ASSERT_TRUE(Started());
  mgr_->AddSourcePath(id.c_str(), local.c_str(), "slow.bin", 0, 0);
  mgr_->LockPersistentJob(id.c_str());
  // A progress event shows that the file is on its way, so the cancel hits a running transfer and
  // not one still being set up.
  ASSERT_TRUE(rec_.WaitEvent(kEvProgress, 10000));
  mgr_->CancelJob(id.c_str());
  ASSERT_TRUE(rec_.WaitEvent(kEvSessionError, 10000));
  const Event end = rec_.Last(kEvSessionError);
  EXPECT_EQ(end.errorCode, 28);
  EXPECT_EQ(end.errorText, "Cancelled by user");
  EXPECT_EQ(end.fileCode, 28);
  EXPECT_EQ(end.state, kJobFailed);
  EXPECT_LT(SizeOf(Stored("slow.bin")), SizeOf(local));
  // The job has ended by now, and cancelling an ended job is refused with an exception.
  EXPECT_THROW(mgr_->CancelJob(id.c_str()), StateException);
  EXPECT_TRUE(NoChildrenLeft("oxcp"));
}

TEST_F(EndToEnd, PauseAndResumeByRate) {
  const std::string local = tmp_ / "local/paced.bin";
  // 1.5 MiB at 1 MB/s takes about a second and a half, which leaves bytes to send when the pause
  // arrives.
  WriteRandom(local, 1536 * 1024, 5);
  const std::string id = Session(true, 8000);  // 1 MB/s
  ASSERT_TRUE(Started());
  mgr_->AddSourcePath(id.c_str(), local.c_str(), "paced.bin", 0, 0);
  mgr_->LockPersistentJob(id.c_str());
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(Stored("paced.bin")) > 0; }, 10000));
  // Control 1 pauses by setting the rate to 0. Control 2 below brings back the rate that was in
  // force before, so a pause needs no new value from the caller.
  mgr_->ControlJob(1, nullptr, id.c_str());
  ASSERT_TRUE(rec_.WaitEvent(kEvRateModified, testing_support::kLongWait));
  EXPECT_EQ(rec_.Last(kEvRateModified).rate, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // what was on the way lands
  const uint64_t paused = SizeOf(Stored("paced.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // At 1 MB/s, 400 ms would add about 400 KB, so an unchanged size means that the flow has
  // stopped. The next check makes sure that it did not stop because the file was complete.
  EXPECT_EQ(SizeOf(Stored("paced.bin")), paused);
  EXPECT_LT(paused, SizeOf(local));
  mgr_->ControlJob(2, nullptr, id.c_str());
  // Waits for the second rate event; the first one belongs to the pause and is still in the
  // recorder.
  ASSERT_TRUE(rec_.WaitEvent(kEvRateModified, testing_support::kLongWait, 2));
  EXPECT_EQ(rec_.Last(kEvRateModified).rate, 8000u);  // the rate from before the pause
  ASSERT_TRUE(rec_.WaitEvent(kEvSessionStop, 10000));
  EXPECT_EQ(Digest(Stored("paced.bin")), Digest(local));
}

TEST_F(EndToEnd, AWrongPasswordFailsTheSession) {
  // No start is awaited, as a refused sign-in goes straight from connecting to the error; the
  // event list at the end confirms that.
  const std::string id = Session(true, 1000000, "not the password");
  ASSERT_TRUE(rec_.WaitEvent(kEvSessionError, 10000));
  const Event end = rec_.Last(kEvSessionError);
  EXPECT_EQ(end.errorCode, 19);
  EXPECT_EQ(end.errorText, "Authentication failure");
  EXPECT_EQ(end.state, kJobFailed);
  EXPECT_EQ(endpoint_.RefusedCount(), 1u);
  EXPECT_EQ(EventsOf(id), (std::vector<int32_t>{kEvSessionConnecting, kEvSessionError}));
}

TEST_F(EndToEnd, RemotePathsStayInsideTheAccountsStorage) {
  const std::string local = tmp_ / "local/x.bin";
  WriteRandom(local, 1000, 6);
  const std::string id = Session(true);
  ASSERT_TRUE(Started());
  // The path climbs from alice's folder into bob's with backslashes, so it is caught only if they
  // are read as separators before the check.
  mgr_->AddSourcePath(id.c_str(), local.c_str(), "..\\bob\\x.bin", 0, 0);
  // The refused path costs a file error, not the session: a second path on the same session must
  // still arrive.
  ASSERT_EQ(Transfer(id, local, "1000/1234/x.bin"), kEvSessionStop);
  const Event err = rec_.Last(kEvFileError);
  EXPECT_EQ(err.fileCode, 41);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "storage/bob/x.bin"));
  EXPECT_EQ(Digest(Stored("1000/1234/x.bin")), Digest(local));  // the session went on
}

// A folder of the storage that a link inside it leads to takes uploads, new folders below it included;
// a link that leads out of the storage takes none.
TEST_F(EndToEnd, LinksInsideTheStorageTakeUploadsAndOnesLeadingOutDoNot) {
  std::filesystem::create_directories(Stored("u1001/Demo"));
  std::filesystem::create_directories(Stored("1000"));
  // A relative link is resolved from the folder that holds it, so 1000/1001 leads to u1001/Demo
  // within the same account.
  std::filesystem::create_directory_symlink("../u1001/Demo", Stored("1000/1001"));
  std::filesystem::create_directories(tmp_ / "outside");
  std::filesystem::create_directory_symlink(tmp_ / "outside", Stored("out"));
  const std::string local = tmp_ / "local/linked.bin";
  WriteRandom(local, 5000, 60);
  const std::string id = Session(true);
  ASSERT_TRUE(Started());
  mgr_->AddSourcePath(id.c_str(), local.c_str(), "1000\\1001\\linked.bin", 0, 0);
  mgr_->AddSourcePath(id.c_str(), local.c_str(), "1000\\1001\\new\\deeper\\linked.bin", 0, 0);
  // This path needs a new folder behind the link and the next one goes directly into the linked
  // folder, so two refusals are expected.
  mgr_->AddSourcePath(id.c_str(), local.c_str(), "out\\new\\linked.bin", 0, 0);
  ASSERT_EQ(Transfer(id, local, "out\\linked.bin"), kEvSessionStop);
  EXPECT_EQ(Digest(Stored("u1001/Demo/linked.bin")), Digest(local));
  EXPECT_EQ(Digest(Stored("u1001/Demo/new/deeper/linked.bin")), Digest(local));
  int refused = 0;
  for (const Event& e : rec_.Events()) refused += e.event == kEvFileError && e.fileCode == kErrOutsideDocroot;
  EXPECT_EQ(refused, 2);
  // The linked folder must stay empty: a refusal that came after "new" had been created would fail
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "outside"));
}

// An enciphered session shows nothing of what it moves: not a path, not a size, not a byte, over the
// stream or inline; the same session in the clear shows them all to the same recording.
TEST_F(EndToEnd, AnEncipheredSessionShowsNoNameSizeOrByteOnTheWire) {
  // The clear run is the control: it proves that the recording and the search do find names, sizes
  // and bytes when they are there to be seen.
  for (const bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "enciphered" : "in the clear");
    RecordingRelay relay(endpoint_.Port());
    // The tag goes into the file names, so the second run finds no copy stored by the first and
    // really has to send its files.
    const std::string tag = encrypt ? "sealed" : "clear";
    struct File {
      std::string name, data;
    } files[] = {{"wire-" + tag + "-by-stream.bin", ""}, {"wire-" + tag + "-inline.bin", ""}};
    // 300017 bytes go over the UDP stream and 5003 bytes go inline, so both ways of carrying data
    // are recorded.
    files[0].data = std::string(300017, '\0');
    files[1].data = std::string(5003, '\0');
    for (File& f : files) {
      // "sealed" is one letter longer than "clear", so the seeds differ by one and the two runs
      // carry different bytes.
      std::mt19937 gen(static_cast<unsigned>(f.name.size() + f.data.size()));
      for (char& c : f.data) c = static_cast<char>(gen());
      testing_support::WriteFile(tmp_ / ("local/" + f.name), f.data);
    }
    auto viaRelay = [&](XferParams& p) {
      p.tcp_port = relay.TcpPort();
      p.udp_port = relay.UdpPort();
      p.encryption = encrypt ? 1 : 0;
    };
    rec_.Clear();
    const std::string up = Session(true, 1000000, kPassword, viaRelay);
    ASSERT_TRUE(StartedJob(up));
    mgr_->AddSourcePath(up.c_str(), (tmp_ / ("local/" + files[0].name)).c_str(), ("wire\\" + files[0].name).c_str(), 0, 0);
    ASSERT_EQ(Transfer(up, tmp_ / ("local/" + files[1].name), "wire\\" + files[1].name), kEvSessionStop);
    const std::string down = Session(false, 1000000, kPassword, viaRelay);
    ASSERT_TRUE(StartedJob(down));
    mgr_->AddSourcePath(down.c_str(), ("wire/" + files[0].name).c_str(), (tmp_ / ("local/back-" + files[0].name)).c_str(), 0, 0);
    ASSERT_EQ(Transfer(down, "wire/" + files[1].name, tmp_ / ("local/back-" + files[1].name)), kEvSessionStop);
    // Read after both sessions have ended, so the recording covers the way up and the way down.
    const std::string recorded = relay.Recorded();
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(testing_support::ReadFile(tmp_ / ("local/back-" + f.name)), f.data);
      const std::vector<std::string> seen = SeenOnTheWire(recorded, f.name, f.data);
      if (encrypt) {
        EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
      } else {
        EXPECT_GE(seen.size(), 3u) << testing::PrintToString(seen);  // the recording does see the session
      }
    }
  }
}

// A recorded sign-in with the password known gives nothing: its proof cannot be made again from what
// the recording holds, nor the keys that open the session's first sealed frame.
TEST_F(EndToEnd, ARecordedSignInWithThePasswordKnownOpensNothing) {
  RecordingRelay relay(endpoint_.Port());
  const std::string local = tmp_ / "local/recorded.bin";
  WriteRandom(local, 1000, 61);
  const std::string id = Session(true, 1000000, kPassword, [&](XferParams& p) {
    p.tcp_port = relay.TcpPort();
    p.udp_port = relay.UdpPort();
  });
  ASSERT_TRUE(StartedJob(id));
  ASSERT_EQ(Transfer(id, local, "recorded.bin"), kEvSessionStop);
  const std::vector<oxtpwire::Frame> toClient = FramesOf(relay.FirstToClient());
  const std::vector<oxtpwire::Frame> toService = FramesOf(relay.FirstToService());
  // Two frames are needed from the service: its hello, and the first sealed frame, which the loop
  // below tries to open.
  ASSERT_GE(toClient.size(), 2u);
  ASSERT_GE(toService.size(), 1u);
  ASSERT_EQ(toClient[0].type, oxtpwire::kHello);
  ASSERT_EQ(toService[0].type, oxtpwire::kAuth);
  oxtpwire::Reader hello(toClient[0].payload);
  // The reader hands out fields in wire order, so the leading number has to be read even though
  // its value is not used.
  hello.U32();
  const std::string nonce = hello.Str(), serverKey = hello.Str();
  oxtpwire::Reader auth(toService[0].payload);
  // Declarators in one statement are initialised from left to right, so the three reads follow the
  // order on the wire.
  const std::string user = auth.Str(), proof = auth.Str(), clientNonce = auth.Str();
  const bool encrypt = auth.U8() != 0;
  const uint8_t method = auth.U8();
  const std::string clientKey = auth.Str();
  // The reader is asked once, after the last field, whether the payload held all that was read
  // from it.
  ASSERT_TRUE(auth.ok());
  ASSERT_TRUE(encrypt);
  const std::string transcript = oxtpwire::Transcript(nonce, clientNonce, user, serverKey, clientKey, encrypt, method);
  // Everything the recording and the password give.
  const std::vector<std::string> known = {"", kPassword, nonce, clientNonce, user, serverKey, clientKey,
                                          serverKey + clientKey, nonce + user, transcript};
  for (const std::string& k : known) {
    SCOPED_TRACE(oxtpwire::Hex(k));
    // Tries each known value in place of the shared secret of the key exchange. If one of them
    // gave the recorded proof, the password and a recording would be enough to make it again.
    EXPECT_NE(proof, oxtpwire::PasswordProof(kPassword, "client", transcript, k));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Also tries a plain HMAC-SHA256 of each value keyed with the password, in case the proof
    // rested on nothing more than that.
    HMAC(EVP_sha256(), kPassword, static_cast<int>(std::strlen(kPassword)),
         reinterpret_cast<const unsigned char*>(k.data()), k.size(), mac, &len);
    EXPECT_NE(proof, std::string(reinterpret_cast<char*>(mac), len));
    oxtpwire::SessionKeys keys{};
    // The derivation succeeds for any of these inputs; what matters is that the resulting keys
    // fail to open the frame.
    ASSERT_TRUE(oxtpwire::DeriveControlKeys(k, nonce, clientNonce, user, &keys));
    oxtpwire::ChannelSeal opener(keys.toClient, keys.saltToClient);
    std::string opened;
    EXPECT_FALSE(opener.OpenFrame(oxtpwire::kSealed, toClient[1].payload, &opened));
  }
}

// A datagram changed on its way fails authentication at the endpoint: the endpoint logs it, the stored
// copy holds nothing that was not verified, and the job's error names the cause.
TEST_F(EndToEnd, ADamagedDatagramIsLoggedAndNamedInTheJobsError) {
  RecordingRelay relay(endpoint_.Port());
  // Thirty-nine large datagrams pass untouched first, so the damage falls when the transfer is
  // already under way.
  relay.DamageDatagram(40);
  const std::string local = tmp_ / "local/damaged.bin";
  WriteRandom(local, 2000000, 62);
  const std::string id = Session(true, 1000000, kPassword, [&](XferParams& p) {
    p.tcp_port = relay.TcpPort();
    p.udp_port = relay.UdpPort();
  });
  ASSERT_TRUE(StartedJob(id));
  ASSERT_EQ(Transfer(id, local, "damaged.bin"), kEvSessionError);
  const Event end = EndOf(id);
  EXPECT_NE(end.errorText.find("fails authentication"), std::string::npos) << end.errorCode << " " << end.errorText;
  EXPECT_NE(EndpointLog().find("fails authentication"), std::string::npos) << EndpointLog();
  const std::string data = testing_support::ReadFile(local);
  const std::string stored = testing_support::ReadFile(Stored("damaged.bin"));
  EXPECT_LT(stored.size(), data.size());
  // How much was stored before the damage depends on timing, so the test asks for two things: less
  // than the whole file, and exactly the start of the source up to there.
  EXPECT_EQ(stored, data.substr(0, stored.size()));
}

TEST_F(EndToEnd, AFolderGoesUpAndComesBackWhole) {
  // The empty folder shows that folders travel as such and are not just created for the files in
  // them.
  std::filesystem::create_directories(tmp_ / "local/proj/sub/empty");
  WriteRandom(tmp_ / "local/proj/a.bin", 5000, 7);
  WriteRandom(tmp_ / "local/proj/sub/b.bin", 70000, 8);
  const std::string up = Session(true);
  ASSERT_TRUE(Started());
  // The content of the folder lands directly below the given destination, not in a second proj
  // inside it.
  ASSERT_EQ(Transfer(up, tmp_ / "local/proj", "1000/1234/proj"), kEvSessionStop);
  EXPECT_EQ(Digest(Stored("1000/1234/proj/sub/b.bin")), Digest(tmp_ / "local/proj/sub/b.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(Stored("1000/1234/proj/sub/empty")));
  const std::string down = Session(false);
  ASSERT_TRUE(Started(2));
  ASSERT_EQ(Transfer(down, "1000\\1234\\proj", tmp_ / "local/copy"), kEvSessionStop);
  EXPECT_EQ(Digest(tmp_ / "local/copy/a.bin"), Digest(tmp_ / "local/proj/a.bin"));
  EXPECT_EQ(Digest(tmp_ / "local/copy/sub/b.bin"), Digest(tmp_ / "local/proj/sub/b.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "local/copy/sub/empty"));
}

TEST_F(EndToEnd, StopJobEndsAnIdleSession) {
  const std::string id = Session(false);
  ASSERT_TRUE(Started());
  mgr_->StopJob(id.c_str());  // DONE without Linger
  ASSERT_TRUE(rec_.WaitEvent(kEvSessionStop, 10000));
  EXPECT_EQ(EndOf(id).errorCode, 0);
  EXPECT_EQ(EndOf(id).state, kJobFinished);
  // Unlike a locked session that ended well, a stopped one leaves no process behind for the next
  // job.
  EXPECT_TRUE(NoChildrenLeft("oxcp"));
}

// The pids of this process's oxcp children.
std::vector<int> OxcpChildren() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  // If /proc cannot be opened, the loop does not run and the list stays empty.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = testing_support::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // A line of stat reads "812 (oxcp) S 700 ...": pid, name in brackets, state, parent pid. The
    // name may hold spaces or brackets itself, so the last closing one marks its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(oxcp)") == std::string::npos) continue;
    // In "812 (oxcp) S 700", close is 9, so close + 2 is the S, the next blank is at 12 and the
    // parent pid starts at 13. Other processes' oxcp children are left out by this comparison.
    if (std::stoi(stat.substr(stat.find(' ', close + 2) + 1)) == ::getpid()) pids.push_back(std::atoi(e->d_name));
  }
  if (d) ::closedir(d);
  return pids;
}

// A locked session that ended well keeps its oxcp and that process's signed-in connection for the next
// job with the same options and account: the job sees the events of a session of its own, its path locks
// in as ever, and the endpoint sees no new connection. Another password for the same user, a cancel, or
// an idle while make a process of their own again.
TEST_F(EndToEnd, AKeptSessionCarriesTheNextJobOfTheSameAccountOnly) {
  const std::string small = tmp_ / "local/kept-small.bin", large = tmp_ / "local/kept-large.bin";
  WriteRandom(small, 4096, 40);
  WriteRandom(large, 1024 * 1024, 41);
  constexpr uint64_t kRate = 8000;  // 1 MB/s: the large file takes a second
  // A job carried by a kept process must show this same list, connecting and start included,
  // although no new connection is made.
  const std::vector<int32_t> fresh{kEvSessionConnecting, kEvSessionStart, kEvFileStart, kEvFileStop, kEvSessionStop};

  const std::string first = Session(true, kRate);
  ASSERT_TRUE(StartedJob(first));
  ASSERT_EQ(Transfer(first, small, "kept/1.bin"), kEvSessionStop);
  const std::vector<int> kept = OxcpChildren();
  ASSERT_EQ(kept.size(), 1u);
  // Taken after the first job, so that an unchanged count further down proves that the second one
  // used the old connection.
  const uint64_t connections = endpoint_.ConnectionCount();

  const std::string second = Session(true, kRate);
  ASSERT_TRUE(StartedJob(second));
  // The same pid means that no new process was started for this job.
  EXPECT_EQ(OxcpChildren(), kept);
  mgr_->AddSourcePath(second.c_str(), large.c_str(), "kept/2.bin", 0, 0);
  mgr_->LockPersistentJob(second.c_str());
  // The large file keeps the session busy for about a second, so the late path meets a session
  // that is locked but still running.
  try {
    mgr_->AddSourcePath(second.c_str(), small.c_str(), "kept/never.bin", 0, 0);
    ADD_FAILURE() << "a path added to a locked session";
  } catch (const StateException& e) {
    EXPECT_STREQ(e.what(), "Persistent session locked - cannot add source path. Was LockPersistentJob called ?");
  }
  ASSERT_TRUE(WaitUntil([&] { return EndOf(second).event == kEvSessionStop; }, 20000));
  EXPECT_EQ(EventsOf(second), fresh);
  EXPECT_EQ(EndOf(second).errorCode, 0);
  EXPECT_EQ(EndOf(second).totalWritten, SizeOf(large));  // this job's counts only
  EXPECT_EQ(Digest(Stored("kept/2.bin")), Digest(large));
  EXPECT_FALSE(std::filesystem::exists(Stored("kept/never.bin")));
  EXPECT_EQ(endpoint_.ConnectionCount(), connections);

  // The same user with a wrong password is refused at the endpoint, not carried.
  const std::string wrong = Session(true, kRate, "not the password");
  ASSERT_TRUE(WaitUntil([&] { return EndOf(wrong).event == kEvSessionError; }, 10000));
  EXPECT_EQ(EndOf(wrong).errorCode, 19);
  // The refusal is counted at the endpoint, so the wrong password was really tried there instead
  // of being compared with the kept session's.
  EXPECT_EQ(endpoint_.RefusedCount(), 1u);

  // A cancelled job's process ends; the next job starts one of its own and is stored.
  const std::string cancelled = Session(true, kRate);
  ASSERT_TRUE(StartedJob(cancelled));
  // The failed job in between had a process of its own; the kept one is still there and takes this
  // job.
  EXPECT_EQ(OxcpChildren(), kept);
  mgr_->AddSourcePath(cancelled.c_str(), large.c_str(), "kept/3.bin", 0, 0);
  mgr_->LockPersistentJob(cancelled.c_str());
  // Waits for stored bytes, so that the cancel arrives in the middle of the file.
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(Stored("kept/3.bin")) > 0; }, 10000));
  mgr_->CancelJob(cancelled.c_str());
  ASSERT_TRUE(WaitUntil([&] { return EndOf(cancelled).event == kEvSessionError; }, 10000));
  EXPECT_EQ(EndOf(cancelled).errorCode, 28);
  ASSERT_TRUE(NoChildrenLeft("oxcp"));
  const std::string after = Session(true, kRate);
  ASSERT_TRUE(StartedJob(after));
  ASSERT_EQ(Transfer(after, small, "kept/4.bin"), kEvSessionStop);
  EXPECT_EQ(EventsOf(after), fresh);
  EXPECT_EQ(Digest(Stored("kept/4.bin")), Digest(small));

  // Left idle, the kept process ends on its own.
  EXPECT_EQ(OxcpChildren().size(), 1u);
  EXPECT_TRUE(NoChildrenLeft("oxcp", 10000));
}

TEST_F(EndToEnd, NoSecretIsLeftInTheEnvironmentOxcpShows) {
  // A variable of the caller's own that holds the password reaches oxcp no more than the manager's do.
  ::setenv("CALLERS_OWN_PASSWORD", kPassword, 1);
  const std::string id = Session(true, 1000000, kPassword, [](XferParams& p) {
    p.token = "token-secret-42";
    p.file_passphrase = "passphrase-secret-43";
  });
  ASSERT_TRUE(Started());
  // One child is expected, so the environment read below surely belongs to this session.
  const std::vector<int> pids = OxcpChildren();
  ASSERT_EQ(pids.size(), 1u);
  // Linux shows here the memory block that held the environment at the start of the process.
  // Unsetting a variable does not clear it, so the test passes only if the bytes were overwritten
  // or never handed over.
  const std::string environ = testing_support::ReadFile("/proc/" + std::to_string(pids[0]) + "/environ");
  // An unreadable file would make each of the searches below succeed, so empty content has to fail
  // first.
  ASSERT_FALSE(environ.empty());
  ::unsetenv("CALLERS_OWN_PASSWORD");
  // The list holds the names of variables as well as their values, since a name left behind would
  // still show what was passed.
  for (const char* secret :
       {kPassword, "Tan wafer dough!", "token-secret-42", "passphrase-secret-43", "ORVIX_SCP_", "CALLERS_OWN"})
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  mgr_->StopJob(id.c_str());
  ASSERT_TRUE(rec_.WaitEvent(kEvSessionStop, 10000));
}

// Options that change what a transfer does, each with its effect seen at both ends: the source goes up
// and, where a case says so, comes back down under the same options.
TEST_F(EndToEnd, OptionsDoWhatTheyName) {
  std::filesystem::create_directories(tmp_ / "marks/d1");
  std::filesystem::create_directories(tmp_ / "marks/d3");
  // Giving a file to another owner takes root, so the owner cases check less when the tests run as
  // an ordinary user.
  const bool root = ::geteuid() == 0;
  auto record = [&](const std::string& id) {
    SessionRecord r;
    mgr_->GetJobStats(&r, id.c_str());
    // The encryption text belongs to the record and goes with FreeSessionRecord, so it is turned
    // into a std::string first and the pointer in the copy is cleared. Callers read nothing but
    // numbers from the copy.
    SessionRecord copy = r;
    const std::string encryption = r.encryption ? r.encryption : "";
    FreeSessionRecord(&r);
    copy.encryption = nullptr;
    return std::make_pair(copy, encryption);
  };
  auto oxcpLog = [&](const char* folder) { return testing_support::ReadFile(tmp_ / ("marks/" + std::string(folder) + "/oxcp.log")); };
  // id is the latest session of the case: after a round trip it names the download. remote is the
  // path as the session is given it, and stored is the same file on the endpoint's disk.
  struct Paths {
    std::string id, source, stored, back, remote;
  };
  // The cases use designated initialisers, so a field that is not named keeps the default given
  // here. A new field needs a default that leaves the existing cases as they are.
  struct Case {
    const char* name;
    std::function<void(XferParams&)> tweak = nullptr;
    size_t size = 300000;  // over the UDP stream; up to 256 KiB goes inline
    std::function<void(const Paths&)> prepare = nullptr;  // else a file of size bytes
    bool roundTrip = false;
    std::function<void(const Paths&)> check = nullptr;
    int logLevel = 1;
    int32_t end = kEvSessionStop;
    const char* host = "127.0.0.1";
    bool arrives = true;  // the stored copy ends equal to the source
  } cases[] = {
      {.name = "enciphered by default", .check = [&](const Paths& p) {
         EXPECT_EQ(record(p.id).second, "AES-128");
         EXPECT_EQ(record(p.id).first.pre_transfer_files, 0u);
         EXPECT_TRUE(std::filesystem::exists(p.source));
         struct stat stored{}, source{};
         ASSERT_EQ(::stat(p.stored.c_str(), &stored), 0);
         ASSERT_EQ(::stat(p.source.c_str(), &source), 0);
         EXPECT_EQ(stored.st_uid, ::geteuid());  // no owner kept unless asked
         EXPECT_EQ(stored.st_mtime, source.st_mtime);  // -p
       }},
      {.name = "-T sends in the clear", .tweak = [](XferParams& p) { p.encryption = 0; }, .roundTrip = true,
       .check = [&](const Paths& p) { EXPECT_EQ(record(p.id).second, "None"); }},
      {.name = "--remove-after-transfer", .tweak = [](XferParams& p) { p.remove_after_transfer = true; },
       .check = [&](const Paths& p) { EXPECT_FALSE(std::filesystem::exists(p.source)); }},
      {.name = "--precalculate-job-size", .tweak = [](XferParams& p) { p.precalculate_job_size = true; },
       .check = [&](const Paths& p) {
         EXPECT_EQ(record(p.id).first.pre_transfer_files, 1u);
         EXPECT_EQ(record(p.id).first.pre_transfer_bytes, SizeOf(p.source));
       }},
      {.name = "--precalculate-job-size of a folder on the way down",
       .tweak = [](XferParams& p) { p.precalculate_job_size = true; },
       .size = 0,
       .prepare = [&](const Paths& p) {
         std::filesystem::create_directories(p.source + "/sub");
         WriteRandom(p.source + "/a.bin", 1000, 1);
         WriteRandom(p.source + "/sub/b.bin", 400000, 2);
       },
       .roundTrip = true,
       .check = [&](const Paths& p) {
         // The last session is the download: it counted through the endpoint's listing.
         SessionRecord r = record(p.id).first;
         EXPECT_EQ(r.pre_transfer_files, 2u);
         // 1000 bytes of a.bin and 400000 bytes of sub/b.bin, so the count includes files in
         // subfolders.
         EXPECT_EQ(r.pre_transfer_bytes, 401000u);
         EXPECT_EQ(Digest(p.back + "/sub/b.bin"), Digest(p.source + "/sub/b.bin"));
       }},
      {.name = "-R logs the session at the endpoint", .tweak = [](XferParams& p) { p.remote_log_path = "logs/r"; },
       .roundTrip = true,
       .check = [&](const Paths& p) {
         const std::string log = testing_support::ReadFile(Stored("logs/r/oxtp-endpoint.log"));
         // The log line goes on with the size; the 300 is the start of 300000, the default size of
         // a case.
         EXPECT_NE(log.find("passed\tPUT\t" + p.remote + "\t300"), std::string::npos) << log;
         EXPECT_NE(log.find("passed\tGET\t" + p.remote), std::string::npos) << log;
       }},
      {.name = "-R outside the storage is refused", .tweak = [](XferParams& p) { p.remote_log_path = "../bob"; },
       .check =
           [&](const Paths& p) {
             EXPECT_EQ(EndOf(p.id).errorCode, 41);
             EXPECT_FALSE(std::filesystem::exists(tmp_ / "storage/bob/oxtp-endpoint.log"));
           },
       .end = kEvSessionError},
      {.name = "-G and -g over the stream",
       .tweak = [](XferParams& p) { p.write_block_size = 7777; p.read_block_size = 5000; },
       .size = 300001,
       .roundTrip = true},
      {.name = "-G and -g inline",
       .tweak = [](XferParams& p) { p.write_block_size = 100000; p.read_block_size = 3333; },
       .size = 70001,
       .roundTrip = true},
      {.name = "-Z and -X",
       .tweak = [](XferParams& p) { p.datagram_size = 1000; p.retransmission_request_size = 2000; },
       .size = 600000,
       .roundTrip = true},
      {.name = "-D logs the session", .tweak = [&](XferParams& p) { p.oxtp_log_path = tmp_ / "marks/d1"; },
       .check = [&](const Paths&) {
         // Log level 1 must give the first level of debug lines and none of the third.
         const std::string log = oxcpLog("d1");
         EXPECT_NE(log.find("debug1: signed in"), std::string::npos) << log;
         EXPECT_EQ(log.find("debug3:"), std::string::npos) << log;
       }},
      {.name = "-DDD logs each file's progress", .tweak = [&](XferParams& p) { p.oxtp_log_path = tmp_ / "marks/d3"; },
       .check = [&](const Paths& p) { EXPECT_NE(oxcpLog("d3").find("debug3: " + p.source + ": "), std::string::npos); },
       .logLevel = 3},
      {.name = "owners kept both ways",
       .tweak = [](XferParams& p) { p.preserve_owner_uid = p.preserve_owner_gid = true; },
       .prepare = [&](const Paths& p) {
         WriteRandom(p.source, 300000, 3);
         if (root) {
           ASSERT_EQ(::chown(p.source.c_str(), 4242, 4343), 0);
         }
       },
       .roundTrip = true,
       .check = [&](const Paths& p) {
         if (!root) return;  // only a privileged receiver can give a file away
         struct stat stored{}, back{};
         ASSERT_EQ(::stat(p.stored.c_str(), &stored), 0);
         ASSERT_EQ(::stat(p.back.c_str(), &back), 0);
         EXPECT_EQ(stored.st_uid, 4242u);
         EXPECT_EQ(stored.st_gid, 4343u);
         EXPECT_EQ(back.st_uid, 4242u);
         EXPECT_EQ(back.st_gid, 4343u);
       }},
      {.name = "only the uid kept", .tweak = [](XferParams& p) { p.preserve_owner_uid = true; },
       .prepare = [&](const Paths& p) {
         WriteRandom(p.source, 300000, 4);
         if (root) {
           ASSERT_EQ(::chown(p.source.c_str(), 4242, 4343), 0);
         }
       },
       .check = [&](const Paths& p) {
         struct stat stored{};
         ASSERT_EQ(::stat(p.stored.c_str(), &stored), 0);
         if (root) {
           EXPECT_EQ(stored.st_uid, 4242u);
         }
         // Just the user was asked for, so the group must be the endpoint's own even though the
         // source has another.
         EXPECT_EQ(stored.st_gid, ::getegid());
       }},
  };
  // The overwrite rules against a far copy of other content, an hour older or newer than the source.
  auto farCopy = [&](int ageSeconds) {
    // ageSeconds is captured by value, because farCopy has long returned when the case loop calls
    // this function.
    return [&, ageSeconds](const Paths& p) {
      WriteRandom(p.source, 300000, 6);
      std::filesystem::create_directories(ParentOf(p.stored));
      // Same size, other seed: size cannot tell the two apart, so the outcome depends on the
      // content and the times.
      WriteRandom(p.stored, 300000, 7);
      struct stat st{};
      ASSERT_EQ(::stat(p.source.c_str(), &st), 0);
      // The access time is left alone and the modification time is set relative to the source:
      // -3600 makes the far copy an hour older, 3600 an hour newer.
      timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + ageSeconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.stored.c_str(), times, 0), 0);
    };
  };
  // Builds the tweak for one rule; the number is copied into the inner function, which outlives
  // this call.
  auto overwrite = [](int rule) { return [rule](XferParams& p) { p.overwrite = rule; }; };
  struct OverwriteCase {
    const char* name;
    int rule, age;
    bool arrives;
  } overwrites[] = {{"--overwrite=never keeps the far copy", 1, -3600, false},
                    {"--overwrite=always replaces a newer one", 2, 3600, true},
                    {"--overwrite=older replaces an older one", 4, -3600, true},
                    {"--overwrite=older keeps a newer one", 4, 3600, false},
                    {"diff or older keeps a newer copy of other content", 5, 3600, false}};
  // -E: names that match are left out both ways, a folder with all below it.
  auto excludeTree = [&](const Paths& p) {
    std::filesystem::create_directories(p.source + "/cache");
    WriteRandom(p.source + "/a.bin", 1000, 8);
    WriteRandom(p.source + "/skip.tmp", 1000, 9);
    WriteRandom(p.source + "/cache/x.bin", 1000, 10);
    // The far side gets matching names of its own, so the way down has something to leave out that
    // did not come from the upload.
    std::filesystem::create_directories(p.stored + "/cache");
    WriteRandom(p.stored + "/cache/y.bin", 1000, 11);
    WriteRandom(p.stored + "/z.tmp", 1000, 12);
  };
  // Special files (pipes here): refused one by one without the option, left out with it; never opened,
  // so nothing waits for a writer. The endpoint's pipe tests the way down.
  auto specialTree = [&](const Paths& p) {
    std::filesystem::create_directories(p.source);
    WriteRandom(p.source + "/a.bin", 300000, 5);
    ASSERT_EQ(::mkfifo((p.source + "/pipe").c_str(), 0644), 0);
    // The far folder exists before the upload, and its pipe is met when the same folder is brought
    // back.
    std::filesystem::create_directories(p.stored);
    ASSERT_EQ(::mkfifo((p.stored + "/far-pipe").c_str(), 0644), 0);
  };
  struct SpecialCase {
    const char* name;
    bool skip;
  } specials[] = {{"special files refused", false}, {"--skip-special-files", true}};
  // Copied into a vector so that the cases built from the smaller tables can join the same loop.
  // Their functions refer to locals of this test, which therefore have to live until the loop is
  // over.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const OverwriteCase& o : overwrites) {
    all.push_back(Case{.name = o.name, .tweak = overwrite(o.rule), .size = 0, .prepare = farCopy(o.age),
                       .arrives = o.arrives});
  }
  all.push_back(Case{.name = "-E leaves names out both ways",
                     .tweak = [](XferParams& p) { p.exclude_patterns = {"*.tmp", "cache"}; },
                     .size = 0,
                     .prepare = excludeTree,
                     .roundTrip = true,
                     .check = [&](const Paths& p) {
                       EXPECT_EQ(Digest(p.stored + "/a.bin"), Digest(p.source + "/a.bin"));
                       EXPECT_FALSE(std::filesystem::exists(p.stored + "/skip.tmp"));
                       EXPECT_FALSE(std::filesystem::exists(p.stored + "/cache/x.bin"));
                       EXPECT_EQ(Digest(p.back + "/a.bin"), Digest(p.source + "/a.bin"));
                       EXPECT_FALSE(std::filesystem::exists(p.back + "/z.tmp"));
                       EXPECT_FALSE(std::filesystem::exists(p.back + "/cache"));
                       // The cache folder counts once, whatever it holds, and z.tmp is the second.
                       EXPECT_EQ(record(p.id).first.path_scans_excluded, 2u);  // the way down
                     }});
  // -6: the same endpoint's storage, served on IPv6 loopback (TCP and the UDP stream).
  service::oxtp::Endpoint v6;
  service::oxtp::EndpointOptions v6Options;
  v6Options.storageRoot = tmp_ / "storage";
  v6Options.address = "::1";
  v6Options.accounts = {{kUser, kPassword, ""}};
  // Without IPv6 the test reports a failure, so the gap is not overlooked, but the other cases
  // still run.
  if (v6.Start(v6Options)) {
    all.push_back(Case{.name = "-6 over IPv6",
                       .tweak = [&](XferParams& p) { p.tcp_port = p.udp_port = v6.Port(); },
                       .size = 600000,
                       .roundTrip = true,
                       .check = [&](const Paths& p) { EXPECT_EQ(record(p.id).second, "AES-128"); },
                       .host = "::1"});
  } else {
    ADD_FAILURE() << "no IPv6 loopback here";
  }
  for (const SpecialCase& sc : specials) {
    // skip is copied into both functions, since sc is gone by the time they are called.
    all.push_back(Case{.name = sc.name,
                       .tweak = [skip = sc.skip](XferParams& p) { p.skip_special_files = skip; },
                       .size = 0,
                       .prepare = specialTree,
                       .roundTrip = true,
                       .check = [&, skip = sc.skip](const Paths& p) {
                         EXPECT_EQ(Digest(p.back + "/a.bin"), Digest(p.source + "/a.bin"));
                         EXPECT_FALSE(std::filesystem::exists(p.stored + "/pipe"));
                         EXPECT_FALSE(std::filesystem::exists(p.back + "/far-pipe"));
                         EXPECT_FALSE(std::filesystem::exists(p.back + "/pipe"));
                         // The pipe is counted whether it is refused or skipped; the option
                         // decides only whether a file error is reported, as the last check shows.
                         EXPECT_EQ(record(p.id).first.path_scans_irregular, 1u);
                         int refused = 0;
                         for (const Event& e : rec_.Events()) refused += e.event == kEvFileError && e.fileCode == 21 &&
                                                                         (e.file.find("pipe") != std::string::npos);
                         EXPECT_EQ(refused, skip ? 0 : 2);  // one each way
                       }});
  }
  // The number goes into each path, so a case does not find a copy that an earlier one left and
  // skip its transfer.
  int n = 0;
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // Some checks count events without looking at the job id, so those of the previous case must
    // be gone.
    rec_.Clear();
    Paths p;
    p.source = tmp_ / ("local/opt" + std::to_string(n));
    p.remote = "opt/" + std::to_string(n);
    p.stored = Stored(p.remote);
    p.back = tmp_ / ("local/back" + std::to_string(n));
    ++n;
    if (c.prepare) {
      c.prepare(p);
    } else {
      WriteRandom(p.source, c.size, 40 + n);
    }
    const bool folder = std::filesystem::is_directory(p.source);
    // Taken before the transfer, because --remove-after-transfer deletes the source.
    const std::string digest = folder ? "" : Digest(p.source);
    // The far copy as it was before the transfer; a case that must not overwrite has to end with
    // this digest again.
    const std::string before = folder ? "" : Digest(p.stored);
    // Set before the launch, as the level goes into the command line of the new process.
    mgr_->SetLogLevel(c.logLevel);
    p.id = Session(true, 1000000, kPassword, c.tweak, c.host);
    // A case that must fail sends no path; it just waits for the error of its own session.
    if (c.end == kEvSessionError) {
      ASSERT_TRUE(WaitUntil([&] { return EndOf(p.id).event == kEvSessionError; }, 10000));
    } else {
      ASSERT_TRUE(StartedJob(p.id));
      ASSERT_EQ(Transfer(p.id, p.source, p.remote), kEvSessionStop);
      if (!folder) {
        EXPECT_EQ(Digest(p.stored), c.arrives ? digest : before);
      }
      if (c.roundTrip) {
        // The id is replaced here, so check sees the record of the download. The same tweak is
        // used for both ways.
        p.id = Session(false, 1000000, kPassword, c.tweak, c.host);
        ASSERT_TRUE(StartedJob(p.id));
        ASSERT_EQ(Transfer(p.id, p.remote, p.back), kEvSessionStop);
        if (!folder) {
          EXPECT_EQ(Digest(p.back), digest);
        }
      }
    }
    if (c.check) c.check(p);
  }
}

TEST_F(EndToEnd, ByteRangesMoveTheirBytesAndOneBeyondTheFileIsRefused) {
  const std::string local = tmp_ / "local/ranged.bin";
  WriteRandom(local, 10000, 50);
  const std::string data = testing_support::ReadFile(local);
  std::filesystem::create_directories(Stored("r"));
  // Holds the first 3000 bytes, so that the range from 3000 to 8000 can continue it.
  testing_support::WriteFile(Stored("r/b.bin"), data.substr(0, 3000));
  struct Case {
    const char* remote;
    // The end is exclusive: 0 to 5000 moves 5000 bytes. The source has 10000 bytes, so both 20000
    // and 12000 lie beyond it. The last case relies on the 8000 bytes that the second one leaves
    // in r/b.bin, so the order of the table matters.
    uint64_t start, end;
    std::string want;  // the remote file afterwards ("" none)
    int32_t fileCode;
  } cases[] = {
      {"r/a.bin", 0, 5000, data.substr(0, 5000), 0},
      {"r/b.bin", 3000, 8000, data.substr(0, 8000), 0},  // continues a copy that holds the start
      {"r/c.bin", 0, 20000, "", 8},                      // beyond the file: nothing written
      {"r/b.bin", 9000, 12000, data.substr(0, 8000), 8},  // nor here: the copy stays as it was
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + std::string(" ") + std::to_string(c.start) + ":" + std::to_string(c.end));
    const std::string id = Session(true);
    ASSERT_TRUE(Started(++n));
    // Called directly and not through Transfer, which passes 0 and 0 for the whole file.
    mgr_->AddSourcePath(id.c_str(), local.c_str(), c.remote, c.start, c.end);
    mgr_->LockPersistentJob(id.c_str());
    ASSERT_TRUE(WaitUntil([&] { return EndOf(id).event == kEvSessionStop || EndOf(id).event == kEvSessionError; }, 20000));
    bool refused = false;
    for (const Event& e : rec_.Events())
      if (e.jobId == id && e.event == kEvFileError) refused = e.fileCode == c.fileCode;
    // The flag is set when the reported code is the expected one, so a refusal for another reason
    // fails the test as well.
    EXPECT_EQ(refused, c.fileCode != 0);
    if (c.want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(Stored(c.remote)));
    } else {
      EXPECT_TRUE(testing_support::ReadFile(Stored(c.remote)) == c.want);  // no dump of the bytes
    }
  }
}

// -k0 trusts nothing at the far end; -k1 takes a copy of the same size as whole.
TEST_F(EndToEnd, ResumeLevelsDecideWhatIsSentAgain) {
  const std::string local = tmp_ / "local/k.bin";
  WriteRandom(local, 400000, 51);
  std::filesystem::create_directories(Stored("k"));
  struct Case {
    int level;
    uint64_t sent;
  } cases[] = {{0, 400000}, {1, 0}, {3, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("-k" + std::to_string(c.level));
    // Puts a whole and identical copy in place for each level. The levels then differ just in what
    // they send: 0 sends 400000 bytes again, 1 and 3 send none.
    std::filesystem::copy_file(local, Stored("k/k.bin"), std::filesystem::copy_options::overwrite_existing);
    const std::string id = Session(true, 1000000, kPassword, [&](XferParams& p) { p.resume_level = c.level; });
    ASSERT_TRUE(Started(++n));
    ASSERT_EQ(Transfer(id, local, "k/k.bin"), kEvSessionStop);
    EXPECT_EQ(EndOf(id).sessionTransferBytes, c.sent);
    EXPECT_EQ(Digest(Stored("k/k.bin")), Digest(local));
  }
}

// oxcp killed in the middle of a file: the next session under -k1 to -k3 goes on from the partial copy
// and ends with the same bytes.
TEST_F(EndToEnd, AKilledTransferResumesFromThePartialCopy) {
  struct Case {
    bool upload;
    int level;
  } cases[] = {{true, 1}, {true, 3}, {false, 2}, {false, 3}};
  // Counts sessions, two per case, and also names the files: the cases use killed0, killed2,
  // killed4 and killed6, so none of them finds another's copy.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upload ? "upload" : "download") + " -k" + std::to_string(c.level));
    const std::string name = "killed" + std::to_string(n) + ".bin";
    const std::string local = tmp_ / ("local/" + name);
    const std::string source = c.upload ? local : Stored(name);
    const std::string target = c.upload ? Stored(name) : local;
    WriteRandom(source, 3 * 1024 * 1024, 60 + n);
    auto tweak = [&](XferParams& p) { p.resume_level = c.level; };
    const std::vector<int> before = OxcpChildren();                       // the last case's session may be kept
    const std::string first = Session(c.upload, 8000, kPassword, tweak);  // 1 MB/s
    ASSERT_TRUE(Started(++n));
    mgr_->AddSourcePath(first.c_str(), c.upload ? local.c_str() : name.c_str(), c.upload ? name.c_str() : local.c_str(), 0, 0);
    mgr_->LockPersistentJob(first.c_str());
    // Waits for a part well above nothing and far below the 3 MiB of the source, so that there is
    // something to resume and something left to send.
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(target) > 600 * 1024; }, 10000));
    std::vector<int> pids;
    // Takes the children that were not there before the launch, so the signal goes to this
    // session's process and not to a kept one.
    for (int pid : OxcpChildren())
      if (std::find(before.begin(), before.end(), pid) == before.end()) pids.push_back(pid);
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return EndOf(first).event == kEvSessionError; }, 10000));
    const uint64_t partial = SizeOf(target);
    ASSERT_LT(partial, SizeOf(source));
    const std::string second = Session(c.upload, 1000000, kPassword, tweak);
    ASSERT_TRUE(Started(++n));
    ASSERT_EQ(Transfer(second, c.upload ? local : name, c.upload ? name : local), kEvSessionStop);
    EXPECT_EQ(Digest(target), Digest(source));
    // The second session may send at most the rest: with 1 MiB in place of 3 MiB, no more than 2
    // MiB. Sending more would mean that the partial copy was not used.
    EXPECT_LE(EndOf(second).sessionTransferBytes, SizeOf(source) - partial);
  }
}

// The endpoint as a program of its own (the local service's oxtp part), so that a test can kill it.
class EndpointProcess {
 public:
  ~EndpointProcess() { Kill(); }
  // port 0 picks one; the storage is shared with the fixture's endpoint.
  bool Start(const std::string& work, const std::string& storage, uint16_t port) {
    const std::string ready = work + "/endpoint-ready";
    // A file left by an earlier start would end the wait below at once and give the old port.
    std::filesystem::remove(ready);
    // One account per line, the user name first and then the password, which itself contains
    // blanks.
    testing_support::WriteFile(work + "/endpoint-accounts", std::string(kUser) + " " + kPassword + "\n");
    std::vector<std::string> args = {CORVANE_SERVICE_PROGRAM, "--ready", ready, "oxtp=" + std::to_string(port), "--opt",
                                      "root=" + storage, "--opt", "accounts=" + work + "/endpoint-accounts"};
    // posix_spawn takes pointers into the strings of args, so args must not change between here
    // and the call.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pid_ goes back to 0 on failure, so that Kill has no process to signal.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return pid_ = 0, false;
    if (!WaitUntil([&] { return std::filesystem::exists(ready); }, 15000)) return false;
    std::ifstream in(ready);
    std::string name;
    in >> name >> port_;
    return name == "oxtp" && port_ != 0;
  }
  void Kill() {
    // Also makes a second call harmless, such as the destructor's after a test has killed the
    // process. A pid of 0 must not reach kill, which would signal the test's whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

// The endpoint killed in the middle of a file. Without --retry-timeout the session fails and the next one
// under -k1 to -k3 goes on from the partial copy; with it the same session connects again once the
// endpoint is back on its port and finishes the file. Either way the file ends with the same bytes.
TEST_F(EndToEnd, AKilledEndpointLeavesAFileThatResumes) {
  struct Case {
    bool upload;
    int level;
    uint32_t retrySec;
  } cases[] = {{true, 1, 0}, {false, 2, 0}, {true, 3, 30}, {false, 3, 30}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upload ? "upload" : "download") + " -k" + std::to_string(c.level) +
                 " --retry-timeout " + std::to_string(c.retrySec));
    EndpointProcess endpoint;
    // The fixture's own endpoint keeps running but is not used here. Both serve the same storage
    // folder, so Stored still finds the files.
    ASSERT_TRUE(endpoint.Start(tmp_.path(), tmp_ / "storage", 0));
    const std::string name = "endpoint-killed" + std::to_string(n++) + ".bin";
    const std::string local = tmp_ / ("local/" + name);
    const std::string source = c.upload ? local : Stored(name);
    const std::string target = c.upload ? Stored(name) : local;
    WriteRandom(source, 2 * 1024 * 1024, 100 + n);
    // The port is read when a session is launched, not when this function is made, so the second
    // session gets the port of the restarted endpoint.
    auto tweak = [&](XferParams& p) {
      p.tcp_port = p.udp_port = endpoint.Port();
      p.resume_level = c.level;
      p.retry_timeout = c.retrySec;
    };
    const std::string first = Session(c.upload, 8000, kPassword, tweak);  // 1 MB/s
    ASSERT_TRUE(StartedJob(first));
    mgr_->AddSourcePath(first.c_str(), c.upload ? local.c_str() : name.c_str(), c.upload ? name.c_str() : local.c_str(), 0, 0);
    mgr_->LockPersistentJob(first.c_str());
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(target) > 512 * 1024; }, 10000));
    // Saved before the kill, because the waiting session will try this port again.
    const uint16_t port = endpoint.Port();
    endpoint.Kill();
    // Read once the endpoint has been killed and reaped, so an uploaded file has no writer any
    // more.
    const uint64_t partial = SizeOf(target);
    ASSERT_LT(partial, SizeOf(source));
    if (c.retrySec == 0) {
      ASSERT_TRUE(WaitUntil([&] { return EndOf(first).event == kEvSessionError; }, 10000));
      EXPECT_EQ(EndOf(first).errorCode, 16);
      ASSERT_TRUE(endpoint.Start(tmp_.path(), tmp_ / "storage", 0));
      const std::string second = Session(c.upload, 1000000, kPassword, tweak);
      ASSERT_TRUE(StartedJob(second));
      ASSERT_EQ(Transfer(second, c.upload ? local : name, c.upload ? name : local), kEvSessionStop);
      EXPECT_LE(EndOf(second).sessionTransferBytes, SizeOf(source) - partial);
    } else {
      ASSERT_TRUE(endpoint.Start(tmp_.path(), tmp_ / "storage", port));  // back where the session knows it
      // Waits longer than the 30 seconds of the retry limit, so that a session that gives up is
      // seen as an error and not as a timeout.
      ASSERT_TRUE(WaitUntil([&] { return EndOf(first).event == kEvSessionStop || EndOf(first).event == kEvSessionError; }, 40000));
      EXPECT_EQ(EndOf(first).event, kEvSessionStop);
      EXPECT_EQ(EndOf(first).errorCode, 0);
    }
    EXPECT_EQ(Digest(target), Digest(source));
  }
}

// --file-crypt: the endpoint holds only the enciphered form; it comes back whole under the passphrase
// and not at all under another one or when damaged.
TEST_F(EndToEnd, FilesStoredEncipheredComeBackOnlyUnderTheirPassphrase) {
  for (const size_t size : {size_t{1000}, size_t{700000}}) {  // inline and over the UDP stream
    SCOPED_TRACE(size);
    const std::string local = tmp_ / ("local/secret" + std::to_string(size) + ".bin");
    const std::string remote = "crypt/" + std::to_string(size) + ".bin";
    WriteRandom(local, size, 70);
    // Makes a tweak for one passphrase. It keeps the pointer, which is fine for the string
    // literals used here.
    auto pass = [](const char* phrase) { return [phrase](XferParams& p) { p.file_passphrase = phrase; }; };
    const std::string up = Session(true, 1000000, kPassword, pass("right phrase"));
    ASSERT_TRUE(StartedJob(up));
    ASSERT_EQ(Transfer(up, local, remote), kEvSessionStop);
    const std::string stored = testing_support::ReadFile(Stored(remote));
    // The stored form has a size of its own, computed by the same function as the product uses, so
    // a plain copy of the source does not pass by accident.
    ASSERT_EQ(stored.size(), oxtpwire::CryptStoredSize(size));
    EXPECT_EQ(stored.substr(0, 8), "OXFCRYPT");
    EXPECT_EQ(stored.find(testing_support::ReadFile(local).substr(0, 64)), std::string::npos);

    struct Case {
      const char* what;
      const char* phrase;
      bool damage;
      int32_t fileCode;  // 0: the file comes back
    } cases[] = {
        {"wrong passphrase", "wrong phrase", false, 49},
        {"damaged copy", "right phrase", true, 48},
        {"right passphrase", "right phrase", false, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string copy = stored;
      // Flips one bit in the middle, past the marker at the start, so the file is still recognised
      // and fails on its content.
      if (c.damage) copy[copy.size() / 2] ^= 0x40;
      // Written anew for each case, so the damage of one does not reach the next.
      testing_support::WriteFile(Stored(remote), copy);
      const std::string back = tmp_ / ("local/back" + std::to_string(size) + ".bin");
      // Removed, so that a copy from an earlier round cannot be taken for a file that came back.
      std::filesystem::remove(back);
      const std::string down = Session(false, 1000000, kPassword, pass(c.phrase));
      ASSERT_TRUE(StartedJob(down));
      // A file that cannot be deciphered gives a file error while the session itself ends
      // normally. The codes tell the causes apart: 49 for the wrong passphrase and 48 for a
      // damaged copy.
      ASSERT_EQ(Transfer(down, remote, back), kEvSessionStop);
      int32_t code = 0;
      for (const Event& e : rec_.Events())
        if (e.jobId == down && e.event == kEvFileError) code = e.fileCode;
      EXPECT_EQ(code, c.fileCode);
      if (c.fileCode == 0) {
        EXPECT_EQ(Digest(back), Digest(local));
      } else {
        EXPECT_FALSE(std::filesystem::exists(back));
        // A failed download must not leave its temporary part behind either.
        EXPECT_FALSE(std::filesystem::exists(back + ".oxfc-part"));
      }
    }
  }
}

// -i: the endpoint holds carol's public key; oxcp signs with the private one, no password at all.
TEST_F(EndToEnd, KeySignInNeedsTheUsersKey) {
  const std::string local = tmp_ / "local/keyed.bin";
  WriteRandom(local, 500000, 80);
  struct Case {
    const char* key;
    int32_t end;
  } cases[] = {{"carol.key", kEvSessionStop}, {"stranger.key", kEvSessionError}, {"missing.key", kEvSessionError}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Set up by hand because Session signs in as alice with a password.
    std::unique_ptr<Location> localLoc(Location::CreateLocal());
    std::unique_ptr<Location> remote(Location::CreateRemote("127.0.0.1", "carol", ""));
    // The key file is set through the implementation class, so the interface pointer is cast down
    // to it.
    dynamic_cast<LocationImpl*>(remote.get())->SetKeyFile(tmp_ / c.key);
    XferParams p;
    p.tcp_port = p.udp_port = endpoint_.Port();
    p.create_destination = true;
    JobRequest req{localLoc.get(), remote.get(), &p};
    CallbackFunctor<Recorder> f = rec_.Functor();
    char* raw = mgr_->LaunchJob(req, &f);
    const std::string id(raw);
    free(raw);
    const std::string remotePath = "keyed/" + std::to_string(n++) + ".bin";
    if (c.end == kEvSessionStop) {
      ASSERT_TRUE(StartedJob(id));
      ASSERT_EQ(Transfer(id, local, remotePath), kEvSessionStop);
      // The path is spelled out, since Stored leads to alice's folder and not to carol's.
      EXPECT_EQ(Digest(tmp_ / ("storage/carol/" + remotePath)), Digest(local));
    } else {
      // An unknown key and a key file that does not exist end with the same code, 19.
      ASSERT_TRUE(WaitUntil([&] { return EndOf(id).event == kEvSessionError; }, 10000));
      EXPECT_EQ(EndOf(id).errorCode, 19);
    }
  }
}

// carol has no password: an empty one is not a way in.
TEST_F(EndToEnd, AnAccountWithoutAPasswordTakesNoPasswordSignIn) {
  std::unique_ptr<Location> local(Location::CreateLocal());
  std::unique_ptr<Location> remote(Location::CreateRemote("127.0.0.1", "carol", ""));
  XferParams p;
  p.tcp_port = p.udp_port = endpoint_.Port();
  JobRequest req{local.get(), remote.get(), &p};
  CallbackFunctor<Recorder> f = rec_.Functor();
  char* raw = mgr_->LaunchJob(req, &f);
  const std::string id(raw);
  free(raw);
  // The manager answers oxcp's password query; an empty password is refused at the endpoint.
  ASSERT_TRUE(WaitUntil([&] { return EndOf(id).event == kEvSessionError; }, 40000));
  EXPECT_EQ(EndOf(id).errorCode, 19);
}

// Options that report or write beside the transfer: what each leaves behind.
TEST_F(EndToEnd, ReportingOptionsLeaveTheirMarks) {
  std::filesystem::create_directories(tmp_ / "marks");
  const std::string marks = tmp_ / "marks";
  // Each case pairs a tweak with the trace it must leave; check receives the job id because the
  // manifest's name and the events depend on it.
  struct Case {
    const char* name;
    std::function<void(XferParams&)> tweak;
    int32_t end;
    std::function<void(const std::string& id)> check;
  } cases[] = {
      {"-w f measures the path first", [](XferParams& p) { p.bandwidth_measurement = true; }, kEvSessionStop,
       [&](const std::string& id) {
         bool measured = false;
         // Looks at this job's events alone, as the recorder is not cleared between the cases.
         for (const Event& e : rec_.Events()) measured = measured || (e.jobId == id && e.event == kEvBandwidthMeasurement);
         EXPECT_TRUE(measured);
         SessionRecord r;
         mgr_->GetJobStats(&r, id.c_str());
         EXPECT_GT(r.bandwidth_measurement, 0u);
         FreeSessionRecord(&r);
       }},
      {"a text manifest in its folder", [&](XferParams& p) { p.manifest = 1; p.manifest_path = marks; }, kEvSessionStop,
       [&](const std::string& id) {
         const std::string text = testing_support::ReadFile(marks + "/oxtp-manifest-" + id + ".txt");
         EXPECT_NE(text.find("passed\t"), std::string::npos) << text;
         EXPECT_NE(text.find("marks/m.bin"), std::string::npos) << text;
       }},
      {"a manifest folder that climbs out is refused", [&](XferParams& p) { p.manifest = 1; p.manifest_path = marks + "/../marks"; },
       kEvSessionError, [&](const std::string& id) { EXPECT_EQ(EndOf(id).errorCode, 50); }},
      {"-L keeps oxcp's log there", [&](XferParams& p) { p.oxtp_log_path = marks; }, kEvSessionStop,
       [&](const std::string&) { EXPECT_NE(testing_support::ReadFile(marks + "/oxcp.log").find("file passed"), std::string::npos); }},
  };
  const std::string local = tmp_ / "local/m.bin";
  WriteRandom(local, 300000, 90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Stored("marks/m.bin"));  // each case moves the file anew
    const std::string id = Session(true, 1000000, kPassword, c.tweak);
    if (c.end == kEvSessionStop) {
      ASSERT_TRUE(StartedJob(id));
      ASSERT_EQ(Transfer(id, local, "marks/m.bin"), kEvSessionStop);
    } else {
      // The climbing folder resolves to the marks folder itself and is refused all the same, so
      // the dots in the path decide and not the place they lead to.
      ASSERT_TRUE(WaitUntil([&] { return EndOf(id).event == c.end; }, 10000));
    }
    c.check(id);
  }
}

// --remove-after-transfer with --remove-empty-directories: verified sources go, and the folders that
// leaves empty, both ways; the folder the job named stays.
TEST_F(EndToEnd, MovedFoldersLeaveNoEmptySourceFolders) {
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const std::string tag = upload ? "up" : "down";
    const std::string localRoot = tmp_ / ("local/move-" + tag);
    const std::string remoteRoot = "move-" + tag;
    // The side that sends loses its files: the local folder on an upload and the endpoint's
    // storage on a download.
    const std::string sourceRoot = upload ? localRoot : Stored(remoteRoot);
    std::filesystem::create_directories(sourceRoot + "/sub/deeper");
    WriteRandom(sourceRoot + "/a.bin", 5000, 91);
    WriteRandom(sourceRoot + "/sub/deeper/b.bin", 400000, 92);
    // Taken before the move, as the sources are gone afterwards.
    const std::string wantA = Digest(sourceRoot + "/a.bin"), wantB = Digest(sourceRoot + "/sub/deeper/b.bin");
    const std::string id = Session(upload, 1000000, kPassword, [](XferParams& p) {
      p.remove_after_transfer = true;
      p.remove_empty_directories = true;
    });
    ASSERT_TRUE(StartedJob(id));
    ASSERT_EQ(Transfer(id, upload ? localRoot : remoteRoot, upload ? remoteRoot : localRoot), kEvSessionStop);
    const std::string targetRoot = upload ? Stored(remoteRoot) : localRoot;
    EXPECT_EQ(Digest(targetRoot + "/a.bin"), wantA);
    EXPECT_EQ(Digest(targetRoot + "/sub/deeper/b.bin"), wantB);
    EXPECT_TRUE(std::filesystem::is_directory(sourceRoot));
    // Besides the two files, sub and sub/deeper must be gone, so removal has to go from the
    // deepest folder up.
    EXPECT_TRUE(std::filesystem::is_empty(sourceRoot));
  }
}

// A job with its paths listed: --src-base keeps each source's path below the base at the destination;
// a source outside the base is refused and the others go on.
TEST_F(EndToEnd, ListedSourcesKeepTheirPathBelowTheSourceBase) {
  const std::string base = tmp_ / "local/base";
  std::filesystem::create_directories(base + "/x");
  WriteRandom(base + "/x/y.bin", 3000, 93);
  WriteRandom(tmp_ / "local/z.bin", 3000, 94);
  std::unique_ptr<Location> local(Location::CreateLocal());
  // The paths are listed before the launch, so this job needs no AddSourcePath and no lock; it
  // ends after the last of them.
  local->AddPath((base + "/x/y.bin").c_str());
  local->AddPath((tmp_ / "local/z.bin").c_str());
  std::unique_ptr<Location> remote(Location::CreateRemote("127.0.0.1", kUser, kPassword));
  remote->AddPath("based");
  XferParams p;
  p.tcp_port = p.udp_port = endpoint_.Port();
  p.create_destination = true;
  // The base is cut off each source path and the rest is kept: local/base/x/y.bin becomes x/y.bin
  // below the destination "based". z.bin lies beside the base and has no such rest.
  p.source_base = base;
  JobRequest req{local.get(), remote.get(), &p};
  CallbackFunctor<Recorder> f = rec_.Functor();
  char* raw = mgr_->LaunchJob(req, &f);
  const std::string id(raw);
  free(raw);
  // Either end is accepted here, since one source is refused; what counts is which files arrived
  // and which error was reported.
  ASSERT_TRUE(WaitUntil([&] { return EndOf(id).event == kEvSessionStop || EndOf(id).event == kEvSessionError; }, 20000));
  EXPECT_EQ(Digest(Stored("based/x/y.bin")), Digest(base + "/x/y.bin"));
  bool refused = false;
  for (const Event& e : rec_.Events()) refused = refused || (e.jobId == id && e.event == kEvFileError && e.fileCode == 41);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(std::filesystem::exists(Stored("based/z.bin")));
}

}  // namespace
