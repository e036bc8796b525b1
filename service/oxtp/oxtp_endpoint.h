#pragma once
// The local service's OXTP endpoint: the far end of oxcp. Accounts sign in with their password (proved,
// never sent), each with its own storage folder <storage root>/<user>; every remote path stays inside it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service::oxtp {

struct Account {
  std::string user;      // also the name of the account's storage folder
  std::string password;
};

struct EndpointOptions {
  uint16_t port = 0;  // 0: the system chooses; read back with Port()
  std::string storageRoot;
  std::vector<Account> accounts;
  size_t maxConnections = 64;
};

// Maps a remote path ("1000/1234/proj\\a", either separator) into the folder root. False when the path
// would leave it (a ".." step, a NUL, or a link inside the root that points outside).
bool ConfinePath(const std::string& root, const std::string& remote, std::string* local);

class Endpoint {
 public:
  Endpoint();
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Listens on 127.0.0.1; false when the port cannot be bound or the storage root cannot be made.
  bool Start(const EndpointOptions& options);
  // Ends every connection and waits for their threads.
  void Stop();
  uint16_t Port() const { return port_; }
  // Connections served so far and those refused at sign-in (for tests and the service's status).
  uint64_t ConnectionCount() const { return connections_.load(); }
  uint64_t RefusedCount() const { return refused_.load(); }

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(Conn* conn);
  const Account* FindAccount(const std::string& user) const;

  EndpointOptions options_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex connsLock_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace service::oxtp
