#pragma once
// The local service's OXTP endpoint: the far end of oxcp. Accounts sign in with their password (proved,
// never sent), each with its own storage folder <storage root>/<user>; every remote path stays inside it.
// Control comes over TCP; file data over streams of the reliable-UDP engine on the UDP port of the same
// number (oxcp's -P and -O name one port here), each stream bound to its TCP session by a token.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outside/fastudx/fastudx.h"

namespace oxtpwire {
class DataLink;
class Reader;
}  // namespace oxtpwire

namespace service::oxtp {

struct Account {
  std::string user;      // also the name of the account's storage folder
  std::string password;  // empty: no password sign-in
  std::string publicKeyPem;  // an Ed25519 public key for key sign-in; empty: none
};

struct EndpointOptions {
  uint16_t port = 0;  // 0: the system chooses; read back with Port()
  std::string address = "127.0.0.1";  // or "::1" (IPv6); another only for benchmarks on emulated links
  std::string storageRoot;
  std::vector<Account> accounts;
  size_t maxConnections = 64;
  // Each line the endpoint logs (refused sign-ins, paths and data), beside the process's own log.
  std::function<void(const std::string&)> log;
};

// Maps a remote path ("1000/1234/proj\\a", either separator) into the folder root. False when the path
// would leave it (a ".." step, a NUL, or a link inside the root that points outside).
bool ConfinePath(const std::string& root, const std::string& remote, std::string* local);

class Endpoint final : private IUdxTcpSink, private IUdxAcceptSink {
 public:
  Endpoint();
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Listens on the address (127.0.0.1 unless told), TCP and UDP on one port number; false when the port cannot be bound or the
  // storage root cannot be made.
  bool Start(const EndpointOptions& options);
  // Ends every connection and waits for their threads.
  void Stop();
  uint16_t Port() const { return port_; }
  // Connections served so far and those refused at sign-in (for tests and the service's status).
  uint64_t ConnectionCount() const { return connections_.load(); }
  uint64_t RefusedCount() const { return refused_.load(); }
  // Data messages refused (failed authentication, out of sequence) and UDP streams refused at binding.
  uint64_t DataRefusedCount() const { return dataRefused_.load(); }

 private:
  struct Conn;
  struct Session;
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void AcceptLoop();
  void Serve(Conn* conn);
  void ServeSession(Conn* conn);
  // The handshake: HELLO, AUTH, the keys and the bind token; false when the session goes no further.
  bool SignIn(Conn* conn, Session* se);
  // One request each; false when the session ends (the connection cannot go on).
  bool ServeRequest(Session* se, uint8_t type, const std::string& remote, const std::string& path,
                    oxtpwire::Reader* r);
  bool ServeLogDir(Session* se, const std::string& path);
  bool ServeStat(Session* se, const std::string& path);
  bool ServeDigest(Session* se, const std::string& path, oxtpwire::Reader* r);
  bool ServeList(Session* se, const std::string& path);
  bool ServeMkdir(Session* se, const std::string& path);
  bool ServeRemove(Session* se, const std::string& path);
  bool ServePut(Session* se, const std::string& remote, const std::string& path, oxtpwire::Reader* r);
  bool ServeGet(Session* se, const std::string& remote, const std::string& path, oxtpwire::Reader* r);
  // The session's data stream, bound on first need; null when it cannot be.
  oxtpwire::DataLink* NeedLink(Session* se);
  // Reads and drops the inline data of a refused PUT up to its END; false when the session cannot go on.
  bool DrainInline(Session* se);
  void SealFailed(Session* se, const char* what);
  void DataFailed(Session* se, const char* what);
  const Account* FindAccount(const std::string& user) const;
  bool BindData(Conn* conn, const std::string& token);
  void EndData(Conn* conn);

  // The engine's callbacks.
  bool OnStreamAccept(IUdxTcp* stream) override;
  void OnStreamConnect(IUdxTcp*, int) override {}
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override;

  EndpointOptions options_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex connsLock_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> dataRefused_{0};
  IUdxEngine* engine_ = nullptr;
  std::mutex bindLock_;
  std::condition_variable bindCv_;
  std::map<std::string, Conn*> pendingBinds_;  // token → session waiting for its stream
  std::set<IUdxTcp*> unbound_;
};

}  // namespace service::oxtp
