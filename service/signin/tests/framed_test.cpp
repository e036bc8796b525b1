// The framed sign-in site as the program corvane-service runs it: under a crowd of silent peers and of
// parallel sign-ins a normal sign-in is still answered, and SIGTERM always stops the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "core/netjobs/frame.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/accounts/accounts.h"

extern char** environ;

namespace {

constexpr char kUser[] = "ann";
constexpr char kPassword[] = "pass word";

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that stopped accepting leaves connect in the SYN retries: bounded here.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One sign-in: the answer's code, or "" when no whole answer came within timeoutMs.
std::string SignIn(uint16_t port, int timeoutMs) {
  const int fd = ConnectTo(port);
  if (fd < 0) return "";
  Json::Value request;
  request["serviceName"] = "login";
  request["data"]["userName"] = kUser;
  request["data"]["password"] = kPassword;
  request["data"]["MACAddress"] = "00:11:22:33:44:55";
  const std::string frame = BuildFrame(Json::writeString(Json::StreamWriterBuilder(), request), kDefaultServiceKey);
  std::string got;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (!IsFrameComplete(got.data(), got.size()) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto view = ReadFrame(got.data(), got.size(), kDefaultServiceKey);
  if (!view || !view->whole) return "";
  Json::Value answer;
  std::istringstream in(view->body);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, nullptr)) return "";
  return answer["errorCode"].asString();
}

class FramedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Few hash rounds: two hundred sign-ins at once are about the connections, not the hashing.
    testing_support::WriteFile(dir / "accounts", std::string(kUser) + " 7 " + service::HashPassword(kPassword, 1000) + "\n");
    const std::string ready = dir / "ready";
    std::vector<std::string> args = {CORVANE_SERVICE_PROGRAM, "--ready", ready,        "framed=0",
                                     "--opt",                 "accounts=" + (dir / "accounts")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(testing_support::WaitFor([&] { return std::filesystem::exists(ready); }, 10000));
    std::istringstream lines(testing_support::ReadFile(ready));
    std::string name;
    int port = 0;
    lines >> name >> port;
    ASSERT_EQ(name, "framed");
    port_ = static_cast<uint16_t>(port);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True when the program ended by itself within timeoutMs (its exit status in *status).
  bool Ended(int timeoutMs, int* status) {
    pid_t done = 0;
    testing_support::WaitFor([&] { return (done = waitpid(pid_, status, WNOHANG)) != 0; }, timeoutMs);
    if (done == pid_) pid_ = -1;
    return done != 0;
  }

  testing_support::TempDir dir;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(FramedProgram, ASignInIsAnsweredBesideSilentPeersAndAParallelCrowdAndSigtermStopsIt) {
  ASSERT_EQ(SignIn(port_, 10000), "0000");
  // Two hundred peers that connect and say nothing: each holds its connection for the read time-out.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Two hundred sign-ins at once beside them.
  std::atomic<int> answered{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.emplace_back([&] {
      if (SignIn(port_, 30000) == "0000") ++answered;
    });
  }
  // A normal sign-in meanwhile. The bound is generous: the figure is printed, the 100 ms target is the
  // benchmark's.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SignIn(port_, 20000), "0000");
  std::printf("a sign-in beside %zu silent and %zu parallel connections: %lld ms\n", silent.size(), crowd.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  for (auto& t : crowd) t.join();
  EXPECT_EQ(answered.load(), 200);

  // Stopped with peers still connected.
  kill(pid_, SIGTERM);
  int status = -1;
  ASSERT_TRUE(Ended(20000, &status)) << "the service did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : silent) ::close(fd);
}

}  // namespace
