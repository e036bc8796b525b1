/*
 * Runs the task machine of a module and guards the lifetimes around it. Each wake of the worker
 * thread goes through RunTask, IsReady and DoTask and performs at most one step of the current
 * task; the server's answer arrives in DispatchReply, which sets a flag and wakes the worker for
 * the next step. Stream events reach a module through a shared map of handles, and counted holds
 * keep both the module and its user alive while an event runs. Fields are copied out under short
 * locks, so requests and callbacks run without them. A module must leave the map before it is
 * destroyed, and DropAllStreams must run before the engine goes.
 */
#include "transfer/library/module.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/base/text_convert.h"
#include "platform/sync/clock.h"
#include "transfer/library/corvane_transfer.h"
#include "transfer/library/names.h"
#include "transfer/library/tlog.h"
#include "transfer/library/udx_tcp_manager.h"
#include "transfer/records/relay_records.h"

using platform::ScopedLock;

namespace {

// Every live module by its handle, for the routing of stream events and for the engine's stop. A module
// is left out of the map before it is destroyed, and its destructor waits for the holds on it.
std::mutex g_modulesLock;
// Shared by all modules: every waiter rechecks its own holds_, so a release meant for another
// module only costs it a wake.
std::condition_variable g_moduleReleased;
uintptr_t g_lastHandle = 0;
// Read and written under g_modulesLock. SetUdxTcp tests it in the same locked section that stores
// the stream, so a new stream is either stored early enough for DropAllStreams to find it or is
// refused.
bool g_streamsDropped = false;
// The map is built on first use, so a module constructed during static initialization already
// finds it ready. Callers must hold g_modulesLock.
std::map<uintptr_t, IUdxModule*>& LiveModules() {
  static std::map<uintptr_t, IUdxModule*> modules;
  return modules;
}
// The modules this thread holds, so that a module destroyed from inside one of its own events does not
// wait for itself.
thread_local std::vector<const IUdxModule*> t_moduleHolds;

// The holds this thread has open, by module and generation: a thread that changes a module's user from
// inside one of its events must not wait for itself.
struct OpenHold {
  const IUdxModule* module;
  uint64_t generation;
};
thread_local std::vector<OpenHold> t_openHolds;

}  // namespace

// ---- SinkHold ---------------------------------------------------------------------------------------

SinkHold::SinkHold(const IUdxModule& module) : module_(module) {
  // The user is read and counted under one lock, so ReplaceSink cannot swap it between the two.
  // With no user nothing is counted, and the destructor skips its part for the same reason.
  std::lock_guard<std::mutex> lock(module.sinkLock_);
  sink_ = module.sink_;
  if (sink_ == nullptr) return;
  generation_ = module.sinkGeneration_;
  ++module.currentHolds_;
  t_openHolds.push_back(OpenHold{&module, generation_});
}

SinkHold::~SinkHold() {
  if (sink_ == nullptr) return;
  // Searching from the back drops the newest matching entry; nested holds of one generation are
  // interchangeable, so it does not matter which of them goes.
  const auto mine = std::find_if(t_openHolds.rbegin(), t_openHolds.rend(), [&](const OpenHold& hold) {
    return hold.module == &module_ && hold.generation == generation_;
  });
  // base() of a reverse iterator points one element past the one it denotes, so the iterator is
  // advanced first to erase the entry that was found.
  if (mine != t_openHolds.rend()) t_openHolds.erase(std::next(mine).base());
  {
    std::lock_guard<std::mutex> lock(module_.sinkLock_);
    // An equal generation means the hold is still counted as current, and nobody waits for that
    // count. After a change ReplaceSink has moved it to earlierHolds_, and only that count can end
    // its wait.
    if (generation_ == module_.sinkGeneration_) {
      --module_.currentHolds_;
      return;
    }
    --module_.earlierHolds_;
  }
  module_.sinkReleased_.notify_all();
}

