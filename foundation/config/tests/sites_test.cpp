/*
 * Exercises CConfigDb's site list, the login address derived from a selection, relay message
 * servers, Orvix servers and accounts, and the Host.ini overrides, then the profile reader those
 * overrides resemble. The ConfigSites tests share one fixture, which prepares a template with one
 * varnelmsg row and calls BeepOn before each body runs. Order matters in many of them: a site is
 * added, then selected, and the login address or Host.ini section follows from that selection. The
 * ProfileFile test needs no configuration and reads a temporary file directly.
 */
#include <filesystem>

#include "foundation/config/profile_file.h"
#include "foundation/config/tests/config_fixture.h"

using namespace config_test;
using testing_support::WriteFile;

namespace {

// The template has to hold its varnelmsg row before BeepOn, because RelayMessageServers expects to
// read that row back through cfg. Tear-down runs in the reverse order of set-up: cfg is closed
// first, then the base class does its part.
class ConfigSites : public ConfigFolders {
 protected:
  void SetUp() override {
    ConfigFolders::SetUp();
    MakeTemplate("insert into varnelmsg values(3, '10.1.1.1', 7001);");
    cfg.BeepOn();
  }
  void TearDown() override {
    cfg.Close();
    ConfigFolders::TearDown();
  }
  void WriteHostIni(const std::string& text) { WriteFile(data + "/Host.ini", text); }
  CConfigDb cfg;
};

}  // namespace

TEST_F(ConfigSites, SitesAreAddedUpdatedInPlaceAndStayPut) {
  cfg.AddOrUpdateSite(1, "East", "http://east.example/login", false, 8888);
  cfg.AddOrUpdateSite(2, "West", "https://west.example", true, 9999);
  cfg.AddOrUpdateSite(3, "East", "http://east2.example", false, 1);
  const SiteInfo* west = cfg.FindSiteById(2);
  // An assertion that stops the test, since the lines below dereference west.
  ASSERT_NE(west, nullptr);
  EXPECT_TRUE(west->listed);
  EXPECT_TRUE(west->usenetty);

  cfg.SelectSite("West");
  // A thousand appends are enough to make a plain vector reallocate, which would leave both west
  // and the current-site pointer dangling.
  for (int i = 100; i < 1100; ++i) cfg.AddOrUpdateSite(i, "s" + std::to_string(i), "http://h", false, 1);
  EXPECT_EQ(cfg.FindSiteById(2), west);  // appends never move a record
  EXPECT_EQ(cfg.GetCurrentSite(), west);

  // Id 2 already exists, so the record is rewritten where it lies: the pointer taken earlier must
  // show the new address and port.
  cfg.AddOrUpdateSite(2, "West", "http://west.example:81/x", false, 7777);
  EXPECT_EQ(cfg.FindSiteById(2), west);
  EXPECT_EQ(west->url, "http://west.example:81/x");
  EXPECT_EQ(west->port, 7777);
  EXPECT_EQ(cfg.GetSites()[1].id, 2);  // position kept

  EXPECT_EQ(cfg.FindSiteByName("East")->id, 1);  // the first of two names
  // Site names are matched with their case, unlike the Host.ini section names tested further down.
  EXPECT_EQ(cfg.FindSiteByName("east"), nullptr);
  EXPECT_EQ(cfg.FindSiteById(55), nullptr);
  cfg.SelectSite("East");
  EXPECT_EQ(cfg.GetCurrentSiteId(), 1);
  cfg.SelectSite("Nowhere");  // nothing changes
  EXPECT_EQ(cfg.GetCurrentSiteId(), 1);
  // This overload fills a record owned by the caller and reports by its result whether there was a
  // current site.
  SiteInfo copy;
  ASSERT_TRUE(cfg.GetCurrentSite(copy));
  EXPECT_EQ(copy.url, "http://east.example/login");
}

