/*
 * Checks how a command line becomes a transfer request and that its password can then no longer be
 * read from memory. The parse is driven by a table of lines and expected values. The wipe tests
 * build an ArgumentBlock, which registers its own bytes as the program's arguments; they join
 * these into a line, wipe, and search the raw bytes for what is left. The registration is shared
 * by the whole process, so a block clears it when it goes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/entry/command_line.h"
#include "foundation/base/text_convert.h"

using app::ParseWebRequest;
using app::WebRequest;

TEST(CommandLine, WebAndBrowserForms) {
  struct Case {
    const wchar_t* line;
    bool ok;
    bool browser;
    std::wstring src, dst, user, pwd, platform, type, openid, userid;
    // A switch can count twice: "-openid:o -UploadFile" gives the open id "o -UploadFile" and kind
    // 0 as well.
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
    // New for each row: a line without a kind switch leaves transferKind alone, so the rows that
    // expect -1 rely on its initial value.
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

// Arguments as the kernel lays them out: one block, each ended by a zero byte.
struct ArgumentBlock {
  explicit ArgumentBlock(const std::vector<std::string>& args) {
    for (const auto& a : args) block.insert(block.end(), a.c_str(), a.c_str() + a.size() + 1);
    // A second loop, because the inserts above may move the block and leave earlier pointers
    // dangling. For {"ab", "c"} the block is 5 bytes long and the arguments start at 0 and 3.
    for (size_t at = 0, i = 0; i < args.size(); at += args[i].size() + 1, ++i) argv.push_back(block.data() + at);
    app::RegisterArgumentMemory(static_cast<int>(argv.size()), argv.data());
  }
  ~ArgumentBlock() { app::RegisterArgumentMemory(0, nullptr); }
  std::wstring Joined() { return app::JoinArguments(static_cast<int>(argv.size()), argv.data()); }
  std::string Text() const { return std::string(block.begin(), block.end()); }
  // argv points into these bytes, so they must not grow or move after construction.
  std::vector<char> block;
  std::vector<char*> argv;
};

TEST(CommandLine, PasswordIsWipedFromArgumentMemory) {
  ArgumentBlock args({"CorvaneSync", "-WebRequest", "-Src:/a", "-Dst:Remote:\\b", "-user:bob", "-pwd:top", "secret",
                      "-platform:p", "-type:1", "-openid:x"});
  WebRequest r;
  ASSERT_TRUE(ParseWebRequest(args.Joined(), &r));
  // The password came as two arguments; the blank from the join restores it, as the value runs up
  // to "-platform:".
  EXPECT_EQ(r.password, L"top secret");
  app::WipePasswordFromArguments();
  const std::string after = args.Text();
  EXPECT_EQ(after.find("top"), std::string::npos);
  EXPECT_EQ(after.find("secret"), std::string::npos);
  // Everything else stays where it was.
  EXPECT_STREQ(args.argv[5], "-pwd:");
  // The wipe overwrites in place and moves nothing, so the old pointers still find their
  // arguments. "-pwd:" above compares equal because the first wiped byte, now zero, ends that
  // string.
  EXPECT_STREQ(args.argv[7], "-platform:p");
  EXPECT_STREQ(args.argv[4], "-user:bob");
}

TEST(CommandLine, APasswordIsWipedToItsBlankWhateverTheParseConcludes) {
  struct Case {
    const char* password;  // the argument after "-pwd:"
    const char* secretPart;  // what must not stay readable
  } cases[] = {
      {"sec-platform:ret", "c-platform:ret"},  // a later marker's text: the parse cuts the value at it
      {"sec-type:ret", "sec"},                 // markers out of order: no request at all
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string pwd = std::string("-pwd:") + c.password;
    // The password holds no blank and stays one argument, which keeps "-pwd:" at index 5 and
    // "-platform:" at 6 in each case.
    ArgumentBlock args({"CorvaneSync", "-WebRequest", "-Src:/a", "-Dst:Remote:\\b", "-user:bob", pwd, "-platform:p",
                        "-type:1", "-openid:x"});
    // Joined before the wipe, so that this copy still holds the password and the second wipe has
    // something to remove.
    std::wstring line = args.Joined();
    app::WipePasswordFromArguments();
    EXPECT_EQ(args.Text().find(c.secretPart), std::string::npos) << args.Text();
    EXPECT_STREQ(args.argv[5], "-pwd:");
    EXPECT_STREQ(args.argv[6], "-platform:p");
    // The program's own copy of the line likewise.
    app::WipePasswordFromLine(line.data());
    // Built with its full length: the wiped characters are zeros, and a zero-ended reading would
    // stop at the first and miss anything left behind it.
    EXPECT_EQ(std::wstring(line.data(), line.size()).find(Utf8ToWide(c.secretPart)), std::wstring::npos);
  }
}