void IUdxModule::ReplaceSink(ITransCallback* sink) {
  std::unique_lock<std::mutex> lock(sinkLock_);
  // Setting the same user again returns at once and does not wait for events in progress.
  if (sink_ == sink) return;
  sink_ = sink;
  ++sinkGeneration_;
  // The open holds become earlier ones: with 2 current and 1 earlier, the counts become 0 and 3.
  // If one of the 3 belongs to this thread, the wait below ends when the other two are released.
  earlierHolds_ += currentHolds_;
  currentHolds_ = 0;
  // This thread's holds of all generations count here, because after the move above all of them
  // are part of earlierHolds_.
  int32_t own = 0;
  for (const OpenHold& hold : t_openHolds)
    if (hold.module == this) ++own;
  sinkReleased_.wait(lock, [&] { return earlierHolds_ <= own; });
}

// ---- IModule ----------------------------------------------------------------------------------------

IModule::~IModule() = default;

bool IModule::BeepOn() {
  const bool ok = Start();
  TLOG("CreateThread=%s, ThreadId=%d", ok ? "ok" : "err", static_cast<int>(ThreadId()));
  return ok;
}

// Returns only after the worker has left its current pass, so it waits out a long step such as a
// running speed test.
bool IModule::BeepOff() {
  TLOG("Enter");
  Stop();
  WaitForExit();
  TLOG("Thread end,Out");
  return true;
}

// A pass that finds the module not ready does nothing and is not repeated by itself;
// OnStreamConnect signals the worker again once a stream has arrived.
void IModule::RunTask() {
  if (IsReady()) DoTask();
}

// ---- ModuleHold --------------------------------------------------------------------------------------

ModuleHold::~ModuleHold() {
  // A hold that was moved from, or a lookup that found nothing, has nothing to release.
  if (module_ == nullptr) return;
  const auto mine = std::find(t_moduleHolds.rbegin(), t_moduleHolds.rend(), module_);
  if (mine != t_moduleHolds.rend()) t_moduleHolds.erase(std::next(mine).base());
  {
    std::lock_guard<std::mutex> lock(g_modulesLock);
    --module_->holds_;
  }
  // Once the count has dropped, the module may already be destroyed by the waiting thread. The
  // condition variable is therefore a global, and no member of the module is touched from here on.
  g_moduleReleased.notify_all();
}

// The caller must hold g_modulesLock: holds_ is a plain integer, and the module must not leave the
// map between its lookup and the count.
ModuleHold IUdxModule::HoldLocked(IUdxModule* module) {
  ++module->holds_;
  t_moduleHolds.push_back(module);
  return ModuleHold(module);
}

// The handle is only a number to look up and is never dereferenced, so an event that arrives late
// for a destroyed module gets an empty hold.
ModuleHold IUdxModule::Find(const void* handle) {
  std::lock_guard<std::mutex> lock(g_modulesLock);
  const auto it = LiveModules().find(reinterpret_cast<uintptr_t>(handle));
  return it == LiveModules().end() ? ModuleHold() : HoldLocked(it->second);
}

// ---- IUdxModule: stream -----------------------------------------------------------------------------

IUdxModule::IUdxModule() {
  std::lock_guard<std::mutex> lock(g_modulesLock);
  // Counting starts at 1, so a null handle never names a module.
  handle_ = ++g_lastHandle;
  LiveModules()[handle_] = this;
}

void IUdxModule::DropAllStreams() {
  // Taken by hold, not under the lock: a stream's destroy waits for its events, and an event looks its
  // module up. A connect that answers now finds the streams closed and lets its stream go.
  std::vector<ModuleHold> modules;
  {
    std::lock_guard<std::mutex> lock(g_modulesLock);
    g_streamsDropped = true;
    modules.reserve(LiveModules().size());
    for (const auto& [handle, module] : LiveModules()) modules.push_back(HoldLocked(module));
  }
  // The holds keep these modules alive while their streams are cancelled without the lock; they
  // are released when the vector goes.
  for (const ModuleHold& module : modules)
    if (module->HasStream()) module->DestoryUdx();
}

void IUdxModule::AcceptStreams() {
  std::lock_guard<std::mutex> lock(g_modulesLock);
  g_streamsDropped = false;
}

void IUdxModule::LeaveLiveModules() {
  std::unique_lock<std::mutex> lock(g_modulesLock);
  // Erasing comes before the wait: from here Find gives out no new hold, so the count can only
  // fall. A second call from a base destructor erases nothing and passes the wait.
  LiveModules().erase(handle_);
  // When the module is destroyed from inside its own event, the holds of this thread cannot end
  // before this function returns, so they are left out of the wait.
  const auto own = static_cast<int32_t>(std::count(t_moduleHolds.begin(), t_moduleHolds.end(), this));
  g_moduleReleased.wait(lock, [&] { return holds_ <= own; });
}

