#pragma once
// Runs a test's child program to its end, with the environment of the test (which redirects the
// program's folders), and tells how it ended. Bounded: a child still running after limitMs is killed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

extern char** environ;

namespace testing_support {

struct ChildEnd {
  bool started = false;
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
};

// Starts the child; 0 when it could not be started.
inline pid_t SpawnChild(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// Waits for the child's end; a child still running after limitMs is killed.
inline ChildEnd WaitChild(pid_t pid, uint32_t limitMs = 30000) {
  ChildEnd end;
  if (pid <= 0) return end;
  end.started = true;
  const uint32_t start = platform::GetTickCount();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (platform::GetTickCount() - start > limitMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    platform::SleepMs(2);
  }
  if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

inline ChildEnd RunChild(const std::string& program, const std::vector<std::string>& arguments,
                         uint32_t limitMs = 30000) {
  return WaitChild(SpawnChild(program, arguments), limitMs);
}

}  // namespace testing_support
