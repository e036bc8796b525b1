/*
 * Queues file packets and hands them to a set of transfer workers, a folder-listing client and an
 * operation client. StartTask sorts a packet by kind into one of two queues and wakes that queue's
 * dispatcher: a semaphore for uploads and downloads, an event for the rest. A third thread runs on
 * a timer and deals with workers that stay too long in one state. listLock_ guards the queues and
 * the handover to a worker, while workers_ is filled before the threads start and emptied after
 * they end. Outcomes travel as pooled messages to listener_.
 */
#include "core/scheduler/transfer_center.h"

#include <algorithm>
#include <cerrno>

#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/worker/transfer_module.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/config/local_agent.h"
#include "foundation/system/system_util.h"
#include "platform/sync/clock.h"
#include "transfer/library/corvane_transfer.h"

using platform::ScopedLock;

namespace {

// The period is read once, when BeepOn creates the timer task; g_stuckAfterMs is read again in
// each watchdog run.
std::atomic<uint32_t> g_watchdogPeriodMs{CTransferCenter::kWatchdogPeriodMs};
std::atomic<uint32_t> g_stuckAfterMs{CTransferCenter::kStuckAfterMs};

// The library keeps every object it made until the process ends; so do we, so that they stay reachable.
std::vector<ICorvaneTransfer*>& TransferObjects() {
  // Allocated and never deleted, so no static destructor takes the list apart at process exit.
  static auto* objects = new std::vector<ICorvaneTransfer*>();
  return *objects;
}

// Any value other than 0 gets the second name.
const char* EngineName(int32_t engine) { return engine == 0 ? "UDX" : "Orvix"; }

// Above 0, the dispatcher refuses downloads as they reach the front of the queue. Uploads and
// downloads already with a worker are not affected.
std::atomic<int32_t> g_downloadDisable{0};

}  // namespace

void SetDownloadDisableValue(int32_t value) { g_downloadDisable.store(value); }
int32_t GetDownloadDisableValue() { return g_downloadDisable.load(); }

// Call it before BeepOn if the period is to count; a new stuckAfterMs also takes effect while the
// center runs.
void CTransferCenter::SetWatchdogTiming(uint32_t periodMs, uint32_t stuckAfterMs) {
  g_watchdogPeriodMs.store(periodMs);
  g_stuckAfterMs.store(stuckAfterMs);
}

CTransferCenter::CTransferCenter() = default;

CTransferCenter::~CTransferCenter() { BeepOff(); }

// ---- start and stop ---------------------------------------------------------------------------------

