/*
 * Creates the reliable-UDP engine and hands out streams from it: a module asks for a connect, the
 * manager picks the target, and the engine's answer comes back through OnStreamConnect to the
 * module whose handle the stream carries as user data. Requests made before a server's address is
 * known wait in a queue; the call that brings the address stores it and releases a semaphore, and
 * a worker task replays the queue. One lock guards the addresses, queues and pending connects, and
 * it has to be re-entrant because worker tasks call the request methods while holding it. BeepOn
 * has to succeed before a request can be accepted, and BeepOff takes everything down in a fixed
 * order.
 */
#include "transfer/library/udx_tcp_manager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "transfer/library/module.h"
#include "transfer/library/relay_clients.h"
#include "transfer/library/tlog.h"

using platform::ScopedLock;

namespace {

// Read at each BeepOn, so a replaced factory affects the next engine and not the one already
// running.
CUdxTcpManager::EngineFactory g_engineFactory = &CreateFastUdx;

// A new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewChannelName() {
  uint8_t b[16];
  std::random_device device;
  for (auto& byte : b) byte = static_cast<uint8_t>(device());
  // These two lines set the version and variant bits of a random (version 4) GUID. With b[6] =
  // 0xAB the result is 0x4B, so the third group starts with 4; with b[8] = 0xFF it is 0xBF, so the
  // fourth group starts with 8, 9, A or B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // The formatted name takes 38 characters and a terminator, which fits the 48 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]), static_cast<unsigned>(b[4] << 8 | b[5]),
                static_cast<unsigned>(b[6] << 8 | b[7]), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Plain functions for the worker tasks, which take a function pointer and a void pointer. The
// argument has to be the CUdxTcpManager pointer itself: the class has several bases, and a pointer
// to one of them passed as void* would be cast back to a wrong address.
void RunCommonConnect(void* self) { static_cast<CUdxTcpManager*>(self)->DoThreadWork_CommonConnect(); }
void RunZipConnect(void* self) { static_cast<CUdxTcpManager*>(self)->DoThreadWork_ZipConnect(); }
void RunAgentConnect(void* self) { static_cast<CUdxTcpManager*>(self)->DoThreadWork_AgentConnect(); }
void RunConnectMsg(void* self) { static_cast<CUdxTcpManager*>(self)->DoThreadWork_ConnectMsg(); }
void RunTimerCheck(void* self) { static_cast<CUdxTcpManager*>(self)->DoThreadWork_TimerCheck(); }

// The module a stream belongs to, held for the length of its event; empty once the module has gone.
ModuleHold OwnerOf(IUdxTcp* stream) { return stream ? IUdxModule::Find(stream->GetUserData()) : ModuleHold(); }

}  // namespace

void CUdxTcpManager::SetEngineFactory(EngineFactory factory) { g_engineFactory = factory ? factory : &CreateFastUdx; }

// Starts at -1, an index GetAgentAt refuses, so it stands for no agent of the list.
std::atomic<int32_t>& CUdxTcpManager::FailoverIndex() {
  static std::atomic<int32_t> index{-1};
  return index;
}

CUdxTcpManager::CUdxTcpManager() = default;

CUdxTcpManager::~CUdxTcpManager() { BeepOff(); }

// The address is read only when the message client asks for its stream in RequestUdxMsgTcp, so a
// change affects the next such connect and not a stream already open.
void CUdxTcpManager::SetVarnelMsgServer(const std::string& address, int32_t port) {
  ScopedLock lock(lock_);
  msgAddress_ = address;
  msgPort_ = port;
}

// Takes effect at the next BeepOn, which copies the address into the relay fields and then starts
// no message client. The running relay address is not touched here.
void CUdxTcpManager::SetSpecifiedVarnel(const std::string& address, int32_t port) {
  ScopedLock lock(lock_);
  fixedAddress_ = address;
  fixedPort_ = port;
  useFixed_ = true;
}

