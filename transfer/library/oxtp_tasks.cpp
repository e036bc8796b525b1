// The OXTP side of a connection: one persistent job ("session") per connection in the OXTP job manager,
// each task added to it as one source path, and the manager's events turned into callback calls.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "foundation/base/text_convert.h"
#include "oxtp/manager.h"
#include "oxtp/manager_impl.h"
#include "platform/os/debug_output.h"
#include "transfer/library/oxtp_settings.h"
#include "transfer/library/tlog.h"
#include "transfer/library/trans_connection.h"

using platform::ScopedLock;
namespace ox = Orvix::OxtpManager;

namespace {

enum OxtpJobState : int32_t { kJobIdle = 0, kJobConnecting = 1, kJobAuthenticating = 2, kJobStarting = 3 };
constexpr int32_t kCodeCancelled = 28;
// Launches of a session for one task that end before the session takes the task's path; then the task
// is reported failed instead of waiting for a wake that may never come.
constexpr int32_t kMaxOrvixLaunches = 3;

// Set once this process has launched an OXTP session (and so has a manager).
std::atomic<bool> g_oxtpLaunched{false};

// The module whose OXTP event this thread is handling, if any.
thread_local const IUdxModule* t_dispatching = nullptr;

// The manager, or null when it cannot start (no oxcp); the reason is logged.
ox::Manager* OxtpManager() {
  try {
    return ox::Manager::GetInstance(true);
  } catch (const ox::Exception& e) {
    TLOG("OXTP manager unavailable: %s", e.what());
  } catch (...) {
    TLOG("OXTP manager unavailable");
  }
  return nullptr;
}

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// A file below the folder of a task's path (either separator), not the path itself.
bool IsBelow(const std::wstring& folder, const std::wstring& file) {
  if (folder.empty() || file.size() <= folder.size() || file.compare(0, folder.size(), folder) != 0) return false;
  const auto separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
  return separator(folder.back()) || separator(file[folder.size()]);
}

}  // namespace

void SetOrvixProgramPath(const std::string& path) { ox::ManagerImpl::SetOxcpPath(path); }

// ---- readiness and session start --------------------------------------------------------------------

bool IUdxModule::IsOxtpReady(const TransferTask& task) {
  bool sameUser = false;
  std::string session;
  {
    ScopedLock lock(moduleLock_);
    sameUser = task.oxtpUser == lastOxtpUser_;
    lastOxtpUser_ = task.oxtpUser;
    session = oxtpSessionId_;
  }
  const bool wantUpload = task.kind == kTaskUpload;
  const bool otherDirection = wantUpload != (oxtpSessionUpload_.load() != 0);
  oxtpSessionUpload_.store(wantUpload ? 1 : 0);
  // This task's path is in a session already (its first file ended, the rest follow): nothing to start.
  if (session.empty() && taskSent_.load() != 0) return false;
  if (session.empty() || !sameUser || otherDirection) {
    // A session that is replaced must not keep running beside its successor.
    if (!session.empty()) ReplaceOxtpSession(session);
    TLOG("SessionId is null,Begin connect...");
    OrvixGetSession(task);
    return false;
  }
  if (oxtpReady_.load()) return true;

  ox::Manager* manager = OxtpManager();
  if (manager == nullptr) return false;
  int32_t state = -1;
  try {
    ox::SessionRecord record;
    manager->GetJobStats(&record, session.c_str());
    state = record.state;
    ox::FreeSessionRecord(&record);
  } catch (const ox::Exception& e) {
    TLOG("GetJobStats catch Exception:%s", e.what());
  }
  // Only a job whose oxcp reported its session (Starting) can take a path; an Idle one has not
  // even connected yet.
  if (state == kJobStarting) {
    TLOG("SessionId:%s is idle, Begin to Work", session.c_str());
    return true;
  }
  if (state == kJobIdle || state == kJobConnecting || state == kJobAuthenticating) {
    TLOG("SessionId:%s is connecting.", session.c_str());
    return false;
  }
  TLOG("SessionId:%s is %d, Begin to Dowork", session.c_str(), state);
  ReplaceOxtpSession(session);
  // A session that ended after it took this task's path has reported the task's end: a new one would
  // only wait for a path that never comes.
  if (taskSent_.load() == 0) OrvixGetSession(task);
  return false;
}

