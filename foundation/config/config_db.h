#pragma once
// The process-wide configuration of the main program. The user's file "tovconfig.dat" (per-user data
// folder) is a copy of the template "config.dat" (program folder) and is migrated into a fresh copy
// when the template's version or language changes. Its tables are loaded into memory at start-up;
// every get and set works on memory, and only SaveConfig and SaveMainItemInfo write the file (and the
// memory with it, so that a saved value is the one read afterwards).
//
// Pool threads (logins, the site-list parse) write the user record, the sites and the relay servers
// while the user-interface thread reads them, so every operation holds the object's lock and hands out
// copies. Site records live in stable storage: a pointer to one stays valid for the object's life.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/singleton.h"
#include "foundation/config/site_info.h"
#include "foundation/config/user_info.h"
#include "foundation/sqlite/sqlite_db.h"
#include "platform/sync/critical_section.h"

// One row of the table main, in column order.
struct MainItem {
  int32_t id = 0;
  std::string name;
  std::string value;
  std::string text;
};

// One row of _3dexedir, carried by the migration only.
struct ExeDirItem {
  int32_t id = 0;
  std::string exedir;
  std::string type;
};

// 0 when the path does not exist, 1 for a folder, 2 for anything else (a file).
int GetPathType(const std::wstring& path);

// A number read the way the C library's atoi reads it: blanks, a sign, leading digits; 0 without digits.
int32_t LeadingInt(const std::string& text);
// A port read back from a file: a whole number from 1 to 65535, else 0 (no port), whatever the text
// holds (a real, a number past any integer, not a number).
int32_t BoundedPort(const std::string& text);

class CConfigDb : public CSqliteDb, public TSingleton<CConfigDb> {
 public:
  static constexpr char kUserFileName[] = "tovconfig.dat";
  static constexpr char kTemplateFileName[] = "config.dat";
  static constexpr char kHostIniName[] = "Host.ini";
  static constexpr char kNetSiteInfoName[] = "net_site_info";
  // Setting that holds the stored-password codec's key (default kDefaultStoredPasswordKey).
  static constexpr char kPasswordKeySetting[] = "passwordkey";

  // How far the migration got with the user's previous file.
  enum class OldData {
    kRead,      // its settings were read and are carried over
    kUnusable,  // it holds no settings table a program could read (not a database, corrupt, empty)
    kFailed,    // it could not be read now (locked, I/O): it must stay as it is
  };

  CConfigDb();
  ~CConfigDb() override;

  // ---- files, loading and migration ----
  void BeepOn();
  bool InitConfig(const std::wstring& path);
  void ReadMain();
  void ReadVarnelMsg();
  void ReadVersion();
  std::string ReadDbVersion(const std::wstring& path);
  std::string ReadLanguage(const std::wstring& path);
  bool IsVersionSame();
  bool IsLanguageSame();
  void UpdateDB();
  OldData ReadOldData(const std::wstring& path);
  // True only when every write reached the file.
  bool SaveOldData(const std::wstring& path);
  bool SaveExedir();
  bool SaveConfig(CConfigDb* db);
  bool SaveConfig() { return SaveConfig(this); }
  // False when the write failed; a name without a row changes nothing and is no failure.
  bool SaveMainItemInfo(const std::string& name, const std::string& value);
  // A template a migration may copy: it opens, passes SQLite's check and has the tables the program
  // reads. A damaged one would have no language and pass for a language change, wiping the user's file.
  static bool IsTemplateUsable(const std::wstring& path);
  std::string GetVersion() const;
  std::string GetTemplateLanguage() const;

  // The user's file and the template, from the platform's folders.
  static std::wstring UserFilePath();
  static std::wstring TemplateFilePath();

  // ---- settings ----
  std::string GetMainValue(const std::string& name) const;
  std::string GetMainValue(const std::string& name, bool& found) const;
  int32_t GetMainInt(const std::string& name) const;
  int32_t GetMainInt(const std::string& name, bool& found) const;
  void SetMainValue(const std::string& name, const std::string& value);
  void SetMainInt(const std::string& name, int32_t value);
  std::vector<MainItem> GetMainItems() const;

  int32_t GetDefaultEngine() const { return GetMainInt("defaultengine"); }
  int32_t GetLanguage() const { return GetMainInt("language"); }
  std::string GetSavedUserId() const { return GetMainValue("userid"); }
  std::string GetLocalAgent() const { return GetMainValue("localagent"); }
  void SetLocalAgent(const std::string& text) { SetMainValue("localagent", text); }
  void SetTransferPathType(int32_t value) { SetMainInt("transferpathtype", value); }
  void SetTransferPathType2(int32_t value) { SetMainInt("transferpathtype2", value); }
  void SetAspIndex(int32_t value) { SetMainInt("aspindex", value); }
  // The codec key of the stored password: the setting when it holds twenty digits, else the default.
  std::string GetStoredPasswordKey() const;

