#pragma once
// The two relay clients: CUdxCModuleMsg asks the relay message server where the relay data server (and
// the zip server) is and takes agent entries; CUdxCModuleAgent asks the relay data server to open agent
// channels and hands each opened channel to the manager.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/sync/critical_section.h"
#include "transfer/library/agent_access.h"
#include "transfer/library/module.h"
#include "transfer/library/udx_tcp_manager.h"

class CUdxCModuleMsg : public IUdxModule {
 public:
  enum RequestKind : int32_t { kAgentList = 1, kVarnel = 2, kZipServer = 3 };
  static constexpr uint32_t kDelaySeconds = 3;
  // Pause before connecting again after a failed or broken connection, so a dead server does not spin.
  static constexpr uint32_t kReconnectBackoffMs = 1000;

  CUdxCModuleMsg();
  ~CUdxCModuleMsg() override;

  bool BeepOn() override;
  bool BeepOff() override;
  void QueueRequest(int32_t kind, bool delay);

  void OnStreamConnect(IUdxTcp* stream, int32_t error) override;
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamMsgRead(IUdxTcp* stream, const uint8_t* data, size_t length) override;

  // Seams for tests: the pauses in milliseconds.
  void SetDelays(uint32_t requestDelayMs, uint32_t reconnectBackoffMs) {
    requestDelayMs_.store(requestDelayMs);
    backoffMs_.store(reconnectBackoffMs);
  }
  std::vector<CAgent> OwnAgents() const;

 protected:
  bool IsReady() override { return true; }
  void DoTask() override {}
  void DoWork() override;

 private:
  struct Request {
    int32_t kind = kVarnel;
    bool delay = false;
    uint32_t delaySeconds = kDelaySeconds;
  };
  void OnVarnelServer(const uint8_t* data, size_t length, bool isNew);
  void OnZipServer(const uint8_t* data, size_t length);
  void OnProxyServer(const uint8_t* data, size_t length);
  // Sleeps, ending early when the thread is stopped; false when stopped.
  bool Pause(uint32_t ms);

  mutable platform::CriticalSection requestLock_;
  std::vector<CAgent> agents_;  // guarded by requestLock_
  CAgent varnel_;
  std::string zipAddress_;
  int32_t zipPort_ = 0;
  std::deque<Request> requests_;
  std::atomic<bool> reconnect_{false};
  std::atomic<uint32_t> requestDelayMs_{kDelaySeconds * 1000};
  std::atomic<uint32_t> backoffMs_{kReconnectBackoffMs};
};

class CUdxCModuleAgent : public IUdxModule {
 public:
  CUdxCModuleAgent();
  ~CUdxCModuleAgent() override;

  bool BeepOn() override;
  bool BeepOff() override;
  // A request with the same channel name replaces the older one.
  void AddChannelRequest(const AgentChannelRequest& request);
  size_t WaitingCount() const;

  void OnStreamConnect(IUdxTcp* stream, int32_t error) override;
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamMsgRead(IUdxTcp* stream, const uint8_t* data, size_t length) override;

 protected:
  bool IsReady() override { return true; }
  void DoTask() override {}
  void DoWork() override;

 private:
  void OnChannelMsg(const uint8_t* data, size_t length);

  mutable platform::CriticalSection channelLock_;
  std::map<std::string, AgentChannelRequest> waiting_;
};
