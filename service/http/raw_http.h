#pragma once
// The parts "rawhttp" and "rawhttps": a small HTTP answerer of our own on raw sockets (TLS through
// OpenSSL for the second) that can misbehave on purpose, for the client's tests. Option "mode":
//   exact    the whole answer in one write (default)
//   split    the answer in two writes, the first "at" bytes (default half), "pause" ms apart (default 100)
//   length   a Content-Length "delta" bytes off the body's (default +10), then close
//   silent   read the request and never answer (until the peer or the service closes)
//   close    read the request and close without a word
//   refuse   the port is held but nothing listens: every connect is refused
//   gzip     the body gzip-compressed, with "Content-Encoding: gzip" (as a server honouring the request's
//            Accept-Encoding answers); deflate: the same as a zlib stream
// The body is the document for the request path (see documents.h), else option "body". Every answer
// says "Connection: close" and the connection is closed after it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "service/core/service_part.h"

namespace service {

class RawHttpPart : public ServicePart {
 public:
  explicit RawHttpPart(bool tls) : tls_(tls) {}
  ~RawHttpPart() override { Stop(); }

  bool Start(const std::vector<uint16_t>& ports, const ServiceContext& context) override;
  std::vector<uint16_t> Ports() const override;
  void Stop() override;

  // For tests: how many requests were read whole, and the bytes of the last one.
  int RequestCount() const { return requests_.load(); }
  std::string LastRequest() const;

 private:
  struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::thread thread;
  };
  void AcceptLoop(Listener* listener);
  void Serve(int fd);
  bool WaitStopped(int ms);

  bool tls_;
  ServiceContext context_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::atomic<int> requests_{0};
  std::string lastRequest_;
};

class RawHttpPlainPart : public RawHttpPart {
 public:
  RawHttpPlainPart() : RawHttpPart(false) {}
};
class RawHttpTlsPart : public RawHttpPart {
 public:
  RawHttpTlsPart() : RawHttpPart(true) {}
};

}  // namespace service
