// The history as the user's record of work: a program killed with SIGKILL in the middle of ten
// transfers, five times in a row, loses no task; at each next start the finished tasks come back
// finished and the unfinished ones are queued again, and in the end every file equals its source.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/harness/service_process.h"
#include "foundation/base/text_convert.h"
#include "foundation/system/md5.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUser = 1234;
constexpr int kPerDirection = 5;
constexpr size_t kFileBytes = 24u << 20;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

std::string Md5(const fs::path& path) { return MD5().GetFileMD5(path.string()); }

// Lines of a report, by kind: "new", "finished", "resumed" -> names.
std::multimap<std::string, std::string> ReadReport(const std::string& path) {
  std::multimap<std::string, std::string> lines;
  std::istringstream in(testing_support::ReadFile(path));
  std::string kind, name;
  while (in >> kind) {
    if (kind == "new" || kind == "finished" || kind == "resumed") {
      in >> name;
      lines.emplace(kind, name);
    } else {
      lines.emplace(kind, "");
    }
  }
  return lines;
}

// oxcp copies that a killed program left behind were handed to us (the subreaper): they go too.
void KillOrphanedOxcp() {
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = testing_support::ReadFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(oxcp)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self) continue;
    const pid_t pid = std::stoi(entry.path().filename().string());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST(CrashSafety, KilledFiveTimesDuringTenTransfersLosesNoTaskAndEndsWithEqualFiles) {
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path storage = root / "storage";
  const fs::path remote = storage / "oxtp" / "corvane" / "1000" / std::to_string(kUser) / "proj";
  fs::create_directories(storage / ("u" + std::to_string(kUser)) / "proj");
  fs::create_directories(remote);
  fs::create_directories(root / "src");
  fs::create_directories(root / "dst");
  std::map<std::string, std::pair<fs::path, fs::path>> files;  // name -> (source, copy)
  for (int i = 0; i < kPerDirection; ++i) {
    const std::string up = "up_" + std::to_string(i) + ".bin";
    const std::string down = "down_" + std::to_string(i) + ".bin";
    testing_support::WriteFile((root / "src" / up).string(), RandomBytes(kFileBytes, 10 + i));
    testing_support::WriteFile((remote / down).string(), RandomBytes(kFileBytes, 20 + i));
    files[up] = {root / "src" / up, remote / up};
    files[down] = {remote / down, root / "dst" / down};
  }
  core_harness::CServiceProcess service;
  ASSERT_TRUE(service.Start(CORVANE_SERVICE_PROGRAM, storage.string(), root.string(), "corvane", "pass word"));
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  std::random_device device;
  const uint32_t seed = device();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto run = [&](int round) {
    const std::string report = (root / ("report" + std::to_string(round))).string();
    const pid_t pid = testing_support::SpawnChild(
        CORVANE_RESUME_CHILD, {root.string(), std::to_string(service.msgPort), std::to_string(service.oxtpPort), report});
    return std::make_pair(pid, report);
  };

  int kills = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto [pid, report] = run(round);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing_support::WaitFor([&] { return ReadReport(report).count("started") == 1; }, 120000));
    // A random moment while the transfers run.
    platform::SleepMs(std::uniform_int_distribution<uint32_t>(300, 2000)(random));
    kill(pid, SIGKILL);
    const auto end = testing_support::WaitChild(pid);
    KillOrphanedOxcp();
    kills += end.signal == SIGKILL;
    // None of the ten tasks is lost, and one that came back finished really is.
    const auto lines = ReadReport(report);
    std::set<std::string> seen;
    for (const auto& [kind, name] : lines) {
      if (name.empty()) continue;
      EXPECT_TRUE(seen.insert(name).second) << name << " twice";
      if (kind == "finished") {
        EXPECT_EQ(Md5(files.at(name).first), Md5(files.at(name).second)) << name;
      }
    }
    EXPECT_EQ(seen.size(), files.size());
    if (round == 0) {
      EXPECT_EQ(lines.count("new"), files.size());
    }
  }
  EXPECT_EQ(kills, 5);

  // The last start runs to the end.
  const auto [pid, report] = run(5);
  const auto end = testing_support::WaitChild(pid, 240000);
  KillOrphanedOxcp();
  EXPECT_EQ(end.exitCode, 0);
  const auto lines = ReadReport(report);
  EXPECT_EQ(lines.count("done"), 1u);
  EXPECT_EQ(lines.count("finished") + lines.count("resumed"), files.size());
  for (const auto& [name, paths] : files) EXPECT_EQ(Md5(paths.first), Md5(paths.second)) << name;
}

}  // namespace
