/*
 * Sends one JSON login request as a frame and turns the framed answer into a result. DataRetOK
 * unpacks the frame with the service key that MakeRequest also uses, DecodeBody reads the error
 * code, and BodyRetOK stores the user and the projects before telling the window. errorCode_
 * doubles as the text of result 11.
 */
#include "core/login/netty_login_event.h"

#include <json/json.h>

#include "core/login/allowed_projects.h"
#include "core/login/login_result.h"
#include "core/netjobs/frame.h"
#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"
#include "foundation/system/system_util.h"

std::string CNettyLoginEvent::BuildLoginText() {
  CConfigDb* config = CConfigDb::Instance();
  const UserInfo user = config->GetUserInfo();
  Json::Value v;
  v["serviceName"] = "login";
  v["version"] = "s1.0";
  v["msgId"] = MakeMessageId();
  v["site"] = std::to_string(config->GetCurrentSiteId());
  v["data"]["password"] = user.password;
  v["data"]["userName"] = user.userName;
  v["data"]["clientVersion"] = config->GetVersion();
  v["data"]["osVersion"] = GetOsName();
  v["data"]["machineId"] = GetCurrentUserName();
  v["data"]["MACAddress"] = GetMacAddress();
  v["data"]["IPAddress"] = GetLocalIpAddress();
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  // JSON escapes line feeds inside strings and the empty indentation adds none, so the one
  // appended here is the only raw line feed in the text.
  return Json::writeString(b, v) + "\n";
}

std::string CNettyLoginEvent::MakeRequest() { return BuildFrame(BuildLoginText(), GetServiceKey()); }

bool CNettyLoginEvent::IsAnswerComplete(const char* data, int32_t length) const {
  return IsFrameComplete(data, static_cast<size_t>(length));
}

void CNettyLoginEvent::DataRetOK() {
  const auto frame = ReadFrame(Answer(), static_cast<size_t>(AnswerLength()), GetServiceKey());
  bool whole = true;
  answerText_.clear();
  if (frame) {
    LOG4("recv data length:%d, totalrecv:%d.", static_cast<int>(frame->body.size()), static_cast<int>(frame->announced));
    whole = frame->whole;
    if (whole) answerText_ = ConvertUtf8ToAnsi(frame->body);
  }
  // A short body skips DecodeBody, which would have cleared errorCode_, so it is set here;
  // otherwise the code of the previous attempt could be reported.
  if (!whole) {
    errorCode_ = "unknown error.";
  } else if (DecodeBody()) {
    BodyRetOK();
    return;
  }
  // A code outside the list keeps result 11 and travels as its text, so 9999 arrives as "9999".
  // For the mapped codes PostLoginResult ignores the text.
  int32_t result = enLoginOtherError;
  if (errorCode_ == "1002") result = enLoginUnknownUser;
  else if (errorCode_ == "1003") result = enLoginFramed1003;
  else if (errorCode_ == "1004") result = enLoginFramed1004;
  else if (errorCode_ == "1005") result = enLoginFramed1005;
  else if (errorCode_ == "1006") result = enLoginWrongPassword;
  PostLoginResult(window_, result, errorCode_);
  CORVANE_LOG(7, "Error:%s", errorCode_.c_str());
}

bool CNettyLoginEvent::DecodeBody() {
  errorCode_.clear();
  errorMsg_.clear();
  if (!ReadJsonAnswer(answerText_, &tree_)) return false;
  if (auto code = tree_.get_optional<std::string>("errorCode")) {
    errorCode_ = *code;
    if (auto msg = tree_.get_optional<std::string>("errorMsg")) errorMsg_ = *msg;
  }
  // 1007 signs the user in just as 0000 does.
  const bool ok = errorCode_ == "0000" || errorCode_ == "1007";
  if (errorCode_.empty()) errorCode_ = "unknown error.";
  if (!ok) LOG4("strRecv=%s", answerText_.c_str());
  return ok;
}

void CNettyLoginEvent::BodyRetOK() {
  if (!StoreSignedInUser(tree_, "data.token", window_)) return;
  static const char* const kProjects[] = {"data.varnel.downloadBid",   "data.varnel.commonBid",
                                          "data.varnel.maxUploadBid",  "data.varnel.cloneBid",
                                          "data.varnel.mayaUploadBid", "data.varnel.mayaWebBid"};
  // A missing path gives an empty id, which is ignored, so an answer without project ids adds
  // nothing. The ids go in before the result is posted, so the window finds the list filled when
  // the message arrives.
  for (const char* path : kProjects) AddAllowedProjectId(tree_.get<std::string>(path, std::string()));
  PostLoginResult(window_, enLoginOk);
  CORVANE_LOG(7, "CNettyLoginEvent::BodyRetOK()");
}

void CNettyLoginEvent::RetError(int32_t code) {
  const int32_t result = LoginResultForRetError(code);
  if (result >= 0) PostLoginResult(window_, result);
}
