#pragma once
// The transfer object behind ICorvaneTransfer: server addresses, the process-wide engines and the
// connections it created (kept until the process ends).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync/critical_section.h"
#include "transfer/library/corvane_transfer.h"

class CCorvaneTransfer : public ICorvaneTransfer {
 public:
  static constexpr int32_t kFirstPort = 8887;
  static constexpr int32_t kPortCount = 10;

  CCorvaneTransfer() = default;
  virtual ~CCorvaneTransfer() = default;

  void SetVarnelMsgServer(const char* address, int32_t port) override;
  void SetOrvixPath(const char* path) override;
  void Run() override;
  bool Stop() override;
  ITransConnection* CreateConnection(int32_t kind) override;
  void SetReserved(int32_t value) override;
  void GetAgentList(std::vector<CAgent>* agents) override;
  ITransConnection* CreateDirectConnection(std::string address, int32_t port) override;
  ITransConnection* CreateNamedConnection(std::wstring name) override;
  void SetAgent(std::wstring agentName) override;
  void SetSpecifiedVarnel(const char* address, int32_t port) override;
  void SetAgentList(const std::vector<CAgent>* agents) override;

  // The log file's base name: the library's file name cut at its first "." with ".log".
  static std::string LogFileName();
  // The first local port of 8887 to 8896 the engine could bind, 0 when none.
  int32_t EnginePort() const { return enginePort_; }
  // CORVANE_ENGINE_PORT=0: the engine takes any free port instead of the range, so that programs run
  // side by side (tests above all) never share one; the peers answer whatever port a request came from.
  static bool AnyFreePort();

 private:
  void OrvixBeepOn();
  void UdxBeepOn();

  std::string msgAddress_;
  int32_t msgPort_ = 0;
  std::string orvixPath_;
  int32_t reserved_ = 0;
  std::vector<ITransConnection*> connections_;
  std::string fixedAddress_;
  int32_t fixedPort_ = 0;
  bool useFixed_ = false;
  int32_t enginePort_ = 0;
};
