/*
 * Carries out one connection's work over two engines, the UDP relay stream and OXTP sessions. A
 * queued request becomes a TransferTask that replaces the single current task under moduleLock_,
 * and the worker is signalled to take it up; small requests such as unzip or a count query go
 * straight onto the stream instead. Stream and engine events come back through the On methods,
 * which update the shared progress figures and report to the user through a held sink. Streams and
 * sessions are dropped outside moduleLock_, because their callbacks take it.
 */
#include "transfer/library/trans_connection.h"

#include <sys/stat.h>

#include <cwchar>

#include "foundation/base/text_convert.h"
#include "transfer/library/names.h"
#include "transfer/library/network_alive.h"
#include "transfer/library/tlog.h"
#include "transfer/library/udx_tcp_manager.h"
#include "transfer/records/relay_records.h"

using platform::ScopedLock;

namespace {

// Building a wstring from a null pointer is undefined, so null becomes empty text here, and the
// task builders can take the caller's pointers as they come.
std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// A request on a remote path of a user's project.
TransferTask RemoteTask(int32_t kind, const wchar_t* remotePath, int32_t userId, int32_t projectId) {
  // Also the base of the UDP transfers, which add the local path and zip flags to it.
  TransferTask task;
  task.remotePath = Text(remotePath);
  task.userId = userId;
  task.projectId = projectId;
  task.kind = kind;
  return task;
}

// A transfer over the UDP engine, in either direction.
TransferTask UdxTask(const wchar_t* localPath, const wchar_t* remotePath, int32_t userId, int32_t projectId,
                     bool memoryZipAsked, bool memoryZip, bool upload) {
  TransferTask task = RemoteTask(upload ? kTaskUpload : kTaskDownload, remotePath, userId, projectId);
  task.localPath = Text(localPath);
  if (upload) task.upload = 1;
  task.memoryZipAsked = memoryZipAsked;
  task.memoryZip = memoryZip;
  return task;
}

// A transfer over the OXTP engine, in either direction.
TransferTask OxtpTask(const wchar_t* localPath, const wchar_t* remotePath, const wchar_t* host, const wchar_t* user,
                      const wchar_t* password, int32_t tcpPort, int32_t udpPort, bool upload) {
  TransferTask task;
  task.localPath = Text(localPath);
  task.remotePath = Text(remotePath);
  task.oxtpHost = Text(host);
  task.oxtpUser = Text(user);
  task.oxtpPassword = Text(password);
  task.oxtpTcpPort = tcpPort;
  task.oxtpUdpPort = udpPort;
  // This flag is what later sends a cancel to the OXTP session instead of the relay stream.
  task.oxtp = 1;
  task.kind = upload ? kTaskUpload : kTaskDownload;
  if (upload) task.upload = 1;
  return task;
}

}  // namespace

CTransConnection::CTransConnection() = default;

// The wait belongs in this body: here the members and overrides the thread uses still exist, while
// in a base class's destructor they would already be gone.
CTransConnection::~CTransConnection() {
  LeaveLiveModules();
  Stop();
  WaitForExit();
}

// ---- start ------------------------------------------------------------------------------------------

void CTransConnection::Init(uint8_t mode, const std::wstring& /*name*/) {
  {
    // The old figures are cleared and the module switched on before a stream is asked for, so
    // events of the new stream do not meet leftovers of an earlier run.
    ScopedLock lock(moduleLock_);
    transferBegun_.store(false);
    oxtpFileBytes_.store(0);
    oxtpSessionBytes_.store(0);
    resumePoint_.store(0);
    IModule::BeepOn();
    SetMode(mode);
  }
  if (CUdxTcpManager* manager = Manager()) manager->RequestUdxTcp(this, false);
}

void CTransConnection::InitDirect(const std::string& address, int32_t port) {
  directAddress_ = address;
  directPort_ = port;
  // Stored after the address and port, so a thread that sees direct_ set also sees both of them.
  direct_.store(true);
  {
    ScopedLock lock(moduleLock_);
    transferBegun_.store(false);
    oxtpFileBytes_.store(0);
    oxtpSessionBytes_.store(0);
    resumePoint_.store(0);
    IModule::BeepOn();
  }
  if (CUdxTcpManager* manager = Manager()) manager->RequestUdxTcp(this, directAddress_, directPort_);
}

