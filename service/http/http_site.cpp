/*
 * Runs one httplib server for each port asked, with an accept thread of its own and a GrowingPool
 * for its connections. Start copies the registered routes, sets up each server, binds it and waits
 * until it accepts; a failure on the way calls Stop, which takes down the servers already running.
 * The handlers keep a pointer to context_, so it may change only while no server runs, which is
 * why Start stops everything first.
 */
#include "service/http/http_site.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/os/process.h"
#include "service/http/documents.h"
#include "service/http/growing_pool.h"

namespace service {

namespace {

// Connections served at once; a peer beyond them waits for a thread.
constexpr size_t kMaxConnectionThreads = 512;

// Routes register during static initialization, in no fixed order between source files; a static
// inside a function is built on first use, so the lock and the map exist whenever they are needed.
std::mutex& RoutesLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, HttpRoutesFn>& Routes() {
  static std::map<std::string, HttpRoutesFn> routes;
  return routes;
}

void ServeDocument(const ServiceContext& context, const httplib::Request& req, httplib::Response& res) {
  const auto doc = FindDocument(context, req.method, req.path);
  if (!doc) {
    res.status = 404;
    res.set_content("not found", "text/plain;charset=UTF-8");
    return;
  }
  res.status = 200;
  res.set_content(doc->body, doc->contentType);
}

}  // namespace

bool RegisterHttpRoutes(const char* name, HttpRoutesFn fn) {
  std::lock_guard<std::mutex> lock(RoutesLock());
  // The first function under a name stays; a second one is ignored and gives false.
  return Routes().emplace(name, fn).second;
}

bool HttpSitePart::Start(const std::vector<uint16_t>& ports, const ServiceContext& context) {
  Stop();
  platform::InitProcess();  // a peer that leaves mid-answer must not end the process
  context_ = context;
  std::map<std::string, HttpRoutesFn> routes;
  {
    // The map is copied so that the route functions run without the lock held.
    std::lock_guard<std::mutex> lock(RoutesLock());
    routes = Routes();
  }
  for (uint16_t port : ports) {
    auto instance = std::make_unique<Instance>();
    if (tls_) {
      if (context_.certFile.empty() || context_.keyFile.empty()) {
        Stop();
        return false;
      }
      instance->server = std::make_unique<httplib::SSLServer>(context_.certFile.c_str(), context_.keyFile.c_str());
    } else {
      instance->server = std::make_unique<httplib::Server>();
    }
    // The server lives on the heap, so this reference stays good in the thread after instance is
    // moved into the list.
    httplib::Server& server = *instance->server;
    // An SSLServer is invalid when its certificate or key could not be loaded.
    if (!server.is_valid()) {
      Stop();
      return false;
    }
    // The server owns the pool it gets here and deletes it when it stops listening.
    server.new_task_queue = [] { return new GrowingPool(kMaxConnectionThreads); };
    // These limits are in seconds. They bound how long a silent peer holds a thread, and so how
    // long Stop waits for it.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(1, 0);
    server.set_write_timeout(2, 0);
    // The client announces gzip but reads bodies as they come: never compress.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      auto& headers = const_cast<httplib::Request&>(req).headers;  // the library's own, non-const request
      headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // httplib takes the first handler that matches, so these must be added before the patterns
    // below, which match every path. GET handlers also answer HEAD.
    for (const auto& [name, fn] : routes) fn(server, context_);
    const ServiceContext* ctx = &context_;
    server.Get(R"(/.*)", [ctx](const httplib::Request& req, httplib::Response& res) { ServeDocument(*ctx, req, res); });
    server.Post(R"(/.*)", [ctx](const httplib::Request& req, httplib::Response& res) { ServeDocument(*ctx, req, res); });
    int bound = -1;
    if (port == 0) {
      bound = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
      bound = port;
    }
    if (bound <= 0) {
      Stop();
      return false;
    }
    instance->port = static_cast<uint16_t>(bound);
    instance->thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it here (bounded).
    for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool running = server.is_running();
    // Stored before the check so that Stop finds the thread: destroying a thread that was not
    // joined ends the process.
    instances_.push_back(std::move(instance));
    if (!running) {
      Stop();
      return false;
    }
  }
  return !instances_.empty();
}

std::vector<uint16_t> HttpSitePart::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& i : instances_) ports.push_back(i->port);
  return ports;
}

// stop() ends the accept loop, and the join waits for it before the server is destroyed. The list
// is then empty, so a second call does nothing.
void HttpSitePart::Stop() {
  for (auto& i : instances_) {
    if (i->thread.joinable()) {
      i->server->stop();
      i->thread.join();
    }
  }
  instances_.clear();
}

}  // namespace service

CORVANE_SERVICE_PART("http", "HTTP documents and fixture answers", service::HttpPart)
CORVANE_SERVICE_PART("https", "HTTPS documents and fixture answers (needs --cert/--key or --make-certs)", service::HttpsPart)