  // ---- "Host.ini" overrides of the current site ----
  void LoadHostIni();
  std::string GetRelayOverrideIp() const;
  int32_t GetRelayOverridePort() const;
  bool HasOrvixOverride() const;
  bool IsNoRelayOverride() const;

  // ---- sites ----
  void AddOrUpdateSite(int32_t id, const std::string& name, const std::string& url, bool usenetty, int32_t port);
  const SiteInfo* FindSiteByName(const std::string& name) const;
  const SiteInfo* FindSiteById(int32_t id) const;
  void SelectSite(const std::string& name);
  const SiteInfo* GetCurrentSite() const;
  bool GetCurrentSite(SiteInfo& out) const;  // a copy; false when no site is current
  int32_t GetCurrentSiteId() const;          // 0 without a current site
  std::vector<SiteInfo> GetSites() const;
  std::string GetLoginHost() const;
  std::string GetLoginPath() const;

  // ---- relay message servers ----
  void AddOrUpdateVarnelMsg(int32_t siteId, const std::string& address, int32_t port);
  bool GetVarnelMsg(std::string& address, int32_t& port) const;
  std::vector<VarnelMsgInfo> GetVarnelMsgs() const;

  // ---- OXTP servers and accounts ----
  void AddOrvixServer(const std::wstring& name, const std::wstring& host, int32_t tcpPort, int32_t udpPort);
  // Forgets the servers a site list gave (each reading of it adds them anew); Host.ini's entry stays.
  void ClearListedOrvixServers();
  void GetOrvixServer(int32_t position, std::wstring& host, int32_t& tcpPort, int32_t& udpPort) const;
  std::wstring GetOrvixServerName(int32_t position) const;
  std::vector<OrvixServerInfo> GetOrvixServers() const;
  void SetOrvixAccount(int32_t projectId, const std::wstring& user, const std::wstring& password);
  // A project without an account reads as two empty texts (and gets an empty entry).
  std::pair<std::wstring, std::wstring> GetOrvixAccount(int32_t projectId);

  std::string ReadNetSiteInfo() const;

  // ---- the user record ----
  void LoadUserInfo();
  UserInfo GetUserInfo() const;
  std::string GetRequestVersion() const;
  std::string GetTokenKey() const;
  std::string GetUserName() const;
  std::string GetPassword() const;
  int32_t GetLoginUserId() const;
  std::string GetLoginUserIdText() const;
  std::string GetAvatarUrl() const;
  std::string GetLoginType() const;
  std::string GetOpenId() const;
  std::string GetDumpText() const;
  int32_t GetSiteId() const;
  int32_t GetSitePort() const;
  int32_t GetLoginPort() const;
  bool IsSecureLogin() const;
  int32_t GetLoadedDefaultEngine() const;
  int32_t GetLoadedDefaultSite() const;
  int32_t GetInitialDefaultEngine() const;  // "defaultengine" as InitConfig found it

  void SetSiteId(int32_t id);
  void SetUserName(const std::string& name);
  void SetPassword(const std::string& password);
  void SetTokenKey(const std::string& token);
  void SetLoginUserId(const std::string& id);
  void SetAvatarUrl(const std::string& url);
  void SetLoginType(const std::string& type);
  void SetOpenId(const std::string& id);

 private:
  const MainItem* FindMain(const std::string& name) const;
  std::string ReadOneValue(const std::wstring& path, const char* sql, int column, bool& failed, std::string& error);

  mutable platform::CriticalSection lock_;
  UserInfo user_;
  bool secureLogin_ = false;
  int32_t loadedDefaultEngine_ = 0;
  int32_t loadedDefaultSite_ = 0;
  int32_t currentSite_ = -1;  // position in sites_, -1 for none
  std::string relayOverrideIp_;
  int32_t relayOverridePort_ = 0;
  bool orvixOverride_ = false;
  bool noRelayOverride_ = false;
  int32_t orvixOverrideEntry_ = -1;  // position of the "Host.ini" server in orvixServers_
  std::deque<SiteInfo> sites_;
  std::vector<ExeDirItem> oldExeDirs_;
  std::vector<MainItem> settings_;
  std::vector<VarnelMsgInfo> varnelMsgs_;
  std::vector<OrvixServerInfo> orvixServers_;
  std::map<int32_t, std::pair<std::wstring, std::wstring>> orvixAccounts_;
  std::string templateLanguage_;
  bool carryDefaultSite_ = true;
  std::string loginType_;
  std::string openId_;
  std::string dumpText_;
  std::string version_;
  int32_t defaultEngine_ = 0;
};