void CTransConnection::RequestStream(bool agentChannelAllowed) {
  CUdxTcpManager* manager = Manager();
  if (manager == nullptr) return;
  // A direct connection (a line probe) measures its own line and no other.
  if (direct_.load()) {
    manager->RequestUdxTcp(this, directAddress_, directPort_);
  } else {
    manager->RequestUdxTcp(this, agentChannelAllowed);
  }
}

// ---- queued tasks -----------------------------------------------------------------------------------

void CTransConnection::ResetProgressLocked() {
  // The caller holds moduleLock_, as QueueTask does, so that the figures change together with the
  // task they belong to.
  oxtpFileBytes_.store(0);
  oxtpSessionBytes_.store(0);
  oxtpFileFraction_.store(0.0f);
  resumePoint_.store(0);
  currentFileSize_.store(0);
  transferBegun_.store(false);
  oxtpCounts_.store(false);
  oxtpSpeed_.store(0.0f);
  fileFinished_.store(false);  // else a later file could be reported done by the earlier one's flag
  // GetTransferred adds the stream's own byte counts to resumePoint_, so the stream's statistics
  // have to restart along with it.
  if (UdxStreamRef stream = Stream()) UdxResetStats(stream.get());
}

// There is one slot, not a list: a new task overwrites the one before it, sent or not. The method
// returns true in every case, which means accepted, not done.
bool CTransConnection::QueueTask(const TransferTask& task) {
  {
    ScopedLock lock(moduleLock_);
    task_ = task;
    // Every queuing gets a new serial, so the same file queued twice still makes two tasks that
    // can be told apart.
    task_.serial = ++lastTaskSerial_;
    // Other requests, such as a folder listing, leave the last file's figures readable.
    if (task.IsTransfer()) ResetProgressLocked();
    // Cleared under the same lock that replaced the task; otherwise the worker could take the new
    // task for one already sent.
    taskSent_.store(0);
    stepSent_.store(0);
  }
  Signal();
  return true;
}

bool CTransConnection::SendFile(const wchar_t* localPath, const wchar_t* remotePath, int32_t userId,
                                int32_t projectId, bool memoryZipAsked, bool memoryZip) {
  return QueueTask(UdxTask(localPath, remotePath, userId, projectId, memoryZipAsked, memoryZip, true));
}

bool CTransConnection::DownloadFile(const wchar_t* remotePath, const wchar_t* localPath, int32_t userId,
                                    int32_t projectId, bool memoryZipAsked, bool memoryZip) {
  // The builder takes the local path first, the reverse of this method's order.
  return QueueTask(UdxTask(localPath, remotePath, userId, projectId, memoryZipAsked, memoryZip, false));
}

bool CTransConnection::SendFileOrvix(const wchar_t* localPath, const wchar_t* remotePath, const wchar_t* host,
                                     const wchar_t* user, const wchar_t* password, int32_t tcpPort,
                                     int32_t udpPort) {
  return QueueTask(OxtpTask(localPath, remotePath, host, user, password, tcpPort, udpPort, true));
}

bool CTransConnection::DownloadFileOrvix(const wchar_t* remotePath, const wchar_t* localPath, const wchar_t* host,
                                         const wchar_t* user, const wchar_t* password, int32_t tcpPort,
                                         int32_t udpPort) {
  return QueueTask(OxtpTask(localPath, remotePath, host, user, password, tcpPort, udpPort, false));
}

bool CTransConnection::GetFolder(const wchar_t* remoteFolder, int32_t userId, int32_t projectId) {
  return QueueTask(RemoteTask(kTaskList, remoteFolder, userId, projectId));
}

bool CTransConnection::DeleteRemote(const wchar_t* remotePath, int32_t userId, int32_t projectId) {
  TLOG("userid:%d, projectid:%d, remote:%s", userId, projectId, WideToUtf8(Text(remotePath)).c_str());
  return QueueTask(RemoteTask(kTaskDelete, remotePath, userId, projectId));
}

bool CTransConnection::RenameRemote(const wchar_t* oldPath, const wchar_t* newPath, int32_t userId,
                                    int32_t projectId) {
  // The old path travels as the task's remotePath and the new one in its own field.
  TransferTask task = RemoteTask(kTaskRename, oldPath, userId, projectId);
  task.newRemotePath = Text(newPath);
  return QueueTask(task);
}

