// A stand-alone OXTP endpoint for manual runs and benchmarks; the service's program links the library.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "outside/orvixutil/orvix_util.h"
#include "service/oxtp/oxtp_endpoint.h"

namespace {
// volatile sig_atomic_t is a type that a signal handler may write by the language rules, and
// main's loop reads it anew each time.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  // Arguments can be seen in the process list, so the password comes through the environment.
  if (argc != 4 || !orvix::HasEnv("OXTP_ENDPOINT_PASS")) {
    std::fprintf(stderr, "usage: OXTP_ENDPOINT_PASS=... %s <port> <storage root> <user>\n", argv[0]);
    return 2;
  }
  service::oxtp::EndpointOptions options;
  options.port = static_cast<uint16_t>(std::atoi(argv[1]));
  options.storageRoot = argv[2];
  options.accounts.push_back({argv[3], orvix::GetEnv("OXTP_ENDPOINT_PASS")});
  service::oxtp::Endpoint endpoint;
  if (!endpoint.Start(options)) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("OXTP endpoint on 127.0.0.1:%u\n", endpoint.Port());
  // Standard output to a pipe or a file is buffered; without the flush a waiting script would not
  // see the line.
  std::fflush(stdout);
  while (!g_stop) pause();
  endpoint.Stop();
  return 0;
}
