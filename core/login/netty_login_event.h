#pragma once
// CNettyLoginEvent: the framed login of the sites that speak the framed protocol. One request frame with
// the user's name, password and machine facts; the answer's token and user id go to the user record and
// its project ids to the allowed-project list. The frame's announced length is never trusted: the body
// is what arrived, and a body shorter than announced is a failed answer. The password is never logged.
#include <boost/property_tree/ptree.hpp>

#include <string>

#include "core/netjobs/control_event.h"
#include "platform/ui/winuser.h"

class CNettyLoginEvent : public CControlEvent {
 public:
  explicit CNettyLoginEvent(HWND loginWindow) : window_(loginWindow) {}
  HWND Window() const { return window_; }
  // The window told of the next attempt's outcome; set only while the job is not listed in the pool.
  void SetWindow(HWND window) { window_ = window; }

  // The request text (compact JSON and a line feed) before it is framed.
  static std::string BuildLoginText();

 protected:
  std::string MakeRequest() override;
  bool IsAnswerComplete(const char* data, int32_t length) const override;
  void DataRetOK() override;
  void RetError(int32_t code) override;

 private:
  bool DecodeBody();
  void BodyRetOK();

  HWND window_;
  std::string errorCode_;
  std::string errorMsg_;
  boost::property_tree::ptree tree_;
  std::string answerText_;
};
