#include <gtest/gtest.h>

#include "foundation/base/text_convert.h"

TEST(TextConvert, RoundTripsAllPlanes) {
  const std::wstring wide = L"a\u00e9\u4e2d\U0001F600z";
  const std::string utf8 = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(Utf8ToWide(utf8), wide);
}

TEST(TextConvert, NativeNamesRoundTripByteForByte) {
  struct Case {
    std::string native;
    std::wstring wide;
  } cases[] = {
      {"a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z", L"a\u00e9\u4e2d\U0001F600z"},  // valid UTF-8 stays text
      {"\xef\xbf\xbd", L"\ufffd"},                            // U+FFFD itself is a name of its own
      {"caf\xe9.max", L"caf\xdce9.max"},                       // Latin-1
      {"a\x80" "b", L"a\xdc80" L"b"},                          // a lone continuation byte
      {"\xe4\xb8z", L"\xdce4\xdcb8z"},                        // a truncated sequence, byte by byte
      {"\xed\xb2\x80", L"\xdced\xdcb2\xdc80"},               // the encoding of an escape value itself
      {"\xc0\xaf\xff", L"\xdcc0\xdcaf\xdcff"},               // overlong form, and a byte never in UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiToWide(c.native), c.wide) << c.native;
    EXPECT_EQ(WideToAnsi(AnsiToWide(c.native)), c.native) << c.native;
    EXPECT_TRUE(IsExactNativeText(AnsiToWide(c.native))) << c.native;
  }
  // Toward a peer a name stays valid UTF-8: an escaped byte goes out as U+FFFD.
  EXPECT_EQ(WideToUtf8(AnsiToWide("caf\xe9")), "caf\xef\xbf\xbd");
  // Values that no native name gives cannot be written back exactly.
  EXPECT_FALSE(IsExactNativeText(std::wstring(1, static_cast<wchar_t>(0xD800))));
  EXPECT_FALSE(IsExactNativeText(std::wstring(1, static_cast<wchar_t>(0xDD00))));
  EXPECT_FALSE(IsExactNativeText(std::wstring(1, static_cast<wchar_t>(0x110000))));
  EXPECT_FALSE(IsExactNativeText(std::wstring(L"a\0b", 3)));
}

TEST(TextConvert, EmptyAndEmbeddedNulStopThere) {
  EXPECT_EQ(WideToUtf8(L""), "");
  EXPECT_EQ(WideToUtf8(std::wstring(L"a\0b", 3)), "a");
  EXPECT_EQ(Utf8ToWide(std::string("a\0b", 3)), L"a");
  // A view of nothing has no text behind it at all.
  EXPECT_EQ(Utf8ToWide(std::string_view()), L"");
  EXPECT_EQ(AnsiToWide(std::string_view()), L"");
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
