#pragma once
// The parts "http" and "https": a real HTTP server library serving the storage root's documents and the
// fixture folder's answers on loopback. Answers are whole bodies with an exact Content-Length, never
// chunked or compressed (the request's Accept-Encoding is ignored), as the client's reader expects.
//
// Other parts add endpoints of their own to both servers with
//   CORVANE_HTTP_ROUTES(MyRoutes)  void MyRoutes(httplib::Server& server, const service::ServiceContext& c) { ... }
// Routes added so come before the documents.
#include <httplib.h>

#include <memory>
#include <thread>
#include <vector>

#include "service/core/service_part.h"

namespace service {

using HttpRoutesFn = void (*)(httplib::Server& server, const ServiceContext& context);
bool RegisterHttpRoutes(const char* name, HttpRoutesFn fn);

class HttpSitePart : public ServicePart {
 public:
  explicit HttpSitePart(bool tls) : tls_(tls) {}
  ~HttpSitePart() override { Stop(); }

  bool Start(const std::vector<uint16_t>& ports, const ServiceContext& context) override;
  std::vector<uint16_t> Ports() const override;
  void Stop() override;

 private:
  struct Instance {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;
  };
  bool tls_;
  ServiceContext context_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

class HttpPart : public HttpSitePart {
 public:
  HttpPart() : HttpSitePart(false) {}
};
class HttpsPart : public HttpSitePart {
 public:
  HttpsPart() : HttpSitePart(true) {}
};

}  // namespace service

#define CORVANE_HTTP_ROUTES(fn)                                                                       \
  void fn(httplib::Server& server, const ::service::ServiceContext& context);                       \
  [[maybe_unused]] static const bool corvaneHttpRoutes_##fn = ::service::RegisterHttpRoutes(#fn, &fn);
