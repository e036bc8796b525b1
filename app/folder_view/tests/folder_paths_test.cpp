// The folder view's text rules: size texts, hidden files, upload and web-request remote paths, mounts.
#include <gtest/gtest.h>

#include "app/folder_view/folder_paths.h"

TEST(FolderPaths, SizeTexts) {
  struct Case {
    const wchar_t* text;
    int64_t bytes;
  };
  // A size is the number times a power of 1024 with the fraction dropped, not rounded: 2.3 MB is
  // 2411724.8 and gives 2411724. The unit must be upper case, and a text lacking either the number
  // or the unit gives 0.
  for (const Case& c : {Case{L"12.5 KB", 12800}, Case{L"0.1 KB", 102}, Case{L"2.3 MB", 2411724}, Case{L"3.7 KB", 3788},
                        Case{L"1.5 GB", 1610612736}, Case{L"2 TB", 2199023255552}, Case{L"100 B", 100},
                        Case{L"12 kb", 0}, Case{L"1024", 0}, Case{L"", 0}, Case{L"KB", 0}})
    EXPECT_EQ(ParseSizeText(c.text), c.bytes) << std::wstring(c.text).size();
}

// The ending is matched by case and needs no dot before it, so the bare name "TUDX" counts too.
TEST(FolderPaths, HiddenTransferFiles) {
  EXPECT_TRUE(IsTudxFile(L"a.TUDX"));
  EXPECT_TRUE(IsTudxFile(L"TUDX"));
  EXPECT_TRUE(IsTudxFile(L"x.max.TUDX"));
  EXPECT_FALSE(IsTudxFile(L"a.tudx"));
  EXPECT_FALSE(IsTudxFile(L"a.TUDX.max"));
}

TEST(FolderPaths, UploadRemotePathMirrorsTheLocalFolderOnlyForType1) {
  EXPECT_EQ(UploadRemotePath(L"proj\\sub\\", L"/home/u/scenes/", 0), L"proj\\sub\\");
  // Type 1 appends the local folder without its leading slash, turns slashes into backslashes and
  // drops the colon of a "c:" folder, as the last case shows.
  EXPECT_EQ(UploadRemotePath(L"proj\\sub\\", L"/home/u/scenes/", 1), L"proj\\home\\u\\scenes\\");
  EXPECT_EQ(UploadRemotePath(L"", L"/home/u/scenes/", 1), L"home\\u\\scenes\\");
  EXPECT_EQ(UploadRemotePath(L"proj\\", L"/mnt/c:/x/", 1), L"proj\\mnt\\c\\x\\");
}

TEST(FolderPaths, MountsAndWebUploadPaths) {
  const std::vector<_DriveItem> drives = ParseMounts(
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "//srv/share /mnt/z cifs rw 0 0\n"
      "/dev/sdb1 /media/my\\040stick vfat rw 0 0\n");
  // The checks below index entries 2 and 3, so a wrong count must end the test here.
  ASSERT_EQ(drives.size(), 4u);
  EXPECT_EQ(drives[2].driveType, _DriveItem::kNetwork);
  EXPECT_EQ(drives[2].networkPath, L"//srv/share");
  // The mount table writes a blank as the octal escape \040, which has to be decoded.
  EXPECT_EQ(drives[3].letter, L"/media/my stick");
  struct Case {
    const wchar_t *remote, *local, *expected;
  };
  // The file name is left off. On a network mount, the mount point shrinks to its last name plus
  // the share with slashes as underscores: /mnt/z becomes z(__srv_share).
  for (const Case& c : {Case{L"proj\\renders", L"/home/u/shot1/a.max", L"proj\\renders\\home\\u\\shot1\\"},
                        Case{L"proj\\renders", L"/mnt/z/scenes/shot1/a.max", L"proj\\renders\\z(__srv_share)\\scenes\\shot1\\"},
                        // Memory and removable file systems are not mirrored.
                        Case{L"proj", L"/tmp/a.max", L"proj\\"},
                        Case{L"proj", L"/media/my stick/a.max", L"proj\\"},
                        Case{L"", L"/home/a.max", L"home\\"}}) {
    // The path is rewritten in place, so each case needs its own copy.
    std::wstring remote = c.remote;
    BuildWebRemotePath(remote, c.local, drives);
    EXPECT_EQ(remote, c.expected) << c.local;
  }
}

TEST(FolderPaths, TopFolderIsOutputOrProject) {
  struct Case {
    const wchar_t *in, *out;
  };
  // Only the first component changes: "output" in any case becomes "Output", any other name, even
  // an empty one, becomes "Project".
  for (const Case& c : {Case{L"output\\123\\", L"Output\\123\\"}, Case{L"OUTPUT\\a", L"Output\\a"},
                        Case{L"proj\\renders\\", L"Project\\renders\\"}, Case{L"scene", L"Project"},
                        Case{L"\\x", L"Project\\x"}}) {
    std::wstring p = c.in;
    NormalizeRemoteTopFolder(p);
    EXPECT_EQ(p, c.out) << c.in;
  }
}
