#include "core/netjobs/control_event.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/logger.h"
#include "foundation/net/http_text.h"
#include "platform/net/socket.h"
#include "platform/sync/clock.h"

CControlEvent::CControlEvent() = default;

CControlEvent::~CControlEvent() = default;

void CControlEvent::SetServer(const std::string& host, int32_t port, bool useTls) {
  phase_ = 0;
  connectionState_ = kConnect;
  host_ = host;
  port_ = port;
  useTls_ = useTls;
  if (!link_) {
    link_ = std::make_unique<CSocketLink>();
    link_->idleTimeout = static_cast<int32_t>(allowanceMs_);
  }
  // A run taken back from the pool may have left its connection open to the earlier server: the
  // next run would talk to that one and wait out its allowance.
  link_->Close();
  link_->host = host;
  link_->port = port;
  link_->useTls = useTls;
  startTick_ = Now();
  link_->activityTick = platform::GetTickCount();
  request_.clear();
  requestSent_ = 0;
  sendFailed_ = false;
}

void CControlEvent::DoThreadJob() {
  while (!stopRequest_.load()) {
    const auto before = Progress();
    if (!Step()) break;
    if (Progress() != before) continue;  // the exchange moved on: the next step may move it further now
    PauseForConnection();
  }
  stopRequest_.store(false);
  stopWake_.Reset();
  listed_.store(false);
}

std::tuple<int32_t, int32_t, size_t, int32_t, int32_t> CControlEvent::Progress() const {
  return {phase_, connectionState_, requestSent_, link_ ? link_->ReceivedLength() : 0,
          link_ ? static_cast<int32_t>(link_->state) : 0};
}

void CControlEvent::PauseForConnection() {
  // Waits until the connection can move on, at most one step's pause, in short slices so that a cancel
  // ends the wait soon. A cancel's signal on the wake event is cleared at the end of the run.
  constexpr uint32_t kSliceMs = 20;
  const platform::SocketHandle socket = link_ ? link_->socket : platform::kInvalidSocket;
  if (socket == platform::kInvalidSocket) {
    stopWake_.Wait(stepMs_);
    return;
  }
  int flags = platform::kReadable;
  uint32_t limit = stepMs_;
  if (connectionState_ == kSend) flags = platform::kWritable;
  if (connectionState_ == kConnect) {
    // A connection still being made waits to become writable. One that is made is in its TLS
    // handshake, whose next move may be ours as well as the peer's: it is looked at again soon.
    if (platform::SocketReady(socket, platform::kWritable, 0)) {
      limit = std::min(limit, kSliceMs);
    } else {
      flags = platform::kWritable;
    }
  }
  for (uint32_t waited = 0; waited < limit && !stopRequest_.load(); waited += kSliceMs) {
    if (platform::SocketReady(socket, flags, static_cast<int>(std::min(kSliceMs, limit - waited)))) return;
  }
}

bool CControlEvent::Submit() {
  CThreadPoolHelp* pool = CThreadPoolHelp::Instance();
  if (pool == nullptr || !pool->IsStarted()) return false;
  if (listed_.exchange(true)) return false;
  pool->AddJob(this);
  return true;
}

void CControlEvent::Cancel() {
  stopRequest_.store(true);
  stopWake_.Set();
}

bool CControlEvent::ReadJsonAnswer(const std::string& text, boost::property_tree::ptree* tree) {
  tree->clear();
  if (text.empty()) {
    LOG4("strRecv is empty");
    return false;
  }
  if (text.find("404 Not Found") != std::string::npos) return false;
  if (!ParseJsonText(text, tree)) tree->clear();
  return true;
}

bool CControlEvent::IsAnswerComplete(const char* /*data*/, int32_t length) const { return length > 0; }

void CControlEvent::ResetConnection() {
  connectionState_ = kConnect;
  request_.clear();
  requestSent_ = 0;
  if (link_) link_->Close();
}

uint32_t CControlEvent::Now() const { return clock_ ? clock_->TickCount() : platform::GetTickCount(); }

bool CControlEvent::Expired() const { return Now() - startTick_ > allowanceMs_; }

bool CControlEvent::Step() {
  if (!link_) return false;  // never submitted through SetServer
  if (phase_ == 1) return HandAnswerOn();
  switch (connectionState_) {
    case kConnect:
      return StepConnect();
    case kSend:
      return StepSend();
    case kReceive:
      return StepReceive();
    default:
      return true;  // done: the next step hands the answer on
  }
}

bool CControlEvent::StepConnect() {
  if (Expired()) {
    // A send that failed earlier in the run is what kept the request from going out.
    RetError(sendFailed_ ? kRetNotSent : kRetExpired);
    return false;
  }
  switch (link_->ConnectStep()) {
    case CSocketLink::kConnectDone:
      connectionState_ = kSend;
      return true;
    case CSocketLink::kConnectPending:
      return true;
    default:
      ResetConnection();
      RetError(kRetConnectFailed);
      return false;
  }
}

bool CControlEvent::StepSend() {
  if (link_->state == CSocketLink::kConnected && link_->WaitReady(CSocketLink::kWaitWrite)) {
    if (requestSent_ == 0) request_ = MakeRequest();
    if (request_.empty()) {
      // Nothing to send will not change by trying again.
      ResetConnection();
      RetError(kRetNotSent);
      return false;
    }
    const long sent = link_->SendSome(request_.data() + requestSent_,
                                      static_cast<int>(std::min<size_t>(request_.size() - requestSent_, 1u << 30)));
    if (sent < 0) {
      ResetConnection();  // the next step connects anew
      sendFailed_ = true;
    } else {
      requestSent_ += static_cast<size_t>(sent);
      if (requestSent_ == request_.size()) {
        link_->MarkSent();
        connectionState_ = kReceive;
      }
    }
  }
  if (Expired()) {
    ResetConnection();
    RetError(kRetNotSent);
    return false;
  }
  return true;
}

bool CControlEvent::StepReceive() {
  if (link_->state == CSocketLink::kSent && link_->WaitReady(CSocketLink::kWaitRead)) {
    link_->Receive();
    const int32_t got = link_->ReceivedLength();
    if (link_->PeerClosed() || link_->Overflowed() || IsAnswerComplete(link_->Data(), got)) {
      connectionState_ = kDone;
      phase_ = 1;
      return true;
    }
  }
  if (Expired()) {
    ResetConnection();
    RetError(kRetNoAnswer);
    return false;
  }
  return true;
}

bool CControlEvent::HandAnswerOn() {
  // An answer cut at the bound is no answer: its end is missing.
  const bool tooLong = link_->Overflowed();
  answer_.assign(link_->Data(), static_cast<size_t>(link_->ReceivedLength()));
  if (tooLong) {
    answer_.clear();
    RetError(kRetTooLong);
  } else {
    DataRetOK();
  }
  link_.reset();
  request_.clear();
  requestSent_ = 0;
  phase_ = 0;
  return false;
}
