#pragma once
// CLoginEvent: the HTTP login. Posts the user's name and password as a form to the site's login path,
// reads the JSON answer, stores the sign-in data of a successful answer in the user record and tells the
// login window the outcome (WM_LOGIN_RESULT, login_result.h). Form values are percent-encoded, so a
// password holding "&" or "=" cannot add or change fields; the password is never logged.
#include <boost/property_tree/ptree.hpp>

#include <string>

#include "core/netjobs/control_event.h"
#include "platform/ui/winuser.h"

class CLoginEvent : public CControlEvent {
 public:
  explicit CLoginEvent(HWND loginWindow) : window_(loginWindow) {}
  HWND Window() const { return window_; }
  // The window told of the next attempt's outcome; set only while the job is not listed in the pool.
  void SetWindow(HWND window) { window_ = window; }

 protected:
  std::string MakeRequest() override;
  bool IsAnswerComplete(const char* data, int32_t length) const override;
  void DataRetOK() override;
  void RetError(int32_t code) override;

 private:
  bool DecodeBody();
  void BodyRetOK();

  HWND window_;
  std::string reCode_;
  std::string trCode_;
  std::string reMsg_;
  boost::property_tree::ptree tree_;
  std::string answerText_;
};
