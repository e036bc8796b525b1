// A folder tree up to the local service and back, whole, over each engine.
#include "core/scheduler/tests/transfer_fixture.h"

#include <sstream>
#include <vector>

#include "core/history/history_manager.h"
#include "foundation/testing/sqlite_files.h"

namespace transfer_test {
namespace {

// A tree with nested folders, an empty folder, two large files and names with spaces and Chinese.
std::map<std::string, std::string> MakeTree(const fs::path& root, int smallFiles) {
  std::map<std::string, std::string> files;
  const char* folders[] = {"", "sub", "sub/深 层", "空格 folder", "sub/深 层/more"};
  for (int i = 0; i < smallFiles; ++i) {
    const std::string folder = folders[i % 5];
    const std::string name = (folder.empty() ? "" : folder + "/") + "文件 " + std::to_string(i) + ".dat";
    files[name] = RandomBytes(static_cast<size_t>(100 + (i * 997) % 20000), static_cast<uint32_t>(i));
  }
  files["sub/large one.bin"] = RandomBytes(6u << 20, 99);
  files["大文件.bin"] = RandomBytes(3u << 20, 98);
  files["sub/at 10:30.txt"] = RandomBytes(5000, 97);
  for (const auto& [name, data] : files) {
    fs::create_directories((root / name).parent_path());
    testing_support::WriteFile((root / name).string(), data);
  }
  fs::create_directories(root / "empty");
  return files;
}

class RoundTrip : public TransferNet, public ::testing::WithParamInterface<int> {
 protected:
  // Uploads limited to 1.5 MB/s, so that the large file takes a few of the worker's one-second samples
  // on either engine; a download's count goes over the product's own connection.
  void SetUp() override {
    countConnectionKind = CTransferUnzip::kConnectionKind;
    Start(GetParam(), 1536);
  }
};

TEST_P(RoundTrip, FolderUpAndBackWholeWithStatesProgressAndSpeed) {
  const int engine = GetParam();
  const fs::path source = fs::path(dir.path()) / "src" / "scene";
  const auto files = MakeTree(source, 200);
  uint64_t totalBytes = 0;
  for (const auto& [name, data] : files) totalBytes += data.size();

  CFilePacket* up = app.Upload({Utf8ToWide(source.string()) + L"/"}, L"proj");
  ASSERT_NE(up, nullptr);
  CTaskState* task = up->taskState.load();
  // Progress and a speed show while the tree moves.
  bool sawSpeed = false;
  bool sawProgress = false;
  testing_support::WaitFor(
      [&] {
        sawSpeed = sawSpeed || !task->GetSpeedText().empty();
        sawProgress = sawProgress || (task->doneBytes.load() > 0 && task->doneBytes.load() < totalBytes);
        return (sawSpeed && sawProgress) || up->completed.load();
      },
      120000);
  ASSERT_TRUE(WaitComplete(up));
  EXPECT_TRUE(sawProgress);
  EXPECT_TRUE(sawSpeed);
  EXPECT_EQ(task->status.load(), enTaskFinished);
  EXPECT_EQ(task->errorCount.load(), 0) << task->GetErrorFiles();
  EXPECT_EQ(task->totalBytes.load(), totalBytes);
  EXPECT_EQ(task->doneBytes.load(), totalBytes);
  EXPECT_EQ(task->fileCount.load(), files.size());
  EXPECT_FLOAT_EQ(task->progress.load(), 100.0f);
  EXPECT_TRUE(task->GetSpeedText().empty());  // emptied when the packet completed
  EXPECT_GE(app.Target().Count(WM_TASK_UPDATE, enTaskRepaint), 2u);
  EXPECT_GE(app.Target().Count(WM_FOLDER_UPDATE), 2u);  // the root listing and the refresh

  const fs::path remote = engine == 0 ? UdxRemote("proj/scene") : OxtpRemote("proj/scene");
  EXPECT_TRUE(ReadTree(remote) == files);
  if (engine == 0) {
    EXPECT_TRUE(fs::is_directory(remote / "empty"));
  }

  const fs::path back = fs::path(dir.path()) / "back";
  fs::create_directories(back);
  CFilePacket* down = app.Download({L"scene\\"}, true, L"proj", Utf8ToWide(back.string()));
  ASSERT_TRUE(WaitComplete(down));
  CTaskState* downTask = down->taskState.load();
  EXPECT_EQ(downTask->status.load(), enTaskFinished);
  EXPECT_EQ(downTask->errorCount.load(), 0) << downTask->GetErrorFiles();
  EXPECT_TRUE(ReadTree(back / "scene") == files);
  if (engine == 0) {
    EXPECT_TRUE(fs::is_directory(back / "scene" / "empty"));
  }
  EXPECT_EQ(downTask->totalBytes.load(), totalBytes);
  EXPECT_EQ(downTask->fileCount.load(), files.size());
  EXPECT_EQ(downTask->doneBytes.load(), totalBytes);

  // One file alone, its name with a colon: its totals are its own.
  const fs::path one = fs::path(dir.path()) / "one";
  fs::create_directories(one);
  CFilePacket* single = app.Download({L"at 10:30.txt"}, false, L"proj\\scene\\sub", Utf8ToWide(one.string()));
  ASSERT_TRUE(WaitComplete(single));
  CTaskState* singleTask = single->taskState.load();
  EXPECT_EQ(singleTask->errorCount.load(), 0) << singleTask->GetErrorFiles();
  EXPECT_EQ(testing_support::ReadFile((one / "at 10:30.txt").string()), files.at("sub/at 10:30.txt"));
  EXPECT_EQ(singleTask->totalBytes.load(), 5000u);
  EXPECT_EQ(singleTask->fileCount.load(), 1u);
  EXPECT_EQ(singleTask->doneBytes.load(), 5000u);

  // Nothing of the transfer runs once the main window's stop is through. The OXTP job manager of the
  // library (its management port and handler thread) lives to the process's end and serves the next start.
  app.MainWindowBeepOff();
  const int kept = engine == 0 ? 0 : 1;
  EXPECT_EQ(CountOxcp(), 0);
  EXPECT_EQ(CountSockets(), baselineSockets + kept);
  app.GlobalShutdown();
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return CountEntries("/proc/self/task") <= baselineThreads + kept; }, 5000))
      << CountEntries("/proc/self/task") << " threads, " << baselineThreads << " before";
}

