/*
 * These tests cover the settings as seen through one open configuration: reading and setting
 * values in memory, saving them to the user's file, and reading them back with a second object. A
 * set changes memory only; SaveConfig writes a fixed group of names, and SaveMainItemInfo writes a
 * single one at once. The password follows its own rules, being stored encoded with the key from
 * the settings and only if it is to be remembered.
 */
#include <filesystem>

#include "foundation/config/tests/config_fixture.h"

using namespace config_test;

namespace {

class ConfigSettings : public ConfigFolders {
 protected:
  void Start(const std::string& extra = "") {
    MakeTemplate(extra);
    cfg.BeepOn();
  }
  void TearDown() override {
    // Some tests have closed the object themselves, so Close has to accept a second call.
    cfg.Close();
    ConfigFolders::TearDown();
  }
  // Built together with the fixture, before SetUp has set the folders, so the file can only be
  // opened later, by Start.
  CConfigDb cfg;
};

// The settings the program reads, with the ones SaveConfig writes back.
const char* const kSavedNames[] = {"localsavepath", "trafficpolicy", "debugtype", "bandwidth", "compress",
                                   "material", "showplugin", "defaultsite", "isrembered", "projectdir",
                                   "localagent", "defaultengine", "transferpathtype", "transferpathtype2",
                                   "aspindex", "limitsendspeed", "limitrecvspeed", "maxsendspeed",
                                   "maxrecvspeed", "language", "showautoupload"};
const char* const kTemplateOnlyNames[] = {"crurl", "busememoryzip"};

}  // namespace

