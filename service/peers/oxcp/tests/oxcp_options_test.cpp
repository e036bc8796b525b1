// oxcp's command line, its secrets and its list files.
#include "service/peers/oxcp/oxcp_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace oxcp {
namespace {

// Takes args by value because argv points into these strings as writable characters. They die on
// return, so nothing Parse stores in o may point into them. argv has no closing null pointer, so
// the count alone marks its end.
bool ParseLine(std::vector<std::string> args, Options* o, std::string* bad) {
  // The program name goes in before any pointer is taken, since an insertion may move the strings
  // and leave earlier pointers dangling.
  args.insert(args.begin(), "oxcp");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return Parse(static_cast<int>(argv.size()), argv.data(), o, bad);
}

TEST(OxcpOptions, EachOptionSetsItsField) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Options&)> holds;
  } cases[] = {
      {{"-T"}, [](const Options& o) { return !o.encrypt; }},
      {{"-P3301"}, [](const Options& o) { return o.tcpPort == 3301 && o.udpPort == 3301; }},
      {{"-P3301", "-O3302"}, [](const Options& o) { return o.tcpPort == 3301 && o.udpPort == 3302; }},
      {{"-l2000", "-m100"}, [](const Options& o) { return o.rate == 2000 && o.minRate == 100; }},
      {{"--mode=recv"}, [](const Options& o) { return o.recv; }},
      {{"--overwrite=never"}, [](const Options& o) { return o.overwrite == 1; }},
      {{"-o", "Overwrite=diff,Overwrite=older"}, [](const Options& o) { return o.overwrite == 5; }},
      {{"-E", "*.tmp", "-E", "cache"},
       [](const Options& o) { return o.excludes == std::vector<std::string>{"*.tmp", "cache"}; }},
      {{"-@10:20"}, [](const Options& o) { return o.range.set && o.range.start == 10 && o.range.end == 20; }},
      {{"-Z", "1400", "-G", "65536"}, [](const Options& o) { return o.datagramSize == 1400 && o.writeBlock == 65536; }},
      {{"-DDD"}, [](const Options& o) { return o.debug == 3; }},
      {{"-i", "/keys/id"}, [](const Options& o) { return o.keyFile == "/keys/id"; }},
      {{"--host=::1", "-6", "--user=u1"}, [](const Options& o) { return o.host == "::1" && o.ipv6 && o.user == "u1"; }},
      {{"--src-base=/a/b", "--file-list=/l"}, [](const Options& o) { return o.srcBase == "/a/b" && o.fileList == "/l"; }},
  };
  // Each case is framed into a complete line: {"-P3301"} is parsed as oxcp -M4000 -P3301 /dest. A
  // fresh Options per case keeps one case's settings out of the next.
  for (Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-M4000");
    args.push_back("/dest");
    Options o;
    std::string bad;
    // An assertion, not an expectation: after a refusal the fields mean nothing, so the test ends
    // here.
    ASSERT_TRUE(ParseLine(args, &o, &bad)) << c.args.front() << " refused as " << bad;
    EXPECT_TRUE(c.holds(o)) << c.args.front();
    EXPECT_EQ(o.mgmtPort, 4000);
    EXPECT_EQ(o.destination, "/dest");
  }
}

TEST(OxcpOptions, RefusesWhatItCannotRead) {
  struct Case {
    std::vector<std::string> args;
    std::string bad;
  } cases[] = {
      {{"-M4000", "--no-such-option", "/dest"}, "--no-such-option"},
      {{"-M4000", "-@20:10", "/dest"}, "-@20:10"},
      {{"-M4000", "-@1:2:3", "/dest"}, "-@1:2:3"},
      {{"-M4000", "-Z", "12x", "/dest"}, "-Z"},
      {{"-M4000", "-Z", "1234567890", "/dest"}, "-Z"},
      {{"-M4000", "-w", "x", "/dest"}, "-w"},
      // The destination is the last argument: an option's value never runs into it.
      {{"-M4000", "-i", "/dest"}, "-i"},
      {{"-P22", "/dest"}, ""},  // no management port
  };
  for (const Case& c : cases) {
    Options o;
    std::string bad;
    // The label reads args[1], so every row needs at least two arguments.
    EXPECT_FALSE(ParseLine(c.args, &o, &bad)) << c.args[1];
    // A value glued to its option is reported with it ("-@20:10"), while for a separate value only
    // the option is named ("-Z" for "12x").
    EXPECT_EQ(bad, c.bad);
  }
}

// A missing start reads as 0 and a missing end as UINT64_MAX, but the colon is required: ":" is
// the whole range, "59" is refused.
TEST(OxcpOptions, RangeTakesEitherSideEmpty) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t start, end;
  } cases[] = {
      {"5:9", true, 5, 9},   {":9", true, 0, 9},    {"5:", true, 5, UINT64_MAX}, {":", true, 0, UINT64_MAX},
      {"9:5", false, 0, 0},  {"59", false, 0, 0},   {"a:b", false, 0, 0},        {"-1:5", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so the test fails if ParseRange leaves ok
    // unwritten on either outcome.
    bool ok = !c.ok;
    const Range r = ParseRange(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    // Refused rows carry zeros only as filler, so their bounds are not compared.
    if (c.ok) {
      EXPECT_EQ(r.start, c.start) << c.text;
      EXPECT_EQ(r.end, c.end) << c.text;
    }
  }
}

TEST(OxcpOptions, ListFileLinesLoseTheirCarriageReturns) {
  const std::string path = ::testing::TempDir() + "/oxcp_list_" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read back. The blank line must survive as an empty entry, and the last line counts without a
  // newline.
  std::ofstream(path) << "/a b\r\n/c\n\n/d";
  EXPECT_EQ(ReadListFile(path), (std::vector<std::string>{"/a b", "/c", "", "/d"}));
  ::unlink(path.c_str());
  // With the file gone, the result is an empty list.
  EXPECT_TRUE(ReadListFile(path).empty());
}

TEST(OxcpOptions, SecretsLeaveNoBytesInTheEnvironment) {
  ::setenv("ORVIX_SCP_PASS", "pa55-word", 1);
  ::setenv("ORVIX_SCP_FILEPASS", "file-secret", 1);
  ::unsetenv("ORVIX_SCP_TOKEN");
  const Secrets s = TakeSecrets();
  EXPECT_TRUE(s.havePassword);
  EXPECT_EQ(s.password, "pa55-word");
  EXPECT_EQ(s.filePass, "file-secret");
  EXPECT_TRUE(s.token.empty());
  EXPECT_EQ(::getenv("ORVIX_SCP_PASS"), nullptr);
  // getenv looks up one name only; walking the entries also catches a secret left under another
  // name.
  for (char** e = environ; *e; ++e) {
    EXPECT_EQ(std::strstr(*e, "pa55-word"), nullptr);
    EXPECT_EQ(std::strstr(*e, "file-secret"), nullptr);
  }
}

}  // namespace
}  // namespace oxcp
