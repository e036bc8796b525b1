#pragma once
// The process-wide owner of the reliable-UDP engine: knows the relay servers and the agents, gives every
// module its stream (to the relay data server, through an agent channel, or straight to an address) and
// routes each stream event to the module that owns the stream. Connects run on four semaphore tasks and
// a 1000 ms timer that re-issues connects that take too long.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/clock.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"
#include "transfer/library/agent_access.h"
#include "transfer/library/udx_calls.h"

class IUdxModule;
class CUdxCModuleMsg;
class CUdxCModuleAgent;

struct AgentChannelRequest {
  std::string agentAddress;
  int32_t agentPort = 0;
  std::string channelName;
  const void* owner = nullptr;  // the module's handle
};

// What the relay clients tell the manager.
class IUdxTcpManager {
 public:
  virtual void OnVarnelIpAndPort(const std::string& address, int32_t port) = 0;
  virtual void OnVarnelZipIpAndPort(const std::string& address, int32_t port) = 0;
  virtual void SetAgentList(const std::vector<CAgent>& agents) = 0;
  virtual void OnAgentChannelReady(const AgentChannelRequest& request) = 0;
  virtual void PushConnectMsg(int32_t notice) = 0;

 protected:
  ~IUdxTcpManager() = default;
};

class CUdxTcpManager : public IUdxTcpManager, public IUdxTcpSink, public TSingleton<CUdxTcpManager> {
 public:
  static constexpr int32_t kMode1Port = 8886;
  static constexpr int32_t kLinkParameter = 50;
  static constexpr int32_t kNoticeFirstAgent = 3;

  CUdxTcpManager();
  ~CUdxTcpManager() override;

  bool BeepOn(int32_t localPort);
  void BeepOff();

  void SetVarnelMsgServer(const std::string& address, int32_t port);
  void SetSpecifiedVarnel(const std::string& address, int32_t port);
  // Where mode-1 connections go: the relay data server's port 8886 as shipped. 0 sends them to the
  // port the relay data server was named with, for runs in which the servers took free ports.
  void SetMode1Port(int32_t port) { mode1Port_.store(port); }
  void SetAgent(const std::string& utf8Name);
  std::vector<CAgent> GetAgentList() const;
  size_t AgentCount() const;
  // The agent at index, false when the list is shorter.
  bool GetAgentAt(int32_t index, CAgent* agent) const;

  bool RequestUdxTcp(IUdxModule* module, bool agentChannelAllowed);
  bool RequestUdxTcp(IUdxModule* module, const std::string& address, int32_t port);
  bool RequestUdxMsgTcp(IUdxModule* messageClient);
  bool RequestUdxZipTcp(IUdxModule* module);

  // IUdxTcpManager
  void OnVarnelIpAndPort(const std::string& address, int32_t port) override;
  void OnVarnelZipIpAndPort(const std::string& address, int32_t port) override;
  void SetAgentList(const std::vector<CAgent>& agents) override;
  void OnAgentChannelReady(const AgentChannelRequest& request) override;
  void PushConnectMsg(int32_t notice) override;

  // IUdxTcpSink
  void OnStreamConnect(IUdxTcp* stream, int error) override;
  void OnStreamBroken(IUdxTcp* stream) override;
  void OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) override;

  // The worker tasks; public so that tests can run a step by hand.
  void DoThreadWork_CommonConnect();
  void DoThreadWork_ZipConnect();
  void DoThreadWork_AgentConnect();
  void DoThreadWork_ConnectMsg();
  void DoThreadWork_TimerCheck();

  bool IsRunning() const { return running_.load(); }
  IUdxEngine* Engine() const { return engine_; }
  std::string VarnelAddress() const;
  int32_t VarnelPort() const;
  size_t PendingCount() const;
  CUdxCModuleMsg* MessageClient() const { return messageClient_; }

  // Seams for tests: the engine's factory and the clock of the connect time-out.
  using EngineFactory = IUdxEngine* (*)();
  static void SetEngineFactory(EngineFactory factory);
  void SetClock(const platform::Clock* clock) { clock_.store(clock ? clock : &platform::SystemClock()); }
  // The failover position shared by every connection; reset when the agent list changes.
  static std::atomic<int32_t>& FailoverIndex();

 private:
  struct PendingConnect {
    uint32_t tick = 0;
    std::string address;
    int32_t port = 0;
    bool watched = true;  // re-issued by the timer; direct and channel connects are not
  };

  bool ConnectLocked(const void* owner, const std::string& address, int32_t port, const char* channel);
  bool RelayKnownLocked() const { return !varnelAddress_.empty() && varnelPort_ != 0; }
  uint32_t Now() const { return clock_.load()->TickCount(); }

  mutable platform::CriticalSection lock_;
  platform::CriticalSection noticeLock_;
  IUdxEngine* engine_ = nullptr;
  CUdxCModuleMsg* messageClient_ = nullptr;
  CUdxCModuleAgent* agentClient_ = nullptr;
  int32_t connectTimeout_ = 10;
  std::string msgAddress_;
  int32_t msgPort_ = 0;
  std::string varnelAddress_;
  int32_t varnelPort_ = 0;
  std::string zipAddress_;
  int32_t zipPort_ = 0;
  std::vector<CAgent> agents_;
  std::string agentName_;
  std::string agentAddress_;
  int32_t agentPort_ = 0;
  bool useAgent_ = false;
  // Modules by their handles: a module that goes while it waits is found no more and left out.
  std::deque<const void*> waiting_;
  std::deque<const void*> waitingZip_;
  std::deque<AgentChannelRequest> channels_;
  std::deque<int32_t> notices_;
  std::map<const void*, PendingConnect> pending_;
  std::unique_ptr<platform::Semaphore> semaphores_[4];
  std::unique_ptr<CMultiThread2> workers_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> mode1Port_{kMode1Port};
  std::string fixedAddress_;
  int32_t fixedPort_ = 0;
  bool useFixed_ = false;
  std::atomic<const platform::Clock*> clock_{&platform::SystemClock()};
};
