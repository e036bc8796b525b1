#pragma once
// CGetServerFileEvent fetches one server document: an HTTP GET of an address (the site list), or one
// framed request whose deciphered answer text is handed back (the balance). Results go to an
// IFileEventCallback on the pool thread that ran the job.
#include <string>

#include "core/netjobs/control_event.h"

class IFileEventCallback {
 public:
  virtual ~IFileEventCallback() = default;
  virtual void RecvDataOk(std::string text) = 0;
  // The exchange failed or no whole answer came.
  virtual void RecvDataError() {}
};

class CGetServerFileEvent : public CControlEvent {
 public:
  void SetCallback(IFileEventCallback* callback) { callback_ = callback; }
  void SetAddress(const std::string& address) { address_ = address; }
  void SetRequestBody(const std::string& body) { requestBody_ = body; }
  void SetFramed(bool framed) { framed_ = framed; }
  const std::string& Result() const { return result_; }

 protected:
  std::string MakeRequest() override;
  bool IsAnswerComplete(const char* data, int32_t length) const override;
  void DataRetOK() override;
  void RetError(int32_t code) override;

 private:
  // False for a frame whose body did not arrive whole.
  bool DecodeNettyRecvData();

  std::string requestBody_;
  std::string address_;
  IFileEventCallback* callback_ = nullptr;
  std::string result_;
  bool framed_ = false;
};