bool CTransConnection::CreateRemoteDir(const wchar_t* remoteFolder, int32_t userId, int32_t projectId) {
  return QueueTask(RemoteTask(kTaskCreateDir, remoteFolder, userId, projectId));
}

bool CTransConnection::TestSpeed(int32_t seconds) {
  TransferTask task;
  // BeepOff looks for this kind to mark a running test as cancelled.
  task.kind = kTaskSpeedTest;
  task.speedTestSeconds = seconds;
  return QueueTask(task);
}

// ---- requests sent at once --------------------------------------------------------------------------

bool CTransConnection::UnzipRemote(const wchar_t* remotePath, int32_t userId, int32_t projectId) {
  // This task only carries the two ids to SendPathRequest. It is not queued, so the current task
  // is left alone.
  const TransferTask ids = RemoteTask(kTaskNone, nullptr, userId, projectId);
  SendPathRequest(relay::kRequestUnzip, ids, Text(remotePath));
  return true;
}

bool CTransConnection::QueryRemoteProgress(const wchar_t* remotePath, int32_t userId, int32_t projectId, bool first,
                                           ITransCallback* requester) {
  // Without a stream nothing is sent and no token is used up, yet the result is still true.
  if (!HasStream()) return true;
  int32_t token = 0;
  {
    // One token per requester for the connection's life; the service echoes it unchanged.
    ScopedLock lock(tokenLock_);
    auto it = tokens_.find(requester);
    if (it == tokens_.end()) {
      // The two maps must stay in step: one gives the token to send, the other finds the requester
      // from a reply. With nextToken_ at 5, a new requester gets 5 and the next new one 6, while
      // the first one's later queries send 5 again. BeepOff empties the maps but does not rewind
      // the counter, so a late reply to an old token does not reach a newer requester.
      token = nextToken_++;
      tokens_[requester] = token;
      requesters_[token] = requester;
    } else {
      token = it->second;
    }
  }
  const TransferTask ids = RemoteTask(kTaskNone, nullptr, userId, projectId);
  SendPathRequest(first ? relay::kRequestCountStart : relay::kRequestCountQuery, ids, Text(remotePath), {}, token);
  return true;
}

void CTransConnection::OnRemoteCountReply(int32_t token, int64_t files, int64_t bytes) {
  // Held as the user is, so that a stop waits for the call: a stopped connection has no requesters.
  const SinkHold sink = Sink();
  if (!sink) return;
  ITransCallback* requester = nullptr;
  {
    ScopedLock lock(tokenLock_);
    auto it = requesters_.find(token);
    // A token that is no longer registered, as after BeepOff, drops the reply.
    if (it == requesters_.end()) return;
    requester = it->second;
  }
  // Called after tokenLock_ is released, so the requester may ask for the next count from inside
  // its callback. The code passed is the query's, also when the reply answers a start.
  if (requester)
    requester->OnRemoteProgress(static_cast<uint64_t>(files), static_cast<uint64_t>(bytes), relay::kRequestCountQuery);
}

bool CTransConnection::SendRequest106(const wchar_t* remotePath, int32_t userId, int32_t projectId) {
  const TransferTask ids = RemoteTask(kTaskNone, nullptr, userId, projectId);
  SendPathRequest(relay::kRequest106, ids, Text(remotePath));
  return true;
}

void CTransConnection::SendLogin(int32_t userId, std::string name) {
  // The reference is held for the whole send, so another thread that drops the stream meanwhile
  // does not take it away underneath. Without a stream the login is not sent.
  UdxStreamRef stream = Stream();
  if (!stream) return;
  const auto record = relay::PackHelloRequest(userId, name);
  UdxSendMsg(stream.get(), record.data(), record.size());
}

// ---- control ----------------------------------------------------------------------------------------

bool CTransConnection::CancelTask() {
  TransferTask task;
  {
    ScopedLock lock(moduleLock_);
    // ClearTask blanks task_ below, while the choice of engine after the lock still needs to know
    // what was cancelled.
    task = task_;
    // A transfer that has not begun is acknowledged from here, using the copy made above.
    if (!transferBegun_.load()) {
      TLOG("bTransferBegin = false");
      if (const SinkHold sink = Sink()) sink->OnCancelAck(task.ReportPath().c_str(), task.kind == kTaskUpload);
    }
    // ClearTask takes moduleLock_ again on this thread, so the lock has to be one that its owner
    // may take twice.
    ClearTask();
  }
  // Outside the lock: dropping a stream or a session waits for its callbacks, which take the lock.
  if (task.oxtp && task.IsTransfer()) {
    CancelOrvixSession();
  } else {
    DestoryUdx();
  }
  return true;
}