TEST_F(ConfigSites, SelectionDerivesTheLoginAddress) {
  // One address and the parts expected from it. Without a port the scheme decides, 443 for https
  // and 80 otherwise, and a missing path becomes "/".
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
    bool secure;
  };
  const Case cases[] = {
      {"http://h.example:8080/a/b", "h.example", 8080, "/a/b", false},
      {"https://h.example/api", "h.example", 443, "/api", true},
      {"https://h.example:8443", "h.example", 8443, "/", true},
      {"http://h.example", "h.example", 80, "/", false},
      {"http://h.example/a/", "h.example", 80, "/a/", false},
      {"h.example:81/x", "h.example", 81, "/x", false},
      // The scheme counts only as a prefix.
      {"h.example/x?next=https://y", "h.example", 80, "/x?next=https://y", false},
  };
  // Ids from 10 give login ports 6010 to 6016, none of which occurs in an address above. That
  // keeps GetLoginPort, taken from the address, apart from GetSitePort, taken from the site's
  // record.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string name = "site" + std::to_string(id);
    const int loginPort = 6000 + id;
    // The increment can sit among the arguments because name and loginPort were computed
    // beforehand and no other argument reads id.
    cfg.AddOrUpdateSite(id++, name, c.url, false, loginPort);
    cfg.SelectSite(name);
    EXPECT_EQ(cfg.GetLoginHost(), c.host);
    EXPECT_EQ(cfg.GetLoginPort(), c.port);
    EXPECT_EQ(cfg.GetLoginPath(), c.path);
    EXPECT_EQ(cfg.IsSecureLogin(), c.secure);
    EXPECT_EQ(cfg.GetUserInfo().siteUrl, c.url);
    EXPECT_EQ(cfg.GetSitePort(), loginPort);
  }
  EXPECT_EQ(cfg.GetSiteId(), 0);  // the selection leaves the user's site id alone
}

TEST_F(ConfigSites, RelayMessageServers) {
  // The outputs start with values of their own to prove that a failed lookup clears them;
  // GetOrvixServer below does the opposite and leaves them alone.
  std::string address = "x";
  int32_t port = 5;
  EXPECT_FALSE(cfg.GetVarnelMsg(address, port));  // site id 0 has none
  EXPECT_EQ(address, "");
  EXPECT_EQ(port, 0);
  cfg.SetSiteId(3);
  ASSERT_TRUE(cfg.GetVarnelMsg(address, port));  // from the file
  EXPECT_EQ(address, "10.1.1.1");
  EXPECT_EQ(port, 7001);
  // Id 3 replaces the loaded record and id 4 is new, hence two entries below and not three.
  cfg.AddOrUpdateVarnelMsg(3, "10.2.2.2", 7002);
  cfg.AddOrUpdateVarnelMsg(4, "10.4.4.4", 7004);
  ASSERT_TRUE(cfg.GetVarnelMsg(address, port));
  EXPECT_EQ(address, "10.2.2.2");
  EXPECT_EQ(port, 7002);
  EXPECT_EQ(cfg.GetVarnelMsgs().size(), 2u);
  EXPECT_EQ(QueryRows(userFile, "select address from varnelmsg"), "10.1.1.1");  // memory only
}

TEST_F(ConfigSites, OrvixServersAndAccounts) {
  cfg.AddOrvixServer(L"one", L"h1", 1, 2);
  cfg.AddOrvixServer(L"two", L"h2", 3, 4);
  std::wstring host = L"init";
  int32_t tcp = -1;
  int32_t udp = -1;
  // An index of -1 stands for the one stored by SetAspIndex. With two servers, 0 and 1 are the
  // valid values.
  cfg.SetAspIndex(2);
  cfg.GetOrvixServer(-1, host, tcp, udp);  // "aspindex" 2 is past the list: outputs untouched
  EXPECT_EQ(host, L"init");
  EXPECT_EQ(tcp, -1);
  cfg.SetAspIndex(1);
  cfg.GetOrvixServer(-1, host, tcp, udp);
  EXPECT_EQ(host, L"h2");
  EXPECT_EQ(tcp, 3);
  EXPECT_EQ(udp, 4);
  EXPECT_EQ(cfg.GetOrvixServerName(-1), L"two");
  EXPECT_EQ(cfg.GetOrvixServerName(0), L"one");
  EXPECT_EQ(cfg.GetOrvixServerName(5), L"");
  // Of the negative indexes tried, -1 follows the stored index while -2 is simply out of range and
  // gives an empty name.
  EXPECT_EQ(cfg.GetOrvixServerName(-2), L"");

  cfg.SetOrvixAccount(77, L"u", L"p");
  // A second account under the same key replaces the first.
  cfg.SetOrvixAccount(77, L"u2", L"p2");
  EXPECT_EQ(cfg.GetOrvixAccount(77), std::make_pair(std::wstring(L"u2"), std::wstring(L"p2")));
  EXPECT_EQ(cfg.GetOrvixAccount(78), std::make_pair(std::wstring(), std::wstring()));
}

