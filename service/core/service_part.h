#pragma once
// One part of the local service: a server (or a few) that listens on loopback ports for the client's
// tests and the local run. Parts register by name and the host (service_host.h) starts those its command
// line asks for. Adding a part in a folder of its own, service/<part>/:
//
//   // service/<part>/site_list_part.cpp
//   class SiteListPart : public service::ServicePart { ... Start, Ports, Stop ... };
//   CORVANE_SERVICE_PART("sitelist", "the site list over HTTP", SiteListPart)
//
//   # service/<part>/CMakeLists.txt
//   add_library(service_sitelist STATIC site_list_part.cpp)
//   target_link_libraries(service_sitelist PUBLIC service_core)
//   corvane_service_part(service_sitelist)   # corvane-service links it whole, so the registration stays
//
// Then `corvane-service sitelist=8886` runs it. A part library must not also be linked plainly into
// corvane-service (CMake refuses one library with two link features). Tests run parts in-process through
// ServiceHost, linking the part with $<LINK_LIBRARY:WHOLE_ARCHIVE,<library>>, on port 0 where they can.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace service {

struct ServiceContext {
  std::string storageRoot;  // documents and stored files the part serves from
  std::string fixtureDir;   // canned answers
  std::string certFile;     // TLS server identity (PEM), for parts that speak TLS
  std::string keyFile;
  std::map<std::string, std::string> options;  // the part's own settings (key=value on the command line)

  std::string Option(const std::string& key, const std::string& fallback = std::string()) const;
  long OptionInt(const std::string& key, long fallback) const;
};

class ServicePart {
 public:
  virtual ~ServicePart() = default;
  // Listens on 127.0.0.1 at each port asked for (0: a free port the system picks); false when it cannot.
  virtual bool Start(const std::vector<uint16_t>& ports, const ServiceContext& context) = 0;
  // The ports bound, in the order asked.
  virtual std::vector<uint16_t> Ports() const = 0;
  // Stops serving and joins the part's threads; safe to call twice.
  virtual void Stop() = 0;
};

using ServicePartFactory = std::unique_ptr<ServicePart> (*)();

bool RegisterServicePart(const char* name, const char* summary, ServicePartFactory factory);
std::unique_ptr<ServicePart> CreateServicePart(const std::string& name);
// Name and summary of every registered part, by name.
std::vector<std::pair<std::string, std::string>> ListServiceParts();

}  // namespace service

#define CORVANE_SERVICE_PART_CAT2(a, b) a##b
#define CORVANE_SERVICE_PART_CAT(a, b) CORVANE_SERVICE_PART_CAT2(a, b)
#define CORVANE_SERVICE_PART(name, summary, Class)                                                 \
  [[maybe_unused]] static const bool CORVANE_SERVICE_PART_CAT(corvaneServicePart_, __LINE__) =    \
      ::service::RegisterServicePart(name, summary, []() -> std::unique_ptr<::service::ServicePart> { \
        return std::make_unique<Class>();                                                          \
      });
