/*
 * Checks folder listing and the path helpers, mostly against real temporary folders. The result of
 * Next tells the entries apart: 0 is a file, 1 a folder, 2 a dot entry and 3 the end. Entries are
 * gathered in maps, so no test depends on the order in which the system lists them. The listing
 * loops have a fixed bound, so an enumeration that never reports its end cannot hang a test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <vector>

#include "foundation/base/file_enum.h"
#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/paths.h"

using testing_support::TempDir;

TEST(FileEnum, EmptyFolderGivesTwoDotEntriesThenEnds) {
  TempDir dir;
  CFileEnum e;
  ASSERT_TRUE(e.Open(AnsiToWide(dir.path())));
  std::wstring name, ext;
  EXPECT_EQ(e.Next(name, ext), 2);
  EXPECT_EQ(e.Next(name, ext), 2);
  EXPECT_EQ(e.Next(name, ext), 3);
  // The end is lasting: a further call reports 3 again.
  EXPECT_EQ(e.Next(name, ext), 3);
}

TEST(FileEnum, ReportsFilesSplitAtLastDotAndFoldersWhole) {
  TempDir dir;
  testing_support::WriteFile(dir / "archive.tar.gz", "x");
  testing_support::WriteFile(dir / "README", "x");
  ASSERT_TRUE(platform::CreateFolderChain(dir / ".git"));
  CFileEnum e;
  // With and without a trailing separator the same folder is listed.
  ASSERT_TRUE(e.Open(AnsiToWide(dir.path() + "/")));
  std::map<std::wstring, std::pair<int, std::wstring>> seen;
  for (int i = 0; i < 10; ++i) {
    // The preset extension shows when Next leaves it alone: for a name without a dot, and for a
    // folder even when its name has one, as ".git" does.
    std::wstring name, ext = L"untouched";
    const int r = e.Next(name, ext);
    if (r == 3) break;
    if (r != 2) seen[name] = {r, ext};
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[L"archive.tar"], std::make_pair(0, std::wstring(L"gz")));
  EXPECT_EQ(seen[L"README"], std::make_pair(0, std::wstring(L"untouched")));
  EXPECT_EQ(seen[L".git"], std::make_pair(1, std::wstring(L"untouched")));
}

// Names that are not UTF-8 come back as wide text that names the same file again, and a link to a
// folder (here one to "..", which a walk would follow for ever) is not a folder.
TEST(FileEnum, NamesRoundTripAndFolderLinksAreLinks) {
  TempDir dir;
  // In order: a Latin-1 byte, a lone continuation byte, and a valid U+FFFD, which must not be
  // confused with an escaped byte.
  const std::vector<std::string> names = {"caf\xe9.max", "lone\x80", "\xef\xbf\xbd.txt"};
  for (const auto& n : names) testing_support::WriteFile(dir / n, n);
  ASSERT_TRUE(platform::CreateFolderChain(dir / "sub"));
  ASSERT_EQ(::symlink("..", (dir / "sub/up").c_str()), 0);
  // The target is relative to the link's own folder, so it leads to the file in the parent.
  ASSERT_EQ(::symlink("../caf\xe9.max", (dir / "sub/file-link").c_str()), 0);
  auto list = [](const std::string& folder) {
    std::map<std::wstring, int> seen;
    CFileEnum e;
    EXPECT_TRUE(e.Open(AnsiToWide(folder)));
    for (int i = 0; i < 20; ++i) {
      std::wstring name, ext;
      const int r = e.Next(name, ext);
      if (r == 3) break;
      // Joins the name and extension again, so the keys can be compared with whole file names.
      if (r != 2) seen[ext.empty() ? name : name + L"." + ext] = r;
    }
    return seen;
  };
  const auto top = list(dir.path());
  // Three files and "sub"; the links inside "sub" are not listed here.
  ASSERT_EQ(top.size(), 4u);
  for (const auto& n : names) {
    ASSERT_EQ(top.count(AnsiToWide(n)), 1u) << n;
    EXPECT_EQ(top.at(AnsiToWide(n)), 0);
    // The rebuilt path opens the file it was listed from.
    EXPECT_EQ(testing_support::ReadFile(WideToAnsi(AnsiToWide(dir.path() + "/") + AnsiToWide(n))), n);
  }
  EXPECT_NE(AnsiToWide(names[0]), AnsiToWide("caf\xef\xbf\xbd.max"));  // two names, two texts
  const auto sub = list(dir / "sub");
  EXPECT_EQ(sub.at(L"up"), CFileEnum::kDirectoryLink);
  EXPECT_EQ(sub.at(L"file-link"), CFileEnum::kFile);
}

TEST(FileEnum, MissingFolderFails) {
  CFileEnum e;
  EXPECT_FALSE(e.Open(L"/nonexistent/corvane/folder"));
  // After a failed Open, Next reports the end at once, so a caller's loop stops.
  std::wstring name, ext;
  EXPECT_EQ(e.Next(name, ext), 3);
}

TEST(PathHelpers, TrailingSeparators) {
  std::wstring p = L"/a/b";
  AddTrailingBackslash(p);
  EXPECT_EQ(p, L"/a/b/");
  AddTrailingBackslash(p);
  EXPECT_EQ(p, L"/a/b/");
  std::wstring empty;
  AddTrailingBackslash(empty);
  EXPECT_EQ(empty, L"");
  // One call removes one separator, so "/a//" keeps its first trailing slash.
  std::wstring two = L"/a//";
  RemoveTrailingBackslash(two);
  EXPECT_EQ(two, L"/a/");
  std::wstring remote = L"Remote:\\\\proj\\";
  // Remote paths use a backslash, which is passed explicitly; the doubled one inside the path
  // stays.
  RemoveTrailingBackslash(remote, L'\\');
  EXPECT_EQ(remote, L"Remote:\\\\proj");
}

TEST(PathHelpers, CreateDirectoryTreeCreatesEachLevelAndReportsFailure) {
  TempDir dir;
  EXPECT_TRUE(CreateDirectoryTreeA(dir / "a/b"));
  EXPECT_TRUE(platform::IsDirectory(dir / "a/b"));
  EXPECT_TRUE(CreateDirectoryTreeA(dir / "c/d/"));
  EXPECT_TRUE(platform::IsDirectory(dir / "c/d"));
  // A file cannot hold a subfolder, so the tree below it must fail.
  testing_support::WriteFile(dir / "f", "x");
  EXPECT_FALSE(CreateDirectoryTreeA(dir / "f/g"));
}