bool CTransConnection::SetCallback(ITransCallback* sink) {
  ReplaceSink(sink);
  return true;
}

bool CTransConnection::ReConnect() {
  {
    // Both answers were given over the old stream and do not hold for the next one. The task
    // itself stays in place.
    ScopedLock lock(moduleLock_);
    checkPassed_.store(0);
    memoryZipAnswered_.store(0);
  }
  DestoryUdx();
  RequestStream(false);
  return true;
}

bool CTransConnection::IsConnected() { return StreamIsConnected(); }

// Clears the task together with the flags that track its steps; a flag left set would let the next
// task skip a step. The serial counter is not reset, so later tasks still get new serials. The
// result is false in every case and does not signal a failure.
bool CTransConnection::ClearTask() {
  ScopedLock lock(moduleLock_);
  task_ = TransferTask();
  folderSet_.store(0);
  checkPassed_.store(0);
  memoryZipAnswered_.store(0);
  speedTestCancelled_.store(0);
  taskSent_.store(0);
    stepSent_.store(0);
  return false;
}

bool CTransConnection::BeepOff() {
  // Events that still arrive (the OXTP session's stop above all) must not reach a user that has
  // stopped the connection and may be gone; an event already under way on another thread ends first.
  ReplaceSink(nullptr);
  {
    ScopedLock lock(tokenLock_);
    tokens_.clear();
    requesters_.clear();
  }
  {
    ScopedLock lock(moduleLock_);
    oxtpReady_.store(0);
    // Set before the worker is joined, since afterwards that thread could no longer notice it.
    if (task_.kind == kTaskSpeedTest) speedTestCancelled_.store(1);
  }
  // Joined outside the lock: the worker takes it on every pass.
  IModule::BeepOff();
  // The stream and the session go last, once the worker that uses them has ended.
  DestoryUdx();
  StopOrvixSession();
  return true;
}

bool CTransConnection::SetSendSpeed(int32_t kbPerSecond) {
  ScopedLock lock(moduleLock_);
  sendSpeedLimit_.store(kbPerSecond);
  // The limit is in KB per second and the stream takes bytes: 500 becomes 512000. Widening comes
  // before the multiplication, because 3000000 * 1024 is 3072000000, too large for 32 bits.
  // Without a stream the limit is only stored.
  if (UdxStreamRef stream = Stream()) UdxSetSendRate(stream.get(), static_cast<int64_t>(kbPerSecond) * 1024);
  return true;
}

bool CTransConnection::SetRecvSpeed(int32_t kbPerSecond) {
  ScopedLock lock(moduleLock_);
  recvSpeedLimit_.store(kbPerSecond);
  // The receiving rate is requested from the other side, in KB as given, not set on the local
  // stream.
  if (HasStream()) SendValueRequest(relay::kRequestRecvRate, kbPerSecond);
  return true;
}

bool CTransConnection::WakeUp() {
  Signal();
  return true;
}

void CTransConnection::GetTransferred(uint64_t& bytes, float& speed) {
  // An OXTP session's figures come from its reports, not from the relay stream.
  if (oxtpCounts_.load()) {
    bytes = oxtpFileBytes_.load();
    speed = oxtpSpeed_.load();
    return;
  }
  UdxStreamRef stream = Stream();
  // Both outputs keep the caller's values here, so the caller has to initialise them.
  if (!stream) return;
  if (upload_.load()) {
    // A resumed file counts from its start: resumed at 1000000 with 50000 bytes sent since, it
    // shows 1050000.
    bytes = resumePoint_.load() + UdxBytesSent(stream.get());
    speed = stream->GetSpeed(true);
  } else {
    bytes = resumePoint_.load() + UdxBytesReceived(stream.get());
    speed = stream->GetSpeed(false);
  }
}

// The three values are read one by one without a lock, so together they may straddle two reports.
void CTransConnection::GetSizes(uint64_t& fileBytes, uint64_t& sessionBytes, float& fileFraction) {
  fileBytes = oxtpFileBytes_.load();
  sessionBytes = oxtpSessionBytes_.load();
  fileFraction = oxtpFileFraction_.load();
}

