// A program that links only CorvaneTransfer.so (through its factory and interfaces) moves a folder's
// files to the local service program corvane-service and back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "transfer/library/corvane_transfer.h"
#include "transfer/library/tests/recording_callback.h"

extern char** environ;

namespace fs = std::filesystem;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::WaitFor;

namespace {

class ServiceProcess {
 public:
  bool Start(const std::string& root, const std::string& workDir) {
    const std::string ready = workDir + "/ready";
    std::vector<std::string> args = {CORVANE_SERVICE_PROGRAM, "--root", root, "--ready", ready, "relay=0,0",
                                     "--opt", "noserver=0"};
#ifdef OXCP_PATH
    // The OXTP endpoint's one account takes its password from the environment, not the command line.
    setenv("CORVANE_OXTP_PASSWORD", "pass word", 1);
    args.push_back("oxtp=0");
#endif
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    if (!WaitFor([&] { return fs::exists(ready); }, 10000)) return false;
    std::istringstream lines(ReadFile(ready));
    std::string name;
    lines >> name >> msgPort >> dataPort;
    if (name != "relay" || msgPort <= 0 || dataPort <= 0) return false;
#ifdef OXCP_PATH
    lines >> name >> oxtpPort;
    if (name != "oxtp" || oxtpPort <= 0) return false;
#endif
    return true;
  }
  ~ServiceProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 10000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  int msgPort = 0, dataPort = 0, oxtpPort = 0;

 private:
  pid_t pid_ = 0;
};

// The library's objects live to the end of the process, as in the main program.
ICorvaneTransfer* g_transfer = nullptr;
ICorvaneTransfer* g_second = nullptr;

// A UDP socket bound to the port on every address, or -1.
int BindUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

TEST(ProgramWithTheLibraryOnly, FolderUpListRenameDeleteAndBackWithTheSameBytes) {
  testing_support::TempDir dir;
  setenv("CORVANE_PROGRAM_DIR", dir.path().c_str(), 1);
  fs::create_directories(dir.path() + "/root");
  ServiceProcess service;
  ASSERT_TRUE(service.Start(dir.path() + "/root", dir.path()));

  // Two ports of the engine's range taken by other programs: the engine starts on the third. A port this
  // test cannot bind is held by some other program already, which is the same case.
  const int taken1 = BindUdp(8887), taken2 = BindUdp(8888);
  ICorvaneTransfer* transfer = g_transfer = CreateCorvaneTransfer();
  ASSERT_NE(transfer, nullptr);
  transfer->SetVarnelMsgServer("127.0.0.1", service.msgPort);
#ifdef OXCP_PATH
  transfer->SetOrvixPath(OXCP_PATH);
#endif
  transfer->Run();
  EXPECT_EQ(BindUdp(8889), -1);
  if (taken1 >= 0) close(taken1);
  if (taken2 >= 0) close(taken2);
  RecordingCallback sink;
  ITransConnection* c = transfer->CreateConnection(0);
  c->SetCallback(&sink);
  ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }, 20000));

  // A folder of files, each uploaded on its own as the transfer workers do.
  const std::string folder = dir.path() + "/scene";
  fs::create_directories(folder);
  std::map<std::string, std::string> files = {
      {"a.bin", RandomBytes(1 << 20, 11)}, {"b.bin", RandomBytes(12345, 12)}, {"c.txt", "text"}};
  for (const auto& [name, data] : files) {
    testing_support::WriteFile(folder + "/" + name, data);
    sink.Clear();
    c->SendFile(Utf8ToWide(folder + "/" + name).c_str(), L"scene", 3, 4, false, false);
    ASSERT_TRUE(sink.WaitPrefix("FileDone|", 20000)) << name;
  }
  sink.Clear();
  c->GetFolder(L"scene", 3, 4);
  ASSERT_TRUE(sink.WaitPrefix("FileList|"));
  for (const auto& [name, data] : files)
    EXPECT_NE(sink.Find("FileList|").find("filename=\"" + name + "\""), std::string::npos) << name;

  c->RenameRemote(L"scene\\a.bin", L"scene\\renamed.bin", 3, 4);
  ASSERT_TRUE(sink.WaitPrefix("Rename|scene\\a.bin|1"));
  c->DeleteRemote(L"scene\\c.txt", 3, 4);
  ASSERT_TRUE(sink.WaitPrefix("Delete|scene\\c.txt|1"));

  const std::string back = dir.path() + "/back";
  fs::create_directories(back);
  for (const auto& [remote, original] : std::map<std::string, std::string>{{"renamed.bin", "a.bin"}, {"b.bin", "b.bin"}}) {
    sink.Clear();
    c->DownloadFile(Utf8ToWide("scene\\" + remote).c_str(), Utf8ToWide(back).c_str(), 3, 4, false, false);
    ASSERT_TRUE(sink.WaitPrefix("FileDone|" + remote, 20000));
    EXPECT_EQ(ReadFile(back + "/" + remote), files[original]);
  }
  sink.Clear();
  c->DownloadFile(L"scene\\c.txt", Utf8ToWide(back).c_str(), 3, 4, false, false);
  EXPECT_TRUE(sink.WaitPrefix("FileError|scene\\c.txt|file does not exist."));

#ifdef OXCP_PATH
  // The same folder over the OXTP engine, up and back.
  {
    RecordingCallback oxtpSink;
    ITransConnection* o = transfer->CreateConnection(0);
    o->SetCallback(&oxtpSink);
    const std::string oxtpBack = dir.path() + "/oxtp-back";
    for (const auto& [name, data] : files) {
      const std::string localFile = folder + "/" + name;
      oxtpSink.Clear();
      o->SendFileOrvix(Utf8ToWide(localFile).c_str(), Utf8ToWide("scene\\" + name).c_str(), L"127.0.0.1",
                       L"corvane", L"pass word", service.oxtpPort, service.oxtpPort);
      ASSERT_TRUE(oxtpSink.WaitPrefix("FileDone|" + localFile, 30000)) << name;
      EXPECT_EQ(ReadFile(dir.path() + "/root/oxtp/corvane/scene/" + name), data) << name;
      oxtpSink.Clear();
      o->DownloadFileOrvix(Utf8ToWide("scene\\" + name).c_str(), Utf8ToWide(oxtpBack + "/" + name).c_str(),
                           L"127.0.0.1", L"corvane", L"pass word", service.oxtpPort, service.oxtpPort);
      ASSERT_TRUE(oxtpSink.WaitPrefix("FileDone|scene\\" + name, 30000)) << name;
      EXPECT_EQ(ReadFile(oxtpBack + "/" + name), data) << name;
    }
    o->BeepOff();
  }
#endif

  // A second transfer object (the speed test's) uses the engine the first one runs.
  g_second = CreateCorvaneTransfer();
  RecordingCallback other;
  ITransConnection* named = g_second->CreateNamedConnection(L"any name");
  named->SetCallback(&other);
  EXPECT_TRUE(WaitFor([&] { return named->IsConnected(); }, 20000));
  named->GetFolder(L"scene", 3, 4);
  EXPECT_TRUE(other.WaitPrefix("FileList|"));

  named->BeepOff();
  c->BeepOff();
  transfer->Stop();
  unsetenv("CORVANE_PROGRAM_DIR");
}

}  // namespace
