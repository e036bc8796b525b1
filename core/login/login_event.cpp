/*
 * Builds the login form from the current configuration and turns what comes back into a result for
 * the window. IsAnswerComplete judges the bytes so far; DataRetOK then copies the answer,
 * DecodeBody fills the code members and the tree, and BodyRetOK or the code mapping reports.
 * RetError covers exchanges that failed without an answer to decode. The job is reused, so
 * DecodeBody clears the codes of the previous attempt first.
 */
#include "core/login/login_event.h"

#include "core/login/login_result.h"
#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"

std::string CLoginEvent::MakeRequest() {
  const UserInfo user = CConfigDb::Instance()->GetUserInfo();
  HttpRequestInfo info;
  MakeRequestHeader(user.loginPath, user.requestVersion, info, user.loginHost, user.loginPort, user.tokenKey);
  AppendFormField(info.data, "requestBean.data.userName", user.userName);
  AppendFormField(info.data, "requestBean.data.password", user.password);
  AppendFormField(info.data, "requestBean.data.type", CConfigDb::Instance()->GetLoginType());
  AppendFormField(info.data, "requestBean.data.openId", CConfigDb::Instance()->GetOpenId());
  return BuildPostRequest(info);
}

bool CLoginEvent::IsAnswerComplete(const char* data, int32_t length) const {
  // Any state but kIncomplete ends the wait, so DataRetOK checks the copied answer again before
  // decoding it.
  return GetHttpAnswerState(data, static_cast<size_t>(length)) != HttpAnswerState::kIncomplete;
}

void CLoginEvent::DataRetOK() {
  answerText_.assign(Answer(), static_cast<size_t>(AnswerLength()));
  if (!IsHttpResponseComplete(answerText_)) {
    // No whole answer: the window must still learn that this attempt is over.
    CORVANE_LOG(7, "LoginEvent answer incomplete");
    PostLoginResult(window_, enLoginTimeout);
    return;
  }
  if (DecodeBody()) {
    BodyRetOK();
    return;
  }
  if (reCode_.empty()) CORVANE_LOG(7, "LoginEvent ReturnCode Empty! Autodelete..");
  if (reCode_ == "00108") {
    PostLoginResult(window_, enLoginTimeout);
    CORVANE_LOG(7, "LoginEvent TokenKey is Timeout! Autodelete..");
  }
  if (trCode_.empty()) CORVANE_LOG(7, "LoginEvent TardeCode is empty! Autodelete..");
  // -1 means that no listed code matched. Code 00108 leaves it at -1 because its result is already
  // posted above, and the last branch excludes it so that the window gets one report.
  int32_t result = -1;
  if (reCode_ == "99301") result = enLoginUnknownUser;
  else if (reCode_ == "99203") result = enLoginHttp99203;
  else if (reCode_ == "99204") result = enLoginHttp99204;
  else if (reCode_ == "99302") result = enLoginWrongPassword;
  if (result >= 0) {
    PostLoginResult(window_, result);
    CORVANE_LOG(7, "CLoginEvent::RetOtherError()-> %s", reMsg_.c_str());
  } else if (reCode_ != "00108") {
    // A code of no result of its own still ends the attempt for the window.
    PostLoginResult(window_, enLoginOtherError, reCode_.empty() ? reMsg_ : reCode_);
  }
}

bool CLoginEvent::DecodeBody() {
  reCode_.clear();
  trCode_.clear();
  reMsg_.clear();
  if (!ReadJsonAnswer(answerText_, &tree_)) return false;
  auto read = [this](const char* name, std::string& into) {
    auto v = tree_.get_optional<std::string>(name);
    if (!v) return false;
    into = *v;
    return true;
  };
  // The reads are chained: without trCode, reCode stays empty, and even an answer holding 00000
  // counts as failed.
  if (read("trCode", trCode_) && read("reCode", reCode_)) read("reMsg", reMsg_);
  const bool ok = reCode_ == "00000";
  if (reMsg_.empty()) reMsg_ = "unknown error.";
  if (!ok) LOG4("strRecv=%s", answerText_.c_str());
  return ok;
}

void CLoginEvent::BodyRetOK() {
  // On failure StoreSignedInUser has already posted result 11, so posting here too would report
  // the attempt twice.
  if (!StoreSignedInUser(tree_, "data.tokenKey", window_)) return;
  PostLoginResult(window_, enLoginOk);
}

void CLoginEvent::RetError(int32_t code) {
  const int32_t result = LoginResultForRetError(code);
  if (result >= 0) PostLoginResult(window_, result);
}
