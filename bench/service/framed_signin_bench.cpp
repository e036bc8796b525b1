// A normal sign-in at the framed site beside 200 silent connections and 200 parallel sign-ins, against
// the same sign-in on the idle site in the same run (the peer). The target: within 100 ms.
//   framed_signin_bench [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "service/signin/tests/framed_client.h"

namespace {

// The same name and password go into the accounts file and into each sign-in; if they differed, no
// sign-in would be answered with 0000.
constexpr char kUser[] = "ann";
constexpr char kPassword[] = "pass word";
constexpr int kSilent = 200;
constexpr int kParallel = 200;

double TimedSignInMs(uint16_t port, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = framed_client::SignIn(port, kUser, kPassword, 20000) == "0000";
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy and gives 0 for an empty list. For the 20 idle samples it picks index 10, the
// upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing_support::TempDir dir;
  // The service's own hash strength: the crowd's sign-ins cost what they cost in use.
  testing_support::WriteFile(dir / "accounts", std::string(kUser) + " 7 " + service::HashPassword(kPassword) + "\n");
  // The port is given as 0, so the system picks a free one, and the real number can be read only
  // after Start.
  service::PartPlan plan{"framed", {0}, {}};
  plan.context.options["accounts"] = dir / "accounts";
  service::ServiceHost host;
  std::string error;
  if (!host.Start({plan}, &error)) {
    std::fprintf(stderr, "the service did not start: %s\n", error.c_str());
    return 1;
  }
  const uint16_t port = host.Ports(0).at(0);

  std::vector<double> idle, loaded;
  bool ok = true;
  // These run one after another before any crowd exists, which makes them the baseline for the
  // loaded rounds.
  for (int i = 0; i < 20; ++i) {
    bool one = false;
    idle.push_back(TimedSignInMs(port, &one));
    ok = ok && one;
  }
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
      const int fd = framed_client::ConnectTo(port);
      // A connection that fails is left out, so the printed silent count is the number really held
      // open.
      if (fd >= 0) silent.push_back(fd);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < kParallel; ++i) {
      // The threads use answered and port by reference; they are joined within the same round,
      // before answered goes out of scope.
      crowd.emplace_back([&] {
        if (framed_client::SignIn(port, kUser, kPassword, 30000) == "0000") ++answered;
      });
    }
    bool one = false;
    // Timed on the main thread after the crowd is launched and before it is joined, so it competes
    // with those sign-ins.
    loaded.push_back(TimedSignInMs(port, &one));
    for (auto& t : crowd) t.join();
    for (int fd : silent) ::close(fd);
    std::printf("round %d: %.1f ms beside %zu silent and %d parallel (%d of them answered)%s\n", r + 1, loaded.back(),
                silent.size(), kParallel, answered.load(), one ? "" : " - NOT ANSWERED");
    // A single unanswered sign-in in the crowd fails the whole run, whereas missing the 100 ms
    // target shows only in the printed figures.
    ok = ok && one && answered.load() == kParallel;
  }
  std::printf("idle site:   median %.2f ms, max %.2f ms (%zu sign-ins)\n", Median(idle),
              *std::max_element(idle.begin(), idle.end()), idle.size());
  std::printf("loaded site: median %.2f ms, max %.2f ms (%d rounds); target 100 ms\n", Median(loaded),
              *std::max_element(loaded.begin(), loaded.end()), rounds);
  return ok ? 0 : 1;
}
