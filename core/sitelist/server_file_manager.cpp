/*
 * Fetches the site list through one reusable job and turns it into configuration in two passes.
 * When an answer arrives, RecvDataOk stores the text under lock_, ParseSiteList writes the sites
 * to the config database, and the window is told the outcome. ParseOrvixServers works later on the
 * stored text and needs the current site to be set by then, because it takes the servers and
 * accounts of that site alone.
 */
#include "core/sitelist/server_file_manager.h"

#include <cstring>

#include "core/messages/window_messages.h"
#include "core/netjobs/frame.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"
#include "foundation/xml/xml_document.h"
#include "outside/ferrule/ferrule.h"

namespace {

int32_t Decimal(const std::wstring& text) { return LeadingInt(WideToAnsi(text)); }

// The document as XML; an HTTP status line and headers before the root are skipped by the parser.
bool LoadSiteDocument(const std::string& document, CXmlDocument& doc) {
  // On success the cursor stands inside the root element, so a caller's first FindElement looks
  // among the root's children.
  if (!doc.ParseString(AnsiToWide(document))) return false;
  doc.ResetPos();
  return doc.FindElement() && doc.EnterElement();
}

}  // namespace

CServerFileManager::CServerFileManager() : job_(std::make_unique<CGetServerFileEvent>()) {}
CServerFileManager::~CServerFileManager() {
  // A fetch still listed in the pool must not outlive its job.
  if (CThreadPoolHelp::Exists()) CThreadPoolHelp::Instance()->RemoveJob(job_.get());
}

void CServerFileManager::GetSiteInfo(IFileEventCallback* callback) {
  LOG4("begin");
  if (job_->IsListed()) return;  // the earlier fetch still runs and will report
  const std::string address = CConfigDb::Instance()->ReadNetSiteInfo();
  std::string host;
  std::string directory;
  std::string file;
  int32_t port = 0;
  bool secure = false;
  SplitUrl(address, host, port, secure, directory, file);
  job_->SetCallback(callback);
  job_->SetAddress(address);
  job_->SetFramed(false);
  job_->SetServer(host, port, secure);
  // No answer follows a refused submit, so the failure is reported from here; otherwise the caller
  // would wait in vain.
  if (!job_->Submit() && callback) callback->RecvDataError();
}

void CServerFileManager::RecvDataOk(std::string text) {
  LOG4("end");
  const char* posted;
  {
    // The pointer is taken after the move, so it points into siteDocument_ itself. The window
    // messages carry this pointer and no copy: it holds until the next answer replaces the member,
    // and the receiver must not free it.
    platform::ScopedLock lock(lock_);
    siteDocument_ = std::move(text);
    posted = siteDocument_.c_str();
  }
  // A document that does not read whole stores nothing and is no site list.
  if (!ParseSiteList(posted)) {
    LOG4("Site list unreadable (%d bytes)", static_cast<int>(std::strlen(posted)));
    PostMessageW(window_, WM_SITEINFO_FAILED, 0, reinterpret_cast<LPARAM>(posted));
    return;
  }
  PostMessageW(window_, WM_SITEINFO_OK, 0, reinterpret_cast<LPARAM>(posted));
}

// A failed exchange leaves siteDocument_ as it was, so the message carries the last stored text,
// or an empty one if no answer has come yet.
void CServerFileManager::RecvDataError() {
  platform::ScopedLock lock(lock_);
  PostMessageW(window_, WM_SITEINFO_FAILED, 0, reinterpret_cast<LPARAM>(siteDocument_.c_str()));
}

std::string CServerFileManager::GetSiteDocument() const {
  platform::ScopedLock lock(lock_);
  return siteDocument_;
}

bool CServerFileManager::ParseSiteList(const std::string& document) {
  CXmlDocument doc;
  if (!LoadSiteDocument(document, doc)) return false;
  CConfigDb* config = CConfigDb::Instance();
  // Only the attributes are read here and no site is entered. A root without any site stores
  // nothing and still counts as read.
  while (doc.FindElement(L"site")) {
    const int32_t id = Decimal(doc.GetAttribute(L"id"));
    const std::string name = WideToAnsi(doc.GetAttribute(L"name"));
    const std::string url = WideToAnsi(doc.GetAttribute(L"url"));
    const bool framed = Decimal(doc.GetAttribute(L"usenetty")) != 0;
    const std::string host = WideToAnsi(doc.GetAttribute(L"host"));
    const int32_t loginPort = Decimal(doc.GetAttribute(L"login_port"));
    const int32_t port = Decimal(doc.GetAttribute(L"port"));
    config->AddOrUpdateSite(id, name, url, framed, loginPort);
    config->AddOrUpdateVarnelMsg(id, host, port);
  }
  return true;
}