IUdxModule::~IUdxModule() {
  LeaveLiveModules();
  // The thread must be gone before the fields it reads.
  Stop();
  WaitForExit();
  UdxStreamRef stream;
  {
    ScopedLock lock(streamLock_);
    // The reference is taken out under the lock but released after it, so destroying the stream
    // never happens with streamLock_ held.
    stream.swap(stream_);
  }
  if (stream) {
    // Another hold may keep the stream alive longer than this module, so its links back to the
    // module are cut here.
    stream->SetFileSink(nullptr);
    UdxClearUserData(stream.get());
  }
}

CUdxTcpManager* IUdxModule::Manager() const {
  // Loaded once, so that the pointer tested is the pointer returned even if SetManager runs in
  // between.
  CUdxTcpManager* manager = manager_.load();
  return manager ? manager : CUdxTcpManager::Instance();
}

UdxStreamRef IUdxModule::Stream() const {
  ScopedLock lock(streamLock_);
  return stream_;
}

bool IUdxModule::StreamIsConnected() const {
  UdxStreamRef stream = Stream();
  return stream && stream->IsConnected();
}

bool IUdxModule::OwnsStream(IUdxTcp* stream) const {
  ScopedLock lock(streamLock_);
  // The null test matters when no stream is held: a null argument would otherwise compare equal to
  // the empty reference.
  return stream != nullptr && stream_.get() == stream;
}

TransferTask IUdxModule::TaskCopy() const {
  // The steps work on this copy without the lock, and a task queued meanwhile does not change a
  // step that is already running.
  ScopedLock lock(moduleLock_);
  return task_;
}

// The stream must not be null, since it is used without a test. The old stream is detached from
// this module before the new one is attached, so file events of both never mix.
void IUdxModule::SetUdxTcp(IUdxTcp* stream) {
  TLOG("module:%p, stream:%p", static_cast<void*>(this), static_cast<void*>(stream));
  UdxStreamRef fresh = MakeStreamRef(stream);
  UdxStreamRef old;
  {
    ScopedLock lock(streamLock_);
    old.swap(stream_);
  }
  if (old) {
    UdxClearUserData(old.get());
    old->SetFileSink(nullptr);
  }
  fresh->Attach();
  fresh->SetFileSink(this);
  bool kept = false;
  {
    // The order is g_modulesLock first, then streamLock_. Code that holds streamLock_ must not
    // take g_modulesLock, or the two could deadlock.
    std::lock_guard<std::mutex> live(g_modulesLock);
    if (!g_streamsDropped) {
      ScopedLock lock(streamLock_);
      stream_ = fresh;
      kept = true;
    }
  }
  if (!kept) {
    // The engine is on its way out: its streams may not be kept past it.
    TLOG("module:%p, the engine is stopping; stream:%p let go", static_cast<void*>(this), static_cast<void*>(stream));
    UdxClearUserData(fresh.get());
    fresh->SetFileSink(nullptr);
  }
  // A new stream knows nothing of what the old one settled: the task starts over on it.
  folderSet_.store(0);
  checkPassed_.store(0);
  memoryZipAnswered_.store(0);
  RestartTaskOnNewStream();
  // A reply to a request on the old stream will not come. Without this reset the worker would take
  // the step for still pending and never send it on the new stream.
  stepSent_.store(0);
  // old is released here, outside the lock; its last holder destroys it.
}

void IUdxModule::RestartTaskOnNewStream() {
  ScopedLock lock(moduleLock_);
  // An OXTP transfer's path goes to its session, not over the stream: once it is there, a second add
  // would be refused (the session is locked) and fail a file that is still moving.
  if (task_.oxtp && task_.IsTransfer()) return;
  taskSent_.store(0);
}

