// Many small files one after another over one connection of CorvaneTransfer.so to the local service on
// loopback, as the transfer workers upload a folder; prints files per second and checks every file's
// digest at the service. run.sh drives it.
//   small_files SERVICE_PROGRAM WORK_DIR COUNT SIZE_BYTES [ADDRESS NETNS]
// With ADDRESS and NETNS the service runs in that network namespace (ip netns exec) and serves on that
// address, for an emulated link; the files stay in WORK_DIR/files for a run over TCP to send after it.
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/library/corvane_transfer.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// Counts finished files; the bench waits for each before it queues the next, as a worker does.
class Sink : public ITransCallback {
 public:
  void OnConnectOk() override { Note(&connected_); }
  void OnFileDone(const wchar_t*) override { Note(&done_); }
  void OnFileError(const wchar_t*, const wchar_t*) override { Note(&failed_); }
  bool WaitCount(int* counter, int atLeast, int ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return *counter >= atLeast || failed_ > 0; }) &&
           failed_ == 0;
  }
  int connected_ = 0, done_ = 0, failed_ = 0;

 private:
  void Note(int* counter) {
    std::lock_guard<std::mutex> lock(m_);
    ++*counter;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: small_files SERVICE_PROGRAM WORK_DIR COUNT SIZE_BYTES [ADDRESS NETNS]\n");
    return 2;
  }
  const std::string service = argv[1], work = argv[2];
  const int count = std::atoi(argv[3]);
  const size_t size = static_cast<size_t>(std::atoll(argv[4]));
  fs::create_directories(work + "/root");
  fs::create_directories(work + "/files");
  setenv("CORVANE_PROGRAM_DIR", work.c_str(), 1);

  const std::string address = argc == 7 ? argv[5] : "127.0.0.1";
  std::vector<std::string> args = {service, "--root", work + "/root", "--ready", work + "/ready", "relay=0,0",
                                   "--opt", "noserver=0", "--opt", "relayaddress=" + address};
  if (argc == 7) args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", argv[6]});
  std::vector<char*> argvService;
  for (auto& a : args) argvService.push_back(a.data());
  argvService.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argvService[0], nullptr, nullptr, argvService.data(), environ) != 0) return 1;
  for (int i = 0; i < 100 && !fs::exists(work + "/ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::istringstream ready(ReadAll(work + "/ready"));
  std::string name;
  int msgPort = 0;
  ready >> name >> msgPort;
  auto stopService = [&] {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  };
  if (name != "relay" || msgPort <= 0) {
    std::fprintf(stderr, "the service did not start\n");
    stopService();
    return 1;
  }

  std::mt19937 random(7);
  std::vector<std::string> digests;
  for (int i = 0; i < count; ++i) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    std::ofstream(work + "/files/f" + std::to_string(i) + ".bin", std::ios::binary) << data;
    digests.push_back(Md5(data));
  }

  ICorvaneTransfer* transfer = CreateCorvaneTransfer();
  transfer->SetVarnelMsgServer(address.c_str(), msgPort);
  transfer->Run();
  Sink sink;
  ITransConnection* c = transfer->CreateConnection(0);
  c->SetCallback(&sink);
  if (!sink.WaitCount(&sink.connected_, 1, 20000)) {
    std::fprintf(stderr, "no connection\n");
    stopService();
    return 1;
  }
  const auto start = Clock::now();
  int sent = 0;
  for (; sent < count; ++sent) {
    const std::string local = work + "/files/f" + std::to_string(sent) + ".bin";
    c->SendFile(std::wstring(local.begin(), local.end()).c_str(), L"small", 3, 4, false, false);
    if (!sink.WaitCount(&sink.done_, sent + 1, 20000)) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  int equal = 0;
  for (int i = 0; i < sent; ++i)
    if (Md5(ReadAll(work + "/root/u3/small/f" + std::to_string(i) + ".bin")) == digests[static_cast<size_t>(i)]) ++equal;
  std::printf("small-files files=%d size=%zu secs=%.2f files/s=%.1f digests_equal=%d/%d\n", sent, size, secs,
              sent / secs, equal, count);
  std::fflush(stdout);
  c->BeepOff();
  transfer->Stop();
  stopService();
  return sent == count && equal == count ? 0 : 1;
}
