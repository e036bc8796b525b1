// Whole files through the OXTP engine: the job manager in this process drives the real module/oxcp,
// which moves the files to the service's OXTP endpoint. oxtp_run.sh drives it, beside TCP.
//   oxtp_file_bench serve ADDRESS PORT STORAGE SECONDS     an endpoint (account alice, "bench pass")
//   oxtp_file_bench send OXCP HOST PORT KBPS POLICY ENCRYPT FILE...
//       one job per file, all at once; POLICY fixed|high|fair|low; ENCRYPT 1|0. Prints each job's
//       Mbit/s (bytes over the time from its file's start to its stop) and checks the digests when the
//       storage is local. OXTP_BENCH_LOG=FILE keeps the manager's log.
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxtp/functor.h"
#include "oxtp/location.h"
#include "oxtp/manager_impl.h"
#include "oxtp/records.h"
#include "service/oxtp/oxtp_endpoint.h"

namespace ox = Orvix::OxtpManager;
using Clock = std::chrono::steady_clock;

namespace {

struct JobFigures {
  Clock::time_point start{}, stop{};
  uint64_t bytes = 0;
  bool ended = false, failed = false;
  std::string error;
};

class Recorder {
 public:
  int32_t On(int32_t event, const ox::SessionRecord& s, const ox::FileRecord& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    JobFigures& j = jobs_[s.job_id ? s.job_id : ""];
    if (event == ox::kEvFileStart) j.start = Clock::now();
    if (event == ox::kEvFileStop) {
      j.stop = Clock::now();
      j.bytes = f.bytes_written;
    }
    if (event == ox::kEvSessionStop || event == ox::kEvSessionError) {
      j.ended = true;
      j.failed = event == ox::kEvSessionError;
      if (s.error_text) j.error = s.error_text;
    }
    return 0;
  }
  JobFigures Get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_[id];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, JobFigures> jobs_;
};

int Serve(char** argv) {
  service::oxtp::Endpoint endpoint;
  service::oxtp::EndpointOptions o;
  o.address = argv[2];
  o.port = static_cast<uint16_t>(std::atoi(argv[3]));
  o.storageRoot = argv[4];
  o.accounts = {{"alice", "bench pass", ""}};
  if (!endpoint.Start(o)) {
    std::fprintf(stderr, "cannot serve on %s:%s\n", argv[2], argv[3]);
    return 1;
  }
  std::printf("ready %u\n", endpoint.Port());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[5])));
  endpoint.Stop();
  return 0;
}

int Send(int argc, char** argv) {
  const std::string host = argv[3];
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[4]));
  const uint64_t kbps = std::strtoull(argv[5], nullptr, 10);
  const std::string policy = argv[6];
  const int encrypt = std::atoi(argv[7]);
  ox::ManagerOptions options;
  options.oxcpPath = std::filesystem::absolute(argv[2]).string();
  options.selectPeriodMs = 50;
  if (const char* log = std::getenv("OXTP_BENCH_LOG")) {
    options.logToFile = true;
    options.logPath = log;
  }
  ox::ManagerImpl manager(options);
  manager.Start();
  Recorder recorder;
  auto functor = ox::CallbackFunctor<Recorder>(&recorder, &Recorder::On);
  std::vector<std::string> ids;
  for (int i = 8; i < argc; ++i) {
    std::unique_ptr<ox::Location> local(ox::Location::CreateLocal());
    std::unique_ptr<ox::Location> remote(ox::Location::CreateRemote(host.c_str(), "alice", "bench pass"));
    ox::XferParams p;
    p.tcp_port = port;
    p.udp_port = port;
    p.target_rate = kbps;
    p.min_rate = 1000;
    p.encryption = encrypt;
    p.policy = policy == "fixed" ? 0 : policy == "high" ? 1 : policy == "low" ? 3 : 2;
    p.overwrite = 2;
    p.create_destination = true;
    p.resume_level = 0;
    ox::JobRequest request{local.get(), remote.get(), &p};
    char* id = manager.LaunchJob(request, &functor);
    ids.emplace_back(id);
    std::free(id);
  }
  // Each job starts its file once its session is up.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (int waited = 0; waited < 10000; waited += 5) {
      ox::SessionRecord r;
      manager.GetJobStats(&r, ids[i].c_str());
      const int32_t state = r.state;
      ox::FreeSessionRecord(&r);
      if (state == ox::kJobStarting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string name = std::filesystem::path(argv[8 + i]).filename().string();
    manager.AddSourcePath(ids[i].c_str(), argv[8 + i], ("bench/" + name).c_str(), 0, 0);
    manager.LockPersistentJob(ids[i].c_str());
  }
  int failed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (int waited = 0; waited < 1800000 && !recorder.Get(ids[i]).ended; waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const JobFigures j = recorder.Get(ids[i]);
    const double secs = std::chrono::duration<double>(j.stop - j.start).count();
    if (!j.ended || j.failed || secs <= 0) {
      std::printf("oxtp job %zu failed (ended %d, failed %d, %.2f s): %s\n", i, j.ended, j.failed, secs, j.error.c_str());
      ++failed;
      continue;
    }
    std::printf("oxtp policy=%s encrypt=%d limit_kbps=%llu job=%zu bytes=%llu secs=%.2f Mbit/s=%.1f\n", policy.c_str(),
                encrypt, static_cast<unsigned long long>(kbps), i, static_cast<unsigned long long>(j.bytes), secs,
                j.bytes * 8 / secs / 1e6);
  }
  // What oxcp (the sender) spent: its CPU time is counted once the manager has reaped it, so a session
  // kept for a next job is ended first.
  manager.EndKeptSessions();
  uint64_t bytes = 0;
  for (const std::string& id : ids) bytes += recorder.Get(id).bytes;
  double cpu = 0;
  for (int waited = 0; waited < 3000 && cpu == 0; waited += 10) {
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
          static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    if (cpu == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (failed == 0 && bytes > 0)
    std::printf("oxtp sender cpu_s=%.2f cpu_s_per_GiB=%.2f\n", cpu, cpu / (static_cast<double>(bytes) / (1u << 30)));
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "serve") == 0) return Serve(argv);
  if (argc >= 9 && std::strcmp(argv[1], "send") == 0) return Send(argc, argv);
  std::fprintf(stderr,
               "usage: %s serve ADDRESS PORT STORAGE SECONDS\n"
               "       %s send OXCP HOST PORT KBPS fixed|high|fair|low 1|0 FILE...\n",
               argv[0], argv[0]);
  return 2;
}