void IUdxModule::DestoryUdx() {
  TLOG("Enter");
  UdxStreamRef stream;
  {
    ScopedLock lock(streamLock_);
    // After the swap a second caller finds no stream, so the work is cancelled once even when a
    // break and DropAllStreams meet.
    stream.swap(stream_);
  }
  if (stream) {
    stream->Cancel(upload_.load() != 0);
    stream->SetRecvPath("");
    TLOG("cancel work end");
    UdxClearUserData(stream.get());
    stream->SetFileSink(nullptr);
    stream.reset();
    TLOG("destroy udx end");
  }
  {
    ScopedLock lock(moduleLock_);
    // The folder was agreed over the stream that has gone, so the marker for no folder returns.
    currentFolder_ = kNoFolder;
  }
  folderSet_.store(0);
  checkPassed_.store(0);
  memoryZipAnswered_.store(0);
  RestartTaskOnNewStream();
  stepSent_.store(0);
  TLOG("Out");
}

void IUdxModule::OnStreamConnect(IUdxTcp* stream, int32_t error) {
  if (error != 0) return;
  // SetUdxTcp clears the step flags before the worker is woken, so the next pass starts the task
  // from its first step on this stream.
  SetUdxTcp(stream);
  SetState(kStateConnected);
  SignalWork();
}

void IUdxModule::OnStreamBroken(IUdxTcp* stream) {
  // A break reported for a stream that was already replaced must not take down its successor.
  if (OwnsStream(stream)) DestoryUdx();
}

void IUdxModule::OnStreamMsgRead(IUdxTcp* /*stream*/, const uint8_t* data, size_t length) {
  DispatchReply(data, length);
}

// ---- IUdxModule: task machine -----------------------------------------------------------------------

bool IUdxModule::IsReady() {
  const TransferTask task = TaskCopy();
  // An OXTP task does not need the UDP stream, so its readiness is judged separately. For all
  // others the missing stream is requested here and this pass ends; the worker does not block for
  // it.
  if (task.oxtp) return IsOxtpReady(task);
  if (StreamIsConnected()) return true;
  RequestStream(true);
  return false;
}

void IUdxModule::RequestStream(bool agentChannelAllowed) {
  if (CUdxTcpManager* manager = Manager()) manager->RequestUdxTcp(this, agentChannelAllowed);
}

void IUdxModule::DoTask() {
  const TransferTask task = TaskCopy();
  if (task.oxtp) {
    if (task.kind == kTaskUpload || task.kind == kTaskDownload) DoOxtpTask(task);
    return;
  }
  DoUdxTask(task);
}

// Returns false when there is no stream, when a field does not fit or when sending fails. Only the
// field that does not fit is reported to the user from here.
bool IUdxModule::SendPathRequest(int32_t code, const TransferTask& task, const std::wstring& path,
                                 const std::string& secondPath, int32_t token) {
  UdxStreamRef stream = Stream();
  if (!stream) return false;
  relay::PathRequest request;
  request.code = code;
  request.userId = task.userId;
  request.projectId = task.projectId;
  request.path = WideToUtf8(path);
  request.secondPath = secondPath;
  request.token = token;
  const auto record = relay::PackPathRequest(request);
  if (!record) {
    TLOG("Path too long for request %d: %s", code, request.path.c_str());
    ReportUnsendablePath(code, task);
    return false;
  }
  return UdxSendMsg(stream.get(), record->data(), record->size());
}

// A path that does not fit its field is never sent, so no reply will come: the operation hears of it
// now, through its own callback, instead of waiting for the watchdog.
void IUdxModule::ReportUnsendablePath(int32_t code, const TransferTask& task) {
  // Each operation gets its failure in the form of its usual result: a list comes back empty, a
  // delete or rename comes back false. A rename names its old path even if the new one was too
  // long.
  const SinkHold sink = Sink();
  if (!sink) return;
  constexpr const wchar_t* kTooLong = L"path too long.";
  switch (code) {
    case relay::kRequestList:
      sink->OnFileList(L"");
      break;
    case relay::kRequestDelete:
      sink->OnDeleteRemote(task.remotePath.c_str(), false);
      break;
    case relay::kRequestRename:
      sink->OnRenameRemote(task.remotePath.c_str(), false);
      break;
    case relay::kRequestCreateFolder:
      sink->OnCreateDir(task.remotePath.c_str(), false);
      break;
    // This request serves two tasks, creating a folder and the first step of an upload, so the
    // task's kind picks the callback.
    case relay::kRequestSetFolder:
      if (task.kind == kTaskCreateDir) sink->OnCreateDir(task.remotePath.c_str(), false);
      else sink->OnFileError(task.localPath.c_str(), kTooLong);
      break;
    case relay::kRequestCheckFile:
      sink->OnFileError(task.localPath.c_str(), kTooLong);
      break;
    case relay::kRequestDownload:
      sink->OnFileError(task.remotePath.c_str(), kTooLong);
      break;
    case relay::kRequestUnzip:
      sink->OnUnzipResult(L"", false);
      break;
    default:
      break;
  }
}