// Starts the engine, the message client if no fixed relay was set, and the worker tasks. A running
// engine is shut down first. If the engine cannot be made or cannot open the port, the result is
// false and engine_ stays null, so each request method refuses.
bool CUdxTcpManager::BeepOn(int32_t localPort) {
  TLOG("Enter, port:%d", localPort);
  if (engine_ != nullptr) BeepOff();

  IUdxEngine* engine = g_engineFactory();
  if (engine == nullptr) return false;
  engine->SetSink(this);
  engine->SetOption(2);
  if (!engine->Create("", localPort)) {
    TLOG("Create UDX error");
    engine->Destroy();
    return false;
  }
  if (const sockaddr* local = engine->GetLocalAddr(); local && local->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(local);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    TLOG("Create local UDX ok, ip=%s, port=%d", ip, ntohs(in->sin_port));
  }
  // Made before the message client starts, because the relay address it reports is announced by
  // releasing one of these. The count keeps a release that comes before the workers run, so that
  // wake-up is not lost.
  for (auto& semaphore : semaphores_) semaphore = std::make_unique<platform::Semaphore>(0, 2147483647);

  IUdxModule::AcceptStreams();
  {
    ScopedLock lock(lock_);
    engine_ = engine;
    if (useFixed_) {
      varnelAddress_ = fixedAddress_;
      varnelPort_ = fixedPort_;
      TLOG("Use specified varnel,ip:%s, port:%d", fixedAddress_.c_str(), fixedPort_);
    }
  }
  // Comes after engine_ is set: the client's connect goes through RequestUdxMsgTcp, which refuses
  // while engine_ is null.
  if (!useFixed_) {
    messageClient_ = new CUdxCModuleMsg();
    messageClient_->SetManager(this);
    messageClient_->BeepOn();
    TLOG("Use VarnelMsg");
  }

  workers_ = std::make_unique<CMultiThread2>();
  workers_->AddSemaphoreTask(&RunCommonConnect, semaphores_[0].get(), this);
  workers_->AddSemaphoreTask(&RunZipConnect, semaphores_[1].get(), this);
  workers_->AddSemaphoreTask(&RunAgentConnect, semaphores_[2].get(), this);
  workers_->AddSemaphoreTask(&RunConnectMsg, semaphores_[3].get(), this);
  ThreadTask timer;  // periodic: no event ends its wait early
  timer.callback = &RunTimerCheck;
  timer.argument = this;
  timer.kind = ThreadTask::kPeriodic;
  timer.interval = 1000;
  workers_->AddTask(timer);
  const bool started = workers_->Start();
  TLOG("CreateThread %s.", started ? "ok" : "error");
  running_.store(true);
  return true;
}

// The order matters: the clients stop first, then the worker threads, and only then do the
// semaphores they wait on go. The lock is held just to detach the engine and clear the queues;
// streams and engine are let go outside it, since destroying a stream waits for its running
// callback and the callbacks take this lock. The agent list, the chosen agent and the zip address
// are kept for a later BeepOn. A second call finds null pointers and skips those steps.
void CUdxTcpManager::BeepOff() {
  TLOG("Enter");
  if (messageClient_ != nullptr) messageClient_->BeepOff();
  if (agentClient_ != nullptr) agentClient_->BeepOff();
  running_.store(false);
  if (workers_) {
    workers_->Stop();
    workers_.reset();
  }
  for (auto& semaphore : semaphores_) semaphore.reset();
  IUdxEngine* engine = nullptr;
  {
    ScopedLock lock(lock_);
    engine = engine_;
    // From here on each request sees a null engine and returns false, so no new connect starts
    // while the old engine is being torn down.
    engine_ = nullptr;
    varnelAddress_.clear();
    varnelPort_ = 0;
    pending_.clear();
    waiting_.clear();
    waitingZip_.clear();
    channels_.clear();
  }
  // Streams still held by modules would outlive the engine that owns them.
  if (engine != nullptr) IUdxModule::DropAllStreams();
  // After the engine is gone no callback reaches the clients any more.
  if (engine != nullptr) engine->Destroy();
  delete messageClient_;
  messageClient_ = nullptr;
  delete agentClient_;
  agentClient_ = nullptr;
  TLOG("Out");
}

