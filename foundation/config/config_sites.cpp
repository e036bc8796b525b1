// Sites, relay message servers, OXTP servers and accounts of CConfigDb, and the site-list address.
#include <cstdio>
#include <cstring>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"
#include "foundation/system/system_util.h"

using platform::ScopedLock;
using sqlite3provider::SQLiteCommand;
using sqlite3provider::SQLiteDataReader;
using sqlite3provider::SQLiteException;


// ---- sites ----

void CConfigDb::AddOrUpdateSite(int32_t id, const std::string& name, const std::string& url, bool usenetty,
                                int32_t port) {
  // Sites are matched by id, not by name, so a renamed site keeps its record and its place.
  // Updating in place keeps pointers handed out earlier and the position in currentSite_ valid.
  // The login host, port and path that SelectSite took from the old url stay as they are until the
  // site is selected again.
  ScopedLock lock(lock_);
  for (SiteInfo& site : sites_) {
    if (site.id == id) {
      site.name = name;
      site.url = url;
      site.usenetty = usenetty;
      site.port = port;
      site.listed = true;
      return;
    }
  }
  SiteInfo site;
  site.id = id;
  site.name = name;
  site.url = url;
  site.usenetty = usenetty;
  site.port = port;
  site.listed = true;
  sites_.push_back(std::move(site));  // a deque: earlier records stay where they are
}

const SiteInfo* CConfigDb::FindSiteByName(const std::string& name) const {
  ScopedLock lock(lock_);
  for (const SiteInfo& site : sites_) {
    if (site.name == name) return &site;
  }
  return nullptr;
}

const SiteInfo* CConfigDb::FindSiteById(int32_t id) const {
  ScopedLock lock(lock_);
  for (const SiteInfo& site : sites_) {
    if (site.id == id) return &site;
  }
  return nullptr;
}

void CConfigDb::SelectSite(const std::string& name) {
  // The first site with the name wins. An unknown name returns without a change, so the previous
  // selection stays in force.
  ScopedLock lock(lock_);
  for (size_t i = 0; i < sites_.size(); ++i) {
    const SiteInfo& site = sites_[i];
    if (site.name != name) continue;
    user_.siteUrl = site.url;
    user_.sitePort = site.port;
    // "/123" stands for a file part, so that the whole path of the address becomes the login path.
    std::string file;
    SplitUrl(site.url + "/123", user_.loginHost, user_.loginPort, secureLogin_, user_.loginPath, file);
    // The position is stored instead of an id. AddOrUpdateSite appends at the end and never
    // reorders, so it keeps naming the same record.
    currentSite_ = static_cast<int32_t>(i);
    return;
  }
}

const SiteInfo* CConfigDb::GetCurrentSite() const {
  ScopedLock lock(lock_);
  return currentSite_ >= 0 ? &sites_[static_cast<size_t>(currentSite_)] : nullptr;
}

bool CConfigDb::GetCurrentSite(SiteInfo& out) const {
  ScopedLock lock(lock_);
  if (currentSite_ < 0) return false;
  // The copy is made under the lock, so its fields belong together even if a pool thread updates
  // the site right afterwards.
  out = sites_[static_cast<size_t>(currentSite_)];
  return true;
}

int32_t CConfigDb::GetCurrentSiteId() const {
  ScopedLock lock(lock_);
  return currentSite_ >= 0 ? sites_[static_cast<size_t>(currentSite_)].id : 0;
}

std::vector<SiteInfo> CConfigDb::GetSites() const {
  ScopedLock lock(lock_);
  return std::vector<SiteInfo>(sites_.begin(), sites_.end());
}

// ---- relay message servers ----

void CConfigDb::ReadVarnelMsg() {
  ScopedLock lock(lock_);
  // Without an open database the list stays as it is. Rows are appended without a check for an
  // existing site id. If a site has two rows, the first one counts, both in GetVarnelMsg and in
  // AddOrUpdateVarnelMsg.
  if (connection_ == nullptr) return;
  try {
    SQLiteCommand cmd(*connection_);
    // Columns are read by position (site id, address, port), so the order of the table's columns
    // matters. A NULL column leaves the default of its field.
    cmd.SetCommandText("select * from varnelmsg");
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      VarnelMsgInfo info;
      if (!reader.IsNull(0)) info.siteId = reader.GetInt(0);
      if (!reader.IsNull(1)) info.address = reader.GetString(1);
      // The port is fetched as text so that BoundedPort judges what the file really holds: "8080"
      // gives 8080, while "70000" gives 0, meaning no port.
      if (!reader.IsNull(2)) info.port = BoundedPort(reader.GetString(2));
      varnelMsgs_.push_back(std::move(info));
    }
  } catch (const SQLiteException& e) {
    // The error ends here and is not passed on; the rows read before it stay in the list.
    LOG4("ReadVarnelMsg Error:%s", e.what());
  } catch (...) {
    LOG4("ReadVarnelMsg Error");
  }
}

