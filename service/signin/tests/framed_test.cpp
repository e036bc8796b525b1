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

#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/accounts/accounts.h"
#include "service/signin/tests/framed_client.h"

extern char** environ;

namespace {

using framed_client::ConnectTo;
using framed_client::SignIn;

constexpr char kUser[] = "ann";
constexpr char kPassword[] = "pass word";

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
  ASSERT_EQ(SignIn(port_, kUser, kPassword, 10000), "0000");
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
      if (SignIn(port_, kUser, kPassword, 30000) == "0000") ++answered;
    });
  }
  // A normal sign-in meanwhile. The bound is generous: the figure is printed, the 100 ms target is the
  // benchmark's.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SignIn(port_, kUser, kPassword, 20000), "0000");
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