// Chooses the agent that later requests go through; an empty name returns to direct relay
// connects. The address and port are copied, so a new agent list does not alter the current
// choice. An unknown name leaves the earlier choice in force.
void CUdxTcpManager::SetAgent(const std::string& utf8Name) {
  ScopedLock lock(lock_);
  if (utf8Name.empty()) {
    useAgent_ = false;
    agentName_.clear();
    TLOG("NewAgentName=%s, bUseAgent=false", utf8Name.c_str());
    return;
  }
  for (const CAgent& agent : agents_) {
    if (AgentName(agent) == utf8Name) {
      agentAddress_ = AgentAddress(agent);
      agentPort_ = AgentPort(agent);
      agentName_ = utf8Name;
      useAgent_ = true;
      TLOG("Set New Agent:%s, Ip:%s, Port:%d", utf8Name.c_str(), agentAddress_.c_str(), agentPort_);
      return;
    }
  }
  TLOG("Can't Find Agent Info:%s", utf8Name.c_str());
}

std::vector<CAgent> CUdxTcpManager::GetAgentList() const {
  ScopedLock lock(lock_);
  return agents_;
}

size_t CUdxTcpManager::AgentCount() const {
  ScopedLock lock(lock_);
  return agents_.size();
}

// A negative index or one past the end gives false and leaves *agent untouched. Check and copy
// happen under one lock, so a list replaced in between cannot make the index stale.
bool CUdxTcpManager::GetAgentAt(int32_t index, CAgent* agent) const {
  ScopedLock lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= agents_.size()) return false;
  *agent = agents_[static_cast<size_t>(index)];
  return true;
}

void CUdxTcpManager::SetAgentList(const std::vector<CAgent>& agents) {
  ScopedLock lock(lock_);
  agents_ = agents;
  // A position in the old list means nothing in the new one.
  FailoverIndex().store(-1);
}

// Returns a copy taken under the lock; it is empty until a relay is known and again after BeepOff.
std::string CUdxTcpManager::VarnelAddress() const {
  ScopedLock lock(lock_);
  return varnelAddress_;
}

int32_t CUdxTcpManager::VarnelPort() const {
  ScopedLock lock(lock_);
  return varnelPort_;
}

size_t CUdxTcpManager::PendingCount() const {
  ScopedLock lock(lock_);
  return pending_.size();
}

// The caller holds lock_ and has checked that engine_ is not null. The owner's handle travels as
// the stream's user data, which is how OnStreamConnect and the other events find the module again.
// A null channel means an ordinary connect.
bool CUdxTcpManager::ConnectLocked(const void* owner, const std::string& address, int32_t port, const char* channel) {
  IUdxTcp* stream =
      engine_->Connect(address.c_str(), port, 0, const_cast<void*>(owner), 0, 0, 0, kLinkParameter, channel, 0, 0);
  return stream != nullptr;
}