bool CTransferCenter::BeepOn() {
  ICorvaneTransfer* transfer = CreateCorvaneTransfer();
  if (transfer == nullptr) {
    LOG4("CreateCorvaneTransfer Error!");
    return false;
  }
  TransferObjects().push_back(transfer);
  CConfigDb* config = CConfigDb::Instance();
  std::string address;
  int32_t port = 0;
  // A failure does not end the start, because the override or the agent's own address may still
  // supply the server.
  if (!config->GetVarnelMsg(address, port)) {
    LOG4("CConfigDb GetVarnelMsg Error!");
    address.clear();
  }
  const std::string overrideIp = config->GetRelayOverrideIp();
  const int32_t overridePort = config->GetRelayOverridePort();
  // The override wins only when both halves are present: an address with port 0 falls through to
  // the agent settings.
  if (!overrideIp.empty() && overridePort > 0) {
    transfer->SetSpecifiedVarnel(overrideIp.c_str(), overridePort);
  } else {
    const CAgent agent = LoadLocalAgent();
    // Mode 0 uses the address from the configuration database; any other mode uses the address and
    // port stored with the agent.
    if (agent.connectMode == 0) {
      transfer->SetVarnelMsgServer(address.c_str(), port);
    } else {
      transfer->SetSpecifiedVarnel(agent.address.c_str(), agent.port);
    }
  }
  const std::string oxcp = GetOxcpPath();
  transfer->SetOrvixPath(oxcp.c_str());
  LOG4("SetOrvixPath:%s", oxcp.c_str());
  transfer->Run();
  // Published after Run, so GetConnection returns either null or a connection from an object that
  // was already told to run. The workers receive this center below, so this must come before them.
  transfer_.store(transfer);

  // The signals exist before the clients and workers start, since ReleaseUpDown and SetOtherEvent
  // drop a signal when theirs is missing. The count starts at 0: nothing is queued yet.
  upDownSemaphore_ = std::make_unique<platform::Semaphore>(0, 2147483647);
  otherEvent_ = std::make_unique<platform::Event>(false, false);
  timerEvent_ = std::make_unique<platform::Event>(false, false);

  fileList_ = std::make_unique<CTransferFileList>(this);
  fileList_->BeepOn();
  operation_ = std::make_unique<CTransferOperation>(this);
  operation_->BeepOn();
  unzip_.BeepOn(this);

  const int32_t engine = config->GetDefaultEngine();
  for (int32_t i = 1; i <= kWorkerCount; ++i) {
    auto worker = std::make_unique<CTransferModule>(this);
    worker->SetId(i);
    // A worker that could not start is left out: no packet must wait on it.
    if (!worker->BeepOn()) {
      LOG4("Worker(%d) start failed, left out", i);
      continue;
    }
    worker->SetTransferEngine(engine);
    LOG4("Worker(%d):Change Engine to:%s", i, EngineName(engine));
    workers_.push_back(std::move(worker));
  }

  // The threads come last because their entries walk workers_ and use both clients. From here
  // until BeepOff the vector does not change, which is what lets the watchdog read it without
  // listLock_.
  threads_ = std::make_unique<CMultiThread2>();
  threads_->AddSemaphoreTask(&UpDownEntry, upDownSemaphore_.get(), this);
  threads_->AddEventTask(&OtherEntry, otherEvent_.get(), this);
  threads_->AddTimerTask(&TimerEntry, timerEvent_.get(), this, g_watchdogPeriodMs.load());
  // On failure the parts started above stay up until BeepOff takes them down.
  if (!threads_->Start()) {
    LOG4("CreateThread Error:%d", errno);
    return false;
  }
  ApplySpeedLimits();
  stopping_.store(false);
  return true;
}

// A stored maximum counts only while its switch is non-zero: limitsendspeed 1 with maxsendspeed
// 500 passes 500, but limitsendspeed 0 passes 0 whatever maximum is stored. Workers without a
// connection are skipped.
void CTransferCenter::ApplySpeedLimits() {
  CConfigDb* config = CConfigDb::Instance();
  const int32_t send = config->GetMainInt("limitsendspeed") != 0 ? config->GetMainInt("maxsendspeed") : 0;
  const int32_t recv = config->GetMainInt("limitrecvspeed") != 0 ? config->GetMainInt("maxrecvspeed") : 0;
  for (auto& worker : workers_) {
    if (ITransConnection* connection = worker->Connection()) {
      connection->SetSendSpeed(send);
      connection->SetRecvSpeed(recv);
    }
  }
}

bool CTransferCenter::BeepOff() {
  // Set first, so that a dispatcher in the middle of its queue leaves its loop after the current
  // packet and Stop need not wait for the whole queue.
  stopping_.store(true);
  // The dispatchers and the watchdog call the clients and the workers: they end first.
  if (threads_) threads_->Stop();
  threads_.reset();
  if (fileList_) fileList_->BeepOff();
  fileList_.reset();
  if (operation_) operation_->BeepOff();
  operation_.reset();
  // listLock_ is not held here, so a worker thread that needs it while ending can still get it.
  for (auto& worker : workers_) worker->BeepOff();
  workers_.clear();
  {
    ScopedLock lock(listLock_);
    // The queues hold bare pointers: clearing them frees no packet and sends no message.
    lstWorkUpDownload_.clear();
    waitingSet_.clear();
    lstWorkOther_.clear();
  }
  // Released only after the threads that wait on them and the workers and clients that may signal
  // them are gone.
  upDownSemaphore_.reset();
  otherEvent_.reset();
  timerEvent_.reset();
  unzip_.BeepOff();
  // The exchange makes GetConnection return null from now on and lets only one caller stop the
  // object. It is not deleted; TransferObjects still holds it.
  if (ICorvaneTransfer* transfer = transfer_.exchange(nullptr)) transfer->Stop();
  return true;
}

// ---- intake -----------------------------------------------------------------------------------------

