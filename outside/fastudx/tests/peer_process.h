#pragma once
// The test peer (tests/test_peer.cpp) in a second process: a listening engine of its own, so that a
// test can reach the transport's far end without sharing this process's transport threads or locks.
// The test program is built with FASTUDX_TEST_PEER naming the peer's executable.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace udxtest {

// Starts the peer with its arguments (a receive folder, or "--connect", port); it prints a first line
// ("PORT n" for the port it listens on) and serves until killed.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string exe = FASTUDX_TEST_PEER;
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    FILE* in = fdopen(fds[0], "re");
    char line[64] = {};
    if (in && fgets(line, sizeof line, in)) {
      started_ = true;
      if (sscanf(line, "PORT %d", &port_) != 1) port_ = 0;
    }
    if (in) fclose(in);
  }
  ~PeerProcess() { Kill(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool started() const { return started_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  int port_ = 0;
};

}  // namespace udxtest
