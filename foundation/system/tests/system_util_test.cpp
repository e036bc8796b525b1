/*
 * Checks the system helpers against real files, environment variables and child processes.
 * ScopedEnv points the folder functions and the scripts at a temporary folder, and the scripts
 * write down what they were started with, so a test waits for their output file and compares it.
 * Folders and the browser program are held for the whole process, so the tests that change them
 * also reset them. Formatting and interface picking are checked on fixed records, with a few
 * checks on the running machine.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/base/text_convert.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/sync/thread.h"

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive the object; a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied at once, because setenv may invalidate the text getenv returned. The
    // comma puts both assignments under the if.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left as empty text. Nested objects
  // for one variable unwind in reverse order, so the first value comes back last.
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The scripts write their file whole and then rename it into place.
bool WaitForFile(const std::string& path) {
  return testing_support::WaitFor([&] { return std::filesystem::exists(path); }, 5000);
}

}  // namespace

TEST(SystemUtil, FormatSpeedTable) {
  // Speeds change unit only above the limit: 1024 is still "1024B/s" and 1025 is "1.00KB/s". MB/s
  // is the last unit, so the largest 32-bit value rounds to 4096.00.
  struct Case {
    uint32_t value;
    const wchar_t* text;
  } cases[] = {
      {0, L"0B/s"},           {1024, L"1024B/s"},         {1025, L"1.00KB/s"},
      {1048576, L"1024.00KB/s"}, {1048577, L"1.00MB/s"}, {1536 * 1024, L"1.50MB/s"},
      {4294967295u, L"4096.00MB/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSpeed(c.value), c.text) << c.value;
    // The longest text in the table, "4096.00MB/s", takes 11 characters and the terminator.
    wchar_t buffer[20];
    FormatSpeed(c.value, buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(SystemUtil, FormatSizeTable) {
  // Unlike speeds, sizes change unit at the limit itself: 1024 is already "1.00KB". 1048575 is
  // still below the next limit but rounds to "1024.00KB". TB is the last unit: 5 << 50 is 5 * 1024
  // = 5120 TB.
  struct Case {
    uint64_t value;
    const wchar_t* text;
  } cases[] = {
      {0, L"0B"}, {1023, L"1023B"}, {1024, L"1.00KB"}, {1048575, L"1024.00KB"}, {1048576, L"1.00MB"},
      {1073741824ull, L"1.00GB"}, {1099511627776ull, L"1.00TB"}, {5ull << 50, L"5120.00TB"},
      {1610612736ull, L"1.50GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.value), c.text) << c.value;
}

TEST(SystemUtil, FoldersJoinWithoutDoubledSeparators) {
  TempDir dir;
  ScopedEnv program("CORVANE_PROGRAM_DIR", dir.path() + "/prog");
  EXPECT_EQ(GetModuleDir(L"config.dat"), AnsiToWide(dir.path() + "/prog/config.dat"));
  EXPECT_EQ(GetModuleDir(L"/config.dat"), AnsiToWide(dir.path() + "/prog/config.dat"));
  // Without a name the result keeps its closing separator.
  EXPECT_EQ(GetModuleDir(), AnsiToWide(dir.path() + "/prog/"));
  EXPECT_EQ(GetOxcpPath(), dir.path() + "/prog/module/oxcp");

  // The last separator of either kind decides, here the backslash; it belongs to neither part.
  std::wstring path = L"/a/b\\c.txt";
  EXPECT_EQ(SplitFilePath(path), L"/a/b");
  EXPECT_EQ(path, L"c.txt");
  std::wstring bare = L"name";
  EXPECT_EQ(SplitFilePath(bare), L"");
  EXPECT_EQ(bare, L"name");
}

TEST(SystemUtil, DataAndTempFoldersAreMadeOnceAndHeld) {
  TempDir dir;
  ScopedEnv data("CORVANE_DATA_DIR", dir.path() + "/data/CorvaneSync");
  ScopedEnv temp("CORVANE_TEMP_DIR", dir.path() + "/tmp");
  // Needed after the variables are set: a folder held from an earlier call would be returned
  // otherwise.
  ResetCachedFolders();
  EXPECT_EQ(GetAppDataDir(L"tovconfig.dat"), AnsiToWide(dir.path() + "/data/CorvaneSync/tovconfig.dat"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/data/CorvaneSync"));
  EXPECT_EQ(GetTempDir(L"x"), AnsiToWide(dir.path() + "/tmp/CorvaneSync/x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/tmp/CorvaneSync"));
  // Held for the process: neither made again nor asked for again.
  std::filesystem::remove_all(dir.path() + "/data");
  // Changes the variable while a folder is held; the next call must still give the first folder
  // and must not create it again.
  ScopedEnv moved("CORVANE_DATA_DIR", dir.path() + "/elsewhere");
  EXPECT_EQ(GetAppDataDir(L"/Host.ini"), AnsiToWide(dir.path() + "/data/CorvaneSync/Host.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data"));
  // Lets go of the paths under this test's folder, so that later calls do not get them.
  ResetCachedFolders();

  CreateDirectoryTree(AnsiToWide(dir.path() + "/t/u/v"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/t/u/v"));
}

TEST(SystemUtil, RunHiddenPassesArgumentsAsTheyStandInTheFolder) {
  TempDir dir;
  const std::string out = dir / "out.txt";
  // The script writes its folder and each argument on a line of its own.
  const std::string script = dir / "show.sh";
  WriteFile(script, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$OUT.part\"; mv \"$OUT.part\" \"$OUT\"\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv env("OUT", out);
  // The quotes keep "a b" together, while the blank inside $(touch x); splits it into two plain
  // arguments. A shell would have run it and left a file x in the working folder, which is checked
  // below.
  EXPECT_TRUE(RunHidden(AnsiToWide(script), L"/update \"a b\" $(touch x);", AnsiToWide(dir.path())));
  ASSERT_TRUE(WaitForFile(out));
  // The path is made canonical because the folder may be reached through a symbolic link.
  EXPECT_EQ(ReadFile(out), std::filesystem::canonical(dir.path()).string() + "\n[/update]\n[a b]\n[$(touch]\n[x);]\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  // The vector type is spelled out because a bare {} would fit the text overload just as well.
  EXPECT_FALSE(RunHidden(AnsiToWide(dir / "missing"), std::vector<std::wstring>{}, L""));
}

TEST(SystemUtil, BrowserGetsTheAddressAsOneArgumentAndNoShell) {
  TempDir dir;
  const std::string out = dir / "url.txt";
  const std::string script = dir / "opener.sh";
  // The argument count comes first, so an address split at its blanks would show as more than 1.
  WriteFile(script, "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; } > \"$OUT.part\"; mv \"$OUT.part\" \"$OUT\"\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv env("OUT", out);
  SetBrowserProgram(script);
  // Blanks, quotes, a semicolon and backticks must all arrive unchanged. The touch command would
  // leave a file behind if a shell read the text.
  const std::wstring address = L"https://h/p?a=1&b=\"2\" ; touch " + AnsiToWide(dir / "pwned") + L" `id`";
  OpenUrlInBrowser(address);
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_EQ(ReadFile(out), "1\n" + WideToAnsi(address) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // The file must go, or the check after the refused addresses would find the old one.
  std::filesystem::remove(out);
  // Nothing but a web address reaches the opener.
  for (const wchar_t* refused : {L"", L"file:///etc/passwd", L"/usr/bin/xterm", L"--help", L"-e id", L"javascript:x",
                                 L"http:", L"https://", L"smb://host/share", L"mailto:a@b.c"}) {
    OpenUrlInBrowser(refused);
  }
  // The opener runs on its own, so a file it wrongly wrote would appear late; checking at once
  // would prove little.
  platform::SleepMs(100);
  EXPECT_FALSE(std::filesystem::exists(out));
  // The scheme is accepted in capitals, and the address is passed on as written.
  OpenUrlInBrowser(L"HTTP://h/upper");
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_EQ(ReadFile(out), "1\nHTTP://h/upper\n");
  // Back to the standard openers, which the next test relies on.
  SetBrowserProgram("");
}

TEST(SystemUtil, BrowserFallsBackWhenTheDesktopOpenerIsMissing) {
  TempDir dir;
  const std::string out = dir / "url.txt";
  std::filesystem::create_directories(dir / "bin");
  // mv needs its full path because the PATH set below has no system folders; echo is built into
  // the shell.
  WriteFile(dir / "bin/x-www-browser", "#!/bin/sh\necho \"$1\" > \"$OUT.part\"; /bin/mv \"$OUT.part\" \"$OUT\"\n");
  ::chmod((dir / "bin/x-www-browser").c_str(), 0755);
  ScopedEnv env("OUT", out);
  ScopedEnv path("PATH", dir / "bin");  // no xdg-open here
  OpenUrlInBrowser(L"http://h/x");
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_EQ(ReadFile(out), "http://h/x\n");
}

TEST(SystemUtil, SplitParametersTable) {
  EXPECT_EQ(SplitParameters(L""), std::vector<std::wstring>{});
  EXPECT_EQ(SplitParameters(L"  /update   /english "), (std::vector<std::wstring>{L"/update", L"/english"}));
  // An empty pair of quotes still makes an argument, and quotes inside a word join its parts
  // without ending it.
  EXPECT_EQ(SplitParameters(L"\"\" x"), (std::vector<std::wstring>{L"", L"x"}));
  EXPECT_EQ(SplitParameters(L"a\"b c\"d"), (std::vector<std::wstring>{L"ab cd"}));
}

TEST(SystemUtil, MachineFactsPickTheFirstRealInterface) {
  platform::InterfaceFact lo;
  lo.name = "lo";
  lo.loopback = lo.up = true;
  // The loopback entry claims a MAC and comes first in the list, so it has to be passed over for
  // being loopback.
  lo.hasMac = true;
  in_addr a{};
  inet_pton(AF_INET, "127.0.0.1", &a);
  lo.ipv4.push_back(a);
  platform::InterfaceFact eth;
  eth.name = "eth0";
  eth.up = true;
  eth.hasMac = true;
  // Bytes below 0x10 show that each is written with two digits, in capitals.
  eth.mac = {0x02, 0xab, 0x0c, 0xde, 0x0f, 0x10};
  inet_pton(AF_INET, "10.1.2.3", &a);
  eth.ipv4.push_back(a);
  EXPECT_EQ(PickMacAddress({lo, eth}), "02-AB-0C-DE-0F-10");
  EXPECT_EQ(PickLocalIpAddress({lo, eth}), "10.1.2.3");
  EXPECT_EQ(PickMacAddress({lo}), "00-00-00-00-00-00");
  EXPECT_EQ(PickLocalIpAddress({lo}), "127.0.0.1");
  EXPECT_EQ(PickLocalIpAddress({}), "");
  // This machine: well-formed facts.
  const std::string mac = GetMacAddress();
  // Six pairs of digits and five dashes make 17 characters.
  EXPECT_EQ(mac.size(), 17u) << mac;
  EXPECT_FALSE(GetLocalIpAddress().empty());
  EXPECT_FALSE(GetCurrentUserName().empty());
}

TEST(SystemUtil, OsNameOfWindowsRecords) {
  using R = OsVersionRecord;
  // For version 6 the edition comes from productInfo and the width is added at the end; the XP
  // record below gets no width.
  R seven;
  seven.major = 6;
  seven.minor = 1;
  seven.build = 7601;
  seven.servicePack = "Service Pack 1";
  seven.architecture = R::kAmd64;
  seven.hasProductInfo = true;
  seven.productInfo = 48;
  EXPECT_EQ(FormatOsName(seven), "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit");

  R xp;
  xp.major = 5;
  xp.minor = 1;
  xp.build = 2600;
  xp.servicePack = "Service Pack 3";
  xp.architecture = R::kIntel;
  EXPECT_EQ(FormatOsName(xp), "Microsoft Windows XP Professional Service Pack 3 (build 2600)");

  // Here the edition comes from the suite mask, and "x64" is part of the edition name instead of a
  // closing width.
  R server;
  server.major = 5;
  server.minor = 2;
  server.build = 3790;
  server.productType = R::kServer;
  server.architecture = R::kAmd64;
  server.suiteMask = R::kSuiteEnterprise;
  EXPECT_EQ(FormatOsName(server), "Microsoft Windows Server 2003, Enterprise x64 Edition (build 3790)");

  R vista;
  vista.major = 6;
  vista.minor = 0;
  vista.build = 6002;
  vista.architecture = R::kIntel;
  vista.hasProductInfo = true;
  vista.productInfo = 3;
  EXPECT_EQ(FormatOsName(vista), "Microsoft Windows Vista Home Premium Edition (build 6002), 32-bit");

  R old;
  old.major = 4;
  EXPECT_EQ(FormatOsName(old), "");
  // Major 5 is not enough by itself: under the kWindows platform the name stays empty.
  R nine;
  nine.platform = R::kWindows;
  nine.major = 5;
  EXPECT_EQ(FormatOsName(nine), "");
}

TEST(SystemUtil, OsNameHereComesFromOsReleaseAndUname) {
  TempDir dir;
  // NAME stands first and also contains the distribution's name, so the test shows that
  // PRETTY_NAME is the one taken, without its quotes.
  WriteFile(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  const OsVersionRecord r = ReadOsVersionRecord(dir / "os-release");
  EXPECT_EQ(r.distribution, "Debian GNU/Linux 12 (bookworm)");
  const std::string name = FormatOsName(r);
  // rfind from position 0 tests for a prefix only, so text after the build may differ between
  // machines.
  EXPECT_EQ(name.rfind("Debian GNU/Linux 12 (bookworm) (build " + r.kernelRelease + ")", 0), 0u) << name;
  EXPECT_FALSE(r.kernelRelease.empty());
  EXPECT_FALSE(GetOsName().empty());
}
