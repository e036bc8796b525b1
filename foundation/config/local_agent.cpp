/*
 * Reads and writes the transfer-line choice of the current site inside the XML text of one
 * setting, behind a cache of a single entry. Loading answers from the cache when its site id
 * matches and otherwise parses the setting again. Saving replaces the cache, changes or adds the
 * site's element, and puts the whole document back into the setting, so the entries of other sites
 * are carried along.
 */
#include "foundation/config/local_agent.h"

#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/xml/xml_document.h"

namespace {

// Lives for the whole process, across the restarts of the windows.
CAgent& Cache() {
  static CAgent cache;
  return cache;
}

int32_t WideInt(const std::wstring& text) { return LeadingInt(WideToAnsi(text)); }

int32_t CurrentSiteId() {
  CConfigDb* cfg = CConfigDb::Instance();
  return cfg != nullptr ? cfg->GetCurrentSiteId() : 0;
}

void ParseSetting(CXmlDocument& doc) {
  CConfigDb* cfg = CConfigDb::Instance();
  doc.ParseString(Utf8ToWide(cfg != nullptr ? cfg->GetLocalAgent() : std::string()));
}

}  // namespace

void ResetLocalAgentCache() { Cache() = CAgent(); }

CAgent LoadLocalAgent() {
  const int32_t site = CurrentSiteId();
  CAgent& cache = Cache();
  if (cache.siteId == site) return cache;
  cache = CAgent();

  CXmlDocument doc;
  ParseSetting(doc);
  if (doc.FindElement(L"AgentInfo") && doc.EnterElement()) {
    while (doc.FindElement(L"agent")) {
      if (WideInt(doc.GetAttribute(L"siteid")) != site) continue;
      // The site id is set on a match alone; without one the caller gets a default CAgent. The
      // loop runs on after a match, so a later entry for the same site replaces name, address and
      // port.
      cache.siteId = site;
      if (doc.GetAttribute(L"connectmode") == L"channel") cache.connectMode = 1;
      cache.name = WideToAnsi(doc.GetAttribute(L"name"));
      cache.address = WideToAnsi(doc.GetAttribute(L"ip"));
      cache.port = BoundedPort(WideToAnsi(doc.GetAttribute(L"port")));
    }
  }
  return cache;
}

void SaveLocalAgent(CAgent agent) {
  // The cache keeps agent.siteId as passed. If that is not the current site, the next
  // LoadLocalAgent misses and reads the entry written below.
  Cache() = agent;
  // Mode 0 is written as "direct" and any other value as "channel".
  const std::wstring mode = agent.connectMode == 0 ? L"direct" : L"channel";
  const std::wstring port = std::to_wstring(agent.port);
  const int32_t siteId = CurrentSiteId();  // the current site, not agent.siteId
  const std::wstring site = std::to_wstring(siteId);
  const std::wstring name = AnsiToWide(agent.name);
  const std::wstring address = AnsiToWide(agent.address);

  CXmlDocument doc;
  ParseSetting(doc);
  bool matched = false;
  if (!doc.FindElement(L"AgentInfo")) {
    doc.AddElement(L"AgentInfo");
  } else {
    doc.EnterElement();
    while (doc.FindElement(L"agent")) {
      if (WideInt(doc.GetAttribute(L"siteid")) != siteId) continue;
      doc.SetAttribute(L"connectmode", mode);
      doc.SetAttribute(L"name", name);
      doc.SetAttribute(L"ip", address);
      doc.SetAttribute(L"port", port);
      matched = true;
    }
    // Stepping back out makes AgentInfo the current element again, so that the child added below
    // goes under it.
    doc.LeaveElement();
  }
  if (!matched) {
    doc.AddElement(L"agent", nullptr, CXmlDocument::kAddChild);
    doc.EnterElement();
    doc.SetAttribute(L"siteid", site);
    doc.SetAttribute(L"connectmode", mode);
    doc.SetAttribute(L"name", name);
    doc.SetAttribute(L"ip", address);
    doc.SetAttribute(L"port", port);
    doc.LeaveElement();
  }
  // The text is stored as UTF-8 because ParseSetting decodes it as such.
  if (CConfigDb* cfg = CConfigDb::Instance()) cfg->SetLocalAgent(WideToUtf8(doc.GetDoc()));
}
