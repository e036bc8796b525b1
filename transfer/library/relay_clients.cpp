#include "transfer/library/relay_clients.h"

#include "transfer/library/tlog.h"
#include "transfer/records/relay_records.h"

using platform::ScopedLock;

// ---- CUdxCModuleMsg ---------------------------------------------------------------------------------

CUdxCModuleMsg::CUdxCModuleMsg() {
  varnel_ = MakeAgent("Direct", "", 0, 0);
}

CUdxCModuleMsg::~CUdxCModuleMsg() {
  LeaveLiveModules();
  Stop();
  WaitForExit();
}

bool CUdxCModuleMsg::BeepOn() {
  const bool ok = IModule::BeepOn();
  if (CUdxTcpManager* manager = Manager()) manager->RequestUdxMsgTcp(this);
  return ok;
}

bool CUdxCModuleMsg::BeepOff() {
  IModule::BeepOff();
  DestoryUdx();
  return true;
}

void CUdxCModuleMsg::QueueRequest(int32_t kind, bool delay) {
  {
    ScopedLock lock(requestLock_);
    requests_.push_back(Request{kind, delay, kDelaySeconds});
  }
  Signal();
}

std::vector<CAgent> CUdxCModuleMsg::OwnAgents() const {
  ScopedLock lock(requestLock_);
  return agents_;
}

bool CUdxCModuleMsg::Pause(uint32_t ms) {
  // The stop of the thread sets the wake event, which ends the pause early.
  wakeEvent_.Wait(ms);
  return !IsStopping();
}

void CUdxCModuleMsg::DoWork() {
  if (reconnect_.exchange(false)) {
    if (!Pause(backoffMs_.load())) return;
    if (CUdxTcpManager* manager = Manager()) manager->RequestUdxMsgTcp(this);
  }
  for (;;) {
    Request request;
    {
      ScopedLock lock(requestLock_);
      if (requests_.empty()) return;
      request = requests_.front();
      requests_.pop_front();
    }
    const uint32_t delayMs = request.delay ? requestDelayMs_.load() : 0;
    int32_t code = 0;
    switch (request.kind) {
      case kAgentList:
        if (delayMs && !Pause(delayMs)) return;
        TLOG("Request Agent");
        code = relay::kRequestAgentList;
        break;
      case kVarnel:
        TLOG("Request Varnel");
        if (delayMs && !Pause(delayMs)) return;
        code = relay::kRequestRelayDataServer;
        break;
      case kZipServer:
        TLOG("Request ZipVarnel");
        if (delayMs && !Pause(delayMs)) return;
        code = relay::kRequestZipServer;
        break;
      default:
        continue;
    }
    UdxStreamRef stream = Stream();
    if (!stream) {
      TLOG("VarnelMsgServer is NULL");
      continue;
    }
    const auto record = relay::PackMsgRequest(code);
    UdxSendMsg(stream.get(), record.data(), record.size());
  }
}

void CUdxCModuleMsg::OnStreamConnect(IUdxTcp* stream, int32_t error) {
  if (error != 0) {
    TLOG("VarnelMsg connect Error=%d", error);
    reconnect_.store(true);
    Signal();
    return;
  }
  SetUdxTcp(stream);
  SetState(kStateConnected);
  QueueRequest(kVarnel, false);
}

void CUdxCModuleMsg::OnStreamBroken(IUdxTcp* stream) {
  if (!OwnsStream(stream)) return;
  DestoryUdx();
  reconnect_.store(true);
  Signal();
}

void CUdxCModuleMsg::OnStreamMsgRead(IUdxTcp* /*stream*/, const uint8_t* data, size_t length) {
  if (relay::ReplyCategory(data, length) != relay::kReplyCategory) return;
  switch (relay::ReplyType(data, length)) {
    case relay::kReplyRelayDataServer:
      OnVarnelServer(data, length, false);
      break;
    case relay::kRequestRelayDataServer:
      OnVarnelServer(data, length, true);
      break;
    case relay::kRequestZipServer:
      OnZipServer(data, length);
      break;
    case relay::kRequestAgentList:
      OnProxyServer(data, length);
      break;
    default:
      break;
  }
}

void CUdxCModuleMsg::OnVarnelServer(const uint8_t* data, size_t length, bool isNew) {
  TLOG("%s", isNew ? "enRequestRet->enNewVarnelServer" : "enRequestRet->enVarnelServer");
  const relay::MsgReply reply = relay::UnpackMsgReply(data, length);
  if (reply.result == relay::kResultAddressGiven) {
    varnel_ = MakeAgent("Direct", reply.address, reply.serverPort, 0);
    CUdxTcpManager* manager = Manager();
    if (manager == nullptr) return;
    TLOG("OnVarnelServer,ip:%s, port:%d", reply.address.c_str(), reply.serverPort);
    if (!reply.address.empty() && reply.serverPort != 0) {
      manager->OnVarnelIpAndPort(reply.address, reply.serverPort);
      manager->PushConnectMsg(CUdxTcpManager::kNoticeFirstAgent);
    } else {
      QueueRequest(kVarnel, true);
      TLOG("Get Invalid Varnel, continue...");
    }
  } else if (reply.result == relay::kResultNoRelayDataServer) {
    QueueRequest(kVarnel, true);
    TLOG("Get Varnel Ret No Varnel, continue...");
  }
}

