#pragma once
// The signed-in user, and the small additive codec that scrambles the remembered password in the
// settings.
#include <cstdint>
#include <string>

struct UserInfo {
  int32_t siteId = 0;
  std::string requestVersion = "1.0";
  std::string tokenKey;
  std::string siteUrl;
  int32_t sitePort = 8888;
  std::string loginHost;
  std::string loginPath;
  int32_t loginPort = 0;
  std::string avatarUrl;
  std::string userName;
  std::string password;  // in clear, in memory only; never logged
  std::string userId;
};

// The codec's key: twenty decimal digits. Files stored with one key read back wrongly with another, so
// the default stays what installed programs have used.
constexpr char kDefaultStoredPasswordKey[] = "90875609587609857065";

// A key that is not twenty decimal digits is replaced by the default.
std::string NormalizeStoredPasswordKey(const std::string& key);

std::string EncodeStoredPassword(const char* text, const std::string& key = kDefaultStoredPasswordKey);
std::string DecodeStoredPassword(const char* scrambled, const std::string& key = kDefaultStoredPasswordKey);
