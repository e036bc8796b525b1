// The folder walk driven step by step, as the worker drives it, with no thread and no connection.
#include "core/worker/folder_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/tasks/file_packet.h"
#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"

namespace {

// Records what the walk reports instead of acting on it. A requested listing is not answered here,
// so a download test has to feed the answer through ParseListing itself.
struct Sink : IFolderWalkSink {
  void CountFailure(const std::wstring& name, const std::wstring& error) override { failures.push_back({name, error}); }
  void RequestListing(const std::wstring& folder) override { listings.push_back(folder); }
  std::vector<std::pair<std::wstring, std::wstring>> failures;
  std::vector<std::wstring> listings;
};

std::wstring W(const std::string& text) { return Utf8ToWide(text); }

// Sends every file the walk hands out, as a worker whose files all arrive; the files by relative folder,
// and the relative folders that were made empty.
void SendAll(CFolderWalk& walk, std::map<std::wstring, std::set<std::wstring>>* sent, std::set<std::wstring>* empty) {
  // The bound turns a walk that never ends into a test failure instead of a hang.
  for (int step = 0; step < 100; ++step) {
    while (walk.HasFile()) {
      (*sent)[walk.RelativeFolder()].insert(walk.FrontFile());
      walk.PopFile();
    }
    // Stands in for the service's answer: the folder is confirmed at once, before the next step is
    // asked for.
    if (walk.CreateRemoteFolderPending()) {
      empty->insert(walk.RelativeFolder());
      walk.RemoteFolderCreated();
    }
    // True means the walk has ended; false means there is more to hand out, so the loop goes round
    // again.
    if (walk.NextStep()) return;
  }
  ADD_FAILURE() << "the walk did not end";
}

}  // namespace

TEST(FolderWalk, AnUploadSendsEachFolderBeforeOpeningTheNextAndSkipsFolderLinks) {
  testing_support::TempDir dir;
  const std::string root = dir / "up";
  std::filesystem::create_directories(root + "/a/b");
  std::filesystem::create_directories(root + "/a/empty");
  testing_support::WriteFile(root + "/a/x.txt", "x");
  testing_support::WriteFile(root + "/a/y", "y");
  testing_support::WriteFile(root + "/a/b/z.bin", "z");
  // The link resolves to "a", the folder above "b". If it were followed, the files of "a" would
  // turn up again under a deeper relative folder and the comparison below would fail.
  ASSERT_EQ(::symlink("..", (root + "/a/b/loop").c_str()), 0);

  CFilePacket packet;
  packet.kind.store(enUpload);
  packet.localPath = W(root);
  // The chosen folder lies directly under localPath, which is why the relative folders below start
  // at "\a\" and not at the root.
  packet.AddFileName(W(root + "/a"), true);
  Sink sink;
  CFolderWalk walk(&sink);
  walk.Reset(&packet);
  // The worker passes true for engine 0, where the walk opens folders itself, and false for the
  // other engine.
  walk.Prepare(true);

  std::map<std::wstring, std::set<std::wstring>> sent;
  std::set<std::wstring> empty;
  SendAll(walk, &sent, &empty);
  const std::map<std::wstring, std::set<std::wstring>> expected = {
      {L"\\a\\", {W(root + "/a/x.txt"), W(root + "/a/y")}},
      {L"\\a\\b\\", {W(root + "/a/b/z.bin")}},
  };
  EXPECT_EQ(sent, expected);
  // A folder with neither files nor subfolders never reaches the sent map; it shows up only as a
  // folder to create.
  EXPECT_EQ(empty, std::set<std::wstring>{L"\\a\\empty\\"});
  EXPECT_TRUE(sink.failures.empty());
  EXPECT_TRUE(sink.listings.empty());
}

TEST(FolderWalk, AnUploadOverTheOxtpEngineSendsAChosenFolderWhole) {
  CFilePacket packet;
  packet.kind.store(enUpload);
  packet.localPath = L"/nowhere";
  // Nothing exists under this path. The test passes only because the folder is handed out like a
  // file, without being opened.
  packet.AddFileName(L"/nowhere/a", true);
  packet.AddFileName(L"/nowhere/f.txt", false);
  Sink sink;
  CFolderWalk walk(&sink);
  walk.Reset(&packet);
  walk.Prepare(false);
  std::vector<std::wstring> files;
  while (walk.HasFile()) {
    files.push_back(walk.FrontFile());
    walk.PopFile();
  }
  EXPECT_EQ(files, (std::vector<std::wstring>{L"/nowhere/a", L"/nowhere/f.txt"}));
  // With both entries taken and no folder left to open, the first step already ends the walk.
  EXPECT_TRUE(walk.NextStep());
}

