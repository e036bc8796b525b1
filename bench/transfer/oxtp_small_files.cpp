// Small files through the transfer library's OXTP engine, one after another as the main program sends
// them (one task, one session, one oxcp each), against the service's OXTP endpoint on loopback. Prints
// files per second and checks every stored file's digest.
//   oxtp_small_files OXCP_PATH [COUNT] [SIZE_BYTES] [PORT STORAGE RELAY_PORT]
// With PORT, STORAGE and RELAY_PORT the endpoint and the relay server are the service program's
// (corvane-service oxtp=PORT relay=RELAY_PORT,..., account alice with the password "bench pass", files
// under STORAGE/alice), as the main program meets them; else an endpoint in this process and no relay.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "foundation/base/text_convert.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OXCP_PATH [COUNT] [SIZE_BYTES]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const size_t size = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 4096;
  char tmpl[] = "/tmp/oxtp-small-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  setenv("CORVANE_PROGRAM_DIR", dir.c_str(), 1);
  fs::create_directories(dir + "/in");
  std::mt19937 random(1);
  for (int i = 0; i < count; ++i) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(dir + "/in/f" + std::to_string(i) + ".bin", std::ios::binary) << data;
  }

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
    c->SendFileOrvix(local.c_str(), remote.c_str(), L"127.0.0.1", L"alice", L"bench pass", port, port);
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