void CTransConnection::GetProgress(float& lossPercent, uint64_t& delay) {
  const uint64_t transferred = oxtpSessionTransferBytes_.load();
  // A loss of 5 against 200 transferred gives 2.5 percent. Before anything has moved the result is
  // 0, which avoids dividing by zero.
  lossPercent = transferred == 0 ? 0.0f
                                 : static_cast<float>(static_cast<double>(oxtpSessionLoss_.load()) /
                                                      static_cast<double>(transferred) * 100.0);
  delay = oxtpDelay_.load();
}

void CTransConnection::SetAgentFailover(bool on) { failover_.store(on); }

// Set by FileTransmitDone and cleared when the next transfer is queued.
bool CTransConnection::IsFileFinished() { return fileFinished_.load(); }

// ---- stream events ----------------------------------------------------------------------------------

void CTransConnection::Reconnect() {
  // Picks the way back after a failed or broken stream: a direct connection returns to its own
  // address, otherwise the agent at the failover index is used, and with no usable index the
  // manager chooses. Unlike ReConnect, it neither drops the old stream nor resets any answers.
  CUdxTcpManager* manager = Manager();
  if (manager == nullptr) return;
  if (direct_.load()) {
    manager->RequestUdxTcp(this, directAddress_, directPort_);
    return;
  }
  const int32_t index = CUdxTcpManager::FailoverIndex().load();
  CAgent agent;
  // The index may point past a list that was shortened since: then the ordinary way.
  if (index >= 0 && manager->GetAgentAt(index, &agent)) {
    manager->RequestUdxTcp(this, AgentAddress(agent), AgentPort(agent));
  } else {
    manager->RequestUdxTcp(this, false);
  }
}

void CTransConnection::OnStreamConnect(IUdxTcp* stream, int32_t error) {
  if (error == 0) {
    IUdxModule::OnStreamConnect(stream, 0);
    if (const SinkHold sink = Sink()) sink->OnConnectOk();
    return;
  }
  if (!direct_.load()) {
    CUdxTcpManager* manager = Manager();
    const int32_t count = manager ? static_cast<int32_t>(manager->AgentCount()) : 0;
    // With the network itself down every agent would fail alike, so the index moves only while the
    // network is alive.
    if (failover_.load() && count > 0 && IsNetworkAlive()) {
      std::atomic<int32_t>& index = CUdxTcpManager::FailoverIndex();
      int32_t next = index.load() + 1;
      // Steps through the agents in a circle: with three of them and a start at -1, failures give
      // 0, 1, 2 and then 0 again. The index is shared by the connections, so a step taken here
      // also steers where the others reconnect.
      if (next >= count || next < 0) next = 0;
      index.store(next);
    }
  }
  // The next attempt is requested before the user hears of the failure, and nothing here limits
  // how many attempts follow.
  Reconnect();
  if (const SinkHold sink = Sink()) sink->OnConnectError();
}

void CTransConnection::OnStreamBroken(IUdxTcp* stream) {
  // A late event of a stream already replaced must not tear down its successor.
  if (!OwnsStream(stream)) return;
  DestoryUdx();
  Reconnect();
  if (const SinkHold sink = Sink()) sink->OnConnectBroken();
}

// ---- engine file events -----------------------------------------------------------------------------

void CTransConnection::OnNewFile(const char* name, int64_t size) {
  IUdxModule::OnNewFile(name, size);
  const std::string fileName = name ? name : "";
  currentFileSize_.store(static_cast<uint64_t>(size));
  std::wstring path;
  {
    ScopedLock lock(moduleLock_);
    transferBegun_.store(true);
    // The name is joined to the receive folder below, so it has to be a bare file name. When it is
    // not, or no folder is set, the user gets no begin report, though the size and the begun flag
    // are already stored.
    if (!IsPlainFileName(fileName) || receiveFolder_.empty()) return;
    // Plain concatenation: receiveFolder_ must already end with its separator.
    currentFilePath_ = receiveFolder_ + AnsiToWide(LocalNameOf(fileName));
    path = currentFilePath_;
  }
  UdxStreamRef stream = Stream();
  // The stream's own figure is preferred; the event's size stands in when the stream has gone.
  const uint64_t announced = stream ? static_cast<uint64_t>(stream->GetRecvFileSize()) : static_cast<uint64_t>(size);
  if (const SinkHold sink = Sink()) sink->OnFileBegin(path.c_str(), announced);
}

