// The accounts file: hashes that check the right password only, the flags, and lines that are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/accounts/accounts.h"

namespace service {
namespace {

TEST(AccountsTest, HashesAreSaltedAndCheckOnlyTheirPassword) {
  const std::string a = HashPassword("s3cret", 1000);
  const std::string b = HashPassword("s3cret", 1000);
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("s3cret", a));
  EXPECT_TRUE(VerifyPassword("s3cret", b));
  EXPECT_FALSE(VerifyPassword("s3cret ", a));
  EXPECT_FALSE(VerifyPassword("", a));
  // The strings fail at different checks: the first two do not split into four parts, "x" is no
  // iteration count, "md5" is another scheme, and "zz" is not hex.
  for (const char* bad : {"", "s3cret", "pbkdf2-sha256$x$00$00", "md5$1$00$00", "pbkdf2-sha256$1000$zz$00"})
    EXPECT_FALSE(VerifyPassword("s3cret", bad)) << bad;
}

TEST(AccountsTest, FileGivesVerdictsAndFlags) {
  const std::string path = (std::filesystem::temp_directory_path() / "corvane-accounts-test.txt").string();
  {
    // The enclosing block closes the stream, so the whole text is written out before Load opens
    // the file.
    std::ofstream out(path);
    // The comment and the blank line must be skipped for Count to be 3, and the demo line ends in
    // CRLF so that both line endings are read from one file.
    out << "# accounts\n\n"
        << "demo 1001 " << HashPassword("pw", 1000) << " projects=12,15 downloaddisable=1\r\n"
        << "held 1002 " << HashPassword("pw", 1000) << " locked\n"
        << "odd 1003 " << HashPassword("pw", 1000) << " code=9999\n";
  }
  AccountStore store;
  std::string error;
  ASSERT_TRUE(store.Load(path, &error)) << error;
  EXPECT_EQ(store.Count(), 3u);
  ServiceAccount account;
  EXPECT_EQ(store.SignIn("demo", "pw", &account), SignInVerdict::kSignedIn);
  EXPECT_EQ(account.userId, "1001");
  EXPECT_EQ(account.projects, (std::vector<std::string>{"12", "15"}));
  EXPECT_EQ(account.downloadDisable, 1);
  EXPECT_EQ(store.SignIn("demo", "PW", nullptr), SignInVerdict::kWrongPassword);
  EXPECT_EQ(store.SignIn("nobody", "pw", nullptr), SignInVerdict::kUnknownUser);
  EXPECT_EQ(store.SignIn("held", "pw", nullptr), SignInVerdict::kLocked);
  // A locked account with a wrong password learns nothing more than the wrong password.
  EXPECT_EQ(store.SignIn("held", "x", nullptr), SignInVerdict::kWrongPassword);
  EXPECT_EQ(store.SignIn("odd", "pw", &account), SignInVerdict::kForced);
  EXPECT_EQ(account.forcedCode, "9999");

  // One case for each refusal in ParseAccountLine: too few words, a user id that is not decimal, a
  // password without four parts, and an unknown flag. The last one needs "a$b$c$d" to pass the
  // shape check, or the flag would not be reached.
  for (const std::string bad : {"demo 1001", "demo abc pbkdf2-sha256$1$00$00", "demo 1 plain", "demo 1 a$b$c$d bogus"}) {
    { std::ofstream out(path); out << bad << "\n"; }
    EXPECT_FALSE(store.Load(path, &error)) << bad;
    // Load puts the path and line number before the reason, and the bad line is the first in its
    // file.
    EXPECT_NE(error.find(":1:"), std::string::npos) << error;
  }
  EXPECT_EQ(store.Count(), 3u);  // a refused file changes nothing
  std::filesystem::remove(path);
  EXPECT_FALSE(store.Load(path, &error));
}

}  // namespace
}  // namespace service