void CConfigDb::AddOrUpdateVarnelMsg(int32_t siteId, const std::string& address, int32_t port) {
  ScopedLock lock(lock_);
  for (VarnelMsgInfo& info : varnelMsgs_) {
    if (info.siteId == siteId) {
      info.address = address;
      info.port = port;
      return;
    }
  }
  varnelMsgs_.push_back(VarnelMsgInfo{siteId, address, port});
}

bool CConfigDb::GetVarnelMsg(std::string& address, int32_t& port) const {
  ScopedLock lock(lock_);
  for (const VarnelMsgInfo& info : varnelMsgs_) {
    // The lookup goes by the site id of the user record, not by currentSite_; SelectSite sets the
    // latter and leaves the former alone.
    if (info.siteId == user_.siteId) {
      address = info.address;
      port = info.port;
      return true;
    }
  }
  // A miss resets both outputs, so no address from an earlier call survives in the caller's
  // variables.
  address.clear();
  port = 0;
  return false;
}

std::vector<VarnelMsgInfo> CConfigDb::GetVarnelMsgs() const {
  ScopedLock lock(lock_);
  return varnelMsgs_;
}

// ---- OXTP servers and accounts ----

void CConfigDb::AddOrvixServer(const std::wstring& name, const std::wstring& host, int32_t tcpPort,
                               int32_t udpPort) {
  ScopedLock lock(lock_);
  orvixServers_.push_back(OrvixServerInfo{name, host, tcpPort, udpPort});
}

void CConfigDb::ClearListedOrvixServers() {
  ScopedLock lock(lock_);
  // The server from Host.ini is the one entry to survive, and it moves to the front. With four
  // servers and the override at position 3, the result is a list of one and an override position
  // of 0.
  if (orvixOverrideEntry_ >= 0 && static_cast<size_t>(orvixOverrideEntry_) < orvixServers_.size()) {
    // This has to be a copy: assign must not be given a reference into the vector it is about to
    // refill.
    const OrvixServerInfo kept = orvixServers_[static_cast<size_t>(orvixOverrideEntry_)];
    orvixServers_.assign(1, kept);
    orvixOverrideEntry_ = 0;
  } else {
    orvixServers_.clear();
    orvixOverrideEntry_ = -1;
  }
}

void CConfigDb::GetOrvixServer(int32_t position, std::wstring& host, int32_t& tcpPort, int32_t& udpPort) const {
  ScopedLock lock(lock_);
  // Position -1 stands for the user's choice in the setting "aspindex". The setting is read with
  // lock_ already held, so the lock must allow the same thread to enter it again.
  if (position == -1) position = GetMainInt("aspindex");
  // A position outside the list leaves all three outputs untouched, so the caller has to
  // initialise them. This can happen with a saved "aspindex" of 3 once the list has shrunk to two
  // servers.
  if (position < 0 || static_cast<size_t>(position) >= orvixServers_.size()) return;
  const OrvixServerInfo& server = orvixServers_[static_cast<size_t>(position)];
  host = server.host;
  tcpPort = server.tcpPort;
  udpPort = server.udpPort;
}

std::wstring CConfigDb::GetOrvixServerName(int32_t position) const {
  ScopedLock lock(lock_);
  if (position == -1) position = GetMainInt("aspindex");
  if (position < 0 || static_cast<size_t>(position) >= orvixServers_.size()) return std::wstring();
  return orvixServers_[static_cast<size_t>(position)].name;
}

std::vector<OrvixServerInfo> CConfigDb::GetOrvixServers() const {
  ScopedLock lock(lock_);
  return orvixServers_;
}

void CConfigDb::SetOrvixAccount(int32_t projectId, const std::wstring& user, const std::wstring& password) {
  ScopedLock lock(lock_);
  orvixAccounts_[projectId] = {user, password};
}

std::pair<std::wstring, std::wstring> CConfigDb::GetOrvixAccount(int32_t projectId) {
  ScopedLock lock(lock_);
  // The subscript inserts the empty entry for an unknown project, which is why this getter cannot
  // be const.
  return orvixAccounts_[projectId];
}

// ---- the site-list address ----

std::string CConfigDb::ReadNetSiteInfo() const {
  const std::string path = WideToAnsi(GetModuleDir(AnsiToWide(kNetSiteInfoName)));
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return std::string();
  // One line is read, and at most 255 bytes of it, since fgets needs the last byte for the
  // terminator. An empty file leaves the text empty, the same result as a missing one.
  char line[256] = {};
  std::string text;
  if (fgets(line, sizeof line, f) != nullptr) text = line;
  fclose(f);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