bool IUdxModule::SendValueRequest(int32_t code, int32_t value) {
  UdxStreamRef stream = Stream();
  if (!stream) return false;
  const auto record = relay::PackValueRequest(code, value);
  return UdxSendMsg(stream.get(), record.data(), record.size());
}

void IUdxModule::DoUdxTask(const TransferTask& task) {
  switch (task.kind) {
    case kTaskUpload:
      DoUpload(task);
      break;
    case kTaskDownload:
      DoDownload(task);
      break;
    case kTaskList:
      // The exchange lets only the first wake through: it reads 0 and sends, later wakes read 1.
      // Upload and download have steps before their one-shot part and test the flag themselves.
      if (taskSent_.exchange(1) == 0) SendPathRequest(relay::kRequestList, task, task.remotePath);
      break;
    case kTaskDelete:
      if (taskSent_.exchange(1) == 0) SendPathRequest(relay::kRequestDelete, task, task.remotePath);
      break;
    case kTaskRename:
      if (taskSent_.exchange(1) == 0)
        SendPathRequest(relay::kRequestRename, task, task.remotePath, WideToUtf8(task.newRemotePath));
      break;
    case kTaskCreateDir:
      if (taskSent_.exchange(1) == 0) SendPathRequest(relay::kRequestCreateFolder, task, task.remotePath);
      break;
    case kTaskSpeedTest:
      if (taskSent_.exchange(1) == 0) DoSpeedTest(task);
      break;
    default:
      break;
  }
}

// Performs the first unfinished step and returns: set the folder, agree on memory zip if asked,
// check the file, send it. Each reply sets the flag of its step and wakes the worker, so a whole
// upload takes three or four passes.
void IUdxModule::DoUpload(const TransferTask& task) {
  upload_.store(1);
  projectId_.store(task.projectId);
  userId_.store(task.userId);
  UdxStreamRef stream = Stream();
  if (!stream) return;
  const SinkHold sink = Sink();

  if (folderSet_.load() == 0) {
    // The exchange yields the previous step code. If it is already this one, the request is out
    // and a spurious wake must not repeat it.
    if (stepSent_.exchange(relay::kRequestSetFolder) == relay::kRequestSetFolder) return;
    {
      // Stored before sending, because the reply may be handled on another thread at once and
      // copies this value into currentFolder_.
      ScopedLock lock(moduleLock_);
      requestedFolder_ = task.remotePath;
    }
    SendPathRequest(relay::kRequestSetFolder, task, task.remotePath);
    SetState(kStateFolderRequested);
    return;
  }
  if (task.memoryZipAsked && memoryZipAnswered_.load() == 0) {
    if (stepSent_.exchange(relay::kRequestMemoryZip) == relay::kRequestMemoryZip) return;
    SendValueRequest(relay::kRequestMemoryZip, task.memoryZip ? 1 : 0);
    stream->SetMemoryZip(task.memoryZip != 0);
    return;
  }
  if (checkPassed_.load() == 0) {
    if (stepSent_.exchange(relay::kRequestCheckFile) == relay::kRequestCheckFile) return;
    if (sink) sink->OnCheckFileBegin(task.localPath.c_str());
    // The path is the remote folder and the second path the bare local file name, so the local
    // directory is not sent.
    SendPathRequest(relay::kRequestCheckFile, task, task.remotePath, WideToUtf8(BaseNameOf(task.localPath)));
    TLOG("SendCheckMsg has been sent:(%s)", WideToUtf8(task.localPath).c_str());
    SetState(kStateChecking);
    return;
  }
  if (taskSent_.exchange(1) != 0) return;  // the file is already on its way
  TLOG("SendFileMsg has been sent:(%s)", WideToUtf8(task.localPath).c_str());
  // The limit is widened before it is multiplied: 3000000 times 1024 is 3072000000, which exceeds
  // the 32-bit maximum of 2147483647.
  UdxSetSendRate(stream.get(), static_cast<int64_t>(sendSpeedLimit_.load()) * 1024);
  // Zero means the file could not be started. The task and checkPassed_ stay, so with taskSent_
  // cleared the next wake tries the same file again without a new check.
  if (stream->SendFile(WideToAnsi(task.localPath).c_str()) != 0) {
    SetState(kStateChecking);
  } else {
    taskSent_.store(0);
  stepSent_.store(0);
    if (sink) sink->OnFileError(task.localPath.c_str(), L"SendFile Error.");
  }
}

