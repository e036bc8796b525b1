// The part "relay": the relay message server and the relay data server together, so that the message
// server can announce the port the data server bound.
//
//   corvane-service --root DIR relay=MSGPORT,DATAPORT[,8886] [--opt noserver=N] [--opt projects=1]
//                   [--opt unzippause=MS] [--opt relayaddress=IP]
//
// A third port (it must be 8886) also serves the data server for mode-1 connections; noserver makes the
// message server answer "none available" that many times first; projects gives the root's folders
// project ids; unzippause slows an unzip down after each progress text, so that it can be watched;
// relayaddress binds both servers to another address than loopback (benchmarks on emulated links).
#include <memory>

#include "service/core/service_part.h"
#include "service/relay/relay_servers.h"

namespace relay_service {

class RelayPart : public service::ServicePart {
 public:
  ~RelayPart() override { Stop(); }

  bool Start(const std::vector<uint16_t>& ports, const service::ServiceContext& context) override {
    if (ports.size() < 2 || ports.size() > 3) return false;
    if (ports.size() == 3 && ports[2] != CRelayDataServer::kMode1Port) return false;
    const std::string root = context.storageRoot.empty() ? std::string("relay-storage") : context.storageRoot;
    data_ = std::make_unique<CRelayDataServer>(root);
    data_->SetProjectIds(context.OptionInt("projects", 0) != 0);
    data_->SetUnzipPauseMs(static_cast<uint32_t>(context.OptionInt("unzippause", 0)));
    const std::string address = context.Option("relayaddress", "127.0.0.1");
    if (!data_->Start(ports[1], ports.size() == 3, address)) return Fail();
    message_ = std::make_unique<CRelayMessageServer>();
    message_->SetDataServer(address, data_->Port());
    message_->SetNoServerReplies(static_cast<int>(context.OptionInt("noserver", 0)));
    if (!message_->Start(ports[0], address)) return Fail();
    ports_ = {static_cast<uint16_t>(message_->Port()), static_cast<uint16_t>(data_->Port())};
    if (ports.size() == 3) ports_.push_back(CRelayDataServer::kMode1Port);
    return true;
  }
  std::vector<uint16_t> Ports() const override { return ports_; }
  void Stop() override {
    if (message_) message_->Stop();
    if (data_) data_->Stop();
    message_.reset();
    data_.reset();
  }

 private:
  bool Fail() {
    Stop();
    return false;
  }
  std::unique_ptr<CRelayMessageServer> message_;
  std::unique_ptr<CRelayDataServer> data_;
  std::vector<uint16_t> ports_;
};

}  // namespace relay_service

CORVANE_SERVICE_PART("relay", "the relay message server and relay data server of the UDP engine",
                     relay_service::RelayPart)