void IUdxModule::StopOxtpSessionFor(const std::string& session) {
  {
    ScopedLock lock(moduleLock_);
    if (oxtpSessionId_ == session) oxtpSessionId_.clear();
  }
  oxtpReady_.store(0);
  ox::Manager* manager = OxtpManager();
  if (manager == nullptr) return;
  try {
    manager->StopJob(session.c_str());
  } catch (const ox::Exception& e) {
    TLOG("CancelTask catch Exception:%s", e.what());
  } catch (...) {
    TLOG("CancelTask catch Unknown Exception");
  }
}

void IUdxModule::DetachOxtpJob(const std::string& session) {
  std::unique_lock<std::mutex> jobLock(oxtpJobLock_);
  if (oxtpJob_ == session) oxtpJob_.clear();
  // An event that this thread is handling itself is not waited for.
  const int32_t own = t_dispatching == this ? 1 : 0;
  oxtpDispatched_.wait(jobLock, [&] { return oxtpDispatching_ <= own; });
}

void IUdxModule::ReplaceOxtpSession(const std::string& session) {
  DetachOxtpJob(session);
  {
    ScopedLock lock(moduleLock_);
    if (oxtpSessionId_ == session) oxtpSessionId_.clear();
  }
  oxtpReady_.store(0);
  ox::Manager* manager = OxtpManager();
  if (manager == nullptr) return;
  try {
    manager->CancelJob(session.c_str());
  } catch (const ox::Exception& e) {
    TLOG("CancelTask catch Exception:%s", e.what());
  } catch (...) {
    TLOG("CancelTask catch Unknown Exception");
  }
}

void IUdxModule::FailOxtpStart(const TransferTask& task, const std::string& session, const std::string& reason) {
  TLOG("SessionId:%s, the path could not be started: %s", session.c_str(), reason.c_str());
  if (!session.empty()) ReplaceOxtpSession(session);
  if (const SinkHold sink = Sink()) sink->OnFileError(task.ReportPath().c_str(), Utf8ToWide(reason).c_str());
}

void IUdxModule::OrvixGetSession(const TransferTask& task) {
  const std::string host = WideToUtf8(task.oxtpHost);
  const std::string user = WideToUtf8(task.oxtpUser);
  const std::string password = WideToUtf8(task.oxtpPassword);
  TLOG("OXTP server version:%s, host:%s, user:%s", "2.7.6", host.c_str(), user.c_str());

  oxtpReady_.store(0);  // only the new session's start makes the connection ready again
  ox::Manager* manager = OxtpManager();
  if (manager == nullptr) return;
  const bool upload = task.kind == kTaskUpload;
  std::unique_ptr<ox::Location> local(ox::Location::CreateLocal());
  std::unique_ptr<ox::Location> remote(ox::Location::CreateRemote(host.c_str(), user.c_str(), password.c_str()));

  ox::XferParams params;
  params.tcp_port = static_cast<uint16_t>(task.oxtpTcpPort);
  params.udp_port = static_cast<uint16_t>(task.oxtpUdpPort);
  const int32_t limit = upload ? sendSpeedLimit_.load() : recvSpeedLimit_.load();
  params.target_rate = limit > 0 ? static_cast<uint64_t>(limit) * 8u : 1000000u;
  params.min_rate = 5000;
  params.encryption = 1;
  params.policy = 2;
  params.create_destination = true;
  params.resume_level = 3;
  params.cookie = OxtpCookie();
  params.precalculate_job_size = false;
  // As the relay engine's walk: pipes, devices and sockets in a folder are left out, not failed.
  params.skip_special_files = true;
  params.preserve_times = true;
  params.persistent = false;
  params.overwrite = 3;

  ox::JobRequest request;
  request.source = upload ? local.get() : remote.get();
  request.destination = upload ? remote.get() : local.get();
  request.params = &params;
  // The manager keeps clones of the functor; this one only has to live through the launch.
  ox::CallbackFunctor<IUdxModule> callback(this, &IUdxModule::OrvixEventDispatch);
  std::lock_guard<std::mutex> jobLock(oxtpJobLock_);
  oxtpJob_.clear();
  try {
    manager->SetLogLevel(1);
    g_oxtpLaunched.store(true);
    char* id = manager->LaunchJob(request, &callback);
    oxtpJob_ = Text(id);
    {
      ScopedLock lock(moduleLock_);
      oxtpSessionId_ = Text(id);
      oxtpSessionUser_ = task.oxtpUser;
      oxtpSessionKind_ = task.kind;
      oxtpReportPath_ = task.ReportPath();
      oxtpTaskSerial_ = 0;
      oxtpTaskReported_ = false;
      oxtpFolderErrors_ = 0;
      if (oxtpLaunchSerial_ != task.serial) {
        oxtpLaunchSerial_ = task.serial;
        oxtpLaunches_ = 0;
      }
      ++oxtpLaunches_;
    }
    TLOG("SessionId=%s, begin connection...", Text(id).c_str());
    std::free(id);
  } catch (const ox::Exception& e) {
    TLOG("LaunchJob catch Exception:%s", e.what());
  }
}