void CTransferCenter::ReleaseUpDown() {
  // Each release allows one dispatcher run. A surplus run does no harm: it finds the queue empty
  // and ends.
  if (upDownSemaphore_) upDownSemaphore_->Release(1);
}

void CTransferCenter::SetOtherEvent() {
  if (otherEvent_) otherEvent_->Set();
}

// Callers in this class hold listLock_, as the dispatcher does while it hands a packet over, so a
// packet on its way from queue to worker is not missed. The worker stays owned by workers_.
CTransferModule* CTransferCenter::FindWorkerOf(CFilePacket* packet) {
  for (auto& worker : workers_)
    if (worker->HoldsPacket(packet)) return worker.get();
  return nullptr;
}

bool CTransferCenter::RemoveWaiting(CFilePacket* packet) {
  // The set mirrors the queue and is asked first, which guarantees that the find below succeeds;
  // erasing end() would be undefined. Both must change together under the caller's listLock_.
  if (waitingSet_.erase(packet) == 0) return false;
  lstWorkUpDownload_.erase(std::find(lstWorkUpDownload_.begin(), lstWorkUpDownload_.end(), packet));
  return true;
}

// Covers uploads and downloads that wait or are with a worker. Packets in lstWorkOther_ or with
// the two clients are not looked up.
bool CTransferCenter::HoldsPacket(CFilePacket* packet) {
  ScopedLock lock(listLock_);
  return waitingSet_.count(packet) != 0 || FindWorkerOf(packet) != nullptr;
}

size_t CTransferCenter::WaitingCount() {
  ScopedLock lock(listLock_);
  return lstWorkUpDownload_.size();
}

// A copy in dispatch order, front first. It can be out of date as soon as the lock is released.
std::vector<CFilePacket*> CTransferCenter::WaitingList() {
  ScopedLock lock(listLock_);
  return std::vector<CFilePacket*>(lstWorkUpDownload_.begin(), lstWorkUpDownload_.end());
}

size_t CTransferCenter::WorkerCount() { return workers_.size(); }

// The index is a position, not a worker's id: if worker 1 failed to start, Worker(0) has id 2. An
// index past the end gives null.
CTransferModule* CTransferCenter::Worker(size_t index) {
  return index < workers_.size() ? workers_[index].get() : nullptr;
}

bool CTransferCenter::StartTask(CFilePacket* packet) {
  // A null packet queues nothing; it only wakes the dispatcher if packets are waiting, and the
  // result is false even then.
  if (packet == nullptr) {
    ScopedLock lock(listLock_);
    if (!lstWorkUpDownload_.empty()) ReleaseUpDown();
    return false;
  }
  ScopedLock lock(listLock_);
  if (IsUpDownloadKind(packet->kind.load())) {
    if (waitingSet_.count(packet) != 0) {
      LOG4("Find FilePacket is Waiting.");
      return false;
    }
    // One packet is never with two workers: the automatic download re-queues its packets while they run.
    // A worker that is finishing the packet lets it go first: a finished task started again at once
    // must not be dropped.
    if (CTransferModule* worker = FindWorkerOf(packet); worker != nullptr && worker->HoldsPacketSettled(packet)) {
      LOG4("Find FilePacket is Working.");
      return false;
    }
    // Queue, set and signal change under one lock, so the dispatcher, which needs the same lock,
    // cannot wake and miss the packet.
    lstWorkUpDownload_.push_back(packet);
    waitingSet_.insert(packet);
    ReleaseUpDown();
    return true;
  }
  // These kinds get no duplicate check: the same packet passed twice is queued twice.
  lstWorkOther_.push_back(packet);
  SetOtherEvent();
  return true;
}

bool CTransferCenter::StopTask(CFilePacket* packet) {
  ScopedLock lock(listLock_);
  bool found = false;
  if (packet != nullptr && RemoveWaiting(packet)) {
    LOG4("Stop task in Waiting list");
    found = true;
  } else if (CTransferModule* worker = FindWorkerOf(packet)) {
    LOG4("Stop task in Working Worker(%d)", worker->Id());
    worker->TransferStop(false);
    OnTaskStopped(packet);
    found = true;
  }
  // Sent even when the packet was found nowhere, so a listener gets an answer either way; only the
  // return value tells the cases apart.
  SendMessage(enTaskStopOk, packet);
  if (!found) LOG4("StopTask false");
  return found;
}