// Picks one of three routes in order: wait if the relay is unknown, go through the chosen agent if
// the caller allows it, else connect to the relay. True means the request was taken up, not that a
// stream exists; the outcome arrives later through the module's OnStreamConnect. False means there
// is no engine.
bool CUdxTcpManager::RequestUdxTcp(IUdxModule* module, bool agentChannelAllowed) {
  ScopedLock lock(lock_);
  if (engine_ == nullptr) {
    TLOG("UDX is NULL");
    return false;
  }
  if (!RelayKnownLocked()) {
    // A module that asks repeatedly while it waits is queued once, so the relay's arrival starts
    // one connect for it.
    if (std::find(waiting_.begin(), waiting_.end(), module->Handle()) == waiting_.end())
      waiting_.push_back(module->Handle());
    TLOG("module:%08x, Connect Varnel Waiting...", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
    return true;
  }
  if (useAgent_ && agentChannelAllowed) {
    AgentChannelRequest request{agentAddress_, agentPort_, NewChannelName(), module->Handle()};
    if (agentClient_ == nullptr) {
      // Created on the first agent request and kept until BeepOff. The connect itself follows in
      // DoThreadWork_AgentConnect, once the channel is reported ready.
      agentClient_ = new CUdxCModuleAgent();
      agentClient_->SetManager(this);
      agentClient_->BeepOn();
    }
    agentClient_->AddChannelRequest(request);
    TLOG("Push in AgentModule, wait Create Channel.");
    return true;
  }
  if (pending_.count(module->Handle()) != 0) {
    TLOG("Module[%08X] is requesting.", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
    return true;
  }
  // Mode 1 replaces only the port, not the address. With the relay named at port 9000 and
  // mode1Port_ at its default, a mode-1 module connects to 8886 and other modules to 9000; with
  // mode1Port_ at 0 both use 9000.
  const int32_t port = module->Mode() == 1 && mode1Port_.load() > 0 ? mode1Port_.load() : varnelPort_;
  // Recorded as watched, so the timer repeats the connect if no answer comes. The lock is held
  // until the connect is issued, so an answer on another thread cannot look for this entry before
  // it exists.
  pending_[module->Handle()] = PendingConnect{Now(), varnelAddress_, port, true};
  ConnectLocked(module->Handle(), varnelAddress_, port, nullptr);
  TLOG("Begin Connect Varnel ip=%s, port=%d, module:%08x ...", varnelAddress_.c_str(), port,
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
  return true;
}

// Connects straight to the given address, whatever relay or agent is set. Mode 1 still overrides
// the port. The entry is not watched, so after the time-out the timer forgets it and the module
// may ask again.
bool CUdxTcpManager::RequestUdxTcp(IUdxModule* module, const std::string& address, int32_t port) {
  ScopedLock lock(lock_);
  if (engine_ == nullptr) {
    TLOG("UDX is NULL");
    return false;
  }
  // One attempt at a time per module, so a second stream never replaces a working one.
  if (pending_.count(module->Handle()) != 0) {
    TLOG("Module[%08X] is requesting.", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
    return true;
  }
  const int32_t target = module->Mode() == 1 && mode1Port_.load() > 0 ? mode1Port_.load() : port;
  pending_[module->Handle()] = PendingConnect{Now(), address, target, false};
  ConnectLocked(module->Handle(), address, target, nullptr);
  TLOG("Connect VarnelMsg ip=%s, port=%d", address.c_str(), target);
  return true;
}

// Makes no pending entry, so the timer never repeats this connect. A failure is handled in
// OnStreamConnect, which may fall back to the first agent.
bool CUdxTcpManager::RequestUdxMsgTcp(IUdxModule* messageClient) {
  ScopedLock lock(lock_);
  if (engine_ == nullptr) {
    TLOG("UDX is NULL");
    return false;
  }
  ConnectLocked(messageClient->Handle(), msgAddress_, msgPort_, nullptr);
  TLOG("Begin Connect VarnelMsg ip=%s, port=%d...", msgAddress_.c_str(), msgPort_);
  return true;
}

// Connects to the zip server, or queues the module until OnVarnelZipIpAndPort names it. Unlike the
// relay request, it returns false for a queued module, so false does not mean the request was
// dropped. Agents and the mode-1 port play no part here.
bool CUdxTcpManager::RequestUdxZipTcp(IUdxModule* module) {
  ScopedLock lock(lock_);
  if (engine_ == nullptr) {
    TLOG("UDX is NULL");
    return false;
  }
  TLOG("module:%08x, Begin Connect VarnelZip ip=%s, port=%d...",
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)), zipAddress_.c_str(), zipPort_);
  if (!zipAddress_.empty() && zipPort_ != 0) {
    if (pending_.count(module->Handle()) != 0) {
      TLOG("Module[%08X] is requesting.", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
    } else {
      pending_[module->Handle()] = PendingConnect{Now(), zipAddress_, zipPort_, true};
      ConnectLocked(module->Handle(), zipAddress_, zipPort_, nullptr);
    }
    return true;
  }
  if (std::find(waitingZip_.begin(), waitingZip_.end(), module->Handle()) == waitingZip_.end())
    waitingZip_.push_back(module->Handle());
  return false;
}

// Stores the relay and wakes the task that replays the waiting requests, so the connects run on a
// worker thread and not on the caller's. Also called from OnStreamConnect to make an agent the
// relay. Without semaphores, before BeepOn or after BeepOff, the address is only stored.
void CUdxTcpManager::OnVarnelIpAndPort(const std::string& address, int32_t port) {
  TLOG("Enetr,ip:%s, port:%d", address.c_str(), port);
  {
    ScopedLock lock(lock_);
    varnelAddress_ = address;
    varnelPort_ = port;
  }
  if (semaphores_[0]) semaphores_[0]->Release();
  TLOG("Out");
}

void CUdxTcpManager::OnVarnelZipIpAndPort(const std::string& address, int32_t port) {
  TLOG("Enetr,ip:%s, port:%d", address.c_str(), port);
  {
    ScopedLock lock(lock_);
    zipAddress_ = address;
    zipPort_ = port;
  }
  if (semaphores_[1]) semaphores_[1]->Release();
  TLOG("Out");
}

// Each ready channel releases the semaphore once, while the task empties the whole queue, so a
// later wake-up may find nothing to do.
void CUdxTcpManager::OnAgentChannelReady(const AgentChannelRequest& request) {
  {
    ScopedLock lock(lock_);
    channels_.push_back(request);
  }
  if (semaphores_[2]) semaphores_[2]->Release();
}

// Notices have a lock of their own, so queueing one does not wait for connect work done under
// lock_.
void CUdxTcpManager::PushConnectMsg(int32_t notice) {
  {
    ScopedLock lock(noticeLock_);
    notices_.push_back(notice);
  }
  if (semaphores_[3]) semaphores_[3]->Release();
}

// Runs under lock_ throughout, and RequestUdxTcp takes the same lock again. Handles whose module
// has gone are skipped.
void CUdxTcpManager::DoThreadWork_CommonConnect() {
  ScopedLock lock(lock_);
  TLOG("Enter");
  // Taken off first: a request that has to wait again joins a fresh list instead of this loop.
  std::deque<const void*> modules;
  modules.swap(waiting_);
  for (const void* handle : modules)
    if (const ModuleHold module = IUdxModule::Find(handle)) RequestUdxTcp(module.get(), true);
  TLOG("Out");
}

void CUdxTcpManager::DoThreadWork_ZipConnect() {
  ScopedLock lock(lock_);
  TLOG("Enter");
  std::deque<const void*> modules;
  // Swapped out for the same reason as the relay queue: RequestUdxZipTcp appends to waitingZip_
  // when the address is still unknown, which must not happen to a list being walked.
  modules.swap(waitingZip_);
  for (const void* handle : modules)
    if (const ModuleHold module = IUdxModule::Find(handle)) RequestUdxZipTcp(module.get());
  TLOG("Out");
}

void CUdxTcpManager::DoThreadWork_AgentConnect() {
  ScopedLock lock(lock_);
  TLOG("Enter");
  while (!channels_.empty()) {
    AgentChannelRequest request = channels_.front();
    channels_.pop_front();
    if (engine_ == nullptr) break;
    // The channel has to be registered before the connect that names it. The agent's own port is
    // used even for a mode-1 module.
    engine_->GetChannelTable()->Register(request.agentAddress.c_str(), request.agentPort, request.channelName.c_str());
    // The channel was asked for while an ordinary connect may still be pending; whichever stream
    // answers second is dropped when it arrives.
    pending_[request.owner] = PendingConnect{Now(), request.agentAddress, request.agentPort, false};
    ConnectLocked(request.owner, request.agentAddress, request.agentPort, request.channelName.c_str());
    TLOG("Connect ip=%s, port=%d, channelName=%s", request.agentAddress.c_str(), request.agentPort,
         request.channelName.c_str());
  }
  TLOG("Out");
}

// Takes off one notice per run, matching the single release in PushConnectMsg, so the queue does
// not grow.
void CUdxTcpManager::DoThreadWork_ConnectMsg() {
  TLOG("Enter");
  {
    ScopedLock lock(noticeLock_);
    if (!notices_.empty()) notices_.pop_front();
  }
  TLOG("Out");
}

// Goes through the pending connects and deals with those unanswered for longer than the limit:
// watched ones are issued again, the rest forgotten.
void CUdxTcpManager::DoThreadWork_TimerCheck() {
  ScopedLock lock(lock_);
  if (pending_.empty() || engine_ == nullptr) return;
  const uint32_t now = Now();
  // With connectTimeout_ at 10 the limit is 15000 ms. An entry exactly 15000 ms old still waits;
  // with a check each second it is handled about 15 to 16 seconds after its connect.
  const uint32_t limit = static_cast<uint32_t>(connectTimeout_ + 5) * 1000u;
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingConnect& pending = it->second;
    // The unsigned difference stays right when the tick counter wraps: a tick of 4294967000 and a
    // now of 500 give 796 ms.
    if (now - pending.tick <= limit) {
      ++it;
      continue;
    }
    if (!pending.watched || !IUdxModule::Find(it->first)) {
      // A direct or channel connect that never answered: let the module ask again. A module that has
      // gone asks for nothing.
      it = pending_.erase(it);
      continue;
    }
    TLOG("Module[%08X] connect timeout. Connect again...",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(it->first)));
    // Counted from now: one attempt per time-out, not one per check, so two answers cannot race.
    pending.tick = now;
    ConnectLocked(it->first, pending.address, pending.port, nullptr);
    TLOG("Reconnect Varnel ip=%s, port=%d...", pending.address.c_str(), pending.port);
    ++it;
  }
}

// Settles one connect attempt: clears its pending entry, then hands a good stream to the module,
// drops a surplus one, or treats the failure. The hold on the owner lasts to the end, so the
// module cannot go away while it is being told.
void CUdxTcpManager::OnStreamConnect(IUdxTcp* stream, int error) {
  const ModuleHold owner = OwnerOf(stream);
  IUdxModule* module = owner.get();
  if (module == nullptr) {
    // The module went while it waited for this answer.
    {
      ScopedLock lock(lock_);
      // The module can no longer be asked for its handle, but the stream's user data is that same
      // handle and so the key of the entry.
      if (stream != nullptr) pending_.erase(stream->GetUserData());
    }
    // No module is left to take over an opened stream, so it is destroyed here.
    if (error == 0) stream->Destroy();
    return;
  }
  {
    ScopedLock lock(lock_);
    pending_.erase(module->Handle());
  }
  if (error == 0) {
    if (module->StreamIsConnected() && !module->OwnsStream(stream)) {
      // A late answer to a re-issued connect: the module already works on another stream.
      TLOG("Module[%08X] has a stream; the late one is dropped.",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
      // Cut loose from the module first, so that later events of this stream are not routed to a
      // module working on another one.
      UdxClearUserData(stream);
      stream->Destroy();
      return;
    }
    stream->SetLinkCheck(20, 10, 120);
    module->OnStreamConnect(stream, 0);
    return;
  }
  // Copied out under the lock and used after it is released. An empty address, whether because the
  // conditions do not hold or because the agent has none, leads on to the ordinary failure report.
  std::string firstAddress;
  int32_t firstPort = 0;
  {
    ScopedLock lock(lock_);
    // Only the message server's failure makes the first agent the relay data server; any other
    // module must hear of its failure, or it never asks again.
    if (module == messageClient_ && !RelayKnownLocked() && !agents_.empty()) {
      firstAddress = AgentAddress(agents_.front());
      firstPort = AgentPort(agents_.front());
    }
  }
  if (!firstAddress.empty()) {
    // The agent now counts as the known relay, so the requests in waiting_ are replayed against
    // it. The message client is not told of its failure on this path.
    OnVarnelIpAndPort(firstAddress, firstPort);
    PushConnectMsg(kNoticeFirstAgent);
    return;
  }
  TLOG("Module:%08x Connect Varnel error:%d", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)), error);
  // The failure of an attempt that was overtaken by a working stream changes nothing.
  if (module->StreamIsConnected()) return;
  module->OnStreamConnect(stream, error);
}

// A stream whose module has gone has no owner, and its event is dropped; the same holds for data
// in OnStreamRead.
void CUdxTcpManager::OnStreamBroken(IUdxTcp* stream) {
  if (const ModuleHold module = OwnerOf(stream)) module->OnStreamBroken(stream);
}

void CUdxTcpManager::OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) {
  // Also guards the cast below: a negative length turned into size_t would become a huge one.
  if (length <= 0) return;
  if (const ModuleHold module = OwnerOf(stream)) module->OnStreamMsgRead(stream, data, static_cast<size_t>(length));
}