void IUdxModule::DoOxtpTask(const TransferTask& task) {
  std::string session;
  {
    ScopedLock lock(moduleLock_);
    // Queued after the readiness check: the next pass (its queueing woke one) finds it a session.
    if (task.oxtpUser != oxtpSessionUser_ || task.kind != oxtpSessionKind_) return;
    // A newer task was queued since the copy was taken: it, not this one, goes next.
    if (task.serial != task_.serial) return;
    if (taskSent_.exchange(1) != 0) return;  // the path is in the session already
    session = oxtpSessionId_;
    oxtpReportPath_ = task.ReportPath();
    oxtpTaskSerial_ = task.serial;
    oxtpTaskReported_ = false;
    oxtpFolderErrors_ = 0;
  }
  ox::Manager* manager = OxtpManager();
  if (manager == nullptr) {
    FailOxtpStart(task, session, "OXTP manager unavailable");
    return;
  }
  // Native bytes for the local side, so a file whose name is not UTF-8 is found; UTF-8 for the remote.
  const std::string localPath = WideToAnsi(task.localPath);
  const std::string remotePath = WideToUtf8(task.remotePath);
  // Once the path is out, the session reports the task's end; until then nothing else will.
  bool started = false;
  std::string failure;
  if (task.kind == kTaskUpload) {
    upload_.store(1);
    try {
      manager->AddSourcePath(session.c_str(), localPath.c_str(), remotePath.c_str(), 0, 0);
      started = true;
      manager->LockPersistentJob(session.c_str());
    } catch (const ox::Exception& e) {
      TLOGW(L"Exception thrown: %ls\n", Utf8ToWide(e.GetMessage()).c_str());
      failure = e.GetMessage();
    }
  } else {
    upload_.store(0);
    try {
      manager->AddSourcePath(session.c_str(), remotePath.c_str(), localPath.c_str(), 0, 0);
      started = true;
      manager->LockPersistentJob(session.c_str());
    } catch (const ox::Exception& e) {
      std::printf("Exception thrown: %s\n", e.what());
      failure = e.GetMessage();
    } catch (...) {
      std::printf("Exception thrown! - We should never see this, the exception must be thrown incorrectly.\n");
      failure = "unexpected exception";
    }
  }
  if (!started) FailOxtpStart(task, session, failure);
}

// ---- events -----------------------------------------------------------------------------------------