TEST_F(ConfigSettings, NumbersAndMissingNames) {
  // Shows the number rules: leading digits count, so "12abc" is 12; leading space and a sign are
  // accepted; and 99999999999, which does not fit 32 bits, is held at INT32_MAX.
  Start("insert into main(name, value) values('digits', '12abc');"
        "insert into main(name, value) values('negative', ' -3');"
        "insert into main(name, value) values('huge', '99999999999');");
  bool found = true;
  EXPECT_EQ(cfg.GetMainInt("nosuchname", found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(cfg.GetMainInt("localsavepath", found), 0);  // an empty value
  EXPECT_TRUE(found);
  EXPECT_EQ(cfg.GetMainInt("digits"), 12);
  EXPECT_EQ(cfg.GetMainInt("negative"), -3);
  EXPECT_EQ(cfg.GetMainInt("huge"), INT32_MAX);

  cfg.SetMainInt("nosuchname", 5);
  cfg.SetMainValue("nosuchname", "x");
  EXPECT_EQ(cfg.GetMainValue("nosuchname", found), "");
  EXPECT_FALSE(found);
  // Setting an unknown name adds nothing, so memory still has as many items as the file has rows.
  EXPECT_EQ(std::to_string(cfg.GetMainItems().size()), QueryRows(userFile, "select count(*) from main"));

  cfg.SetMainInt("maxsendspeed", -12);
  EXPECT_EQ(cfg.GetMainValue("maxsendspeed"), "-12");
  EXPECT_EQ(MainValue(userFile, "maxsendspeed"), "1024");  // memory only until saved
}

TEST_F(ConfigSettings, EverySettingReadsAndWritesThroughTheAccessors) {
  Start();
  for (const char* name : kSavedNames) {
    bool found = false;
    cfg.GetMainValue(name, found);
    EXPECT_TRUE(found) << name << " is missing from the template";
  }
  for (const char* name : kTemplateOnlyNames) {
    bool found = false;
    cfg.GetMainValue(name, found);
    EXPECT_TRUE(found) << name << " is missing from the template";
  }
  int n = 100;
  // Each name gets its own number by its place in the list: "isrembered" 108, "defaultengine" 111,
  // "maxrecvspeed" 118, "language" 119. The checks below rely on these, so inserting a name in the
  // middle shifts them.
  for (const char* name : kSavedNames) cfg.SetMainInt(name, n++);
  cfg.SetLocalAgent("<AgentInfo/>");
  cfg.SetTransferPathType(1);
  cfg.SetTransferPathType2(0);
  cfg.SetAspIndex(3);
  EXPECT_EQ(cfg.GetLocalAgent(), "<AgentInfo/>");
  EXPECT_EQ(cfg.GetMainInt("transferpathtype"), 1);
  EXPECT_EQ(cfg.GetMainInt("transferpathtype2"), 0);
  EXPECT_EQ(cfg.GetMainInt("aspindex"), 3);
  EXPECT_EQ(cfg.GetDefaultEngine(), 111);
  EXPECT_EQ(cfg.GetLanguage(), 119);
  cfg.SetUserName("alice");
  cfg.SetPassword("secret");
  cfg.SetLoginUserId("9001");
  cfg.SaveConfig();
  // The saved id is the one this process reads from now on, not the one the file held at its start.
  EXPECT_EQ(cfg.GetSavedUserId(), "9001");
  // The value changes in memory only, and the save that follows must leave the file's row alone;
  // the second object below therefore reads the template's address.
  cfg.SetMainValue("crurl", "http://elsewhere");  // not saved by SaveConfig
  cfg.SaveConfig();
  cfg.Close();

  CConfigDb again;
  again.BeepOn();
  EXPECT_EQ(again.GetSavedUserId(), "9001");
  EXPECT_EQ(again.GetUserName(), "alice");
  EXPECT_EQ(again.GetPassword(), "secret");  // "isrembered" was set to a number not 0
  EXPECT_EQ(again.GetLocalAgent(), "<AgentInfo/>");
  EXPECT_EQ(again.GetMainInt("aspindex"), 3);
  EXPECT_EQ(again.GetMainInt("maxrecvspeed"), 118);
  EXPECT_EQ(again.GetMainValue("crurl"), "https://127.0.0.1:8887/");
  EXPECT_EQ(MainValue(userFile, "password"), EncodeStoredPassword("secret"));
  again.Close();
}

TEST_F(ConfigSettings, PasswordIsStoredOnlyWhenRemembered) {
  Start();
  cfg.SetPassword("secret");
  cfg.SetMainInt("isrembered", 0);
  cfg.SaveConfig();
  // Saving with "isrembered" at 0 clears the stored password, while the one in memory stays, so it
  // can still be written once the setting is turned on again.
  EXPECT_EQ(MainValue(userFile, "password"), "");
  EXPECT_EQ(cfg.GetPassword(), "secret");  // the record keeps it for this run
  cfg.SetMainInt("isrembered", 1);
  cfg.SaveConfig();
  EXPECT_EQ(MainValue(userFile, "password"), EncodeStoredPassword("secret"));
}

TEST_F(ConfigSettings, CodecKeyComesFromItsSetting) {
  const std::string key = "11111111112222222222";
  Start("update main set value='" + key + "' where name='passwordkey';");
  cfg.SetMainInt("isrembered", 1);
  cfg.SetPassword("secret");
  cfg.SaveConfig();
  EXPECT_EQ(cfg.GetStoredPasswordKey(), key);
  EXPECT_EQ(MainValue(userFile, "password"), EncodeStoredPassword("secret", key));
  // The default key must give a different text, otherwise the check above would pass even if the
  // setting were ignored.
  EXPECT_NE(MainValue(userFile, "password"), EncodeStoredPassword("secret"));
  cfg.Close();
  CConfigDb again;
  again.BeepOn();
  EXPECT_EQ(again.GetPassword(), "secret");
  // A key of the wrong form is not used; the default key takes its place.
  again.SetMainValue("passwordkey", "not twenty digits");
  EXPECT_EQ(again.GetStoredPasswordKey(), kDefaultStoredPasswordKey);
  again.Close();
}

TEST_F(ConfigSettings, DuplicateNamesUseTheFirstRowAndSaveBoth) {
  // The template already has a "language" row, so this adds a second one behind it. Reads answer
  // from the first, hence 0 and not 7.
  Start("insert into main(name, value) values('language', '7');");
  EXPECT_EQ(cfg.GetLanguage(), 0);
  cfg.SetMainInt("language", 1);
  EXPECT_EQ(cfg.GetLanguage(), 1);
  const std::vector<MainItem> items = cfg.GetMainItems();
  int languages = 0;
  for (const MainItem& item : items) languages += item.name == "language";
  EXPECT_EQ(languages, 2);
  // The write selects by name, so both rows change and the query gives "1|1".
  cfg.SaveMainItemInfo("language", "1");
  EXPECT_EQ(MainValue(userFile, "language"), "1|1");
}

TEST_F(ConfigSettings, SaveMainItemInfoOfAMissingNameOrWithoutAFile) {
  Start();
  // The whole table is taken in id order, so a changed, added or lost row would show.
  const std::string before = QueryRows(userFile, "select name || '=' || value from main order by id");
  cfg.SaveMainItemInfo("nosuchname", "x");
  EXPECT_EQ(QueryRows(userFile, "select name || '=' || value from main order by id"), before);

  CConfigDb never;  // never opened: nothing is written and nothing fails
  never.SaveMainItemInfo("user", "x");
  never.SaveConfig();
  EXPECT_EQ(MainValue(userFile, "user"), "");
}

TEST_F(ConfigSettings, ValuesWithQuotesAreStoredAsGiven) {
  Start();
  // Pasted into an SQL text, the quote would end the value, the condition would point at the
  // "user" row and "--" would cut off the rest. The checks show that the text is stored whole and
  // that "user" stays empty.
  const std::string tricky = "x' where name='user'; --";
  cfg.SaveMainItemInfo("localsavepath", tricky);
  EXPECT_EQ(MainValue(userFile, "localsavepath"), tricky);
  EXPECT_EQ(MainValue(userFile, "user"), "");
}