void CUdxCModuleMsg::OnZipServer(const uint8_t* data, size_t length) {
  TLOG("enRequestRet->enZipTovServer");
  const relay::MsgReply reply = relay::UnpackMsgReply(data, length);
  {
    ScopedLock lock(requestLock_);
    zipAddress_ = reply.address;
    zipPort_ = reply.serverPort;
  }
  CUdxTcpManager* manager = Manager();
  if (manager == nullptr) return;
  TLOG("OnZipServer,ip:%s, port:%d", reply.address.c_str(), reply.serverPort);
  if (!reply.address.empty() && reply.serverPort != 0) {
    manager->OnVarnelZipIpAndPort(reply.address, reply.serverPort);
  } else {
    QueueRequest(kZipServer, true);
    TLOG("Get Invalid ZipVarnel, continue...");
  }
}

void CUdxCModuleMsg::OnProxyServer(const uint8_t* data, size_t length) {
  TLOG("enRequestRet->enProxyServerNewClient");
  const relay::MsgReply reply = relay::UnpackMsgReply(data, length);
  if (reply.result == relay::kResultAgentEntry) {
    if (reply.address.empty() || reply.agentPort == 0) return;
    ScopedLock lock(requestLock_);
    for (CAgent& agent : agents_) {
      if (AgentName(agent) == reply.agentName) {
        agent = MakeAgent(reply.agentName, reply.address, reply.agentPort, 1);
        return;
      }
    }
    agents_.push_back(MakeAgent(reply.agentName, reply.address, reply.agentPort, 1));
  } else if (reply.result == relay::kResultAgentListEnd) {
    TLOG("Recv Varnel Agnet Over");
    if (CUdxTcpManager* manager = Manager()) manager->SetAgentList(OwnAgents());
  } else if (reply.result == relay::kResultNoAgentServer) {
    TLOG("VarnelAgent Server Empty");
  }
}

// ---- CUdxCModuleAgent -------------------------------------------------------------------------------

CUdxCModuleAgent::CUdxCModuleAgent() = default;

CUdxCModuleAgent::~CUdxCModuleAgent() {
  LeaveLiveModules();
  Stop();
  WaitForExit();
}

bool CUdxCModuleAgent::BeepOn() {
  const bool ok = Start();
  TLOG("ThreadId=%d", static_cast<int>(ThreadId()));
  return ok;
}

bool CUdxCModuleAgent::BeepOff() {
  IModule::BeepOff();
  DestoryUdx();
  return true;
}

void CUdxCModuleAgent::AddChannelRequest(const AgentChannelRequest& request) {
  {
    ScopedLock lock(channelLock_);
    waiting_[request.channelName] = request;
  }
  Signal();
}

size_t CUdxCModuleAgent::WaitingCount() const {
  ScopedLock lock(channelLock_);
  return waiting_.size();
}

void CUdxCModuleAgent::OnStreamConnect(IUdxTcp* stream, int32_t error) {
  if (error != 0) {
    TLOG("VarnelMsg connect Error");
    return;
  }
  TLOG("VarnelMsg connect Ok");
  SetUdxTcp(stream);
  Signal();
}

void CUdxCModuleAgent::OnStreamBroken(IUdxTcp* stream) {
  if (!OwnsStream(stream)) return;
  DestoryUdx();
  Signal();  // the next pass asks for a new stream while channels wait
}

void CUdxCModuleAgent::DoWork() {
  {
    ScopedLock lock(channelLock_);
    if (waiting_.empty()) return;
  }
  UdxStreamRef stream = Stream();
  if (!stream || !stream->IsConnected()) {
    stream.reset();
    DestoryUdx();
    if (CUdxTcpManager* manager = Manager()) manager->RequestUdxTcp(this, false);
    return;
  }
  ScopedLock lock(channelLock_);
  for (const auto& [name, request] : waiting_) {
    relay::ChannelRequest record{request.channelName, request.agentAddress, request.agentPort};
    const auto bytes = relay::PackChannelRequest(record);
    UdxSendMsg(stream.get(), bytes.data(), bytes.size());
    TLOG("Let Varnel Create Channel(%s) to Ip=%s,Port=%d", name.c_str(), request.agentAddress.c_str(),
         request.agentPort);
  }
}

void CUdxCModuleAgent::OnStreamMsgRead(IUdxTcp* /*stream*/, const uint8_t* data, size_t length) {
  if (relay::ReplyCategory(data, length) != relay::kReplyCategory) return;
  if (relay::ReplyType(data, length) != relay::kChannelMessage) return;
  const relay::ChannelReply reply = relay::UnpackChannelReply(data, length);
  if (reply.bodyLength == 0) return;
  OnChannelMsg(data, length);
}

void CUdxCModuleAgent::OnChannelMsg(const uint8_t* data, size_t length) {
  const relay::ChannelReply reply = relay::UnpackChannelReply(data, length);
  if (reply.result != relay::kChannelCreated) {
    TLOG("Recv Channel Ret Error Msg:%d", reply.result);
    return;
  }
  TLOG("Recv Channel Ret Msg:101");
  AgentChannelRequest request;
  {
    ScopedLock lock(channelLock_);
    auto it = waiting_.find(reply.channelName);
    if (it == waiting_.end()) {
      TLOG("Can't find Waiting Channel:%s.", reply.channelName.c_str());
      return;
    }
    TLOG("find Waiting Channel:%s.", reply.channelName.c_str());
    request = it->second;
    waiting_.erase(it);
  }
  if (CUdxTcpManager* manager = Manager()) manager->OnAgentChannelReady(request);
}