TEST_F(ConfigSites, NetSiteInfoFirstLine) {
  EXPECT_EQ(cfg.ReadNetSiteInfo(), "");
  // The line ends before the CR LF, so neither character may appear in the result.
  WriteFile(program + "/net_site_info", "http://127.0.0.1:8886/siteinfo.xml\r\nsecond line\n");
  EXPECT_EQ(cfg.ReadNetSiteInfo(), "http://127.0.0.1:8886/siteinfo.xml");
  // A first line longer than 255 bytes is cut there; a missing file and an empty one both read as
  // empty text.
  WriteFile(program + "/net_site_info", std::string(300, 'a'));
  EXPECT_EQ(cfg.ReadNetSiteInfo(), std::string(255, 'a'));
  WriteFile(program + "/net_site_info", "");
  EXPECT_EQ(cfg.ReadNetSiteInfo(), "");
}

TEST_F(ConfigSites, HostIniOverridesOfTheCurrentSite) {
  // A null ini means that no file is written, and a null orvixHost means that no override server
  // is expected in the list.
  struct Case {
    const char* name;
    const char* ini;
    const char* ip;
    int port;
    bool noRelay;
    bool orvix;
    const wchar_t* orvixHost;
    int tport;
    int uport;
  };
  // The relay override counts only with both ip and port, so noRelay is false just in the rows
  // that have both. Missing Orvix ports become 33001, and "2abc" reads as 2. The "profile rules"
  // row combines a byte order mark, a section matched without regard to case or inner spaces, a
  // quoted value and a second [East] whose port=1 must not win. The last row offers 40 digits and
  // keeps 31.
  const Case cases[] = {
      {"no file", nullptr, "", 0, true, false, nullptr, 0, 0},
      {"another section", "[Other]\nip=1.2.3.4\nport=5\n", "", 0, true, false, nullptr, 0, 0},
      {"ip without port", "[East]\nip=1.2.3.4\n", "1.2.3.4", 0, true, false, nullptr, 0, 0},
      {"ip and port", "[East]\nip=1.2.3.4\nport=6000\n", "1.2.3.4", 6000, false, false, nullptr, 0, 0},
      {"orvix without ports", "[East]\norvix_ip=9.9.9.9\n", "", 0, true, true, L"9.9.9.9", 33001, 33001},
      {"orvix with ports", "[East]\norvix_ip=9.9.9.9\norvix_tport=1\norvix_uport=2abc\n", "", 0, true, true,
       L"9.9.9.9", 1, 2},
      {"profile rules", "\xEF\xBB\xBF; comment\r\n[ east ]\r\n  IP = \"1.2.3.4\" \r\nPort= 80x\r\n[East]\r\nport=1\r\n",
       "1.2.3.4", 80, false, false, nullptr, 0, 0},
      {"cut to 31", "[East]\nip=0123456789012345678901234567890123456789\nport=1\n", "0123456789012345678901234567890",
       1, false, false, nullptr, 0, 0},
  };
  cfg.AddOrUpdateSite(1, "East", "http://east.example", false, 8888);
  cfg.LoadHostIni();  // no current site yet: nothing is read
  // Still false here, whereas the first row below, a load with a current site but no file, turns
  // it true.
  EXPECT_FALSE(cfg.IsNoRelayOverride());
  cfg.SelectSite("East");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cfg lives through all rows, so each load must also drop what the previous row set, including
    // its override server.
    std::filesystem::remove(data + "/Host.ini");
    if (c.ini != nullptr) WriteHostIni(c.ini);
    cfg.LoadHostIni();
    EXPECT_EQ(cfg.GetRelayOverrideIp(), c.ip);
    EXPECT_EQ(cfg.GetRelayOverridePort(), c.port);
    EXPECT_EQ(cfg.IsNoRelayOverride(), c.noRelay);
    EXPECT_EQ(cfg.HasOrvixOverride(), c.orvix);
    const std::vector<OrvixServerInfo> servers = cfg.GetOrvixServers();
    // Stops the test on a wrong size, because servers[0] is read next.
    ASSERT_EQ(servers.size(), c.orvixHost ? 1u : 0u);
    if (c.orvixHost) {
      EXPECT_EQ(servers[0].name, c.orvixHost);
      EXPECT_EQ(servers[0].host, c.orvixHost);
      EXPECT_EQ(servers[0].tcpPort, c.tport);
      EXPECT_EQ(servers[0].udpPort, c.uport);
    }
  }
}

