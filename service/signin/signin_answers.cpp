/*
 * Turns the verdict on a sign-in into a protocol's result code, and that code into the JSON text
 * of the answer. The steps follow each other: HttpLoginCode or FramedLoginCode first, then the
 * answer function of the same protocol. The answer functions see the code and not the verdict, so
 * the code alone decides whether a token and account data go out.
 */
#include "service/signin/signin_answers.h"

#include <json/json.h>
#include <openssl/rand.h>

namespace service {
namespace {

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  // An empty indentation keeps the JSON on one line, so the line feed that framed answers append
  // is the only one in their text.
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// One test serves both protocols: 00000 is the HTTP success, 0000 and 1007 the framed ones. A
// forced code equal to one of them also counts as success and brings a token.
bool Success(const std::string& code) { return code == "00000" || code == "0000" || code == "1007"; }

}  // namespace

std::string NewToken() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HttpLoginCode(SignInVerdict verdict, const ServiceAccount& account) {
  switch (verdict) {
    case SignInVerdict::kSignedIn:
    case SignInVerdict::kNotice:
      return "00000";
    case SignInVerdict::kUnknownUser:
      return "99301";
    case SignInVerdict::kWrongPassword:
      return "99302";
    case SignInVerdict::kLocked:
      return "99203";
    case SignInVerdict::kDisabled:
      return "99204";
    case SignInVerdict::kExpired:
      return "00108";
    case SignInVerdict::kForced:
      return account.forcedCode;
  }
  return "99999";
}

std::string FramedLoginCode(SignInVerdict verdict, const ServiceAccount& account) {
  switch (verdict) {
    case SignInVerdict::kSignedIn:
      return "0000";
    case SignInVerdict::kNotice:
      return "1007";
    case SignInVerdict::kUnknownUser:
      return "1002";
    case SignInVerdict::kLocked:
      return "1003";
    case SignInVerdict::kDisabled:
      return "1004";
    case SignInVerdict::kExpired:
      return "1005";
    case SignInVerdict::kWrongPassword:
      return "1006";
    case SignInVerdict::kForced:
      return account.forcedCode;
  }
  return "9999";
}

std::string HttpLoginAnswer(const std::string& code, const ServiceAccount& account, const std::string& avatarRoot) {
  Json::Value v;
  v["trCode"] = "HN9901";
  v["reCode"] = code;
  v["reMsg"] = Success(code) ? "ok" : "sign-in refused";
  if (Success(code)) {
    v["data"]["tokenKey"] = NewToken();
    v["data"]["id"] = account.userId;
    // Joined without a separator, so avatarRoot has to end in one.
    v["data"]["smallImageUrl"] = avatarRoot + account.userId + ".png";
    v["data"]["userDownURLRoot"] = avatarRoot;
    v["data"]["blockSize"] = 1048576;
  }
  return Compact(v);
}

std::string FramedLoginAnswer(const std::string& code, const ServiceAccount& account, const std::string& avatarRoot) {
  static const char* const kProjectFields[] = {"downloadBid", "commonBid", "maxUploadBid",
                                               "cloneBid",    "mayaUploadBid", "mayaWebBid"};
  Json::Value v;
  v["errorCode"] = code;
  v["errorMsg"] = Success(code) ? "" : "sign-in refused";
  if (Success(code)) {
    v["data"]["token"] = NewToken();
    v["data"]["id"] = account.userId;
    v["data"]["smallImageUrl"] = avatarRoot + account.userId + ".png";
    // All six fields are sent whatever the account holds. With two projects, downloadBid and
    // commonBid get them and the other four are empty strings; a seventh project would be left
    // out.
    for (size_t i = 0; i < 6; ++i)
      v["data"]["varnel"][kProjectFields[i]] = i < account.projects.size() ? account.projects[i] : std::string();
  }
  return Compact(v) + "\n";
}

std::string FramedBalanceAnswer(const std::string& code, int downloadDisable, const std::string& message) {
  Json::Value v;
  v["errorCode"] = code;
  v["errorMsg"] = message;
  // Stricter than Success: 1007 brings no data here. The number travels as a JSON string.
  if (code == "0000") v["data"]["downloadDisable"] = std::to_string(downloadDisable);
  return Compact(v) + "\n";
}

}  // namespace service