void IUdxModule::DoDownload(const TransferTask& task) {
  upload_.store(0);
  UdxStreamRef stream = Stream();
  if (!stream) return;
  if (task.memoryZipAsked && memoryZipAnswered_.load() == 0) {
    if (stepSent_.exchange(relay::kRequestMemoryZip) == relay::kRequestMemoryZip) return;
    SendValueRequest(relay::kRequestMemoryZip, task.memoryZip ? 1 : 0);
    stream->SetMemoryZip(task.memoryZip != 0);
    return;
  }
  if (taskSent_.exchange(1) != 0) return;  // the request is out; the file comes through the file events
  const std::wstring folder = WithTrailingSlash(task.localPath);
  {
    // Both are set before the request goes out, since OnNewFile and LocalNameOf read them as soon
    // as the file is announced.
    ScopedLock lock(moduleLock_);
    receiveFolder_ = folder;
    currentPath_ = task.remotePath;
  }
  stream->SetRecvFolder(WideToAnsi(folder).c_str());
  // The receive rate is sent ahead of the download request, so the server has it before it is
  // asked for the file.
  SendValueRequest(relay::kRequestRecvRate, recvSpeedLimit_.load());
  SendPathRequest(relay::kRequestDownload, task, task.remotePath);
  TLOG("DownloadFile Msg has been sent:%s", WideToUtf8(task.remotePath).c_str());
  SetState(kStateDownloadRequested);
}

// The test occupies the worker thread for its whole duration; other steps wait until it ends, is
// cancelled or loses its stream.
void IUdxModule::DoSpeedTest(const TransferTask& task) {
  speedTestCancelled_.store(0);
  std::vector<char> block(kSpeedBlockSize);
  // Fills the block with the repeating letters a to z: index 25 gives z and index 26 gives a
  // again.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  OnSpeedTestStep();
  const uint32_t start = platform::GetTickCount();
  const uint32_t limit = static_cast<uint32_t>(task.speedTestSeconds) * 1000u;
  uint32_t elapsed = 0;
  UdxStreamRef stream;
  // The stream is fetched anew each round, so one that DestoryUdx took away ends the loop. The
  // unsigned subtraction survives a wrap of the tick counter: from 4294967290 to 5 gives 11
  // milliseconds.
  while (speedTestCancelled_.load() == 0 && (stream = Stream()) &&
         (elapsed = platform::GetTickCount() - start) < limit) {
    if (UdxSendRaw(stream.get(), block.data(), block.size()) <= 0) UdxWait(stream.get(), 10);
    // The hold is dropped after each block, so the test does not keep a released stream alive into
    // the next round.
    stream.reset();
  }
  elapsed = platform::GetTickCount() - start;
  // A cancelled test reports no result.
  if (speedTestCancelled_.load() != 0) return;
  stream = Stream();
  const uint64_t sent = stream ? UdxBytesSent(stream.get()) : 0;
  OnSpeedTestEnd(static_cast<uint32_t>(sent), elapsed);
}

void IUdxModule::ResetAfterFile() {
  {
    ScopedLock lock(moduleLock_);
    // The stream stays, but the flags below are cleared too, so the next upload sets its folder
    // and checks its file again.
    task_ = TransferTask();
  }
  projectId_.store(0);
  userId_.store(0);
  checkPassed_.store(0);
  memoryZipAnswered_.store(0);
  folderSet_.store(0);
  taskSent_.store(0);
  stepSent_.store(0);
}

