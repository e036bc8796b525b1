/*
 * These tests pin down how the direct or channel connection of a site is kept in the "localagent"
 * setting, an XML text with one or more agent entries per site id. The fixture opens a
 * configuration on a fresh template and adds two sites; each test then selects a site, since the
 * current site decides which entries are read or written. Loading goes through a cache that
 * outlives a single call and is matched by site id, so a test must reset it wherever it wants the
 * text itself to be parsed again.
 */
#include <vector>

#include "foundation/config/local_agent.h"
#include "foundation/config/tests/config_fixture.h"

using namespace config_test;

TEST(Agent, DefaultsAndCopies) {
  CAgent agent;
  EXPECT_EQ(agent.GetName(), "Direct");
  EXPECT_EQ(agent.connectMode, 0);
  EXPECT_EQ(agent.GetIp(), "");
  EXPECT_EQ(agent.port, 0);
  agent.connectMode = 1;
  agent.name = "Line A";
  agent.address = "10.0.0.1";
  agent.port = 7000;
  agent.extraNumber = 3;
  agent.extraText = "x";
  agent.siteId = 9;
  // The list copy-constructs its elements, and the assignment below works on an object that
  // already exists, so both ways of copying have to carry the fields.
  const std::vector<CAgent> list{agent, CAgent()};
  CAgent copy;
  copy = list[0];
  EXPECT_EQ(copy.GetName(), "Line A");
  EXPECT_EQ(copy.GetIp(), "10.0.0.1");
  EXPECT_EQ(copy.port, 7000);
  EXPECT_EQ(copy.extraNumber, 3);
  EXPECT_EQ(copy.extraText, "x");
  EXPECT_EQ(copy.siteId, 9);
  EXPECT_EQ(list[1].GetName(), "Direct");
}

namespace {

// The cache is reached through free functions and not through the fixture, so it is cleared before
// and after a test; otherwise an agent cached for site 5 in one test could answer for site 5 in
// the next.
class LocalAgent : public ConfigFolders {
 protected:
  void SetUp() override {
    ConfigFolders::SetUp();
    MakeTemplate();
    cfg = CConfigDb::Instance();
    cfg->BeepOn();
    cfg->AddOrUpdateSite(5, "Five", "http://five.example", false, 8888);
    cfg->AddOrUpdateSite(6, "Six", "http://six.example", false, 8888);
    ResetLocalAgentCache();
  }
  void TearDown() override {
    ResetLocalAgentCache();
    // The object is closed and destroyed while the folder variables are still set; the base class
    // unsets them last.
    cfg->Close();
    CConfigDb::Destroy();
    ConfigFolders::TearDown();
  }
  CConfigDb* cfg = nullptr;
};

}  // namespace

TEST_F(LocalAgent, SiteZeroMatchesTheFreshCache) {
  cfg->SetLocalAgent("<AgentInfo><agent siteid=\"0\" connectmode=\"channel\" name=\"Z\" ip=\"1.1.1.1\" port=\"1\"/>"
                     "</AgentInfo>");
  const CAgent agent = LoadLocalAgent();  // no current site: id 0, as the cache's
  EXPECT_EQ(agent.GetName(), "Direct");
  EXPECT_EQ(agent.connectMode, 0);
}

TEST_F(LocalAgent, EntriesOfTheCurrentSite) {
  cfg->SelectSite("Five");
  EXPECT_EQ(LoadLocalAgent().GetName(), "Direct");  // nothing stored
  // For site 5 the matching entries are applied in order, so the last name, address and port win.
  // Numbers are read up to the first character that is not a digit: "5x" matches site 5 and
  // "52abc" gives port 52.
  cfg->SetLocalAgent(
      "<AgentInfo>"
      "<agent siteid=\"6\" connectmode=\"channel\" name=\"Other\" ip=\"6.6.6.6\" port=\"66\"/>"
      "<agent siteid=\"5\" connectmode=\"channel\" name=\"First\" ip=\"5.5.5.1\" port=\"51\"/>"
      "<agent siteid=\"5x\" connectmode=\"direct\" name=\"Last\" ip=\"5.5.5.2\" port=\"52abc\"/>"
      "</AgentInfo>");
  CAgent agent = LoadLocalAgent();  // no entry was found before: the setting is read again
  EXPECT_EQ(agent.siteId, 5);
  EXPECT_EQ(agent.connectMode, 1);  // a later "direct" does not reset the mode
  EXPECT_EQ(agent.GetName(), "Last");
  EXPECT_EQ(agent.GetIp(), "5.5.5.2");
  EXPECT_EQ(agent.port, 52);

  cfg->SelectSite("Six");
  // No reset is needed here, because the cached agent belongs to site 5 and the current site is
  // now 6. The mode is compared with case, so "Channel" leaves it at 0, and "x1" has no leading
  // digit, so the port is 0.
  cfg->SetLocalAgent("<AgentInfo><agent siteid=\"6\" connectmode=\"Channel\" name=\"S\" ip=\"h\" port=\"x1\"/>"
                     "</AgentInfo>");
  agent = LoadLocalAgent();
  EXPECT_EQ(agent.connectMode, 0);
  EXPECT_EQ(agent.port, 0);
  EXPECT_EQ(agent.GetName(), "S");

  cfg->SetLocalAgent("not xml at all");
  // Without this the agent cached for site 6 would be returned and the unreadable text never
  // looked at.
  ResetLocalAgentCache();
  EXPECT_EQ(LoadLocalAgent().GetName(), "Direct");
}