bool CTransferCenter::DeleteTask(CFilePacket* packet) {
  ScopedLock lock(listLock_);
  if (packet == nullptr) return false;
  // Must be set before OnTaskStopped below, which reports the deletion only when it sees this
  // flag.
  packet->deleteFlag.store(true);
  if (CTransferModule* worker = FindWorkerOf(packet)) {
    worker->TransferStop(true);
    OnTaskStopped(packet);  // reports the deletion (9022)
    LOG4("Delete task in Working Module");
    return true;
  }
  // Waiting or nowhere: the deletion is reported at once, so that its one handler frees the packet.
  const bool waiting = RemoveWaiting(packet);
  if (waiting) LOG4("Delete task in Waiting list");
  // The handler of this message may free the packet at once, so nothing here touches it
  // afterwards.
  SendMessage(enTaskDeleteOk, packet);
  return waiting;
}

// Returns true only for a packet taken out of the waiting queue. One that is with a worker is
// stopped, but the result is false. Unlike StopTask, no enTaskStopOk is sent.
bool CTransferCenter::CancelTask(CFilePacket* packet) {
  ScopedLock lock(listLock_);
  if (packet != nullptr && RemoveWaiting(packet)) {
    LOG4("Cancel task(%s) in Waiting list", WideToUtf8(packet->GetFirstFileName()).c_str());
    return true;
  }
  if (CTransferModule* worker = FindWorkerOf(packet)) {
    worker->TransferStop(false);
    OnTaskStopped(packet);
    LOG4("Cancel task(%s) in Working Module", WideToUtf8(packet->GetFirstFileName()).c_str());
  }
  return false;
}

void CTransferCenter::SetFilePacketPrecedence(CFilePacket* packet) {
  if (packet == nullptr) return;
  ScopedLock lock(listLock_);
  if (FindWorkerOf(packet) != nullptr) {
    LOG4("Find it, it's working!");
    SendMessage(enPrecedenceChanged, packet);
  } else if (RemoveWaiting(packet)) {
    // With A, B, C waiting, choosing C gives C, A, B. RemoveWaiting also took it out of the set,
    // hence the insert below. No new signal is needed, as the number of waiting packets is
    // unchanged.
    lstWorkUpDownload_.push_front(packet);
    waitingSet_.insert(packet);
    LOG4("Find it in waiting list, pust it to head.");
    SendMessage(enPrecedenceChanged, packet);
  }
}

void CTransferCenter::SetTransferEngine(int32_t engine) {
  for (auto& worker : workers_) {
    worker->SetTransferEngine(engine);
    LOG4("Worker(%d):Change Engine to:%s", worker->Id(), EngineName(engine));
  }
}

// Touches only packets that are with a worker; waiting ones stay queued. keepUploads spares those
// whose kind is exactly enUpload.
void CTransferCenter::StopAllTask(bool keepUploads) {
  ScopedLock lock(listLock_);
  for (auto& worker : workers_) {
    // Fetched before TransferStop, because both reports below still need the pointer once the
    // worker has been told to stop.
    CFilePacket* packet = worker->CurrentPacket();
    if (packet == nullptr) continue;
    if (keepUploads && packet->kind.load() == enUpload) continue;
    worker->TransferStop(false);
    SendMessage(enTaskStopOk, packet);
    OnTaskStopped(packet);
  }
}

// ---- ITransferCenter --------------------------------------------------------------------------------

ITransConnection* CTransferCenter::GetConnection(int32_t kind) {
  ICorvaneTransfer* transfer = transfer_.load();
  return transfer ? transfer->CreateConnection(kind) : nullptr;
}

// Takes over the message: it goes to the listener or back to the pool, so the caller must not use
// it afterwards.
void CTransferCenter::PostTransferMsg(CTransferMsg* message) {
  if (message == nullptr) return;
  if (ITransferManage* listener = listener_.load()) {
    listener->PostTransferMsg(message);
    return;
  }
  // Nobody listens: the message goes back to the pool instead of being lost.
  message->Reset();
  CTransferMsgPool::Instance()->ReleaseItem(message);
}

