#pragma once
// Five ICMP echoes to a host, counting the lost ones and the time spent; the speed test rates servers
// with it and can stop it between echoes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/icmp_echo.h"

class IPingRet {
 public:
  virtual ~IPingRet() = default;
  virtual bool ShouldStop() = 0;
  virtual void OnPingStep(int32_t echoNumber) = 0;
};

// Seams: where echo senders come from and how the pause between echoes is spent.
struct PingSeams {
  std::function<std::unique_ptr<platform::IEchoSender>()> makeSender;
  std::function<void(uint32_t ms)> sleep;
};

constexpr int32_t kPingEchoes = 5;
constexpr uint32_t kPingTimeoutMs = 1000;
constexpr uint32_t kPingPauseMs = 1000;

// lost and total (ms) are added to. False for a host that does not resolve, when the echo facility
// cannot be set up, and when all five echoes were lost. A null callback never stops.
bool PingHost(const std::string& host, int32_t& lost, int32_t& total, IPingRet* callback);
bool PingHost(const std::string& host, int32_t& lost, int32_t& total, IPingRet* callback, const PingSeams& seams);
