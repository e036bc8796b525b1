// Small files through the transfer library's OXTP engine, one after another as the main program sends
// them (one task, one session, one oxcp each), against the service's OXTP endpoint. Prints files per
// second and checks every stored file's digest.
//   oxtp_small_files OXCP_PATH [COUNT] [SIZE_BYTES] [PORT STORAGE RELAY_PORT [HOST]]
// With PORT, STORAGE and RELAY_PORT the endpoint and the relay server are another process's (the
// service program's, or `oxtp_file_bench serve` on an emulated link's far host HOST; account alice with
// the password "bench pass", files under STORAGE/alice), as the main program meets them; else an
// endpoint in this process on loopback and no relay.
// The same files over one TCP connection, one after another as length-prefixed records, for comparison:
//   oxtp_small_files tcp-receive ADDRESS PORT DIR     (prints "ready PORT"; one connection)
//   oxtp_small_files tcp-send HOST PORT COUNT SIZE_BYTES DIR   (DIR: where the receiver writes)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "foundation/base/text_convert.h"
#include "outside/orvixutil/orvix_util.h"
#include "service/oxtp/oxtp_endpoint.h"
#include "service/peers/oxcp/oxtp_wire.h"
#include "transfer/library/corvane_transfer.h"

namespace fs = std::filesystem;

namespace {

class Sink : public ITransCallback {
 public:
  void OnFileDone(const wchar_t* path) override { Note(path, true); }
  void OnFileError(const wchar_t* path, const wchar_t*) override { Note(path, false); }
  void OnConnectBroken() override { Note(L"", false); }
  // Waits for the end of the file at path; false on an error or after limitMs.
  bool Wait(const std::wstring& path, int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ended = cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return done_ == path || failed_; });
    const bool ok = ended && !failed_;
    done_.clear();
    failed_ = false;
    return ok;
  }

 private:
  void Note(const wchar_t* path, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok && path && *path) done_ = path;
    if (!ok) failed_ = true;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::wstring done_;
  bool failed_ = false;
};

std::string Digest(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string d;
  return !ec && oxtpwire::FileDigest(path, size, &d) ? d : std::string();
}

// COUNT files of SIZE random bytes, f0.bin ..., in dir/in; the same bytes on every call.
std::string WriteFiles(int count, size_t size) {
  char tmpl[] = "/tmp/oxtp-small-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  fs::create_directories(dir + "/in");
  std::mt19937 random(1);
  for (int i = 0; i < count; ++i) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(dir + "/in/f" + std::to_string(i) + ".bin", std::ios::binary) << data;
  }
  return dir;
}

std::string Name(int i) { return std::string("f").append(std::to_string(i)).append(".bin"); }

// One connection: records of [name length u32][name][size u64][bytes], big-endian, until the peer ends;
// then one byte back, once every file is written.
int TcpReceive(char** argv) {
  const int listener = orvix::TcpSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &a.sin_addr) != 1 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      orvix::Listen(listener, 1) != 0)
    return 1;
  uint16_t port = 0;
  orvix::LocalPort(listener, &port);
  std::printf("ready %u\n", port);
  std::fflush(stdout);
  const int s = orvix::Accept(listener);
  const std::string dir = argv[4];
  fs::create_directories(dir);
  int files = 0;
  for (;;) {
    unsigned char head[4];
    if (!orvix::RecvAll(s, head, 4)) break;
    const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    std::string name(n, '\0');
    unsigned char len[8];
    if (n > 4096 || !orvix::RecvAll(s, name.data(), n) || !orvix::RecvAll(s, len, 8)) return 1;
    uint64_t size = 0;
    for (unsigned char c : len) size = size << 8 | c;
    std::string data(static_cast<size_t>(size), '\0');
    if (size > (64u << 20) || !orvix::RecvAll(s, data.data(), data.size())) return 1;
    std::ofstream(dir + "/" + fs::path(name).filename().string(), std::ios::binary) << data;
    ++files;
  }
  orvix::SendAll(s, "k", 1);
  orvix::CloseSocket(s);
  orvix::CloseSocket(listener);
  std::printf("tcp received %d files\n", files);
  return 0;
}

