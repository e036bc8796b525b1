#pragma once
// The part "framed": the service's framed-protocol site on TCP. One request frame per connection
// (4-byte big-endian length, RC4-enciphered JSON under the service key), one answer frame, then close.
// It serves "login" (against the accounts file) and "balance" (the download-disable value of the
// account that last signed in from the machine the request names).
//
// Options: accounts=FILE (required, see accounts.h), key (service key, default "plumketch"),
// maxframe (largest request body taken, default 65536). Requests that are too long, not whole within
// two seconds, or not JSON are closed without an answer.
//
// Threads: the accept thread only accepts and hands each connection to the growing pool (the HTTP
// parts' task queue), so a silent peer holds only its own thread for the read time-out and the accept
// thread never waits for a connection. lock_ guards machineUser_ alone and is never held while waiting.
// Stop ends the accept thread, then lets every connection see the stop and end.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/accounts/accounts.h"
#include "service/core/service_part.h"
#include "service/http/growing_pool.h"

namespace service {

class FramedPart : public ServicePart {
 public:
  ~FramedPart() override { Stop(); }
  bool Start(const std::vector<uint16_t>& ports, const ServiceContext& context) override;
  std::vector<uint16_t> Ports() const override { return {port_}; }
  void Stop() override;

  // For tests: the accounts served, and how many requests were answered.
  AccountStore& Accounts() { return accounts_; }
  int Answered() const { return answered_.load(); }

  // The answer text for one deciphered request text.
  std::string Answer(const std::string& request);

 private:
  void AcceptLoop();
  void Serve(int fd);

  AccountStore accounts_;
  std::string key_;
  size_t maxFrame_ = 65536;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::thread acceptThread_;
  std::unique_ptr<GrowingPool> connections_;
  std::mutex lock_;
  std::map<std::string, std::string> machineUser_;  // MAC address -> account name
};

}  // namespace service
