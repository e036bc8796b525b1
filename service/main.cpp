// corvane-service: the local service. Runs the parts its command line names on loopback ports until
// SIGTERM or SIGINT, then stops them and exits 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "service/core/service_host.h"

int main(int argc, char** argv) {
  platform::InitProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  service::HostOptions options;
  std::string error;
  if (!service::ParseCommandLine(args, &options, &error)) {
    std::fprintf(stderr, "corvane-service: %s\n%s", error.c_str(), service::Usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(service::Usage().c_str(), stdout);
    return 0;
  }
  if (options.list || options.parts.empty()) {
    for (const auto& [name, summary] : service::ListServiceParts()) std::printf("%-10s %s\n", name.c_str(), summary.c_str());
    return options.list ? 0 : 2;
  }

  // The signals are taken by sigwait below, never by a part's thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  service::ServiceHost host;
  if (!host.Start(options.parts, &error)) {
    std::fprintf(stderr, "corvane-service: %s\n", error.c_str());
    return 1;
  }
  std::fputs(host.ReadyText().c_str(), stdout);
  std::fflush(stdout);
  if (!options.readyFile.empty() && !host.WriteReadyFile(options.readyFile)) {
    std::fprintf(stderr, "corvane-service: cannot write %s\n", options.readyFile.c_str());
    host.Stop();
    return 1;
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  host.Stop();
  std::printf("stopped\n");
  return 0;
}