int TcpSend(char** argv) {
  const int count = std::atoi(argv[4]);
  const size_t size = static_cast<size_t>(std::atol(argv[5]));
  const std::string dir = WriteFiles(count, size);
  const std::string target = argv[6];
  const int s = orvix::ConnectTcp(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), 10000);
  if (s < 0) return 1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::ifstream in(dir + "/in/" + Name(i), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string record = oxtpwire::Writer().Str(Name(i)).U64(data.size()).Bytes();
    record += data;
    if (!orvix::SendAll(s, record.data(), record.size())) return 1;
  }
  ::shutdown(s, SHUT_WR);
  char ack = 0;
  const bool acked = orvix::RecvAll(s, &ack, 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  orvix::CloseSocket(s);
  int differ = 0;
  for (int i = 0; i < count; ++i)
    if (Digest(dir + "/in/" + Name(i)) != Digest(target + "/" + Name(i))) ++differ;
  std::printf("tcp small files: %d files of %zu bytes in %.2f s: %.1f files/s; %d digests differ%s\n", count, size,
              seconds, count / seconds, differ, acked ? "" : " (no answer)");
  fs::remove_all(dir);
  return acked && differ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "tcp-receive") == 0) return TcpReceive(argv);
  if (argc >= 7 && std::strcmp(argv[1], "tcp-send") == 0) return TcpSend(argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OXCP_PATH [COUNT] [SIZE_BYTES] [PORT STORAGE RELAY_PORT [HOST]]\n", argv[0]);
    return 2;
  }
  orvix::SockInit();
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const size_t size = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 4096;
  const std::string dir = WriteFiles(count, size);
  setenv("CORVANE_PROGRAM_DIR", dir.c_str(), 1);
  const std::wstring host = Utf8ToWide(argc > 7 ? argv[7] : "127.0.0.1");

  service::oxtp::Endpoint endpoint;
  service::oxtp::EndpointOptions options;
  options.storageRoot = argc > 5 ? std::string(argv[5]) : dir + "/storage";
  options.accounts = {{"alice", "bench pass", ""}};
  const int port = argc > 5 ? std::atoi(argv[4]) : (endpoint.Start(options) ? endpoint.Port() : 0);
  if (port == 0) return 1;
  ICorvaneTransfer* transfer = CreateCorvaneTransfer();
  transfer->SetSpecifiedVarnel("127.0.0.1", argc > 6 ? std::atoi(argv[6]) : 1);
  transfer->SetOrvixPath(fs::absolute(argv[1]).c_str());
  transfer->Run();
  Sink sink;
  ITransConnection* c = transfer->CreateConnection(0);
  c->SetCallback(&sink);

  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::wstring local = Utf8ToWide(dir + "/in/f" + std::to_string(i) + ".bin");
    const std::wstring remote = L"small\\f" + std::to_wstring(i) + L".bin";
    c->SendFileOrvix(local.c_str(), remote.c_str(), host.c_str(), L"alice", L"bench pass", port, port);
    if (!sink.Wait(local, 30000)) ++failed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int differ = 0;
  for (int i = 0; i < count; ++i)
    if (Digest(dir + "/in/f" + std::to_string(i) + ".bin") != Digest(options.storageRoot + "/alice/small/f" + std::to_string(i) + ".bin"))
      ++differ;
  std::printf("oxtp small files: %d files of %zu bytes in %.2f s: %.1f files/s; %d failed, %d digests differ\n", count,
              size, seconds, count / seconds, failed, differ);
  c->BeepOff();
  transfer->Stop();
  endpoint.Stop();
  if (!std::getenv("OXTP_BENCH_KEEP")) fs::remove_all(dir);
  return failed == 0 && differ == 0 ? 0 : 1;
}
