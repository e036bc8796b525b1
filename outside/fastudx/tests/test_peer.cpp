// The other process of the cross-process tests: a listening engine that echoes messages, receives
// files into the folder it is given and sends a file back on "GET <path>".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
