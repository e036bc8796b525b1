#include <gtest/gtest.h>

#include "foundation/base/text_convert.h"
#include "foundation/system/md5.h"
#include "foundation/testing/temp_dir.h"

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(MD5, MatchesTheReferenceVectors) {
  // RFC 1321, appendix A.5, and the classic million "a".
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},  // many 4096-byte chunks and a tail
  };
  TempDir dir;
  MD5 md5;
  for (const auto& c : cases) {
    WriteFile(dir / "f", c.text);
    EXPECT_EQ(md5.GetFileMD5(dir / "f"), c.digest) << c.text.size();
    EXPECT_EQ(md5.GetFileMD5(AnsiToWide(dir / "f")), c.digest) << c.text.size();
  }
}

TEST(MD5, ExactChunkMultipleAndNonAsciiPath) {
  TempDir dir;
  std::string data(8192, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // md5sum's answer for these bytes.
  constexpr const char* kDigest = "7007dd9c0613a71b583ef7ab5ebec811";
  for (const std::string name : {"\xe4\xb8\xad\xe6\x96\x87.bin", "latin1-\xe9t\xe9.bin", "lone-\x80.bin"}) {
    const std::string path = dir / name;
    WriteFile(path, data);
    EXPECT_EQ(MD5().GetFileMD5(AnsiToWide(path)), kDigest) << name;
  }
}

TEST(MD5, AFileWhoseBytesDisagreeWithItsSizeGivesNoDigest) {
  // The system reports size 0 for this file and yet it reads as text: a short read is not the end.
  EXPECT_EQ(MD5().GetFileMD5(std::string("/proc/self/status")), "");
}

TEST(MD5, FailuresGiveEmptyText) {
  TempDir dir;
  MD5 md5;
  EXPECT_EQ(md5.GetFileMD5(dir / "missing"), "");
  EXPECT_EQ(md5.GetFileMD5(std::string()), "");
  // A folder opens but every read fails: no digest of the bytes "read so far".
  EXPECT_EQ(md5.GetFileMD5(dir.path()), "");
  // A wide path that cannot name a file faithfully.
  WriteFile(dir / "\xef\xbf\xbd", "x");  // where U+FFFD would lead
  std::wstring bad = AnsiToWide(dir.path() + "/");
  bad.push_back(static_cast<wchar_t>(0xD800));
  EXPECT_EQ(md5.GetFileMD5(bad), "");
}