void CTransferCenter::SendMessage(int32_t type, CFilePacket* packet) {
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr) return;
  // Pool items are reused, so fields left from an earlier message must be cleared before filling.
  message->Reset();
  message->type = type;
  message->packet = packet;
  PostTransferMsg(message);
}

void CTransferCenter::OnPacketComplete(CFilePacket* packet) {
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr) return;
  message->Reset();
  message->type = enFileMsg;
  message->subtype = enPacketComplete;
  message->packet = packet;
  // A null packet is still reported, just without a path.
  if (packet) message->path = packet->GetFirstFileName();
  PostTransferMsg(message);
}

void CTransferCenter::OnOperationComplete(CFilePacket* packet) {
  // The other dispatcher gives up while the operation client is busy and leaves its queue
  // standing. Without this signal the next operation would wait until another StartTask call.
  SetOtherEvent();
  OnPacketComplete(packet);
}

void CTransferCenter::OnTaskStopped(CFilePacket* packet) {
  // StopTask, DeleteTask, CancelTask and StopAllTask call this with listLock_ already held on the
  // same thread, so the lock must be recursive.
  ScopedLock lock(listLock_);
  if (packet != nullptr && packet->deleteFlag.load()) SendMessage(enTaskDeleteOk, packet);
  // The stopped worker may be free for a waiting packet, so the dispatcher has to look again.
  ReleaseUpDown();
}

// ---- dispatchers ------------------------------------------------------------------------------------

CTransferModule* CTransferCenter::GetIdleTransferModule() {
  LOG4("GetIdleTransferModule");
  for (auto& worker : workers_) {
    int32_t state = 0;
    worker->GetWorkState(&state, nullptr);
    LOG4("Worker(%d) state:%s", worker->Id(), WorkerStateName(state));
    // Both conditions are needed: a worker that reports idle but still has a packet must not be
    // given a second one.
    if (state == enWorkIdle && worker->CurrentPacket() == nullptr) return worker.get();
  }
  LOG4("all using please wait");
  return nullptr;
}

// Runs under listLock_ from start to end and hands out as many packets as there are idle workers.
// With three waiting and two workers idle, two go and the third stays at the front for a later
// signal.
void CTransferCenter::DoWork_ControlUpDownloadThread() {
  ScopedLock lock(listLock_);
  while (!lstWorkUpDownload_.empty() && !stopping_.load()) {
    CFilePacket* packet = lstWorkUpDownload_.front();
    if (packet == nullptr) {
      LOG4("pFilepacket is NULL");
      lstWorkUpDownload_.pop_front();
      waitingSet_.erase(nullptr);
      return;
    }
    const int32_t kind = packet->kind.load();
    CTaskState* task = packet->taskState.load();
    // A download without a task state has nowhere to record a refusal and skips this check.
    if ((kind == enDownload || kind == enAutoDownload) && task != nullptr) {
      if (GetDownloadDisableValue() > 0) {
        // One refusal per run: with downloads D1 and D2 ahead of upload U1, the first two runs
        // drop D1 and D2 and the third can start U1. The refusal shows only in the task state; no
        // message is sent.
        lstWorkUpDownload_.pop_front();
        waitingSet_.erase(packet);
        task->SetCurrentState(enTaskStopped);
        task->downloadRefused.store(true);
        LOG4("Download disabled.");
        // The packets behind it are looked at in the next run.
        ReleaseUpDown();
        return;
      }
      // Clears the mark of an earlier refusal, even if no worker turns out to be idle below.
      task->downloadRefused.store(false);
    }
    CTransferModule* worker = GetIdleTransferModule();
    if (worker == nullptr) {
      LOG4("GetIdleModule is null.");
      return;
    }
    // The packet leaves the queue only after the worker has it. Both steps happen under the lock,
    // so StopTask or DeleteTask cannot find it in neither place.
    worker->TransferStart(packet);
    lstWorkUpDownload_.pop_front();
    waitingSet_.erase(packet);
  }
}

