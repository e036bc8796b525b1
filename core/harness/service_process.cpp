#include "core/harness/service_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

extern char** environ;

namespace core_harness {
namespace {

template <typename Pred>
bool Poll(Pred pred, uint32_t limitMs) {
  const uint32_t start = platform::GetTickCount();
  while (!pred()) {
    if (platform::GetTickCount() - start > limitMs) return false;
    platform::SleepMs(5);
  }
  return true;
}

}  // namespace

bool CServiceProcess::Start(const std::string& program, const std::string& storageRoot, const std::string& workDir,
                            const std::string& oxtpUser, const std::string& oxtpPassword) {
  const std::string ready = workDir + "/service-ready";
  std::filesystem::remove(ready);
  std::vector<std::string> args = {program, "--root", storageRoot, "--ready", ready, "relay=0,0", "--opt", "noserver=0"};
  for (const std::string& option : relayOptions) args.insert(args.end(), {"--opt", option});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("TSAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
  // The service is the peer, not what a test examines: under the race detector its own reports (its
  // transport's buffers above all) would end it in the middle of a test.
  env.push_back("TSAN_OPTIONS=report_bugs=0");
  if (!oxtpPassword.empty()) {
    args.insert(args.end(), {"oxtp=0", "--opt", "user=" + oxtpUser, "--opt", "password-env=CORVANE_TEST_OXTP_PASSWORD"});
    env.push_back("CORVANE_TEST_OXTP_PASSWORD=" + oxtpPassword);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    pid_ = 0;
    return false;
  }
  if (pid_ == 0) {
    // The service ends with the test that started it, even when the test dies, and keeps none of the
    // test's descriptors (a suite's lock among them) past it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    closefrom(3);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (!Poll([&] { return std::filesystem::exists(ready); }, 15000)) return false;
  std::ifstream in(ready);
  std::string name;
  while (in >> name) {
    if (name == "relay") {
      in >> msgPort >> dataPort;
    } else if (name == "oxtp") {
      in >> oxtpPort;
    }
  }
  return msgPort > 0 && dataPort > 0 && (oxtpPassword.empty() || oxtpPort > 0);
}

void CServiceProcess::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void CServiceProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void CServiceProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int status = 0;
  if (!Poll([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 10000)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = 0;
}

}  // namespace core_harness
