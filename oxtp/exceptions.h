/*
 * Declares a base that carries a message and a set of types that differ only in name, so a handler
 * can catch one kind or, by reference to the base, all of them. The base does not derive from
 * std::exception, so a handler for that type misses them.
 */
#pragma once
// The manager's exceptions, thrown by value after an error log line.
#include <string>

namespace Orvix::OxtpManager {

class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  const std::string& GetMessage() const { return message_; }
  // The pointer lasts only as long as the exception object.
  const char* what() const { return message_.c_str(); }

 private:
  std::string message_;
};

#define ORVIX_OXTP_EXCEPTION(Name)                              \
  class Name : public Exception {                               \
   public:                                                      \
    explicit Name(std::string message) : Exception(std::move(message)) {} \
  }

ORVIX_OXTP_EXCEPTION(SocketException);
ORVIX_OXTP_EXCEPTION(InvalidOperationException);
ORVIX_OXTP_EXCEPTION(JobNotFoundException);
ORVIX_OXTP_EXCEPTION(SendException);
ORVIX_OXTP_EXCEPTION(StateException);
ORVIX_OXTP_EXCEPTION(ValidationException);

#undef ORVIX_OXTP_EXCEPTION

}  // namespace Orvix::OxtpManager