TEST_F(LocalAgent, SavingIntoAnEmptySettingAndBack) {
  cfg->SelectSite("Five");
  CAgent agent;
  agent.connectMode = 1;
  agent.name = "Line \xE4\xB8\x80 & <1>";
  agent.address = "10.0.0.5";
  agent.port = 7100;
  agent.siteId = 5;
  SaveLocalAgent(agent);
  // An empty setting gets a whole new document with its own line ends; markup characters in the
  // name are escaped, while its UTF-8 bytes stay as they are.
  EXPECT_EQ(cfg->GetLocalAgent(),
            "<AgentInfo>\r\n"
            "<agent siteid=\"5\" connectmode=\"channel\" name=\"Line \xE4\xB8\x80 &amp; &lt;1&gt;\" ip=\"10.0.0.5\" "
            "port=\"7100\"/>\r\n"
            "</AgentInfo>\r\n");
  EXPECT_EQ(MainValue(userFile, "localagent"), "");  // memory only

  const CAgent cached = LoadLocalAgent();
  EXPECT_EQ(cached.GetName(), agent.name);
  EXPECT_EQ(cached.port, 7100);
  ResetLocalAgentCache();
  const CAgent read = LoadLocalAgent();  // and from the text itself
  EXPECT_EQ(read.GetName(), agent.name);
  EXPECT_EQ(read.GetIp(), "10.0.0.5");
  EXPECT_EQ(read.connectMode, 1);
  EXPECT_EQ(read.port, 7100);

  cfg->SaveConfig();
  EXPECT_EQ(MainValue(userFile, "localagent"), cfg->GetLocalAgent());
}

TEST_F(LocalAgent, SavingUpdatesEveryEntryOfTheSiteAndAddsForAnother) {
  cfg->SetLocalAgent(
      "<AgentInfo>"
      "<agent siteid=\"5\" connectmode=\"channel\" name=\"A\" ip=\"1\" port=\"1\"/>"
      "<agent siteid=\"6\" connectmode=\"channel\" name=\"B\" ip=\"2\" port=\"2\"/>"
      "<agent siteid=\"5\" connectmode=\"channel\" name=\"C\" ip=\"3\" port=\"3\"/>"
      "</AgentInfo>");
  cfg->SelectSite("Five");
  CAgent agent;
  agent.name = "D";
  agent.address = "4";
  agent.port = 4;
  agent.siteId = 99;  // the document takes the current site's id
  SaveLocalAgent(agent);
  // Both entries of site 5 are rewritten, mode 0 becomes "direct", and the entry of site 6 keeps
  // its values and place.
  EXPECT_EQ(cfg->GetLocalAgent(),
            "<AgentInfo>"
            "<agent siteid=\"5\" connectmode=\"direct\" name=\"D\" ip=\"4\" port=\"4\"/>"
            "<agent siteid=\"6\" connectmode=\"channel\" name=\"B\" ip=\"2\" port=\"2\"/>"
            "<agent siteid=\"5\" connectmode=\"direct\" name=\"D\" ip=\"4\" port=\"4\"/>"
            "</AgentInfo>");
  // The cache holds the agent as given; its site id is not the current site's, so the text is read.
  const CAgent loaded = LoadLocalAgent();
  EXPECT_EQ(loaded.siteId, 5);
  EXPECT_EQ(loaded.GetName(), "D");
  EXPECT_EQ(loaded.connectMode, 0);

  cfg->SelectSite("Six");
  ResetLocalAgentCache();
  EXPECT_EQ(LoadLocalAgent().GetName(), "B");
  cfg->AddOrUpdateSite(7, "Seven", "http://seven.example", false, 8888);
  cfg->SelectSite("Seven");
  // The default agent carries site id 0, yet the entry is added under 7, the id of the current
  // site.
  SaveLocalAgent(CAgent());
  ResetLocalAgentCache();
  const CAgent seven = LoadLocalAgent();
  EXPECT_EQ(seven.siteId, 7);
  EXPECT_EQ(seven.GetName(), "Direct");
  EXPECT_NE(cfg->GetLocalAgent().find("<agent siteid=\"7\" connectmode=\"direct\" name=\"Direct\" ip=\"\" port=\"0\"/>"),
            std::string::npos);
}