int32_t IUdxModule::OrvixEventDispatch(int32_t event, const ox::SessionRecord& session, const ox::FileRecord& file) {
  {
    std::lock_guard<std::mutex> jobLock(oxtpJobLock_);
    if (oxtpJob_.empty() || Text(session.job_id) != oxtpJob_) {
      TLOG("Event %d of session %s ignored: not the connection's session", event, Text(session.job_id).c_str());
      return 0;
    }
    ++oxtpDispatching_;
  }
  // Counted until handled: a detach of the job waits for it.
  struct Handling {
    IUdxModule* module;
    const IUdxModule* outer = t_dispatching;
    explicit Handling(IUdxModule* m) : module(m) { t_dispatching = m; }
    ~Handling() {
      t_dispatching = outer;
      {
        std::lock_guard<std::mutex> jobLock(module->oxtpJobLock_);
        --module->oxtpDispatching_;
      }
      module->oxtpDispatched_.notify_all();
    }
  } handling(this);
  oxtpSessionTransferBytes_.store(session.session_transfer_bytes);
  oxtpSessionLoss_.store(session.session_loss);
  oxtpDelay_.store(static_cast<uint64_t>(static_cast<int64_t>(session.delay)));
  switch (event) {
    case 0: onOrvixCallback_BandwidthMeasurement(session, file); break;
    case 1: onOrvixCallback_SessionConnecting(session, file); break;
    case 2: onOrvixCallback_FileError(session, file); break;
    case 3: onOrvixCallback_FileStart(session, file); break;
    case 4: onOrvixCallback_FileStop(session, file); break;
    case 5: onOrvixCallback_Progress(session, file); break;
    case 6: onOrvixCallback_RateModified(session, file); break;
    case 7: onOrvixCallback_SessionError(session, file); break;
    case 8: onOrvixCallback_SessionStart(session, file); break;
    case 9: onOrvixCallback_SessionStop(session, file); break;
    default: std::printf("Unknown event received: %d\n", event); break;
  }
  return 0;
}

void IUdxModule::onOrvixCallback_SessionStart(const ox::SessionRecord&, const ox::FileRecord&) {
  oxtpReady_.store(1);
  SignalWork();
}

void IUdxModule::onOrvixCallback_FileStop(const ox::SessionRecord&, const ox::FileRecord&) {
  oxtpReady_.store(0);
  bool ownTask = false;
  {
    ScopedLock lock(moduleLock_);
    oxtpSessionId_.clear();
    oxtpTaskReported_ = true;
    // A task queued after this session took its path stays queued: only the session's own task ends here.
    ownTask = task_.serial == oxtpTaskSerial_;
  }
  if (ownTask) ResetAfterFile();
}

bool IUdxModule::RetryOrFailUntakenTask(const std::string& reason) {
  bool retry = false;
  TransferTask task;
  {
    ScopedLock lock(moduleLock_);
    const bool waiting = task_.oxtp && task_.IsTransfer() && taskSent_.load() == 0 &&
                         task_.serial == oxtpLaunchSerial_ && oxtpTaskSerial_ == 0;
    if (!waiting) return false;
    retry = oxtpLaunches_ < kMaxOrvixLaunches;
    task = task_;
  }
  if (retry) {
    TLOG("The session ended before it took the path; launching again");
    SignalWork();
    return true;
  }
  TLOG("The session ended %d times before it took the path: %s", kMaxOrvixLaunches, reason.c_str());
  ResetAfterFile();
  if (const SinkHold sink = Sink()) {
    const std::wstring text = Utf8ToWide(reason.empty() ? std::string("session failed") : reason);
    sink->OnFileError(task.ReportPath().c_str(), text.c_str());
  }
  return true;
}

void IUdxModule::onOrvixCallback_SessionError(const ox::SessionRecord&, const ox::FileRecord&) {
  oxtpReady_.store(0);
}

void CTransConnection::onOrvixCallback_BandwidthMeasurement(const ox::SessionRecord&, const ox::FileRecord&) {
  TLOG("Measuring initial bandwidth...\n");
}

void CTransConnection::onOrvixCallback_SessionConnecting(const ox::SessionRecord&, const ox::FileRecord&) {
  if (const SinkHold sink = Sink()) sink->OnConnecting();
}

