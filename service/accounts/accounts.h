#pragma once
// The sign-in accounts of the local service, read from a file named on its command line. Passwords are
// stored only as salted PBKDF2-HMAC-SHA256 hashes, so the file can be kept beside logs and scripts
// without giving any password away. One account a line (blank-separated; "#" starts a comment line):
//
//   <name> <user id> pbkdf2-sha256$<iterations>$<salt hex>$<hash hex> [flag ...]
//
// Flags: locked, disabled, expired (the service's refusals of a known account), notice (signed in,
// with a notice), code=<answer code> (answer that code), projects=<id>,<id>... (project ids the
// account may see), downloaddisable=<n> (what the balance answer says).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace service {

struct ServiceAccount {
  std::string name;
  std::string userId;
  std::string passwordHash;
  bool locked = false;
  bool disabled = false;
  bool expired = false;
  bool notice = false;
  std::string forcedCode;
  std::vector<std::string> projects;
  int32_t downloadDisable = 0;
};

// The hash line part for a password, with a fresh random salt.
std::string HashPassword(const std::string& password, int iterations = 20000);
// Constant-time check of a password against a hash made by HashPassword; false for a malformed hash.
bool VerifyPassword(const std::string& password, const std::string& hash);

// How a sign-in attempt went, before each protocol turns it into its answer code.
enum class SignInVerdict { kSignedIn, kNotice, kUnknownUser, kWrongPassword, kLocked, kDisabled, kExpired, kForced };

class AccountStore {
 public:
  // False (with a reason) when the file cannot be read or a line is malformed.
  bool Load(const std::string& path, std::string* error);
  // Adds or replaces an account (tests and the tools).
  void Put(const ServiceAccount& account);

  // The verdict and, when the user is known, a copy of the account.
  SignInVerdict SignIn(const std::string& name, const std::string& password, ServiceAccount* account) const;
  std::optional<ServiceAccount> Find(const std::string& name) const;
  void SetDownloadDisable(const std::string& name, int32_t value);
  size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, ServiceAccount> accounts_;
};

// Parses one line; nullopt for a malformed one (error says why). Comment and blank lines are not lines.
std::optional<ServiceAccount> ParseAccountLine(const std::string& line, std::string* error);

}  // namespace service
