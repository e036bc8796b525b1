#pragma once
// The few calls the library makes into the reliable-UDP engine, in one place, and the counted hold on
// a stream: the stream is destroyed by whoever lets go of it last. The engine makes Destroy wait for a
// callback of the stream in progress, so a hold is never let go under a lock that callbacks take.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "outside/fastudx/fastudx.h"

using UdxStreamRef = std::shared_ptr<IUdxTcp>;

inline UdxStreamRef MakeStreamRef(IUdxTcp* stream) {
  return UdxStreamRef(stream, [](IUdxTcp* s) { s->Destroy(); });
}

inline bool UdxSendMsg(IUdxTcp* stream, const void* data, size_t length) {
  return stream->SendMsg(data, static_cast<int>(length));
}
inline int UdxSendRaw(IUdxTcp* stream, const void* data, size_t length) {
  return stream->SendRaw(data, static_cast<int>(length));
}
inline void UdxSetSendRate(IUdxTcp* stream, int64_t bytesPerSecond) {
  stream->GetOptions()->sendRate.store(bytesPerSecond);
}
inline uint64_t UdxBytesSent(IUdxTcp* stream) { return static_cast<uint64_t>(stream->GetStats()->GetBytesSent()); }
inline uint64_t UdxBytesReceived(IUdxTcp* stream) {
  return static_cast<uint64_t>(stream->GetStats()->GetBytesRecv());
}
inline void UdxResetStats(IUdxTcp* stream) { stream->GetStats()->Reset(); }
inline void UdxWait(IUdxTcp* stream, int ms) { stream->GetWaiter()->Wait(ms); }
inline void UdxClearUserData(IUdxTcp* stream) { stream->SetUserData(nullptr, 0); }