void CServerFileManager::ParseOrvixServers() {
  CXmlDocument doc;
  if (!LoadSiteDocument(GetSiteDocument(), doc)) return;
  CConfigDb* config = CConfigDb::Instance();
  const int32_t current = config->GetCurrentSiteId();
  const bool hostIniServer = config->HasOrvixOverride();
  // Cleared only after the document has loaded, so an unreadable one returns above and leaves the
  // configured servers alone.
  config->ClearListedOrvixServers();
  int32_t servers = 0;
  bool found = false;
  while (doc.FindElement(L"site")) {
    if (Decimal(doc.GetAttribute(L"id")) != current || !doc.EnterElement()) continue;
    while (doc.FindElement(L"orvix")) {
      if (!doc.EnterElement()) continue;
      // Projects count only after the last server of their group.
      struct Child {
        bool server;
        std::wstring a, b, c, d;
      };
      std::vector<Child> children;
      while (doc.FindElement()) {
        const std::wstring name = doc.GetNodeName();
        if (name == L"server") {
          children.push_back({true, doc.GetAttribute(L"name"), doc.GetAttribute(L"host"), doc.GetAttribute(L"tcp_port"),
                              doc.GetAttribute(L"udp_port")});
        } else if (name == L"project") {
          children.push_back({false, doc.GetAttribute(L"id"), doc.GetAttribute(L"user"), doc.GetAttribute(L"pwd"), L""});
        }
      }
      doc.LeaveElement();
      // Finds the index after the last server. For the children project, server, project it
      // becomes 2, so the project at 0 is passed over and the one at 2 sets an account. Without a
      // server it stays 0 and every project counts. Servers move this index even when the override
      // keeps them from being stored.
      size_t firstProject = 0;
      for (size_t i = 0; i < children.size(); ++i) {
        if (children[i].server) firstProject = i + 1;
      }
      for (size_t i = 0; i < children.size(); ++i) {
        const Child& c = children[i];
        if (c.server && !hostIniServer) {
          ++servers;
          found = true;
          config->AddOrvixServer(c.a, c.b, Decimal(c.c), Decimal(c.d));
        } else if (!c.server && i >= firstProject) {
          config->SetOrvixAccount(Decimal(c.a), c.b, DecodeProjectPassword(c.c));
        }
      }
    }
    doc.LeaveElement();
  }
  // With three servers stored, the indexes 0 to 2 stay valid and 3 falls back to 0.
  if (config->GetMainInt("aspindex") >= servers) config->SetAspIndex(0);
  if (found) {
    config->SetMainInt("defaultengine", config->GetLoadedDefaultEngine());
    if (refreshEngineLabel_) refreshEngineLabel_();
    if (fileControl_) fileControl_->SetTransferEngine(config->GetDefaultEngine());
  }
}

std::wstring DecodeProjectPassword(const std::wstring& stored) {
  const std::string a = WideToAnsi(stored);
  unsigned char bytes[1024] = {};
  // One byte less than the buffer, which keeps a zero at its end; the same holds for the clear
  // text below, which is read as a zero-terminated string.
  int32_t length = 1023;
  const int32_t n = Ferrule_501(a.data(), static_cast<int32_t>(a.size()), bytes, &length);
  if (n <= 0) return std::wstring();
  unsigned char key[32] = {};
  const std::string serviceKey = GetServiceKey();
  std::memcpy(key, serviceKey.data(), serviceKey.size() < sizeof key ? serviceKey.size() : sizeof key);
  unsigned char clear[1024] = {};
  if (Ferrule_505(key, bytes, n, clear, 1023, 0) < 0) return std::wstring();
  return AnsiToWide(reinterpret_cast<char*>(clear));
}