// ---- IUdxModule: replies of the relay data server ---------------------------------------------------

void IUdxModule::OnRemoteCountReply(int32_t /*token*/, int64_t /*files*/, int64_t /*bytes*/) {}

void IUdxModule::DispatchReply(const uint8_t* data, size_t length) {
  if (relay::ReplyCategory(data, length) != relay::kReplyCategory) return;
  const TransferTask task = TaskCopy();
  // The hold lasts for the whole function, so ReplaceSink on another thread waits until this reply
  // has been handled.
  const SinkHold sink = Sink();
  const int32_t type = relay::ReplyType(data, length);

  // A count reply has its own layout and is unpacked separately, before the common form is read.
  // One whose flag is 0 is not reported.
  if (type == relay::kRequestCountQuery) {
    if (auto count = relay::UnpackCountReply(data, length); count && count->flag != 0)
      OnRemoteCountReply(count->token, count->files, count->bytes);
    Reserved13();
    return;
  }

  const relay::DataReply reply = relay::UnpackDataReply(data, length);
  const int32_t result = reply.result;
  switch (type) {
    case relay::kRequestDownload:
      // Only a refusal is reported here. An accepted download shows itself through the file
      // events, beginning with OnNewFile.
      if (result != 1) {
        std::wstring path;
        {
          ScopedLock lock(moduleLock_);
          path = currentPath_;
        }
        TLOG("DownloadFile Error, File=%s. Error=%d", WideToUtf8(path).c_str(), result);
        if (sink) sink->OnFileError(path.c_str(), result == 6 ? L"file does not exist." : L"");
      }
      break;
    case relay::kRequestList:
      if (result == 10) {
        if (reply.data.empty()) {
          TLOG("FileList data size=0");
        } else if (sink) {
          sink->OnFileList(Utf8ToWide(reply.data).c_str());
        }
      } else if (result == 8) {
        TLOG("Request Folder don't existent.");
        if (sink) sink->OnFileList(L"");
      }
      break;
    case relay::kRequestSetFolder:
      // Cleared for every result, so that a later pass can send a folder request again.
      stepSent_.store(0);
      if (result == 1) {
        folderSet_.store(1);
        std::wstring folder;
        {
          ScopedLock lock(moduleLock_);
          currentFolder_ = requestedFolder_;
          folder = currentFolder_;
        }
        // For a folder task this reply is the final result; for other tasks it is one step, and
        // the worker is woken for the next.
        if (task.kind == kTaskCreateDir) {
          if (sink) sink->OnCreateDir(folder.c_str(), true);
        } else {
          SignalWork();
        }
      } else if (result == 4 || result == 5) {
        std::wstring folder, requested;
        {
          ScopedLock lock(moduleLock_);
          folder = currentFolder_;
          requested = requestedFolder_;
        }
        if (result == 4) TLOG("*****Err:enRequestRet->enSetFolder->enRequestNolimit*****");
        TLOG("**************Err:enRequestRet->enSetFolder->enRequestNoProject:%s", WideToUtf8(folder).c_str());
        if (task.kind == kTaskCreateDir) {
          if (sink) sink->OnCreateDir(folder.c_str(), false);
        } else if (task.kind == kTaskUpload) {
          // The user hears of the refused folder, not of currentFolder_, which still holds the one
          // agreed before or the marker for none.
          if (sink) sink->OnSetRemoteDir(requested.c_str(), L"RequestNoProject", 0);
        }
      }
      break;
    case relay::kRequestDelete:
      if (sink) sink->OnDeleteRemote(task.remotePath.c_str(), result == 1);
      break;
    case relay::kRequestRename:
      if (sink) sink->OnRenameRemote(task.remotePath.c_str(), result == 1);
      break;
    case relay::kRequestUnzip:
      // Result 101 carries data and 102 marks the end. Anything else, including 101 without data,
      // is reported as a failure.
      if (result == 101 && !reply.data.empty()) {
        if (sink) sink->OnUnzipResult(Utf8ToWide(reply.data).c_str(), true);
      } else if (result == 102) {
        if (sink) sink->OnUnzipEnd();
      } else if (sink) {
        sink->OnUnzipResult(L"", false);
      }
      break;
    case relay::kRequestCreateFolder:
      if (sink) sink->OnCreateDir(task.remotePath.c_str(), result == 1);
      break;
    case relay::kRequestCheckFile:
      stepSent_.store(0);
      if (result == 1) {
        if (sink) sink->OnCheckFileEnd(task.remotePath.c_str(), 0);
        // The flag is set before the wake, so the pass it triggers goes on to sending the file.
        checkPassed_.store(1);
        SignalWork();
        TLOG("Recv SendCheck Ok!");
      }
      break;
    case relay::kRequestMemoryZip:
      stepSent_.store(0);
      // Any answer completes the step. If the server's setting differs from the local one, this is
      // only logged and the transfer goes on.
      memoryZipAnswered_.store(1);
      SignalWork();
      if (result == (task.memoryZip ? 1 : 0)) {
        TLOG("Recv SetMemoryZip(%s) Ok!", task.memoryZip ? "true" : "false");
      } else {
        TLOG("Recv SetMemoryZip Error, Recv:%d---Local:%d!", result, task.memoryZip ? 1 : 0);
      }
      break;
    default:
      break;
  }
  Reserved13();
}

