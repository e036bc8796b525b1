#pragma once
// The results the two login jobs post to the login window with WM_LOGIN_RESULT (wParam), the shared
// mapping of a failed exchange to a result, and the error text of result 11. That text is a heap copy
// handed over with the message: the window takes it with TakeLoginErrorText, so no later attempt can
// rewrite it while the window reads it.
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>

#include "platform/ui/winuser.h"

enum LoginResult : int32_t {
  enLoginOk = 0,
  enLoginUnknownUser = 1,    // HTTP 99301, framed 1002
  enLoginTimeout = 2,        // not connected or not answered within the allowance; HTTP 00108
  enLoginConnectFailed = 3,
  enLoginNotSent = 4,
  enLoginHttp99203 = 5,
  enLoginHttp99204 = 6,
  enLoginWrongPassword = 7,  // HTTP 99302, framed 1006
  enLoginFramed1003 = 8,
  enLoginFramed1004 = 9,
  enLoginFramed1005 = 10,
  enLoginOtherError = 11,    // lParam: the error text (TakeLoginErrorText)
};

// Posts WM_LOGIN_RESULT; for result 11 with a heap copy of text (freed here when the post fails).
void PostLoginResult(HWND window, int32_t result, const std::string& text = std::string());
// The receiving window's side of result 11: the text, and the copy freed. Null gives empty text.
std::string TakeLoginErrorText(LPARAM lParam);
// CControlEvent::RetError codes to results: 0 and 3 (no answer in time) → 2, 1 → 3, 2 → 4; else -1.
int32_t LoginResultForRetError(int32_t code);
// A sign-in answer's user record (the token under tokenPath, data.id, data.smallImageUrl) stored in the
// configuration. An answer that lacks any of them changes nothing, posts result 11 and gives false; the
// answer may hold a token, so it is never logged.
bool StoreSignedInUser(const boost::property_tree::ptree& answer, const char* tokenPath, HWND window);
