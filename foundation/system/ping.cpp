#include "foundation/system/ping.h"

#include <cstring>

#include "platform/net/socket.h"
#include "platform/sync/thread.h"

bool PingHost(const std::string& host, int32_t& lost, int32_t& total, IPingRet* callback) {
  return PingHost(host, lost, total, callback, PingSeams{});
}

bool PingHost(const std::string& host, int32_t& lost, int32_t& total, IPingRet* callback, const PingSeams& seams) {
  in_addr address{};
  if (!platform::ResolveIPv4(host, &address)) return false;
  if (callback != nullptr && callback->ShouldStop()) return true;

  uint8_t payload[32] = {};
  std::memcpy(payload, "Data Buffer", 11);
  for (int32_t echo = 1; echo <= kPingEchoes; ++echo) {
    std::unique_ptr<platform::IEchoSender> sender =
        seams.makeSender ? seams.makeSender() : platform::CreateIcmpEchoSender();
    if (!sender || !sender->Open()) return false;
    uint32_t roundTrip = 0;
    if (sender->SendEcho(address, payload, sizeof payload, kPingTimeoutMs, &roundTrip)) {
      total += static_cast<int32_t>(roundTrip);
    } else {
      ++lost;
      total += static_cast<int32_t>(kPingTimeoutMs);
    }
    sender->Close();
    if (callback != nullptr) callback->OnPingStep(echo);
    if (seams.sleep) seams.sleep(kPingPauseMs);
    else platform::SleepMs(kPingPauseMs);
    if (callback != nullptr && callback->ShouldStop()) break;
  }
  return lost != kPingEchoes;
}
