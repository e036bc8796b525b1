#pragma once
// The local service's relay servers for the UDP engine: the relay message server, which tells clients
// where the relay data server is, and the relay data server, which carries every request of a client's
// connection on a storage folder per user (files stored and served through the engine, listings,
// delete, rename, folder creation, unzip with progress, remote counts). Speed-test probes are raw
// data, which the engine counts and drops.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/fastudx/fastudx.h"

namespace relay_service {

struct AgentEntry {
  std::string name;
  std::string address;
  int32_t port = 0;
};

class CRelayMessageServer : public IUdxTcpSink, public IUdxAcceptSink {
 public:
  CRelayMessageServer();
  virtual ~CRelayMessageServer();

  // Binds the port (0: any free one) on the address (loopback unless a benchmark on an emulated link
  // says otherwise); false when it is taken.
  bool Start(int port, const std::string& address = "127.0.0.1");
  void Stop();
  int Port() const { return port_; }

  void SetDataServer(const std::string& address, int32_t port);
  // The next count requests for the relay data server are answered "none available" (result 12).
  void SetNoServerReplies(int count) { noServerReplies_.store(count); }
  void SetAgents(const std::vector<AgentEntry>& agents);
  int RequestCount(int32_t code) const;

  bool OnStreamAccept(IUdxTcp* stream) override;
  void OnStreamConnect(IUdxTcp* stream, int error) override;
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override;

 private:
  IUdxEngine* engine_ = nullptr;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string dataAddress_;
  int32_t dataPort_ = 0;
  std::vector<AgentEntry> agents_;
  std::map<int32_t, int> counts_;
  std::vector<IUdxTcp*> streams_;
  std::atomic<int> noServerReplies_{0};
};

class CRelayDataServer : public IUdxTcpSink, public IUdxAcceptSink {
 public:
  static constexpr int kMode1Port = 8886;

  explicit CRelayDataServer(std::string storageRoot);
  virtual ~CRelayDataServer();

  // Serves on port (0: any free one) and, when asked, also on port 8886 for mode-1 connections.
  bool Start(int port, bool alsoMode1Port, const std::string& address = "127.0.0.1");
  void Stop();
  int Port() const { return port_; }
  const std::string& StorageRoot() const { return root_; }
  // The local folder of a user's remote path, empty when the path would leave the user's folder. With
  // project ids on, a path of a project (id not 0) lies in that project's folder.
  std::string Resolve(int32_t userId, const std::string& remotePath) const { return Resolve(userId, 0, remotePath); }
  std::string Resolve(int32_t userId, int32_t projectId, const std::string& remotePath) const;
  // The folders of a user's root as projects, each with an id of its own (as the real service has them);
  // off, they carry no project id and every path is relative to the user's root.
  void SetProjectIds(bool on) { projectIds_.store(on); }
  // The project id of a root folder's name: stable, never 0.
  static int32_t ProjectIdOf(const std::string& folderName);
  int RequestCount(int32_t code) const;
  std::string LastHello() const;
  // Breaks every stream as a lost link would (the streams are destroyed).
  void DropAllStreams();
  // Seam for tests: the longest pause between two progress texts of an unzip.
  void SetUnzipProgressPeriodMs(uint32_t ms) { unzipPeriodMs_.store(ms); }
  // Seam for tests that watch an unzip: a pause after each progress text but the last.
  void SetUnzipPauseMs(uint32_t ms) { unzipPauseMs_.store(ms); }
  // Seams for tests of clients that wait for answers: the next count requests of code get no answer at
  // all, or their answer only after ms (on a thread of their own, so later requests are answered first).
  void SetSilentRequests(int32_t code, int count);
  void SetDelayedRequests(int32_t code, int count, uint32_t ms);
  // Delayed answers sent so far.
  int DelayedAnswersSent() const { return delayedSent_.load(); }

  bool OnStreamAccept(IUdxTcp* stream) override;
  void OnStreamConnect(IUdxTcp* stream, int error) override;
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override;

  class Session;

 private:
  std::shared_ptr<Session> Find(IUdxTcp* stream);
  void Handle(const std::shared_ptr<Session>& session, const uint8_t* data, size_t length);
  void Answer(const std::shared_ptr<Session>& session, const uint8_t* data, size_t length);
  void Unzip(std::shared_ptr<Session> session, std::string archive);
  std::string Listing(int32_t userId, const std::string& folder, bool root) const;

  std::string root_;
  std::vector<IUdxEngine*> engines_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<IUdxTcp*, std::shared_ptr<Session>> sessions_;
  std::map<int32_t, int> counts_;
  std::string lastHello_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> unzipPeriodMs_{1000};
  std::atomic<uint32_t> unzipPauseMs_{0};
  std::atomic<bool> projectIds_{false};
  std::map<int32_t, int> silent_;                           // guarded by mutex_
  std::map<int32_t, std::pair<int, uint32_t>> delayed_;     // guarded by mutex_
  std::atomic<int> delayedSent_{0};
};

}  // namespace relay_service
