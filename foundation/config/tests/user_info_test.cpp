/*
 * Checks the stored-password codec with worked values, edge cases and round trips, then the
 * defaults and setters of the user record. The codec tests call free functions and need no
 * configuration; the last test uses a CConfigDb on which BeepOn is not called, so it sees the
 * initial values.
 */
#include <gtest/gtest.h>

#include <random>

#include "foundation/config/user_info.h"
#include "foundation/config/tests/config_fixture.h"

TEST(StoredPassword, KnownVectorAndKeyWrap) {
  // "abc" + key digits 9, 0, 8.
  EXPECT_EQ(EncodeStoredPassword("abc"), "6a626b");
  // Undoes the sums 61+9=6a, 62+0=62 and 63+8=6b (hexadecimal).
  EXPECT_EQ(DecodeStoredPassword("6a626b"), "abc");
  // 25 characters: positions 20 to 24 use the key's digits 0 to 4 again (9, 0, 8, 7, 5).
  const std::string text(25, 'A');
  const std::string stored = EncodeStoredPassword(text.c_str());
  ASSERT_EQ(stored.size(), 50u);
  // Each character takes two digits, so position 20 starts at offset 40. 'A' is 41, and adding 9,
  // 0, 8, 7, 5 gives 4a, 41, 49, 48, 46.
  EXPECT_EQ(stored.substr(40), "4a41494846");
  EXPECT_EQ(stored.substr(0, 10), stored.substr(40));
  EXPECT_EQ(DecodeStoredPassword(stored.c_str()), text);
}

TEST(StoredPassword, EdgeCases) {
  // Bytes near 255 wrap around 256 and still take two digits each.
  const char high[] = {'\xF7', '\xFF', '\xFA', 0};
  // F7+9 is 100 and FA+8 is 102 in hexadecimal; only the low byte stays, 00 and 02.
  EXPECT_EQ(EncodeStoredPassword(high), "00ff02");
  EXPECT_EQ(DecodeStoredPassword("00ff02"), std::string(high));
  EXPECT_EQ(EncodeStoredPassword(""), "");
  EXPECT_EQ(DecodeStoredPassword(""), "");
  EXPECT_EQ(DecodeStoredPassword("6a626b6"), "abc");  // an odd last character is ignored
  EXPECT_EQ(DecodeStoredPassword("zz").size(), 1u);     // not hexadecimal: some byte, no failure
  EXPECT_EQ(EncodeStoredPassword(nullptr), "");
}

TEST(StoredPassword, RoundTripsEveryLengthAndAnyKey) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  const std::string other = "12345678901234567890";
  for (int length = 1; length < 70; ++length) {
    std::string text;
    // Yields 1 to 255; a zero byte would end the C string early.
    for (int i = 0; i < length; ++i) text.push_back(static_cast<char>(1 + rng() % 255));
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(text.c_str()).c_str()), text);
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(text.c_str(), other).c_str(), other), text);
  }
  EXPECT_NE(EncodeStoredPassword("abc", other), EncodeStoredPassword("abc"));
  // The first key has the wrong length, the second has twenty characters but one that is no digit.
  EXPECT_EQ(NormalizeStoredPasswordKey("123"), kDefaultStoredPasswordKey);
  EXPECT_EQ(NormalizeStoredPasswordKey("1234567890123456789x"), kDefaultStoredPasswordKey);
  EXPECT_EQ(NormalizeStoredPasswordKey(other), other);
}

TEST(UserRecord, DefaultsAndSetters) {
  CConfigDb cfg;
  const UserInfo user = cfg.GetUserInfo();
  EXPECT_EQ(user.requestVersion, "1.0");
  EXPECT_EQ(user.sitePort, 8888);
  EXPECT_EQ(user.loginPort, 0);
  EXPECT_EQ(user.userId, "");
  EXPECT_EQ(cfg.GetLoginUserId(), 0);
  EXPECT_EQ(cfg.GetDumpText(), "");
  cfg.SetLoginUserId("0");
  EXPECT_EQ(cfg.GetLoginUserId(), 0);
  // Leading digits count and the rest is ignored.
  cfg.SetLoginUserId("123x");
  EXPECT_EQ(cfg.GetLoginUserId(), 123);
  cfg.SetTokenKey("tok");
  cfg.SetAvatarUrl("http://a/b.png");
  cfg.SetLoginType("web");
  cfg.SetOpenId("oid");
  EXPECT_EQ(cfg.GetTokenKey(), "tok");
  EXPECT_EQ(cfg.GetAvatarUrl(), "http://a/b.png");
  EXPECT_EQ(cfg.GetLoginType(), "web");
  EXPECT_EQ(cfg.GetOpenId(), "oid");
  EXPECT_EQ(cfg.GetRequestVersion(), "1.0");
}