// ---- IUdxModule: engine file events -----------------------------------------------------------------

void IUdxModule::OnNewFile(const char* name, int64_t /*size*/) {
  SetState(kStateReceiving);
  UdxStreamRef stream = Stream();
  const std::string fileName = name ? name : "";
  std::wstring folder;
  {
    ScopedLock lock(moduleLock_);
    folder = receiveFolder_;
  }
  TLOG("%s, samefile:%s", fileName.c_str(), WideToUtf8(folder).c_str());
  if (!stream) return;
  // Only a plain name is joined to the receive folder; anything else would write outside it.
  if (!IsPlainFileName(fileName) || folder.empty()) {
    TLOG("Refused file name from the relay server:%s", fileName.c_str());
    // Without a folder or path the engine refuses the file instead of writing it.
    stream->SetRecvPath("");
    stream->SetRecvFolder("");
    stream->Cancel(false);
    return;
  }
  // DoDownload stored the folder with its trailing slash, so the name is appended directly.
  stream->SetRecvPath((WideToAnsi(folder) + LocalNameOf(fileName)).c_str());
}

std::string IUdxModule::LocalNameOf(const std::string& announced) const {
  std::wstring asked;
  {
    ScopedLock lock(moduleLock_);
    asked = BaseNameOf(currentPath_);
  }
  if (!asked.empty() && WideToUtf8(asked) == announced) {
    std::string native = WideToAnsi(asked);
    // The native form is a different string from the announced name that passed the check in
    // OnNewFile, so it has to pass the check itself.
    if (IsPlainFileName(native)) return native;
  }
  return announced;
}

void IUdxModule::OnSendFileBegin(const char* /*name*/) {}

// The folder stays set, because the stream and what was agreed on it remain; the check and the
// memory zip step have to be done again.
void IUdxModule::OnFileCanceled() {
  checkPassed_.store(0);
  memoryZipAnswered_.store(0);
}

// Success and failure are treated alike here; the result is only logged.
void IUdxModule::FileTransmitDone(const char* name, bool pass, int error) {
  TLOG("%s, bPass:%s, error(%d) ", name ? name : "", pass ? "true" : "false", error);
  ResetAfterFile();
  // Forgets the path of the finished file; OnNewFile sets one for the next file.
  if (UdxStreamRef stream = Stream()) stream->SetRecvPath("");
}

void IUdxModule::OnFileContinue(uint64_t /*offset*/) {}

void IUdxModule::OnTransFileErro(int code) {
  std::wstring path;
  {
    ScopedLock lock(moduleLock_);
    path = currentPath_;
  }
  TLOG("%s, error(%d) ", WideToUtf8(path).c_str(), code);
  // A failed file leaves the same clean state as a finished one, so the next task starts from its
  // first step.
  ResetAfterFile();
  if (UdxStreamRef stream = Stream()) stream->SetRecvPath("");
}

// Clears the same two flags as OnFileCanceled, so the outcome does not depend on which of the two
// events comes first or whether both come.
void IUdxModule::OnCancelAck() {
  checkPassed_.store(0);
  memoryZipAnswered_.store(0);
}