// Two files of a folder that the storage cannot take (a folder holds each one's name): the rest is stored,
// and the task counts each failed file with its own entry.
TEST_P(RoundTrip, EachFailedFileOfAFolderIsCountedByItself) {
  const fs::path source = fs::path(dir.path()) / "src" / "part";
  for (const char* name : {"a.bin", "b.bin", "c.bin", "sub/d.bin", "sub/e.bin"}) {
    fs::create_directories((source / name).parent_path());
    testing_support::WriteFile((source / name).string(), RandomBytes(3000, 5));
  }
  const auto remote = [&](const std::string& relative) {
    return GetParam() == 0 ? UdxRemote("proj/part/" + relative) : OxtpRemote("proj/part/" + relative);
  };
  fs::create_directories(remote("b.bin/held"));
  fs::create_directories(remote("sub/e.bin/held"));
  CFilePacket* up = app.Upload({Utf8ToWide(source.string()) + L"/"}, L"proj");
  ASSERT_TRUE(WaitComplete(up));
  CTaskState* task = up->taskState.load();
  EXPECT_EQ(task->status.load(), enTaskFinished);
  EXPECT_EQ(task->errorCount.load(), 2) << task->GetErrorFiles();
  EXPECT_EQ(task->filesDone.load(), 3) << task->GetErrorFiles();
  const std::string errors = task->GetErrorFiles();
  EXPECT_NE(errors.find("b.bin"), std::string::npos) << errors;
  EXPECT_NE(errors.find("e.bin"), std::string::npos) << errors;
  for (const char* stored : {"a.bin", "c.bin", "sub/d.bin"}) EXPECT_TRUE(fs::is_regular_file(remote(stored))) << stored;

  // Back down, where a local folder holds one file's name: that file fails, the rest arrives.
  const fs::path back = fs::path(dir.path()) / "back";
  fs::create_directories(back / "part" / "a.bin" / "held");
  CFilePacket* down = app.Download({L"part\\"}, true, L"proj", Utf8ToWide(back.string()));
  ASSERT_TRUE(WaitComplete(down));
  CTaskState* downTask = down->taskState.load();
  EXPECT_EQ(downTask->status.load(), enTaskFinished);
  EXPECT_EQ(downTask->errorCount.load(), 1) << downTask->GetErrorFiles();
  EXPECT_NE(downTask->GetErrorFiles().find("a.bin"), std::string::npos) << downTask->GetErrorFiles();
  for (const char* arrived : {"c.bin", "sub/d.bin"}) EXPECT_TRUE(fs::is_regular_file(back / "part" / arrived)) << arrived;
}

std::vector<std::string> Split(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

class LimitedUdx : public TransferNet {
 protected:
  void SetUp() override { Start(0, 3072); }
};

// Either engine limited so that a stop lands in the middle of a file.
class LimitedEngine : public TransferNet, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { Start(GetParam(), 3072); }
  fs::path Remote(const std::string& relative) const {
    return GetParam() == 0 ? UdxRemote(relative) : OxtpRemote(relative);
  }
};

TEST_P(LimitedEngine, AFileStoppedAndRestartedEndsWithItsWholeSizeDone) {
  const std::string data = RandomBytes(10u << 20, 31);
  const fs::path file = fs::path(dir.path()) / "src" / "stopped.bin";
  fs::create_directories(file.parent_path());
  testing_support::WriteFile(file.string(), data);
  CFilePacket* up = app.Upload({Utf8ToWide(file.string())}, L"proj");
  CTaskState* task = up->taskState.load();
  ASSERT_TRUE(testing_support::WaitFor([&] { return task->doneBytes.load() > (1u << 20); }, 60000));
  app.StopTask(task);
  ASSERT_TRUE(testing_support::WaitFor([&] { return task->status.load() == enTaskStopped; }, 30000));
  app.RestartTask(task);
  ASSERT_TRUE(WaitComplete(up));
  EXPECT_EQ(task->errorCount.load(), 0) << task->GetErrorFiles();
  EXPECT_EQ(task->totalBytes.load(), data.size());
  EXPECT_EQ(task->doneBytes.load(), data.size());
  EXPECT_TRUE(testing_support::ReadFile(Remote("proj/stopped.bin").string()) == data);
}

