/*
 * Turns account lines into an in-memory map and judges sign-ins against it. Load passes each line
 * to ParseAccountLine and puts the finished map in place at the end; SignIn takes a copy through
 * Find, checks the password, then reads the flags. HashPassword and VerifyPassword share Derive
 * and one text form, scheme, iterations, salt and hash joined by dollar signs, so a change to that
 * form must reach both. The store's map is touched only under its mutex, while file reading and
 * key derivation run without it.
 */
#include "service/accounts/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace service {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

std::string ToHex(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

bool FromHex(const std::string& text, std::string* out) {
  // An odd length cannot be whole bytes, so "abc" is refused. Empty text passes and gives an empty
  // result, which leaves length checks to the caller.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool Derive(const std::string& password, const std::string& salt, int iterations, unsigned char out[kHashBytes]) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), kHashBytes, out) == 1;
}

// Empty pieces between separators are kept, but none is added after a trailing one: "a$b$c$" gives
// three parts, and empty text gives none.
std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

}  // namespace

std::string HashPassword(const std::string& password, int iterations) {
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  // Failure is reported as an empty string, so a caller has to test for that before storing the
  // result.
  if (RAND_bytes(salt, kSaltBytes) != 1) return std::string();
  if (!Derive(password, std::string(reinterpret_cast<char*>(salt), kSaltBytes), iterations, hash)) return std::string();
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt, kSaltBytes) + "$" +
         ToHex(hash, kHashBytes);
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
  const auto parts = SplitOn(hash, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  char* end = nullptr;
  const long iterations = std::strtol(parts[1].c_str(), &end, 10);
  // The upper limit bounds how much work one stored line can ask of the derivation, and it keeps
  // the cast to int below lossless.
  if (*end != '\0' || iterations < 1 || iterations > 10000000) return false;
  std::string salt;
  std::string expected;
  // The salt may have any length, but the hash must decode to exactly 32 bytes (64 hex digits)
  // because the comparison reads that many from it.
  if (!FromHex(parts[2], &salt) || !FromHex(parts[3], &expected) || expected.size() != kHashBytes) return false;
  unsigned char got[kHashBytes];
  if (!Derive(password, salt, static_cast<int>(iterations), got)) return false;
  return CRYPTO_memcmp(got, expected.data(), kHashBytes) == 0;
}

std::optional<ServiceAccount> ParseAccountLine(const std::string& line, std::string* error) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  auto fail = [error](const std::string& why) -> std::optional<ServiceAccount> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (words.size() < 3) return fail("an account needs a name, a user id and a password hash");
  ServiceAccount a;
  a.name = words[0];
  a.userId = words[1];
  a.passwordHash = words[2];
  if (a.userId.find_first_not_of("0123456789") != std::string::npos) return fail("user id of " + a.name + " is not decimal");
  // Only the shape is checked here: "a$b$c$d" passes, and VerifyPassword refuses it at sign-in.
  if (SplitOn(a.passwordHash, '$').size() != 4) return fail("password of " + a.name + " is not a hash line");
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string& f = words[i];
    if (f == "locked") a.locked = true;
    else if (f == "disabled") a.disabled = true;
    else if (f == "expired") a.expired = true;
    else if (f == "notice") a.notice = true;
    else if (f.rfind("code=", 0) == 0) a.forcedCode = f.substr(5);
    else if (f.rfind("projects=", 0) == 0) a.projects = SplitOn(f.substr(9), ',');
    else if (f.rfind("downloaddisable=", 0) == 0) a.downloadDisable = std::atoi(f.c_str() + 16);
    else return fail("unknown flag " + f + " of " + a.name);
  }
  return a;
}

bool AccountStore::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read accounts file " + path;
    return false;
  }
  // Filled apart from accounts_, so a bad line further down leaves the current accounts as they
  // were.
  std::map<std::string, ServiceAccount> read;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Without this, a blank line of a CRLF file would hold a lone carriage return, count as
    // content and be refused for having no words.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string why;
    auto account = ParseAccountLine(line, &why);
    if (!account) {
      if (error) *error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    // A name that appears twice keeps its last line.
    read[account->name] = *account;
  }
  std::lock_guard<std::mutex> lock(lock_);
  accounts_ = std::move(read);
  return true;
}

void AccountStore::Put(const ServiceAccount& account) {
  std::lock_guard<std::mutex> lock(lock_);
  accounts_[account.name] = account;
}

SignInVerdict AccountStore::SignIn(const std::string& name, const std::string& password, ServiceAccount* account) const {
  // Find hands back a copy and releases the lock, so the slow derivation below does not hold up
  // other callers.
  std::optional<ServiceAccount> found = Find(name);
  if (!found) return SignInVerdict::kUnknownUser;
  // Filled before the password is checked, so a filled account does not mean success; callers must
  // go by the verdict.
  if (account) *account = *found;
  if (!VerifyPassword(password, found->passwordHash)) return SignInVerdict::kWrongPassword;
  // The order decides when several flags are set: an account with both code=9999 and locked gives
  // kForced, and one both locked and expired gives kLocked.
  if (!found->forcedCode.empty()) return SignInVerdict::kForced;
  if (found->locked) return SignInVerdict::kLocked;
  if (found->disabled) return SignInVerdict::kDisabled;
  if (found->expired) return SignInVerdict::kExpired;
  return found->notice ? SignInVerdict::kNotice : SignInVerdict::kSignedIn;
}

std::optional<ServiceAccount> AccountStore::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void AccountStore::SetDownloadDisable(const std::string& name, int32_t value) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = accounts_.find(name);
  if (it != accounts_.end()) it->second.downloadDisable = value;
}

size_t AccountStore::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return accounts_.size();
}

}  // namespace service
