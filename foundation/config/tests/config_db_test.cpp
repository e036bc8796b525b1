/*
 * Each test builds a template and, where wanted, a user's file from SQL, runs a start-up through
 * BeepOn or UpdateDB, and then checks both the object's answers and the file on disk. The start-up
 * compares the two files: with equal version and language the user's file is used as it is,
 * otherwise a new file takes its place and chosen settings are carried over. The other tests cover
 * the ways this can go wrong, where the user's file has to survive. Files are inspected through
 * separate connections, mostly after Close.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "foundation/base/logger.h"
#include "foundation/config/tests/config_fixture.h"

using namespace config_test;

namespace {

// A user's file as an earlier program left it: the template of its time with the user's own values.
std::string OldUserSql(const char* remembered = "1") {
  // The values are chosen to differ from what a new file holds, so a carried setting can be told
  // from a reset one. "oldonly" is a name the template lacks. Statements run in order, so a caller
  // can append further updates that override these.
  return TemplateSql() +
         "update main set value='bob' where name='user';"
         "update main set value='" + EncodeStoredPassword("pw1") + "' where name='password';"
         "update main set value='" + remembered + "' where name='isrembered';"
         "update main set value='42' where name='defaultsite';"
         "update main set value='7' where name='userid';"
         "update main set value='1' where name='language';"
         "update main set value='1' where name='defaultengine';"
         "update main set value='/home/bob/out' where name='localsavepath';"
         "insert into main(name, value) values('oldonly', 'x');"
         "insert into varnelmsg values(42, '10.0.0.1', 9000);"
         "insert into _3dexedir values(1, '/opt/render', '3d');"
         "insert into _3dexedir values(2, '/opt/other', '3d');";
}

// The mask drops the file-type bits and keeps the permissions. If stat fails, the zeroed structure
// makes the result 0, which matches no expected mode.
int Mode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class ConfigStartup : public ConfigFolders {};

}  // namespace

// One start of the program for each state the user's file can be found in.
TEST_F(ConfigStartup, StartupCases) {
  // Expected values are compared as query text, so "" stands for an empty value as well as for a
  // missing row, and several rows are joined with "|".
  struct Case {
    const char* name;
    const char* userSql;  // null: no user file; "corrupt": not a database
    const char* templateExtra;
    const char* remembered;
    // Expected afterwards, in the file:
    const char* user;
    const char* password;  // the clear password the file holds (scrambled there)
    const char* userid;
    const char* defaultsite;
    const char* localsavepath;
    const char* oldonly;
    const char* varnel;
    const char* exedirs;
    const char* language;
  };
  // A changed version keeps the default site 42, while a changed language resets it to 0. Both
  // carry the name, the save path and the render folders, and both drop the user id, the "oldonly"
  // row and the message servers. The password is carried only when "isrembered" is not 0.
  const Case cases[] = {
      {"no user file", nullptr, "", "1", "", "", "", "0", "", "", "", "", "en"},
      {"same template", "old", "", "1", "bob", "pw1", "7", "42", "/home/bob/out", "x", "10.0.0.1", "/opt/render|/opt/other", "en"},
      {"language changed", "old", "update language set language='zh';", "1", "bob", "pw1", "", "0", "/home/bob/out", "",
       "", "/opt/render|/opt/other", "zh"},
      {"version changed", "old", "update version set version='2.0.0.0';", "1", "bob", "pw1", "", "42", "/home/bob/out",
       "", "", "/opt/render|/opt/other", "en"},
      {"password not remembered", "old", "update version set version='2.0.0.0';", "0", "bob", "", "", "42",
       "/home/bob/out", "", "", "/opt/render|/opt/other", "en"},
      {"setting missing from the template", "old",
       "update version set version='2.0.0.0'; delete from main where name='localsavepath';", "1", "bob", "pw1", "", "42",
       "", "", "", "/opt/render|/opt/other", "en"},
      {"corrupt user file", "corrupt", "", "1", "", "", "", "0", "", "", "", "", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path());
    // The fixture's own SetUp ran just once, so it is called again to recreate the folders that
    // were removed after the previous case.
    SetUp();
    MakeTemplate(c.templateExtra);
    if (c.userSql != nullptr && std::string(c.userSql) == "corrupt") {
      std::filesystem::create_directories(data);
      // A run of 'z' has no SQLite header, so the file exists but cannot be read as a database.
      testing_support::WriteFile(userFile, std::string(8192, 'z'));
    } else if (c.userSql != nullptr) {
      MakeUserFile(OldUserSql(c.remembered));
    }

    CConfigDb cfg;
    cfg.BeepOn();
    cfg.Close();

    EXPECT_EQ(MainValue(userFile, "user"), c.user);
    EXPECT_EQ(DecodeStoredPassword(MainValue(userFile, "password").c_str()), c.password);
    EXPECT_EQ(MainValue(userFile, "userid"), c.userid);
    EXPECT_EQ(MainValue(userFile, "defaultsite"), c.defaultsite);
    EXPECT_EQ(MainValue(userFile, "localsavepath"), c.localsavepath);
    EXPECT_EQ(MainValue(userFile, "oldonly"), c.oldonly);
    EXPECT_EQ(QueryRows(userFile, "select address from varnelmsg"), c.varnel);
    EXPECT_EQ(QueryRows(userFile, "select exedir from _3dexedir order by id"), c.exedirs);
    EXPECT_EQ(QueryRows(userFile, "select language from language"), c.language);
    EXPECT_EQ(cfg.GetVersion(), QueryRows(templateFile, "select version from version"));
    // In memory: what the file holds; the user id is "0" until a login.
    EXPECT_EQ(cfg.GetUserName(), c.user);
    EXPECT_EQ(cfg.GetPassword(), c.password);
    EXPECT_EQ(cfg.GetLoginUserIdText(), "0");
    EXPECT_EQ(cfg.GetSiteId(), atoi(c.defaultsite));
    // With the same template the file stays the one the test itself created, so its mode comes
    // from the test's process and says nothing about the start-up.
    if (std::string(c.name) != "same template") {
      EXPECT_EQ(Mode(userFile), 0600);  // made by the start-up
    }
    // Nothing is left beside the file.
    int entries = 0;
    // Adds one for each name other than the user's file, so a leftover ".new" file or journal
    // would show.
    for (const auto& e : std::filesystem::directory_iterator(data)) entries += e.path().filename() != "tovconfig.dat";
    EXPECT_EQ(entries, 0);
  }
}

TEST_F(ConfigStartup, SecondStartFindsTheMigratedFileUnchanged) {
  MakeTemplate("update version set version='2.0.0.0';");
  MakeUserFile(OldUserSql());
  {
    CConfigDb first;
    first.BeepOn();
    EXPECT_EQ(first.GetMainValue("localsavepath"), "/home/bob/out");
    first.SetUserName("bob2");
    first.SaveConfig();
    first.Close();
  }
  // The file now has the template's version, so the second start must take it as it is. Another
  // replacement would bring back the template's "crurl" and lose the marker.
  MakeDb(userFile, "update main set value='marker' where name='crurl';");  // no migration would keep it
  CConfigDb second;
  second.BeepOn();
  EXPECT_EQ(second.GetMainValue("crurl"), "marker");
  EXPECT_EQ(second.GetUserName(), "bob2");
  EXPECT_EQ(second.GetPassword(), "pw1");
  EXPECT_EQ(second.GetMainValue("localsavepath"), "/home/bob/out");
  EXPECT_EQ(second.GetInitialDefaultEngine(), 1);
  EXPECT_EQ(second.GetLoadedDefaultEngine(), 1);
  second.Close();
}

// The stored password depends on the key. Copying the stored text unchanged would leave it encoded
// with the 1s key in a file that names the 2s key, so it has to be decoded with the old key and
// encoded again with the new one.
TEST_F(ConfigStartup, CarriedPasswordTakesTheKeyOfTheNewTemplate) {
  const std::string oldKey = "11111111111111111111";
  MakeTemplate("update version set version='2.0.0.0'; update main set value='22222222222222222222' "
               "where name='passwordkey';");
  MakeUserFile(OldUserSql() + "update main set value='" + EncodeStoredPassword("pw1", oldKey) +
               "' where name='password'; update main set value='" + oldKey + "' where name='passwordkey';");
  CConfigDb cfg;
  cfg.BeepOn();
  EXPECT_EQ(cfg.GetPassword(), "pw1");
  EXPECT_EQ(MainValue(userFile, "password"), EncodeStoredPassword("pw1", "22222222222222222222"));
  cfg.Close();
}

TEST_F(ConfigStartup, FileThatCannotBeReadNowIsKept) {
  MakeTemplate("update version set version='2.0.0.0';");
  MakeUserFile(OldUserSql());
  // The short wait keeps the test from sitting through the full busy timeout while the lock is
  // held.
  sqlite3provider::SQLiteConnection::SetBusyTimeoutForTest(50);
  {
    sqlite3provider::SQLiteConnection holder(userFile);
    holder.Open();
    // An exclusive transaction keeps the start-up from reading the file. A locked file is not a
    // corrupt one: replacing it would lose the user's settings, although the version difference
    // would otherwise call for a new file.
    holder.Exec("BEGIN EXCLUSIVE;");
    CConfigDb cfg;
    cfg.UpdateDB();
    holder.Exec("ROLLBACK;");
  }
  // The timeout is shared by later connections, so it is put back before the file is inspected and
  // before other tests run.
  sqlite3provider::SQLiteConnection::SetBusyTimeoutForTest(sqlite3provider::SQLiteConnection::kBusyTimeoutMs);
  EXPECT_EQ(MainValue(userFile, "oldonly"), "x");
  EXPECT_EQ(MainValue(userFile, "userid"), "7");
  EXPECT_EQ(QueryRows(userFile, "select version from version"), "1.0.0.1");
  EXPECT_FALSE(std::filesystem::exists(userFile + ".new"));
}

// A template that cannot be used, or a new file the old settings could not be written into, must never
// take the place of the user's file.
TEST_F(ConfigStartup, ADamagedTemplateOrAFailedCarryKeepsTheUserFile) {
  struct Case {
    const char* name;
    std::function<void()> makeTemplate;
  };
  const Case cases[] = {
      {"random bytes", [&] {
         // The bytes follow from the index, so each run gets the same file. Index 0 gives 0 and
         // index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187; this is not an SQLite
         // header.
         std::string bytes(16384, '\0');
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
         testing_support::WriteFile(templateFile, bytes);
       }},
      {"cut short", [&] {
         MakeTemplate("update version set version='2.0.0.0';");
         const std::string whole = testing_support::ReadFile(templateFile);
         // The first half keeps a valid header, so the damage only shows once the missing pages
         // are needed.
         testing_support::WriteFile(templateFile, whole.substr(0, whole.size() / 2));
       }},
      {"empty", [&] { testing_support::WriteFile(templateFile, ""); }},
      {"no language table", [&] { MakeTemplate("drop table language;"); }},
      // Every write of the carry-over fails: nothing of the old settings would reach the new file.
      {"writes refused", [&] {
         // The trigger is created last and watches only "main", so building the template succeeds
         // and just the later updates of that table are refused.
         MakeTemplate("update version set version='2.0.0.0';"
                      "create trigger refuse before update on main begin select raise(abort, 'read only'); end;");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path());
    SetUp();
    MakeUserFile(OldUserSql());
    // The raw bytes are kept because SQLite changes its header on a write; even storing the same
    // values again would be noticed.
    const std::string before = testing_support::ReadFile(userFile);
    c.makeTemplate();
    {
      CConfigDb cfg;
      cfg.BeepOn();
      EXPECT_EQ(cfg.GetUserName(), "bob");
      EXPECT_EQ(cfg.GetMainValue("localsavepath"), "/home/bob/out");
      cfg.Close();
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files.
    EXPECT_TRUE(testing_support::ReadFile(userFile) == before) << "the user's file was changed";
    EXPECT_FALSE(std::filesystem::exists(userFile + ".new"));
  }
}

TEST_F(ConfigStartup, MissingTemplate) {
  // With a user file: it stays, and its settings are used; the program folder gets no file.
  MakeUserFile(OldUserSql());
  {
    CConfigDb cfg;
    cfg.BeepOn();
    EXPECT_EQ(cfg.GetUserName(), "bob");
    EXPECT_EQ(cfg.GetMainValue("oldonly"), "x");
    cfg.Close();
  }
  // SQLite by default creates a missing file when it is opened, so merely looking for the template
  // could leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(templateFile));

  // Without one: the start goes on with an empty file, and every setting reads as absent.
  std::filesystem::remove(userFile);
  CConfigDb cfg;
  cfg.BeepOn();
  // Starts as true so that the check below proves the call cleared it.
  bool found = true;
  EXPECT_EQ(cfg.GetMainValue("language", found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(cfg.GetLoginUserId(), 0);
  cfg.SaveConfig();  // logs its failures and goes on
  cfg.Close();
}

TEST_F(ConfigStartup, StartsFromTheProgramFolderAsBuilt) {
  // This replaces the temporary program folder before anything has looked it up, as SetUp cleared
  // the cached folders. The user's folder stays the temporary one, so the built folder serves only
  // as the template's source.
  setenv("CORVANE_PROGRAM_DIR", CORVANE_BUILT_DIST_DIR, 1);
  CConfigDb cfg;
  cfg.BeepOn();
  EXPECT_EQ(cfg.GetVersion(), "1.0.0.1");
  EXPECT_EQ(cfg.GetMainValue("crurl"), "https://127.0.0.1:8887/");
  EXPECT_EQ(cfg.GetStoredPasswordKey(), kDefaultStoredPasswordKey);
  EXPECT_EQ(cfg.ReadNetSiteInfo(), "http://127.0.0.1:8886/siteinfo.xml");
  cfg.Close();
  EXPECT_EQ(MainValue(userFile, "showautoupload"), "1");
}

TEST_F(ConfigStartup, ReachedThroughTheSingleton) {
  MakeTemplate();
  CConfigDb* cfg = CConfigDb::Instance();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(CConfigDb::Instance(), cfg);
  cfg->BeepOn();
  EXPECT_EQ(cfg->GetVersion(), "1.0.0.1");
  EXPECT_EQ(cfg->GetMainValue("showautoupload"), "1");
  cfg->Close();
  // The singleton would otherwise live on into other tests of the same process, with the folders
  // of this one.
  CConfigDb::Destroy();
  EXPECT_FALSE(CConfigDb::Exists());
}

TEST_F(ConfigStartup, MigrationIsLoggedWithoutThePassword) {
  // The changed language forces a replacement, so the password passes through the carry-over and,
  // with SaveConfig, through a save while logging is on.
  MakeTemplate("update language set language='zh';");
  MakeUserFile(OldUserSql());
  ASSERT_TRUE(CLogger::Instance()->Start(6));
  {
    CConfigDb cfg;
    cfg.BeepOn();
    cfg.SaveConfig();
    cfg.Close();
  }
  CLogger::Instance()->Stop();
  // The folder name has to be fetched before Destroy, and the files are read after Stop has ended
  // the logging.
  const std::string day = CLogger::Instance()->DayFolder();
  CLogger::Destroy();
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(day)) log += testing_support::ReadFile(e.path().string());
  EXPECT_NE(log.find("[<CConfigDb::BeepOn>-"), std::string::npos) << log;
  EXPECT_NE(log.find("Language not same"), std::string::npos);
  EXPECT_NE(log.find("configDb ok."), std::string::npos);
  // Neither the clear password nor its stored form may appear, since the stored form can be
  // decoded again.
  EXPECT_EQ(log.find("pw1"), std::string::npos);
  EXPECT_EQ(log.find(EncodeStoredPassword("pw1")), std::string::npos);
}
