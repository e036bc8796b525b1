/*
 * Carries login outcomes to the window by message, maps exchange failures to results and stores
 * the sign-in data. The text allocated in PostLoginResult belongs to the message once posted, and
 * TakeLoginErrorText frees it.
 */
#include "core/login/login_result.h"

#include <cstdlib>
#include <cstring>

#include "core/messages/window_messages.h"
#include "core/netjobs/control_event.h"
#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"

void PostLoginResult(HWND window, int32_t result, const std::string& text) {
  char* copy = nullptr;
  if (result == enLoginOtherError) {
    // The extra byte holds the terminator: the receiver gets a bare pointer and finds the end by
    // it, so "9999" takes 5 bytes.
    copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
  }
  // For the other results copy is null, which delete[] accepts.
  if (!PostMessageW(window, WM_LOGIN_RESULT, static_cast<WPARAM>(result), reinterpret_cast<LPARAM>(copy))) delete[] copy;
}

std::string TakeLoginErrorText(LPARAM lParam) {
  char* text = reinterpret_cast<char*>(lParam);
  if (text == nullptr) return std::string();
  std::string out(text);
  delete[] text;
  return out;
}

int32_t LoginResultForRetError(int32_t code) {
  switch (code) {
    case CControlEvent::kRetExpired:
    case CControlEvent::kRetNoAnswer:
      return enLoginTimeout;
    case CControlEvent::kRetConnectFailed:
      return enLoginConnectFailed;
    case CControlEvent::kRetNotSent:
      return enLoginNotSent;
    default:
      return -1;
  }
}

bool StoreSignedInUser(const boost::property_tree::ptree& answer, const char* tokenPath, HWND window) {
  const auto token = answer.get_optional<std::string>(tokenPath);
  const auto id = answer.get_optional<std::string>("data.id");
  const auto avatar = answer.get_optional<std::string>("data.smallImageUrl");
  // Checked before the first setter, so a partial answer cannot leave a new token beside the
  // previous user's id.
  if (!token || !id || !avatar) {
    LOG4("answer lacks the sign-in data");
    PostLoginResult(window, enLoginOtherError, "unknown error.");
    return false;
  }
  CConfigDb* config = CConfigDb::Instance();
  config->SetTokenKey(*token);
  config->SetLoginUserId(*id);
  config->SetAvatarUrl(*avatar);
  CORVANE_LOG(7, "Login()->UserID:%d", std::atoi(id->c_str()));
  return true;
}
