/*
 * Checks which lines of a URI list become paths, and that long paths come through whole.
 */
#include "platform/ui/gtk/uri_list.h"

#include <gtest/gtest.h>

using platform::ui::gtk::FilePathsFromUriList;

// Three of the lines qualify: the host "localhost" is accepted, and the last line needs no line
// break.
TEST(UriList, LocalFileUrisBecomeDecodedPaths) {
  const std::string list =
      "# dragged from a file manager\r\n"
      "file:///home/u/a%20b.txt\r\n"
      "file://localhost/tmp/%E6%B8%B2%E6%9F%93.zip\r\n"
      "http://example.invalid/x\r\n"
      "file://otherhost/etc/passwd\r\n"
      "file:///tmp/bad%00name\r\n"
      "file:relative\r\n"
      "\r\n"
      "file:///tmp/last";
  EXPECT_EQ(FilePathsFromUriList(list),
            (std::vector<std::wstring>{L"/home/u/a b.txt", L"/tmp/渲染.zip", L"/tmp/last"}));
}

// The path has 5 + 40 * 12 + 8 = 493 characters, all ASCII, so its wide length equals its byte
// length.
TEST(UriList, LongPathsAreNotCut) {
  std::string dir = "/tmp/";
  for (int i = 0; i < 40; ++i) dir += "folder_name/";
  dir += "file.bin";
  ASSERT_GT(dir.size(), 400u);
  const auto paths = FilePathsFromUriList("file://" + dir + "\r\n");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].size(), dir.size());
}
