// The other process of the cross-process tests: a listening engine that echoes messages, receives
// files into the folder it is given and sends a file back on "GET <path>"; or, as
// "--connect PORT", a client that keeps starting connects to that port, each with an engine of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/tests/tsan_suppressions.h"


namespace {

class Files : public IUdxFSink {
 public:
  void OnNewFile(const char*, int64_t) override {}
  void OnSendFileBegin(const char*) override {}
  void OnFileCanceled() override {}
  void FileTransmitDone(const char*, bool, int) override {}
  void OnFileContinue(uint64_t) override {}
  void OnTransFileErro(int) override {}
  void OnCancelAck() override {}
};

class Peer : public IUdxTcpSink, public IUdxAcceptSink {
 public:
  explicit Peer(std::string folder) : folder_(std::move(folder)) {}
  bool OnStreamAccept(IUdxTcp* stream) override {
    stream->SetRecvFolder(folder_.c_str());
    stream->SetFileSink(&files_);
    stream->Attach();
    return true;
  }
  void OnStreamConnect(IUdxTcp*, int) override {}
  void OnStreamBroken(IUdxTcp* stream) override { stream->Destroy(); }
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override {
    std::string m(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    if (m.rfind("GET ", 0) == 0) {
      stream->SendFile(m.substr(4).c_str());
      return;
    }
    stream->SendMsg(data, length);
  }

 private:
  std::string folder_;
  Files files_;
};

}  // namespace

// Several at once, for as long as the parent lives (at most a minute).
int KeepConnecting(int port) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([port] {
      Peer sink("");
      for (int i = 0; i < 2000 && getppid() != 1; ++i) {
        IUdxEngine* engine = CreateFastUdx();
        engine->SetSink(&sink);
        if (engine->Create("127.0.0.1", 0)) {
          engine->Connect("127.0.0.1", port, 0, nullptr, 0, 0, 0, 3, nullptr, 0, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        engine->Destroy();
      }
    });
  }
  std::printf("CONNECTING %d\n", port);
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "--connect") == 0) return argc < 3 ? 2 : KeepConnecting(std::atoi(argv[2]));
  Peer peer(argv[1]);
  IUdxEngine* engine = CreateFastUdx();
  engine->SetSink(&peer);
  if (!engine->Create("127.0.0.1", 0) || !engine->Listen(&peer)) return 1;
  auto* in = reinterpret_cast<const sockaddr_in*>(engine->GetLocalAddr());
  std::printf("PORT %d\n", ntohs(in->sin_port));
  std::fflush(stdout);
  // Serves until killed; a closed parent ends it within a minute anyway.
  for (int i = 0; i < 600 && getppid() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine->Destroy();
  return 0;
}
