// The relay data server's unzip on real archives made here: a good archive unpacks whole with progress;
// an archive with an entry that climbs out, names an absolute or drive path, is a link, or goes through a
// link already in the folder is refused whole, and nothing is written outside (or inside) the target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "service/relay/archive_unpack.h"

namespace fs = std::filesystem;

namespace {

// A name ending in '/' becomes a directory entry and its data is ignored. With link set, data is
// not file content but the path the symbolic link points to.
struct ZipEntry {
  std::string name;
  std::string data;
  bool link = false;
};

// The ASSERT macros return from this helper alone: a failure here marks the test as failed, but
// the calling test still runs on to its next line.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      ASSERT_GE(zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The last argument 0 leaves the buffer owned by the caller, and libzip reads it only in
    // zip_close. The loop therefore takes entries by reference; a copy made per turn would be gone
    // before its bytes are written.
    zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << e.name;
    // Unix tools keep the file mode in the upper 16 bits of the external attributes. S_IFLNK |
    // 0777 is 0xA1FF, so the stored value is 0xA1FF0000, and that alone marks the entry as a link.
    if (e.link)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// Counts directories and links as well as files, but not root itself. The iterator does not
// descend into linked directories by default, so a link counts as one.
size_t CountFiles(const fs::path& root) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(ArchiveUnpack, GoodArchiveUnpacksWholeWithProgress) {
  testing_support::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "proj";
  fs::create_directories(target);
  const std::string big(300000, 'x');
  // The archive lies in the folder it is unpacked into. "deep/er/" has no entry of its own, so the
  // third file arrives only if missing parent folders are created, while "sub/" is listed
  // explicitly.
  MakeZip((target / "pack.zip").string(),
          {{"top.txt", "top"}, {"sub/", ""}, {"sub/inner.txt", big}, {"deep/er/name with space.txt", "d"}});
  std::vector<int> seen;
  std::string error;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(relay_service::UnpackArchive((target / "pack.zip").string(), target.string(), [&](int p) { seen.push_back(p); },
                            stop, 0, &error))
      << error;
  EXPECT_EQ(testing_support::ReadFile((target / "top.txt").string()), "top");
  EXPECT_EQ(testing_support::ReadFile((target / "sub/inner.txt").string()), big);
  EXPECT_TRUE(fs::exists(target / "deep/er/name with space.txt"));
  // 0 and 100 account for two reports, so a third proves that something is reported in between.
  // The sort check below accepts repeated values but no step back.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(ArchiveUnpack, ClimbingAbsoluteDriveAndLinkEntriesRefuseTheWholeArchive) {
  // The good entry stands first in each archive, so unpacking entry by entry until the bad one
  // would leave ok.txt behind and fail the count. "sub/../../escaped.txt" goes down one level and
  // up two, ending one above the target. The backslash and "C:" names are ordinary file names on
  // POSIX, yet they must be refused too.
  const std::vector<std::vector<ZipEntry>> archives = {
      {{"ok.txt", "1"}, {"../escaped.txt", "x"}},
      {{"ok.txt", "1"}, {"sub/../../escaped.txt", "x"}},
      {{"ok.txt", "1"}, {"/tmp/escaped.txt", "x"}},
      {{"ok.txt", "1"}, {"\\escaped.txt", "x"}},
      {{"ok.txt", "1"}, {"..\\escaped.txt", "x"}},
      {{"ok.txt", "1"}, {"C:escaped.txt", "x"}},
      {{"ok.txt", "1"}, {"link", "../..", true}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    testing_support::TempDir dir;
    // Two levels deep, so that "../escaped.txt" would land in a/, still inside the temporary
    // folder, where the second count below would find it.
    const fs::path target = fs::path(dir.path()) / "a" / "proj";
    fs::create_directories(target);
    const std::string archive = (fs::path(dir.path()) / "pack.zip").string();
    MakeZip(archive, archives[i]);
    std::string error;
    std::atomic<bool> stop{false};
    EXPECT_FALSE(relay_service::UnpackArchive(archive, target.string(), [](int) {}, stop, 0, &error)) << i;
    EXPECT_FALSE(error.empty()) << i;
    EXPECT_EQ(CountFiles(target), 0u) << i << ": nothing is written, not even the good entry";
    EXPECT_EQ(CountFiles(dir.path()), 3u) << i << ": only a/, a/proj and the archive";
  }
}

TEST(ArchiveUnpack, PathThroughALinkAlreadyInTheFolderIsRefused) {
  testing_support::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "proj";
  const fs::path outside = fs::path(dir.path()) / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, target / "out");
  // This link dangles, since outside/file.txt does not exist. A check that follows links would see
  // nothing there, while a plain write to the name would create the file outside.
  fs::create_symlink(outside / "file.txt", target / "file.txt");
  for (const char* name : {"out/escaped.txt", "file.txt"}) {
    const std::string archive = (fs::path(dir.path()) / "pack.zip").string();
    MakeZip(archive, {{name, "x"}});
    std::string error;
    std::atomic<bool> stop{false};
    EXPECT_FALSE(relay_service::UnpackArchive(archive, target.string(), [](int) {}, stop, 0, &error)) << name;
    EXPECT_TRUE(fs::is_empty(outside)) << name;
  }
}

TEST(ArchiveUnpack, NotAnArchiveIsAnError) {
  testing_support::TempDir dir;
  const std::string archive = dir.path() + "/pack.zip";
  testing_support::WriteFile(archive, "not a zip");
  std::string error;
  std::atomic<bool> stop{false};
  // The target is the folder that already holds the file, so the call can fail only over the
  // content of the archive, not over a missing path.
  EXPECT_FALSE(relay_service::UnpackArchive(archive, dir.path(), [](int) {}, stop, 0, &error));
  EXPECT_FALSE(error.empty());
}

TEST(ArchiveUnpack, AnArchiveThatUnpacksPastItsCapIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of entries of zeros, "e0", "e1", ...
    // Empty braces keep the default limits. The second case sets the ratio to 2^30 so that only
    // maxBytes can refuse: two entries make 800 bytes and fit, the third makes 1200 and passes
    // 1000. The cap thus holds for the sum, not for each entry.
    relay_service::UnpackLimits limits;
  } cases[] = {
      // A few tens of kilobytes that unpack to 32 MiB: far past the ratio, and past its floor.
      {"past the ratio", {size_t{32} << 20}, {}},
      {"past the size cap", {400, 400, 400}, {.maxBytes = 1000, .maxRatio = 1u << 30, .ratioFloorBytes = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path target = fs::path(dir.path()) / "proj";
    fs::create_directories(target);
    std::vector<ZipEntry> entries;
    // Runs of zeros deflate to almost nothing, which gives the first case its high ratio from a
    // small archive.
    for (size_t i = 0; i < c.sizes.size(); ++i) entries.push_back({"e" + std::to_string(i), std::string(c.sizes[i], '\0')});
    MakeZip((target / "pack.zip").string(), entries);
    std::string error;
    std::atomic<bool> stop{false};
    EXPECT_FALSE(relay_service::UnpackArchive((target / "pack.zip").string(), target.string(), [](int) {}, stop, 0,
                                              &error, c.limits));
    // Checking the text ties the refusal to the cap; an archive refused for another reason would
    // not pass.
    EXPECT_NE(error.find("unpacks to more than"), std::string::npos) << error;
    EXPECT_EQ(CountFiles(target), 1u);  // the archive alone
  }
}

TEST(ArchiveUnpack, ADamagedEntryLeavesTheFileOfItsNameAsItWasAndNoPart) {
  testing_support::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "proj";
  fs::create_directories(target);
  testing_support::WriteFile((target / "a.txt").string(), "the file as it was");
  // A stored entry, so that its bytes stand in the archive as they are; one of them is then damaged.
  std::string data(200000, 'd');
  const std::string mark = "--the middle of the entry--";
  // The mark overwrites as many bytes as it is long, so the entry keeps its 200000 bytes and the
  // mark starts exactly halfway.
  data.replace(100000, mark.size(), mark);
  const std::string archive = (target / "pack.zip").string();
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  const zip_int64_t index = zip_file_add(zip, "a.txt", zip_source_buffer(zip, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  // Under deflate the mark would not stand in the archive as plain text, and the search below
  // would find nothing.
  ASSERT_EQ(zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
  ASSERT_EQ(zip_close(zip), 0);
  std::string bytes = testing_support::ReadFile(archive);
  const size_t at = bytes.find(mark);
  ASSERT_NE(at, std::string::npos);
  // One byte is swapped for another, so sizes and offsets in the archive still agree and it opens
  // normally. Only the entry's CRC is wrong, which shows once its data has been read, when a part
  // may already have been written.
  bytes[at] = 'X';
  testing_support::WriteFile(archive, bytes);

  std::string error;
  std::atomic<bool> stop{false};
  EXPECT_FALSE(relay_service::UnpackArchive(archive, target.string(), [](int) {}, stop, 0, &error));
  EXPECT_EQ(testing_support::ReadFile((target / "a.txt").string()), "the file as it was");
  EXPECT_EQ(CountFiles(target), 2u);  // the archive and the old file: no part left beside them
}

}  // namespace
