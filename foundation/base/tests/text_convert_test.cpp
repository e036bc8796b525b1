#include <gtest/gtest.h>

#include "foundation/base/text_convert.h"

TEST(TextConvert, RoundTripsAllPlanes) {
  const std::wstring wide = L"a\u00e9\u4e2d\U0001F600z";
  const std::string utf8 = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(WideToAnsi(wide), utf8);  // the ANSI code page is UTF-8
  EXPECT_EQ(AnsiToWide(utf8), wide);
}

TEST(TextConvert, EmptyAndEmbeddedNulStopThere) {
  EXPECT_EQ(WideToUtf8(L""), "");
  EXPECT_EQ(WideToUtf8(std::wstring(L"a\0b", 3)), "a");
  EXPECT_EQ(Utf8ToWide(std::string("a\0b", 3)), L"a");
}

TEST(TextConvert, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"\xff", L"\ufffd"},
      {"a\x80" "b", L"a\ufffd" L"b"},
      {"\xe4\xb8", L"\ufffd"},             // truncated sequence: one replacement
      {"\xe4\xb8z", L"\ufffd" L"z"},       // truncated, then a valid byte
      {"\xc0\xaf", L"\ufffd\ufffd"},       // overlong
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in.size();
  // Wide values that are no code point are written as U+FFFD.
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
}

TEST(TextConvert, BoundaryNeverSplitsACharacter) {
  const std::string s = "ab\xe4\xb8\xad";  // a, b, one 3-byte character
  EXPECT_EQ(Utf8BoundaryAtOrBefore(s.data(), 5), 5u);
  EXPECT_EQ(Utf8BoundaryAtOrBefore(s.data(), 4), 2u);
  EXPECT_EQ(Utf8BoundaryAtOrBefore(s.data(), 3), 2u);
  EXPECT_EQ(Utf8BoundaryAtOrBefore(s.data(), 2), 2u);
}

TEST(Buffers, AreZeroFilled) {
  CByteBuffer bytes(16);
  ASSERT_NE(bytes.data, nullptr);
  EXPECT_EQ(bytes.size, 16);
  EXPECT_EQ(bytes.used, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes.data[i], 0);
  CWideBuffer wide(8);
  ASSERT_NE(wide.data, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(wide.data[i], 0);
  CWideBuffer huge(0x40000000);  // byte size overflows a 32-bit count: a failed allocation
  EXPECT_EQ(huge.data, nullptr);
}
