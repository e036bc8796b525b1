// Folder watching on a real folder: what counts as a modification, subfolders old and new, the wake,
// a folder that goes, and a burst larger than the kernel's queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "foundation/testing/temp_dir.h"
#include "platform/os/folder_watch.h"

using platform::FolderAction;
using platform::FolderChange;
using platform::FolderWatch;
namespace fs = std::filesystem;

namespace {

// Modified names seen until the watch stays quiet for quietMs.
std::set<std::string> ModifiedUntilQuiet(FolderWatch& watch, uint32_t quietMs = 300) {
  std::set<std::string> seen;
  std::vector<FolderChange> changes;
  for (int i = 0; i < 100000 && watch.Wait(&changes, quietMs) == FolderWatch::kChanges; ++i) {
    for (const auto& c : changes)
      if (c.action == FolderAction::kModified) seen.insert(c.name);
  }
  return seen;
}

TEST(FolderWatch, WritesBelowTheTreeAreModificationsRenamesAndRemovalsAreNot) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "sub/deep");
  testing_support::WriteFile(dir / "old.txt", "x");
  FolderWatch watch;
  ASSERT_TRUE(watch.Open(dir.path()));
  EXPECT_EQ(watch.WatchCount(), 3u);
  testing_support::WriteFile(dir / "a.txt", "a");
  testing_support::WriteFile(dir / "sub/deep/b.txt", "b");
  fs::rename(dir / "old.txt", dir / "renamed.txt");
  fs::remove(dir / "renamed.txt");
  EXPECT_EQ(ModifiedUntilQuiet(watch), (std::set<std::string>{"a.txt", "sub/deep/b.txt"}));

  // A folder that appears is watched, and what was written into it before its watch counts too.
  fs::create_directories(dir / "new/inner");
  testing_support::WriteFile(dir / "new/inner/c.txt", "c");
  EXPECT_EQ(ModifiedUntilQuiet(watch), (std::set<std::string>{"new/inner/c.txt"}));
  testing_support::WriteFile(dir / "new/inner/c.txt", "cc");
  EXPECT_EQ(ModifiedUntilQuiet(watch), (std::set<std::string>{"new/inner/c.txt"}));
}

TEST(FolderWatch, WakeEndsAWaitFromAnotherThread) {
  testing_support::TempDir dir;
  FolderWatch watch;
  ASSERT_TRUE(watch.Open(dir.path()));
  std::thread waker([&] { watch.Wake(); });
  std::vector<FolderChange> changes;
  EXPECT_EQ(watch.Wait(&changes, 10000), FolderWatch::kWoken);
  waker.join();
}

TEST(FolderWatch, MissingFolderOrFileCannotBeOpenedAndAFolderThatGoesFails) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "file", "f");
  FolderWatch missing, file, gone;
  EXPECT_FALSE(missing.Open(dir / "none"));
  EXPECT_FALSE(file.Open(dir / "file"));
  std::vector<FolderChange> changes;
  EXPECT_EQ(missing.Wait(&changes, 0), FolderWatch::kFailed);

  fs::create_directories(dir / "w");
  ASSERT_TRUE(gone.Open(dir / "w"));
  fs::remove_all(dir / "w");
  FolderWatch::WaitResult result = FolderWatch::kChanges;
  for (int i = 0; i < 10 && result != FolderWatch::kFailed; ++i) result = gone.Wait(&changes, 1000);
  EXPECT_EQ(result, FolderWatch::kFailed);
}

TEST(FolderWatch, BurstBeyondTheKernelQueueIsRecoveredByARescan) {
  testing_support::TempDir dir;
  FolderWatch watch;
  ASSERT_TRUE(watch.Open(dir.path()));
  // Three events per new file and no read meanwhile: more than the kernel's 16384 queued events.
  constexpr int kFiles = 7000;
  std::set<std::string> written;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    testing_support::WriteFile(dir / name, "data");
    written.insert(name);
  }
  EXPECT_EQ(ModifiedUntilQuiet(watch), written);
  EXPECT_GE(watch.OverflowCount(), 1u);
}

}  // namespace
