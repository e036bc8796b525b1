#pragma once
// Runs the parts of the local service that a command line asks for:
//
//   corvane-service [--root DIR] [--fixtures DIR] [--cert PEM --key PEM | --make-certs DIR]
//                   [--ready FILE] NAME=PORT[,PORT...] [--opt KEY=VALUE ...] ...
//
// Each NAME=PORTS (also written --part NAME=PORTS) starts one part on those loopback ports, 0 for a free
// port; the --opt settings after it are that part's own. --root, --fixtures and the TLS identity apply to
// every part. --make-certs makes a fresh test CA (DIR/ca.pem) and a server certificate for localhost and
// 127.0.0.1 and serves with it. Once every part listens, the ready file (written whole, then renamed
// into place) holds one line per part: its name and the ports it bound.
#include <memory>
#include <string>
#include <vector>

#include "service/core/service_part.h"

namespace service {

struct PartPlan {
  std::string name;
  std::vector<uint16_t> ports;
  ServiceContext context;
};

struct HostOptions {
  std::vector<PartPlan> parts;
  std::string readyFile;
  std::string certDir;
  bool list = false;
  bool help = false;
};

bool ParseCommandLine(const std::vector<std::string>& args, HostOptions* out, std::string* error);
std::string Usage();

class ServiceHost {
 public:
  ServiceHost() = default;
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Starts every part in order; on a failure stops those already started and says why.
  bool Start(const std::vector<PartPlan>& plans, std::string* error);
  void Stop();

  size_t Count() const { return parts_.size(); }
  ServicePart* Part(size_t index) const { return index < parts_.size() ? parts_[index].part.get() : nullptr; }
  std::vector<uint16_t> Ports(size_t index) const;
  // "<name> <port>...\n" for each part.
  std::string ReadyText() const;
  bool WriteReadyFile(const std::string& path) const;

 private:
  struct Running {
    std::string name;
    std::unique_ptr<ServicePart> part;
  };
  std::vector<Running> parts_;
};

}  // namespace service
