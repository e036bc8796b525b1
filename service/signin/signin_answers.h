#pragma once
// What the local service answers to a sign-in, in each of its two protocols: the HTTP login's JSON
// (reCode) and the framed login's JSON (errorCode), and the framed balance answer. Both logins share
// one account store and one verdict; only the codes differ.
#include <string>

#include "service/accounts/accounts.h"

namespace service {

// A fresh random token of 32 hex digits.
std::string NewToken();

std::string HttpLoginCode(SignInVerdict verdict, const ServiceAccount& account);
std::string FramedLoginCode(SignInVerdict verdict, const ServiceAccount& account);

// The JSON answer texts (compact, framed ones end with a line feed).
std::string HttpLoginAnswer(const std::string& code, const ServiceAccount& account, const std::string& avatarRoot);
std::string FramedLoginAnswer(const std::string& code, const ServiceAccount& account, const std::string& avatarRoot);
std::string FramedBalanceAnswer(const std::string& code, int downloadDisable, const std::string& message);

// The site list's stored form of an OXTP account password: Ferrule's cipher under the service key
// (zero-padded to 32 bytes), in Base64. Empty when it cannot be made.
std::string StoreProjectPassword(const std::string& password, const std::string& serviceKey);

}  // namespace service