TEST(FolderWalk, ADownloadListsFolderByFolderAndRefusesUnsafeNames) {
  testing_support::TempDir dir;
  CFilePacket packet;
  packet.kind.store(enDownload);
  packet.localPath = W(dir / "down");
  packet.remotePath = L"Demo";
  packet.AddFileName(L"top", true);
  Sink sink;
  CFolderWalk walk(&sink);
  walk.Reset(&packet);
  walk.Prepare(true);
  // Prepare itself asks for the first listing: remotePath "Demo" joined with the chosen name
  // "top".
  ASSERT_EQ(sink.listings, std::vector<std::wstring>{L"Demo\\top"});
  EXPECT_TRUE(walk.ListingPending());
  EXPECT_FALSE(walk.NextStep());  // waits for the listing

  // Two of the four entries are usable. The folder ".." would climb out of the target and "a\b"
  // carries a separator inside a file name, so both become failures while "sub" and "one.txt"
  // stay.
  ASSERT_TRUE(walk.ParseListing(
      L"<packetall><folder foldername=\"sub\"/><folder foldername=\"..\"/>"
      L"<file filename=\"one.txt\"/><file filename=\"a\\b\"/></packetall>"));
  EXPECT_EQ(walk.RelativeFolder(), L"\\top");
  // The local folder ends in a slash, so that a file name can be appended directly.
  EXPECT_EQ(walk.DownloadFolder(), W(dir / "down/top/"));
  ASSERT_TRUE(walk.HasFile());
  EXPECT_EQ(walk.FrontFile(), L"Demo\\top\\one.txt");
  walk.PopFile();
  EXPECT_FALSE(walk.HasFile());
  ASSERT_EQ(sink.failures.size(), 2u);
  EXPECT_EQ(sink.failures[0].first, L"Demo\\top\\..");
  EXPECT_EQ(sink.failures[1].first, L"Demo\\top\\a\\b");

  // The only file has been taken, so this step opens "sub" by requesting its listing and then has
  // to wait for it.
  EXPECT_FALSE(walk.NextStep());
  ASSERT_EQ(sink.listings.size(), 2u);
  EXPECT_EQ(sink.listings[1], L"Demo\\top\\sub\\");
  // A folder without files is made locally, and the walk ends.
  EXPECT_FALSE(walk.ParseListing(L"<packetall></packetall>"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "down/top/sub"));
  EXPECT_TRUE(walk.NextStep());

  // An unreadable listing is one failed folder.
  walk.Reset(&packet);
  walk.Prepare(true);
  EXPECT_FALSE(walk.ParseListing(L"not a listing"));
  // The sink still holds the two refused names from the first run, hence the look at the last
  // entry only.
  EXPECT_EQ(sink.failures.back(), (std::pair<std::wstring, std::wstring>{L"Demo\\top", L"listing unreadable"}));
  EXPECT_TRUE(walk.NextStep());
}

TEST(FolderWalk, AStoppedWalkGoesOnWhereItStood) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "up/a/b");
  testing_support::WriteFile(dir / "up/a/one", "1");
  testing_support::WriteFile(dir / "up/a/b/two", "2");
  CFilePacket packet;
  packet.kind.store(enUpload);
  packet.localPath = W(dir / "up");
  packet.AddFileName(W(dir / "up/a"), true);
  Sink sink;
  CFolderWalk walk(&sink);
  walk.Reset(&packet);
  walk.Prepare(true);
  ASSERT_TRUE(walk.HasFile());
  // The file is looked at but not popped, so it counts as unsent and has to appear again after the
  // restore.
  EXPECT_EQ(walk.FrontFile(), W(dir / "up/a/one"));
  // Saving has to come before the reset, which empties the walk.
  walk.Save(&packet);
  walk.Reset(nullptr);

  CFolderWalk again(&sink);
  again.Reset(&packet);
  // Restore takes the place of Prepare, which would start again from the chosen folder.
  again.Restore(&packet);
  // Restore moves the saved work out of the packet, so a second restore finds nothing to repeat.
  EXPECT_TRUE(packet.pendingFiles.empty());
  EXPECT_TRUE(packet.pendingFolders.empty());
  EXPECT_EQ(again.RelativeFolder(), L"\\a\\");
  std::map<std::wstring, std::set<std::wstring>> sent;
  std::set<std::wstring> empty;
  SendAll(again, &sent, &empty);
  const std::map<std::wstring, std::set<std::wstring>> expected = {
      {L"\\a\\", {W(dir / "up/a/one")}},
      {L"\\a\\b\\", {W(dir / "up/a/b/two")}},
  };
  EXPECT_EQ(sent, expected);
}