TEST_F(LimitedUdx, ARunningTasksCountsReachItsHistoryRowSoAKillLeavesThem) {
  const fs::path source = fs::path(dir.path()) / "src" / "many";
  fs::create_directories(source);
  uint64_t total = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string data = RandomBytes(300000, static_cast<uint32_t>(40 + i));
    testing_support::WriteFile((source / ("f" + std::to_string(i) + ".bin")).string(), data);
    total += data.size();
  }
  CFilePacket* up = app.Upload({Utf8ToWide(source.string()) + L"/"}, L"proj");
  CTaskState* task = up->taskState.load();
  const std::string history = WideToUtf8(CHistoryManager::Instance()->DatabasePath());
  // The row as the file holds it while the task runs: what a killed program leaves for the next start.
  std::string row;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        try {
          row = testing_support::QueryRows(history, "select files, filesdone, totalbytes, donebytes from \"local\"");
        } catch (...) {
          return false;  // the history's thread holds the file this moment
        }
        const auto fields = row.empty() ? std::vector<std::string>() : Split(row);
        return fields.size() == 4 && fields[0] == "20" && std::stoull(fields[1]) >= 1 && fields[2] == std::to_string(total) &&
               std::stoull(fields[3]) >= 300000;
      },
      60000))
      << row;
  EXPECT_FALSE(up->completed.load()) << "the row was up to date only at the end";
  ASSERT_TRUE(WaitComplete(up));
  EXPECT_EQ(task->errorCount.load(), 0) << task->GetErrorFiles();
}

// Many small files, then a large one: while the large file moves, the row the program keeps (what a kill
// leaves for the next start) must not read as finished, and its percent is the task's bytes stored.
TEST_F(LimitedUdx, AKilledTasksRowIsNotFinishedAndItsProgressIsItsBytesStored) {
  constexpr int kSmall = 40;  // about a second of the limited link, so that a file's end reaches the row
  const fs::path source = fs::path(dir.path()) / "src" / "mixed";
  fs::create_directories(source);
  uint64_t total = 0;
  for (int i = 0; i < kSmall; ++i) {
    const std::string data = RandomBytes(static_cast<size_t>(40000 + i * 1500), static_cast<uint32_t>(70 + i));
    testing_support::WriteFile((source / ("small " + std::to_string(i) + ".dat")).string(), data);
    total += data.size();
  }
  // In a sub-folder, so that it is walked after the small files.
  const std::string large = RandomBytes(12u << 20, 69);
  fs::create_directories(source / "later");
  testing_support::WriteFile((source / "later" / "large.bin").string(), large);
  total += large.size();
  CFilePacket* up = app.Upload({Utf8ToWide(source.string()) + L"/"}, L"proj");
  CTaskState* task = up->taskState.load();
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return task->filesDone.load() == kSmall && task->doneBytes.load() > task->finishedBytes.load() + (1u << 20);
      },
      60000));
  const std::string history = WideToUtf8(CHistoryManager::Instance()->DatabasePath());
  std::vector<std::string> fields;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        std::string row;
        try {
          row = testing_support::QueryRows(history, "select progress, filesdone, totalbytes, donebytes from \"local\"");
        } catch (...) {
          return false;  // the history's thread holds the file this moment
        }
        fields = row.empty() ? std::vector<std::string>() : Split(row);
        return fields.size() == 4 && std::stoull(fields[1]) >= 1 && fields[2] == std::to_string(total);
      },
      60000));
  EXPECT_FALSE(up->completed.load()) << "the task ended before its row was read";
  const double progress = std::stod(fields[0]);
  const double stored = 100.0 * static_cast<double>(std::stoull(fields[3])) / static_cast<double>(total);
  EXPECT_LT(progress, 100.0) << "the next start would list the task as finished";
  EXPECT_NEAR(progress, stored, 0.5) << fields[3] << " of " << total << " bytes stored, " << fields[1] << " files";
  ASSERT_TRUE(WaitComplete(up));
  EXPECT_EQ(task->errorCount.load(), 0) << task->GetErrorFiles();
}

const auto kEngineName = [](const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "Udx" : "Oxtp"; };
INSTANTIATE_TEST_SUITE_P(Engines, RoundTrip, ::testing::Values(0, 1), kEngineName);
INSTANTIATE_TEST_SUITE_P(Engines, LimitedEngine, ::testing::Values(0, 1), kEngineName);

}  // namespace
}  // namespace transfer_test