void CTransConnection::onOrvixCallback_FileError(const ox::SessionRecord& session, const ox::FileRecord& file) {
  std::wstring path;  // the session's own task, not one queued since
  const std::wstring name = Utf8ToWide(Text(file.file_name));
  bool inFolder = false;
  {
    ScopedLock lock(moduleLock_);
    path = oxtpReportPath_;
    inFolder = file.file_code != kCodeCancelled && IsBelow(path, name);
    if (inFolder) {
      ++oxtpFolderErrors_;
    } else {
      oxtpTaskReported_ = true;
    }
  }
  if (inFolder) {
    TLOG("Session:%s, file:%s, code:%d, %s (the folder goes on)", Text(session.job_id).c_str(),
         Text(file.file_name).c_str(), file.file_code, Text(file.file_description).c_str());
    // Each failed file of the folder reaches the task with its own cause; the session's end closes the task.
    if (const SinkHold sink = Sink()) sink->OnFileError(name.c_str(), Utf8ToWide(Text(file.file_description)).c_str());
    return;
  }
  const bool upload = oxtpSessionUpload_.load() != 0;
  const SinkHold sink = Sink();
  if (file.file_code == kCodeCancelled) {
    if (sink) sink->OnCancelFile(path.c_str(), upload);
  } else if (sink) {
    sink->OnFileError(path.c_str(), Utf8ToWide(Text(file.file_description)).c_str());
  }
  TLOG("Session:%s, file:%s, code:%d, %s", Text(session.job_id).c_str(), Text(file.file_name).c_str(),
       file.file_code, Text(file.file_description).c_str());
}

void CTransConnection::onOrvixCallback_FileStart(const ox::SessionRecord& session, const ox::FileRecord& file) {
  transferBegun_.store(true);
  oxtpCounts_.store(true);
  oxtpFileBytes_.store(0);
  oxtpSessionBytes_.store(0);
  oxtpFileFraction_.store(0.0f);
  currentFileSize_.store(file.size);
  // oxcp continues a file of which the destination already holds a prefix: the same resume point as the
  // UDP engine's file-continue event.
  resumePoint_.store(file.start_byte);
  if (file.start_byte > 0) {
    TLOG("Continue %s File:%s at point:%llu", oxtpSessionUpload_.load() != 0 ? "Upload" : "Download",
         Text(file.file_name).c_str(), static_cast<unsigned long long>(file.start_byte));
  }
  if (const SinkHold sink = Sink()) sink->OnFileBegin(Utf8ToWide(Text(file.file_name)).c_str(), file.size);
  TLOG("Session:%s, file start:%s", Text(session.job_id).c_str(), Text(file.file_name).c_str());
}

void CTransConnection::onOrvixCallback_FileStop(const ox::SessionRecord& session, const ox::FileRecord& file) {
  IUdxModule::onOrvixCallback_FileStop(session, file);
  // A file that ends between two progress reports (a small or fast one, often before the first) still
  // shows what it moved.
  StoreOxtpCounts(session, file);
  fileFinished_.store(true);
  if (const SinkHold sink = Sink()) sink->OnFileDone(L"");
  TLOG("File: %s completed.\n", Text(file.file_name).c_str());
}

void CTransConnection::onOrvixCallback_Progress(const ox::SessionRecord& session, const ox::FileRecord& file) {
  StoreOxtpCounts(session, file);
}

void CTransConnection::StoreOxtpCounts(const ox::SessionRecord& session, const ox::FileRecord& file) {
  oxtpFileFraction_.store(file.size == 0 ? 0.0f
                                         : static_cast<float>(static_cast<double>(file.bytes_written) /
                                                              static_cast<double>(file.size)));
  oxtpFileBytes_.store(file.bytes_written);
  oxtpSessionBytes_.store(session.total_bytes_written);
  if (session.elapsed > 0)
    oxtpSpeed_.store(static_cast<float>(static_cast<double>(session.total_bytes_written) * 1000.0 /
                                        static_cast<double>(session.elapsed)));
}

void CTransConnection::onOrvixCallback_RateModified(const ox::SessionRecord& session, const ox::FileRecord&) {
  TLOG("Target transfer rate modified to: %llu KBps\n", static_cast<unsigned long long>(session.rate));
}

