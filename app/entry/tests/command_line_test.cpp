#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/entry/command_line.h"

using app::ParseWebRequest;
using app::WebRequest;

TEST(CommandLine, WebAndBrowserForms) {
  struct Case {
    const wchar_t* line;
    bool ok;
    bool browser;
    std::wstring src, dst, user, pwd, platform, type, openid, userid;
    int kind;
  } cases[] = {
      {L"-WebRequest -Src:C:\\a b -Dst:Remote:\\x -user:bob -pwd:p w -platform:site one -type:1 -openid:o1", true,
       false, L"C:\\a b", L"Remote:\\x", L"bob", L"p w", L"site one", L"1", L"o1", L"", -1},
      // The last value runs to the end of the line, a trailing switch included.
      {L"-WebRequest -Src:s -Dst:d -user:u -pwd:p -platform:pl -type:t -openid:o -UploadFile", true, false, L"s",
       L"d", L"u", L"p", L"pl", L"t", L"o -UploadFile", L"", 0},
      {L"-DownloadFolder -WebRequest -Src:s -Dst:d -user:u -pwd:p -platform:pl -type:t -openid:o", true, false,
       L"s", L"d", L"u", L"p", L"pl", L"t", L"o", L"", 3},
      // -UploadFile is looked for first.
      {L"-DownloadFolder -UploadFile -WebRequest -Src:s -Dst:d -user:u -pwd:p -platform: -type: -openid:", true,
       false, L"s", L"d", L"u", L"p", L"", L"", L"", L"", 0},
      {L"-ChromeWebRequest -Src:s -Dst:d -platform:pl -userid:42 -UploadFolder", true, true, L"s", L"d", L"", L"",
       L"pl", L"", L"", L"42 -UploadFolder", 1},
      {L"-ChromeWebRequest -Src:s -Dst:d -platform:pl", false, {}, {}, {}, {}, {}, {}, {}, {}, {}, -1},
      {L"-WebRequest -Src:s -Dst:d -user:u -pwd:p -platform:pl -type:t", false, {}, {}, {}, {}, {}, {}, {}, {}, {}, -1},
      {L"plain start", false, {}, {}, {}, {}, {}, {}, {}, {}, {}, -1},
      {L"", false, {}, {}, {}, {}, {}, {}, {}, {}, {}, -1},
      // Markers out of order are no request.
      {L"-WebRequest -Dst:d -Src:s -user:u -pwd:p -platform:pl -type:t -openid:o", false, {}, {}, {}, {}, {}, {}, {},
       {}, {}, -1},
      {L"-WebRequest -Src:s -Dst:d -pwd:p -user:u -platform:pl -type:t -openid:o", false, {}, {}, {}, {}, {}, {}, {},
       {}, {}, -1},
      // Markers next to each other give empty values.
      {L"-WebRequest -Src:-Dst:-user:-pwd:-platform:-type:-openid:", true, false, L"", L"", L"", L"", L"", L"", L"",
       L"", -1},
      {L"-WebRequest -Src:s -Dst:d -user:u -pwd:-platform:pl -type:t -openid:o", true, false, L"s", L"d", L"u", L"",
       L"pl", L"t", L"o", L"", -1},
  };
  for (const auto& c : cases) {
    WebRequest r;
    ASSERT_EQ(ParseWebRequest(c.line, &r), c.ok) << testing::PrintToString(std::wstring(c.line));
    if (!c.ok) continue;
    EXPECT_EQ(r.browserForm, c.browser);
    EXPECT_EQ(r.source, c.src);
    EXPECT_EQ(r.destination, c.dst);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.pwd);
    EXPECT_EQ(r.platform, c.platform);
    EXPECT_EQ(r.loginType, c.type);
    EXPECT_EQ(r.openId, c.openid);
    EXPECT_EQ(r.userId, c.userid);
    EXPECT_EQ(r.transferKind, c.kind) << testing::PrintToString(std::wstring(c.line));
  }
}

TEST(CommandLine, PasswordIsWipedFromArgumentMemory) {
  // Arguments as the kernel lays them out: one block, each ended by a zero byte.
  const std::vector<std::string> args = {"CorvaneSync", "-WebRequest", "-Src:/a", "-Dst:Remote:\\b", "-user:bob",
                                         "-pwd:top", "secret", "-platform:p", "-type:1", "-openid:x"};
  std::vector<char> block;
  std::vector<char*> argv;
  for (const auto& a : args) block.insert(block.end(), a.c_str(), a.c_str() + a.size() + 1);
  for (size_t at = 0, i = 0; i < args.size(); at += args[i].size() + 1, ++i) argv.push_back(block.data() + at);
  app::RegisterArgumentMemory(static_cast<int>(argv.size()), argv.data());
  const std::wstring joined = app::JoinArguments(static_cast<int>(argv.size()), argv.data());
  WebRequest r;
  ASSERT_TRUE(ParseWebRequest(joined, &r));
  EXPECT_EQ(r.password, L"top secret");
  app::WipePasswordFromArguments();
  const std::string after(block.begin(), block.end());
  EXPECT_EQ(after.find("top"), std::string::npos);
  EXPECT_EQ(after.find("secret"), std::string::npos);
  // Everything else stays where it was.
  EXPECT_STREQ(argv[5], "-pwd:");
  EXPECT_STREQ(argv[7], "-platform:p");
  EXPECT_STREQ(argv[4], "-user:bob");
  app::RegisterArgumentMemory(0, nullptr);
}