void CTransferCenter::DoWork_ControlOtherThread() {
  ScopedLock lock(listLock_);
  if (lstWorkOther_.empty()) {
    LOG4("lstWorkOther is empty!");
    return;
  }
  // The event collapses signals: every packet that can go is handed on in this one run.
  while (!lstWorkOther_.empty() && !stopping_.load()) {
    LOG4("lstWorkOther size=%d", static_cast<int>(lstWorkOther_.size()));
    CFilePacket* packet = lstWorkOther_.front();
    if (packet == nullptr) {
      LOG4("pFilepacket is NULL");
      lstWorkOther_.pop_front();
      continue;
    }
    // Listings go to their own client without a busy check, so they can run beside an operation.
    if (packet->kind.load() == enGetFolder) {
      lstWorkOther_.pop_front();
      if (fileList_) fileList_->TransferStart(packet);
      continue;
    }
    // Operations run one at a time, and the front packet blocks those behind it. With listing,
    // op1, op2, listing queued, the first two go; op2 and the last listing wait for
    // OnOperationComplete.
    if (operation_ == nullptr || operation_->IsBusy()) return;
    lstWorkOther_.pop_front();
    operation_->TransferStart(packet);
  }
}

void CTransferCenter::DoWork_TimerThread() {
  const uint32_t stuckAfter = g_stuckAfterMs.load();
  for (auto& worker : workers_) {
    int32_t state = 0;
    uint32_t since = 0;
    worker->GetWorkState(&state, &since);
    // Read after the worker's own time stamp: taken earlier, it could be smaller than since, and
    // the unsigned difference would be huge.
    const uint32_t now = platform::GetTickCount();
    // Unsigned subtraction survives the tick counter's wrap: since 4294967000 and now 500 give 796
    // ms.
    if (now - since <= stuckAfter || state == enWorkIdle) continue;
    const int id = worker->Id();
    const char* name = WorkerStateName(state);
    switch (state) {
      case enWorkConnecting:
      case enWorkTransferDone:
        LOG4("Worker(%d) %s State last more than 40s", id, name);
        break;
      case enWorkConnectOk:
        LOG4("Worker(%d) %s State last more than 40s, Retry it", id, name);
        // Retry rather than ReConnect: the connection is up, but the work did not move on from
        // there.
        worker->Retry();
        break;
      case enWorkSetFolder:
      case enWorkUpload:
      case enWorkDownload:
      case enWorkGetFolder:
      case enWorkUploading:
      case enWorkDownloading:
      case enWorkTransferBegin:
      case enWorkCheckFileBegin:
        LOG4("Worker(%d) %s State last more than 40s", id, name);
        worker->ReConnect();
        break;
      case enWorkCheckFileEnd:
        LOG4("Worker(%d) %s State last more than 40s, Retry it", id, name);
        worker->ReConnect();
        break;
      case enWorkProgress: {
        LOG4("Worker(%d) %s State last more than 40s", id, name);
        uint64_t samples[5] = {};
        worker->GetProgress(samples);
        // A zero among the five readings gives no verdict, so the worker is left alone until a
        // later run.
        const bool allSet = samples[0] && samples[1] && samples[2] && samples[3] && samples[4];
        const uint64_t mean = (samples[0] + samples[1] + samples[2] + samples[3] + samples[4]) / 5u;
        // Five readings of 500 have mean 500, equal to the first, and count as stalled; 100, 200,
        // 300, 400, 500 have mean 300 against 100 and count as moving.
        if (allSet && mean == samples[0]) {
          // Standing still at the full file size means the data is through, so reconnecting would
          // disturb a file that is already transferred.
          if (mean == worker->CurrentFileSize()) {
            LOG4("Worker(%d)send file data over, waiting next...", id);
          } else {
            LOG4("Worker(%d) Progress stop:(%llu, %llu, %llu, %llu, %llu)", id,
                 static_cast<unsigned long long>(samples[0]), static_cast<unsigned long long>(samples[1]),
                 static_cast<unsigned long long>(samples[2]), static_cast<unsigned long long>(samples[3]),
                 static_cast<unsigned long long>(samples[4]));
            worker->ReConnect();
          }
        }
        break;
      }
      case enWorkStopping:
        LOG4("Worker(%d) %s State last more than 40s", id, name);
        // A stop that hangs would keep the worker occupied; its work space is cleared, and the
        // release then lets the dispatcher try it for a waiting packet.
        worker->ClearWorkSpace();
        ReleaseUpDown();
        break;
      default:
        break;
    }
  }
}