TEST_F(ConfigSites, RepeatedHostIniLoadsKeepOneOverrideServer) {
  cfg.AddOrUpdateSite(1, "East", "http://east.example", false, 8888);
  cfg.SelectSite("East");
  WriteHostIni("[East]\norvix_ip=9.9.9.9\n");
  // Loading twice from the same file, then once from a changed one, must replace the override
  // entry each time: one entry with the newest host and port, still ahead of the listed server.
  cfg.LoadHostIni();
  cfg.LoadHostIni();
  WriteHostIni("[East]\norvix_ip=8.8.8.8\norvix_tport=5\n");
  cfg.LoadHostIni();
  cfg.AddOrvixServer(L"listed", L"h", 1, 1);  // the site list's servers come after it
  const std::vector<OrvixServerInfo> servers = cfg.GetOrvixServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].host, L"8.8.8.8");
  EXPECT_EQ(servers[0].tcpPort, 5);
  EXPECT_EQ(servers[1].name, L"listed");
}

TEST(ProfileFile, ReadsByTheProfileRules) {
  testing_support::TempDir dir;
  const std::string ini = dir / "a.ini";
  // Covers a key before any section, an empty value, a line without "=", balanced and unbalanced
  // quotes, multi-byte text, signed numbers and a second section that differs from the first only
  // in case.
  WriteFile(ini,
            "top=1\n[A]\nempty=\nbare\nq1='single'\nq2=\"unbalanced\nmulti=\xE4\xB8\xAD\xE6\x96\x87\n"
            "neg=-42\nplus=+7\nspace=  12 34\n[a]\nlater=1\n");
  // A key that is present with an empty value gives empty text, not the default; the integer
  // reader below does fall back to its default for the same key.
  EXPECT_EQ(ReadProfileString(ini, "A", "empty", "def", 32), "");
  EXPECT_EQ(ReadProfileString(ini, "A", "bare", "def", 32), "");
  EXPECT_EQ(ReadProfileString(ini, "A", "q1", "", 32), "single");
  EXPECT_EQ(ReadProfileString(ini, "A", "q2", "", 32), "\"unbalanced");
  EXPECT_EQ(ReadProfileString(ini, "A", "missing", "def", 32), "def");
  EXPECT_EQ(ReadProfileString(ini, "A", "top", "def", 32), "def");
  EXPECT_EQ(ReadProfileString(ini, "A", "later", "def", 32), "def");  // only the first [a] is read
  // The size counts a terminator, so 4 leaves three characters, and the default is cut by the same
  // rule as a value.
  EXPECT_EQ(ReadProfileString(ini, "A", "missing", "defaultlong", 4), "def");
  // Size 5 leaves four bytes. The value is two characters of three bytes each, so the second does
  // not fit and is dropped whole.
  EXPECT_EQ(ReadProfileString(ini, "A", "multi", "", 5), "\xE4\xB8\xAD");  // cut on a character boundary
  EXPECT_EQ(ReadProfileInt(ini, "A", "empty", 9), 9);
  // Text without leading digits reads as 0, while an empty or missing value gives the default 9.
  EXPECT_EQ(ReadProfileInt(ini, "A", "q1", 9), 0);
  EXPECT_EQ(ReadProfileInt(ini, "A", "neg", 9), -42);
  EXPECT_EQ(ReadProfileInt(ini, "A", "plus", 9), 7);
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "12
  // 34" gives 12.
  EXPECT_EQ(ReadProfileInt(ini, "A", "space", 9), 12);
  EXPECT_EQ(ReadProfileInt(ini, "A", "missing", 9), 9);
  EXPECT_EQ(ReadProfileInt(dir / "none.ini", "A", "neg", 9), 9);
}
