// The HTTP side of signing in, added to the local service's "http" and "https" parts:
//   POST <loginpath>  the HTTP login (form fields requestBean.data.userName and .password), answered
//                     with the service's JSON; needs option accounts=FILE (see accounts.h)
//   GET <sitelist>    the site list document: an HTTP site (this server's login), a framed site (option
//                     framedport), each with its relay server, agent, OXTP server and the OXTP account
//                     of each project of the storage (read at each request)
// Options: accounts, loginpath (default /user/login.action), sitelist (path; no site list without it),
// framedport, relayhost (127.0.0.1), relayport (8897), agentport (8898), oxtpport (8899), oxtpuser
// (local), password-env (name of the variable holding the OXTP account's password, default
// CORVANE_OXTP_PASSWORD), key (the service key under which Ferrule stores that password).
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "outside/ferrule/ferrule.h"
#include "service/accounts/accounts.h"
#include "service/accounts/project_ids.h"
#include "service/core/xml_text.h"
#include "service/http/http_site.h"
#include "service/signin/signin_answers.h"

namespace service {
namespace {

// The client asks for "//name" when the document lies at the top: any run of leading slashes matches.
std::string PathPattern(const std::string& path) {
  std::string out = "/+";
  for (char c : path.substr(path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'))) {
    if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string StoreProjectPassword(const std::string& password, const std::string& serviceKey) {
  unsigned char key[32] = {};
  std::memcpy(key, serviceKey.data(), serviceKey.size() < 32 ? serviceKey.size() : 32);
  unsigned char sealed[1024];
  const int n = Ferrule_505(key, reinterpret_cast<const unsigned char*>(password.data()),
                            static_cast<int32_t>(password.size()), sealed, sizeof sealed, 1);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>((n + 2) / 3 * 4), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), sealed, n);
  return text;
}

std::string BuildSiteList(const ServiceContext& c, int httpPort, bool tls) {
  const std::string relayHost = c.Option("relayhost", "127.0.0.1");
  const std::string relayPort = c.Option("relayport", "8897");
  const std::string agentPort = c.Option("agentport", "8898");
  const std::string oxtpPort = c.Option("oxtpport", "8899");
  const std::string user = c.Option("oxtpuser", "local");
  const char* secret = std::getenv(c.Option("password-env", "CORVANE_OXTP_PASSWORD").c_str());
  const std::string pwd = StoreProjectPassword(secret ? secret : "", c.Option("key", "plumketch"));
  const std::string framedPort = c.Option("framedport", "0");
  const std::string login = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(httpPort) +
                            c.Option("loginpath", "/user/login.action");

  std::vector<int32_t> projects = {0};
  if (!c.storageRoot.empty())
    for (const std::string& name : ProjectFolderNames(c.storageRoot)) projects.push_back(ProjectIdOf(name));
  auto site = [&](int id, const std::string& name, const std::string& url, bool framed, const std::string& loginPort) {
    std::string s = "  <site id=\"" + std::to_string(id) + "\" name=\"" + XmlEscape(name) + "\" url=\"" + XmlEscape(url) +
                    "\" usenetty=\"" + (framed ? "1" : "0") + "\" host=\"" + XmlEscape(relayHost) + "\" login_port=\"" +
                    loginPort + "\" port=\"" + relayPort + "\">\n";
    s += "    <agent>\n      <server name=\"Local relay\" host=\"" + XmlEscape(relayHost) + "\" tport=\"" + agentPort +
         "\"/>\n    </agent>\n";
    s += "    <orvix>\n      <server name=\"Local OXTP\" host=\"127.0.0.1\" tcp_port=\"" + oxtpPort + "\" udp_port=\"" +
         oxtpPort + "\"/>\n";
    // The OXTP account of every project the listings name: root folders without a project id (0), and
    // each project folder of the storage by its id.
    for (const int32_t project : projects)
      s += "      <project id=\"" + std::to_string(project) + "\" user=\"" + XmlEscape(user) + "\" pwd=\"" + XmlEscape(pwd) +
           "\"/>\n";
    s += "    </orvix>\n  </site>\n";
    return s;
  };
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sitelist>\n";
  doc += site(1, "Local HTTP", login, false, "0");
  if (framedPort != "0") doc += site(2, "Local framed", "http://127.0.0.1:" + framedPort + "/framed", true, framedPort);
  doc += "</sitelist>\n";
  return doc;
}

}  // namespace service

CORVANE_HTTP_ROUTES(SignInRoutes)
void SignInRoutes(httplib::Server& server, const ::service::ServiceContext& context) {
  using namespace service;
  const std::string sitelist = context.Option("sitelist");
  if (!sitelist.empty()) {
    const bool tls = dynamic_cast<httplib::SSLServer*>(&server) != nullptr;
    server.Get(PathPattern(sitelist), [context, tls](const httplib::Request& req, httplib::Response& res) {
      res.set_content(BuildSiteList(context, req.local_port, tls), "text/xml;charset=UTF-8");
    });
  }
  const std::string file = context.Option("accounts");
  if (file.empty()) return;
  auto store = std::make_shared<AccountStore>();
  std::string error;
  if (!store->Load(file, &error)) {
    std::fprintf(stderr, "corvane-service: %s\n", error.c_str());
    return;
  }
  server.Post(PathPattern(context.Option("loginpath", "/user/login.action")),
              [store](const httplib::Request& req, httplib::Response& res) {
                ServiceAccount account;
                const SignInVerdict verdict = store->SignIn(req.get_param_value("requestBean.data.userName"),
                                                            req.get_param_value("requestBean.data.password"), &account);
                const std::string avatars = "http://127.0.0.1:" + std::to_string(req.local_port) + "/avatar/";
                res.set_content(HttpLoginAnswer(HttpLoginCode(verdict, account), account, avatars),
                                "application/json;charset=UTF-8");
              });
}
