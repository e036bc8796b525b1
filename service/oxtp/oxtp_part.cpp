// The OXTP endpoint as a part of the local service: `corvane-service oxtp=PORT`.
//
// Options: root=DIR (the accounts' storage, default <storage root>/oxtp); accounts=FILE, one account a
// line as "user password" (the first blank splits; the password may hold blanks); without a file, the
// one account user=NAME (default "corvane") with its password from the environment variable named by
// password-env (default CORVANE_OXTP_PASSWORD), so no password stands on a command line. keys=FILE adds
// key sign-in (see ReadKeys).
#include <cstdio>
#include <functional>

#include "outside/orvixutil/orvix_util.h"
#include "service/core/service_part.h"
#include "service/oxtp/oxtp_endpoint.h"

namespace service::oxtp {
namespace {

// Calls take(user, rest) for each line "user rest" of the file (the first blank splits; blank lines,
// lines without a user and '#' lines are passed over); false when the file cannot be read or take fails.
bool ForEachUserLine(const std::string& path, const std::function<bool(const std::string&, const std::string&)>& take) {
  std::string text;
  if (!orvix::ReadFileText(path, &text)) return false;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.find(' ');
    if (blank == std::string::npos || blank == 0) continue;
    if (!take(line.substr(0, blank), line.substr(blank + 1))) return false;
  }
  return true;
}

bool ReadAccounts(const std::string& path, std::vector<Account>* out) {
  return ForEachUserLine(path, [out](const std::string& user, const std::string& password) {
    out->push_back(Account{user, password, ""});
    return true;
  });
}

// keys=FILE: one line per key sign-in, "user PEM-FILE" (an Ed25519 public key); the user's account is
// made if it has none.
bool ReadKeys(const std::string& path, std::vector<Account>* accounts) {
  return ForEachUserLine(path, [accounts](const std::string& user, const std::string& pemFile) {
    std::string pem;
    if (!orvix::ReadFileText(pemFile, &pem)) return false;
    bool found = false;
    for (Account& a : *accounts)
      if (a.user == user) found = true, a.publicKeyPem = pem;
    if (!found) accounts->push_back(Account{user, "", pem});
    return true;
  });
}

class OxtpPart : public ServicePart {
 public:
  bool Start(const std::vector<uint16_t>& ports, const ServiceContext& context) override {
    if (ports.size() != 1) return false;
    EndpointOptions o;
    o.port = ports[0];
    o.storageRoot = context.Option("root", context.storageRoot.empty() ? std::string() : context.storageRoot + "/oxtp");
    if (o.storageRoot.empty()) return false;
    const std::string file = context.Option("accounts");
    if (!file.empty()) {
      if (!ReadAccounts(file, &o.accounts)) return false;
    } else {
      const std::string var = context.Option("password-env", "CORVANE_OXTP_PASSWORD");
      if (!orvix::HasEnv(var.c_str())) return false;
      o.accounts.push_back(Account{context.Option("user", "corvane"), orvix::GetEnv(var.c_str()), ""});
    }
    const std::string keys = context.Option("keys");
    if (!keys.empty() && !ReadKeys(keys, &o.accounts)) return false;
    // As the other parts: the service's standard error is its log.
    o.log = [](const std::string& line) { std::fprintf(stderr, "corvane-service oxtp: %s\n", line.c_str()); };
    return endpoint_.Start(o);
  }
  std::vector<uint16_t> Ports() const override { return {endpoint_.Port()}; }
  void Stop() override { endpoint_.Stop(); }

 private:
  Endpoint endpoint_;
};

}  // namespace
}  // namespace service::oxtp

CORVANE_SERVICE_PART("oxtp", "the OXTP endpoint that oxcp moves files to and from", service::oxtp::OxtpPart)