void CTransConnection::onOrvixCallback_SessionError(const ox::SessionRecord& session, const ox::FileRecord& file) {
  IUdxModule::onOrvixCallback_SessionError(session, file);
  std::wstring path;
  bool failTaken = false;
  {
    ScopedLock lock(moduleLock_);
    path = oxtpReportPath_;
    // The session took the current task's path and ends without a report of its file: the task failed.
    failTaken = oxtpTaskSerial_ != 0 && task_.serial == oxtpTaskSerial_ && !oxtpTaskReported_;
    if (failTaken) oxtpTaskReported_ = true;
  }
  TLOG("Error in session ID: %s , Err_code:%d,Reason: %s\n", Text(session.job_id).c_str(), session.error_code,
       Text(session.error_text).c_str());
  const SinkHold sink = Sink();
  if (file.file_code == kCodeCancelled) {
    if (sink) sink->OnCancelFile(path.c_str(), oxtpSessionUpload_.load() != 0);
    return;
  }
  if (sink) sink->OnConnectError();
  if (failTaken) {
    ResetAfterFile();
    const std::string text = Text(session.error_text);
    if (sink) sink->OnFileError(path.c_str(), Utf8ToWide(text.empty() ? std::string("session failed") : text).c_str());
    return;
  }
  RetryOrFailUntakenTask(Text(session.error_text));
}

void CTransConnection::onOrvixCallback_SessionStart(const ox::SessionRecord& session, const ox::FileRecord& file) {
  IUdxModule::onOrvixCallback_SessionStart(session, file);
  currentFileSize_.store(file.size);
  if (const SinkHold sink = Sink()) sink->OnConnectOk();
}

void CTransConnection::onOrvixCallback_SessionStop(const ox::SessionRecord& session, const ox::FileRecord&) {
  oxtpReady_.store(0);
  {
    ScopedLock lock(moduleLock_);
    if (oxtpSessionId_ == Text(session.job_id)) oxtpSessionId_.clear();
  }
  std::wstring path;
  bool tookPath = false;
  uint64_t folderErrors = 0;
  {
    ScopedLock lock(moduleLock_);
    path = oxtpReportPath_;
    tookPath = oxtpTaskSerial_ != 0;
    folderErrors = oxtpFolderErrors_;
  }
  // A session that ends before it took any path has moved no file: its task is launched again (or fails),
  // never reported done.
  if (!tookPath) {
    RetryOrFailUntakenTask(Text(session.error_text));
    TLOG("Session stopped before it took a path ID: %s\n", Text(session.job_id).c_str());
    return;
  }
  const SinkHold sink = Sink();
  char line[512];
  if (session.error_code != 0) {
    std::snprintf(line, sizeof line, "-----%d:%s\n\n", session.error_code, Text(session.error_text).c_str());
    platform::OutputDebugString(std::string_view(line));
    if (sink) sink->OnConnectBroken();
  } else if (folderErrors > 0) {
    // Done with errors: the stored files and each failed one were reported as they ended.
    platform::OutputDebugString(std::string_view("-----done with errors\n\n"));
    if (sink) sink->OnFileDone(path.c_str());
  } else {
    platform::OutputDebugString(std::string_view("-----done\n\n"));
    if (sink) sink->OnFileDone(path.c_str());
  }
  TLOG("Session stopped ID: %s\n", Text(session.job_id).c_str());
}

void CTransConnection::StopOrvixSession() {
  std::string session;
  {
    ScopedLock lock(moduleLock_);
    session = oxtpSessionId_;
  }
  if (!session.empty()) StopOxtpSessionFor(session);
  // Nothing of a transfer runs past a connection's stop: the processes that ended sessions keep for the
  // next task end too (a later task starts its own).
  if (!g_oxtpLaunched.load()) return;  // no manager to ask, and none to start for it
  if (auto* manager = dynamic_cast<ox::ManagerImpl*>(OxtpManager())) manager->EndKeptSessions();
}

void CTransConnection::CancelOrvixSession() {
  std::string session;
  {
    ScopedLock lock(moduleLock_);
    session = oxtpSessionId_;
    // The cancelled session is locked to its path: the task's next start needs a session of its own.
    oxtpSessionId_.clear();
  }
  oxtpReady_.store(0);
  if (session.empty()) return;
  // The cancel ends its task here: the session's late reports (its cancel's acknowledgement above all)
  // would be taken for those of the next task, the same path started again at once.
  DetachOxtpJob(session);
  ox::Manager* manager = OxtpManager();
  if (manager == nullptr) return;
  try {
    manager->CancelJob(session.c_str());
  } catch (const ox::Exception& e) {
    TLOG("CancelTask catch Exception:%s", e.what());
  } catch (...) {
    TLOG("CancelTask catch Unknown Exception");
  }
}