void CTransConnection::OnSendFileBegin(const char* name) {
  IUdxModule::OnSendFileBegin(name);
  {
    ScopedLock lock(moduleLock_);
    transferBegun_.store(true);
  }
  UdxStreamRef stream = Stream();
  const uint64_t size = stream ? static_cast<uint64_t>(stream->GetSendFileSize()) : 0;
  if (const SinkHold sink = Sink()) sink->OnFileBegin(Utf8ToWide(name ? name : "").c_str(), size);
}

void CTransConnection::OnFileCanceled() {
  // Copied before the base handler runs, so the report names the task as it was when the event
  // came, whatever the handler changes. The other engine events below do the same.
  const TransferTask task = TaskCopy();
  IUdxModule::OnFileCanceled();
  if (const SinkHold sink = Sink()) sink->OnCancelFile(task.ReportPath().c_str(), task.kind == kTaskUpload);
}

void CTransConnection::FileTransmitDone(const char* name, bool pass, int error) {
  const TransferTask task = TaskCopy();
  std::wstring path;
  {
    ScopedLock lock(moduleLock_);
    path = currentFilePath_;
  }
  IUdxModule::FileTransmitDone(name, pass, error);
  bool finished = true;
  // A download counts as finished only if the file on disk has the size OnNewFile stored: with
  // 5000 announced and 4096 on disk the flag is false. An empty path, when no file was accepted,
  // counts as missing.
  if (task.kind == kTaskDownload) {
    struct stat info {};
    const bool exists = !path.empty() && ::stat(WideToAnsi(path).c_str(), &info) == 0;
    if (!exists || static_cast<uint64_t>(info.st_size) != currentFileSize_.load()) {
      TLOG("File size mismatched");
      finished = false;
    }
  }
  // Stored before the report, so the user can call IsFileFinished from within OnFileDone. That
  // report comes even after a size mismatch, so the flag is what tells the two outcomes apart.
  fileFinished_.store(finished);
  if (const SinkHold sink = Sink()) sink->OnFileDone(Utf8ToWide(name ? name : "").c_str());
}

void CTransConnection::OnFileContinue(uint64_t offset) {
  IUdxModule::OnFileContinue(offset);
  ScopedLock lock(moduleLock_);
  // The stream counts only what it moves from now on; GetTransferred adds this offset to it.
  resumePoint_.store(offset);
  // uint64_t is not unsigned long long on every platform, and %llu needs exactly that type.
  const unsigned long long at = offset;
  if (upload_.load()) {
    TLOG("Continue Upload File:%s at point:%llu", WideToUtf8(task_.localPath).c_str(), at);
  } else {
    TLOG("Continue Download File:%s at point:%llu", WideToUtf8(task_.remotePath).c_str(), at);
  }
}

void CTransConnection::OnTransFileErro(int code) {
  const TransferTask task = TaskCopy();
  IUdxModule::OnTransFileErro(code);
  // Large enough for any code: "Errcode:-2147483648" is 19 characters plus the terminator.
  wchar_t text[32];
  std::swprintf(text, 32, L"Errcode:%d", code);
  if (const SinkHold sink = Sink()) sink->OnFileError(task.ReportPath().c_str(), text);
}

void CTransConnection::OnCancelAck() {
  const TransferTask task = TaskCopy();
  IUdxModule::OnCancelAck();
  TLOG("Cancel acknowledged");
  // Reported before the stream is dropped, from the copy taken at the start.
  if (const SinkHold sink = Sink()) sink->OnCancelAck(task.ReportPath().c_str(), task.kind == kTaskUpload);
  DestoryUdx();
}

// ---- speed test -------------------------------------------------------------------------------------

void CTransConnection::OnSpeedTestStep() {
  // After BeepOff there is no sink, and a late step of the test ends here.
  if (const SinkHold sink = Sink()) sink->OnTestSpeedStep();
}

void CTransConnection::OnSpeedTestEnd(uint32_t bytes, uint32_t milliseconds) {
  if (const SinkHold sink = Sink()) sink->OnTestSpeedEnd(bytes, milliseconds);
}
