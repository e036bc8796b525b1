// The history as the user's record of work: a program killed with SIGKILL in the middle of ten
// transfers, five times in a row, loses no task; at each next start the finished tasks come back
// finished and the unfinished ones are queued again and continue where their files stood, and in the end
// every file equals its source. Over both engines.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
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
using testing_support::RandomBytes;

constexpr int kUser = 1234;
constexpr int kPerDirection = 5;
// Each run is killed once its transfers have moved 1 to 12 MiB, spread over the ten files, and a few MiB
// more move before the kill takes: after the five runs well under 120 MiB have moved, so files are still
// partly there for the last start to continue. That start moves only what is left, at the pace a loaded
// machine allows.
constexpr size_t kFileBytes = 12u << 20;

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

class CrashSafety : public ::testing::TestWithParam<int> {};

// Where each file continued, from the transfer library's log lines of its engine's resume point
// ("Continue Upload File:<path> at point:<offset>"): file name -> offsets.
std::multimap<std::string, uint64_t> ContinuePoints(const fs::path& root) {
  static const std::regex kLine(R"(Continue (?:Upload|Download) File:.*[/\\]([^/\\]+) at point:(\d+))");
  std::multimap<std::string, uint64_t> points;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().string().find("/Logger/") == std::string::npos) continue;
    std::istringstream in(testing_support::ReadFile(entry.path().string()));
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, kLine)) points.emplace(m[1].str(), std::stoull(m[2].str()));
  }
  return points;
}

uint64_t SizeOrZero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

TEST_P(CrashSafety, KilledFiveTimesDuringTenTransfersLosesNoTaskAndEndsWithEqualFiles) {
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path storage = root / "storage";
  // The relay data server keeps a user's files under u<id>, the OXTP endpoint under its account's folder.
  const fs::path remote = GetParam() == 0 ? storage / ("u" + std::to_string(kUser)) / "proj"
                                          : storage / "oxtp" / "corvane" / "1000" / std::to_string(kUser) / "proj";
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
        CORVANE_RESUME_CHILD, {root.string(), std::to_string(service.msgPort), std::to_string(service.oxtpPort), report,
                                 std::to_string(GetParam())});
    return std::make_pair(pid, report);
  };

  // Bytes at the copies' places: what the transfers have moved so far.
  const auto copiedBytes = [&] {
    uint64_t total = 0;
    for (const auto& [name, paths] : files) total += SizeOrZero(paths.second);
    return total;
  };
  int kills = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t before = copiedBytes();
    const auto [pid, report] = run(round);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing_support::WaitFor([&] { return ReadReport(report).count("started") == 1; }, 120000));
    // A random moment while the transfers run: once they have moved a random amount in this run, however
    // slowly a loaded machine lets them go.
    const uint64_t moved = std::uniform_int_distribution<uint64_t>(1u << 20, 12u << 20)(random);
    ASSERT_TRUE(testing_support::WaitFor([&] { return copiedBytes() >= before + moved; }, 120000))
        << "the transfers moved " << copiedBytes() - before << " of " << moved << " bytes";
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

  // What each unfinished copy holds as the last start begins.
  std::map<std::string, uint64_t> partial;
  for (const auto& [name, paths] : files) {
    const uint64_t size = SizeOrZero(paths.second);
    if (size > 0 && size < kFileBytes) partial[name] = size;
  }
  // The last start runs to the end.
  const auto [pid, report] = run(5);
  const auto end = testing_support::WaitChild(pid, 240000);
  KillOrphanedOxcp();
  EXPECT_EQ(end.exitCode, 0);
  const auto lines = ReadReport(report);
  EXPECT_EQ(lines.count("done"), 1u);
  EXPECT_EQ(lines.count("finished") + lines.count("resumed"), files.size());
  for (const auto& [name, paths] : files) EXPECT_EQ(Md5(paths.first), Md5(paths.second)) << name;
  // Every file that was partly there continued where it stood, by its engine's own resume point: what
  // moved after the restart is the file less what it held.
  EXPECT_FALSE(partial.empty());
  const auto points = ContinuePoints(root);
  for (const auto& [name, held] : partial) {
    uint64_t furthest = 0;
    for (auto [it, end] = points.equal_range(name); it != end; ++it) furthest = std::max(furthest, it->second);
    EXPECT_GE(furthest, held) << name << " held " << held << " bytes but continued before them";
    EXPECT_LT(furthest, kFileBytes) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CrashSafety, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "Udp" : "Oxtp"; });

}  // namespace
