/*
 * Runs transfers by pairing caller threads, which launch and control jobs, with one handler thread
 * that owns the management sockets. LaunchJob puts a job in the table and gives it a kept oxcp or
 * starts a new one; the handler thread's select loop accepts the connection back, binds it to its
 * job, and turns each message into a state change, a statistics update and a callback. Sockets
 * that end are only noted in a list during a pass and dropped after it. Start must have succeeded
 * before jobs run; a fatal loop error fails the open jobs and leaves the manager stopped until the
 * next launch.
 */
#include "oxtp/manager_impl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Orvix::OxtpManager {
namespace {

// "ENTER"/"EXIT" trace of an operation, written at log level 3 and above.
class Trace {
 public:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  explicit Trace(const char* name) : name_(name) { orvix::LogDebug(3, "ENTER %s", name_); }
  ~Trace() { orvix::LogDebug(3, "EXIT %s", name_); }

 private:
  const char* name_;
};

// Guards both strings below, which all managers in the process share.
std::mutex g_pathLock;
std::string g_oxcpPath;  // SetOxcpPath
// The cached result of SearchOxcp. Empty means nothing was found so far, and the next FindOxcp
// searches again.
std::string g_oxcpSearched;

// Gives one spelling for a folder: "\opt\x//bin/" becomes "/opt/x/bin". A lone "/" survives
// because the trimming stops at one character.
std::string CleanFolder(std::string folder) {
  for (char& c : folder)
    if (c == '\\') c = '/';
  std::string out;
  for (char c : folder)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The program's own folder wins, then the PATH entries from last to first: with PATH "/a:/b" the
// order is program folder, /b, /a. Empty entries are skipped, and a folder that happens to be
// called oxcp is not taken for the program.
std::string SearchOxcp() {
  std::vector<std::string> folders;
  folders.push_back(orvix::ProgramFolder());
  const std::string path = orvix::GetEnv("PATH");
  std::vector<std::string> entries;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) entries.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) folders.push_back(*it);
  for (const std::string& f : folders) {
    const std::string candidate = CleanFolder(f) + "/oxcp";
    if (orvix::PathExists(candidate) && !orvix::IsDirectory(candidate)) return candidate;
  }
  return std::string();
}

// The two end states. Control operations refuse a job in either of them, and RemoveJob accepts a
// job in no other.
bool IsFailedOrFinished(int32_t state) { return state == kJobFailed || state == kJobFinished; }

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// ---- JobTable ----

void JobTable::Add(const std::string& id, std::shared_ptr<Job> job) {
  std::lock_guard<std::mutex> lock(lock_);
  // A job already stored under the same id would be replaced; LaunchJob avoids this with a fresh
  // UUID for each job.
  jobs_[id] = std::move(job);
}

std::shared_ptr<Job> JobTable::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<Job> JobTable::FindBySocket(int sock) {
  if (sock < 0) return nullptr;
  // Works on a copy of the list, so the table's lock is not held while GetSocket takes each job's
  // own lock. A negative number is turned away first, because every job without a connection has
  // socket -1 and would match.
  std::vector<std::shared_ptr<Job>> all = All();
  for (auto& j : all)
    if (j->GetSocket() == sock) return j;
  return nullptr;
}

void JobTable::Remove(const std::string& id) {
  // Declared outside the locked block so that, if this was the last reference, the job's
  // destructor runs after the lock is released and cannot hold up or re-enter the table.
  std::shared_ptr<Job> gone;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    gone = std::move(it->second);
    jobs_.erase(it);
  }
}

std::vector<std::string> JobTable::Ids() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  return ids;
}

std::vector<std::shared_ptr<Job>> JobTable::All() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::shared_ptr<Job>> all;
  for (const auto& [id, job] : jobs_) all.push_back(job);
  return all;
}

void JobTable::Clear() {
  // The jobs are swapped out under the lock and destroyed after it, for the same reason as in
  // Remove.
  std::map<std::string, std::shared_ptr<Job>> gone;
  {
    std::lock_guard<std::mutex> lock(lock_);
    gone.swap(jobs_);
  }
}

// ---- the singleton ----

Manager* Manager::GetInstance(bool logToFile) {
  static std::mutex lock;
  static ManagerImpl* instance = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // Only the first call's logToFile counts. If Start throws, the instance stays set: later calls
  // return it without starting it, and LaunchJob then makes the next attempt.
  if (!instance) {
    ManagerOptions options;
    options.logToFile = logToFile;
    instance = new ManagerImpl(options);  // never destroyed while the process runs
    instance->Start();
  }
  return instance;
}

// Used by the next FindOxcp unless the manager's options name a path, which goes first. Jobs
// already created keep the path they were given.
void ManagerImpl::SetOxcpPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_pathLock);
  g_oxcpPath = path;
}

ManagerImpl::ManagerImpl(ManagerOptions options) : options_(std::move(options)), uid_(::geteuid()) {
  if (options_.logToFile) {
    orvix::LogOpen(options_.logPath);
    orvix::LogSetDebugLevel(0);
  }
  orvix::TimeOfDay();
}

ManagerImpl::~ManagerImpl() {
  // Must come first: once the handler thread has been joined, nothing else walks connections_ and
  // ended_, which have no lock. The loop below also needs the job table still filled, to tell
  // which sockets belong to a job.
  Stop();
  // Connections that no job owns are closed here; a job closes its own when it is destroyed.
  for (int c : connections_)
    if (!jobs_.FindBySocket(c)) orvix::CloseSocket(c);
  connections_.clear();
  ended_.clear();
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    for (Kept& k : kept_) {
      // The key holds the job's secrets, so its characters are overwritten before the string's
      // memory is given back.
      std::fill(k.key.begin(), k.key.end(), '\0');
      orvix::ProcessWait(&k.process, 0);
    }
    kept_.clear();
  }
  jobs_.Clear();
  orvix::LogError("OXTP Manager: deleting OXTP Manager");
  if (listen_ >= 0) orvix::CloseSocket(listen_);
  listen_ = -1;
  orvix::SockCleanup();
  orvix::ReapChildren();
  if (options_.logToFile) orvix::LogClose();
}

// The order is the options' path, then the one set by SetOxcpPath, then the cached search. An
// empty result means not found, which Start turns into an exception.
std::string ManagerImpl::FindOxcp() {
  Trace t("FindOxcp( )");
  if (!options_.oxcpPath.empty()) return options_.oxcpPath;
  std::lock_guard<std::mutex> lock(g_pathLock);
  if (!g_oxcpPath.empty()) return g_oxcpPath;
  if (g_oxcpSearched.empty()) g_oxcpSearched = SearchOxcp();
  return g_oxcpSearched;
}

// The file goes below the folder two levels above the program: "/opt/orvix/bin/oxcp" gives the
// base "/opt/orvix/". A path with fewer than two slashes, such as "bin/oxcp", or with none before
// the last, such as "/oxcp", gives an empty result.
std::string ManagerImpl::GetPortFilePath() {
  Trace t("GetPortFilePath( )");
  std::lock_guard<std::mutex> lock(portFileLock_);
  if (!portFilePath_.empty()) return portFilePath_;
  std::string oxcp = FindOxcp();
  for (char& c : oxcp)
    if (c == '\\') c = '/';
  if (oxcp.size() <= 1) return std::string();
  const auto last = oxcp.rfind('/');
  if (last == std::string::npos || last == 0) return std::string();
  const auto second = oxcp.rfind('/', last - 1);
  if (second == std::string::npos) return std::string();
  const std::string base = oxcp.substr(0, second + 1);
  char name[512];
  snprintf(name, sizeof name, "%svar/run/orvix/oxtpmgr.%s.%ld.optport", base.c_str(),
           orvix::ProcessUserName().c_str(), static_cast<long>(orvix::TimeOfDay().usec));
  // Remembered because the name holds the current microseconds: built anew it would differ, and
  // PublishPortFile(false) would not find the file that was written.
  portFilePath_ = orvix::CanonicalPath(name);
  return portFilePath_;
}

bool ManagerImpl::WritePortFile() {
  Trace t("WritePortFile( )");
  const std::string path = GetPortFilePath();
  // The file holds just the port number in decimal, readable by every user and writable by its
  // owner.
  if (path.empty() || orvix::WriteFileMode(path, std::to_string(port_), 0644) != 0) {
    orvix::LogError("OXTP Manager: Unable to publish portfile at path \"%s\"", path.c_str());
    return false;
  }
  orvix::LogDebug(1, "OXTP Manager: Published portfile at path \"%s\"", path.c_str());
  portFilePublished_ = true;
  return true;
}

bool ManagerImpl::PublishPortFile(bool publish) {
  Trace t("PublishPortFile( )");
  // A file already published is not written again. Stop and FailAllJobs withdraw it, so after a
  // restart, which takes a new port, it has to be published again by a new call.
  if (publish) return portFilePublished_ ? true : WritePortFile();
  const std::string path = GetPortFilePath();
  if (!path.empty()) {
    orvix::RemoveFile(path);
    portFilePublished_ = false;
  }
  return true;
}

void ManagerImpl::SetLogLevel(int32_t level) {
  Trace t("SetLogLevel( )");
  if (!options_.logToFile) return;
  // Clamped to 0 through 4, so 9 becomes 4 and -3 becomes 0. The stored level is also handed to
  // each job launched afterwards; without a log file the call changes nothing.
  if (level > 4) level = 4;
  if (level < 0) level = 0;
  logLevel_.store(level);
  orvix::LogSetDebugLevel(level);
}

// ---- start, stop, the listen socket ----

void ManagerImpl::Start() {
  Trace t("Start( )");
  // Two threads may find the manager stopped and both call Start. The lock lets one do the work;
  // the other then sees the running state and returns.
  std::lock_guard<std::mutex> guard(startLock_);
  const int32_t state = state_.load();
  if (state != kManagerCreated && state != kManagerStopped) return;
  if (FindOxcp().empty()) {
    orvix::LogError("OXTP Manager: oxcp not found (throwing exception)");
    throw Exception("oxcp not found");
  }
  // A manager stopped by a fatal handler error starts afresh: the old thread has ended its loop.
  if (handler_.Joinable()) handler_.Join();
  // Left over when an earlier Init opened the socket and then failed.
  if (listen_ >= 0) {
    orvix::CloseSocket(listen_);
    listen_ = -1;
  }
  orvix::LogError("OXTP Manager: OXTP Manager version %s starting", kVersion);
  // Set before the thread exists, because DoWork leaves its loop as soon as it sees another state.
  // Each failure below puts it back to stopped, so a later call can try again.
  state_.store(kManagerRunning);
  try {
    Init();
  } catch (...) {
    state_.store(kManagerStopped);
    throw;
  }
  const int rc = handler_.Start([this] {
    orvix::LogDebug(3, "ENTER %s", "g_oxtp_handler( )");
    HandlerThreadMain();
    orvix::LogDebug(3, "EXIT %s", "g_oxtp_handler( )");
  });
  if (rc != 0) {
    state_.store(kManagerStopped);
    orvix::LogError("OXTP Manager: error spawning OXTP handler thread, errno=%d (throwing exception)", rc);
    throw Exception("error spawning handler thread");
  }
}

void ManagerImpl::Stop() {
  Trace t("Stop( )");
  // A thread cannot join itself, so a call made from a callback on the handler thread returns
  // without doing anything.
  if (handler_.IsCurrent()) return;
  if (state_.load() == kManagerRunning) {
    // The loop sees this at its next check, so the join can last for the message or callback in
    // hand, or for one select period.
    state_.store(kManagerStopped);
    orvix::LogDebug(1, "OXTP Manager: joining on oxtp manager listener thread");
    const int rc = handler_.Join();
    if (rc != 0) {
      orvix::LogError("OXTP Manager: error stopping OXTP Manager thread (%d)", rc);
    } else {
      orvix::LogDebug(1, "OXTP Manager: stopping OXTP Manager thread");
    }
  } else if (handler_.Joinable()) {
    handler_.Join();
  }
  PublishPortFile(false);
}

void ManagerImpl::Init() {
  Trace t("Init( )");
  if (orvix::SockInit() != 0) orvix::LogError("OXTP Manager: Socket subsys initialization failed");
  listen_ = orvix::TcpSocket();
  if (listen_ >= 0) orvix::SetReuseAddr(listen_);
  // Port 0 lets the system choose a free port, so several managers can run side by side. The
  // number is read back below because each oxcp must be told where to connect.
  if (listen_ < 0 || orvix::BindLoopback(listen_, 0) != 0) {
    orvix::LogError("OXTP Manager: can't bind server socket, errno=%d (throwing exception)", errno);
    throw SocketException("error binding server socket");
  }
  if (orvix::LocalPort(listen_, &port_) != 0) {
    orvix::LogError("OXTP Manager: can't read server socket info, errno=%d (throwing exception)", errno);
    throw SocketException("error reading server socket info");
  }
  orvix::LogError("OXTP Manager: OXTP Manager started on port %hu", port_);
  if (orvix::Listen(listen_, 10) != 0) {
    orvix::LogError("OXTP Manager: can't set socket listen number, errno=%d (throwing exception)", errno);
    throw SocketException("error setting socket listen number");
  }
}

// ---- the handler thread ----

int ManagerImpl::HandlerThreadMain() {
  Trace t("HandlerThreadMain( )");
  // Whatever escapes the loop is turned into failed jobs and a stopped manager, so callers still
  // get their final callback and the next LaunchJob can start the manager again.
  try {
    DoWork();
  } catch (const Exception& e) {
    orvix::LogError("Internal error in OXTP management - %s", e.GetMessage().c_str());
    FailAllJobs();
  } catch (...) {
    orvix::LogError("Unexpected internal error in OXTP management");
    FailAllJobs();
  }
  return 0;
}

void ManagerImpl::SetFdsets() {
  Trace t("SetFdsets( )");
  // Rebuilt for each pass, since the same sets carry the result of the select and connections come
  // and go in between.
  readSet_.Clear();
  errorSet_.Clear();
  for (int c : connections_) {
    readSet_.Add(c);
    errorSet_.Add(c);
  }
  readSet_.Add(listen_);
}

void ManagerImpl::DoWork() {
  Trace t("DoWork( )");
  while (state_.load() == kManagerRunning) {
    SetFdsets();
    const int ready = orvix::Select(&readSet_, &errorSet_, options_.selectPeriodMs);
    if (ready < 0) {
      const int err = errno;
      // These errors pass by themselves, so the loop goes on with its housekeeping and selects
      // again. Any other one would probably repeat at once, so it ends the manager.
      if (err != EINTR && err != EAGAIN && err != EMSGSIZE && err != ECONNRESET) {
        orvix::LogError("OXTP Manager: non recoverable error selecting OXTP Job sock, errno=%d", err);
        FailAllJobs();
        return;
      }
    } else {
      if (readSet_.Contains(listen_)) AcceptConnection();
      orvix::LogDebug(2, "OXTP Manager: checking monitoring messages (ready=%d)", ready);
      // A socket accepted just above is already in this list but was not in the sets when select
      // ran, so its first message is read on the next pass.
      const std::vector<int> walk = connections_;
      orvix::LogDebug(2, "OXTP Manager: entered jsock checking loop - list has %u jsocks",
                      static_cast<unsigned>(walk.size()));
      for (int c : walk) {
        bool failed = errorSet_.Contains(c);
        if (readSet_.Contains(c) && ReadOxtpMsg(c) != 0) failed = true;
        bool ended = false;
        // The message just read may have been the DONE or ERROR that closed the job. Without this
        // check an error flag on the same socket would count as a second end of it.
        for (const Ended& e : ended_)
          if (e.sock == c) ended = true;
        if (failed && !ended) OnSocketClosed(c);
      }
    }
    ExpireKept(false);
    // Every job stays in the table until the manager goes, so a walk over all of them costs more with
    // each job a long run has seen: it runs every 50 ms, not after each message (several a file).
    const orvix::TimeVal now = orvix::TimeOfDay();
    // A negative span means the system clock was set back. Without that test the sweep would pause
    // until the clock had passed the old time again.
    if (orvix::MicrosBetween(lastSweep_, now) >= kSweepUs || orvix::MicrosBetween(lastSweep_, now) < 0) {
      lastSweep_ = now;
      CheckInitTimeout();
      for (const auto& job : jobs_.All()) job->ReapIfEnded();
    } else {
      // CheckInitTimeout ends with this same call, so on either branch the sockets closed in this
      // pass have left connections_ before the next sets are built.
      RemoveEndedConnections();
    }
    orvix::ReapChildren();
  }
}

void ManagerImpl::AcceptConnection() {
  Trace t("AcceptConnection( )");
  // One connection is taken per pass; others stay in the listen queue, and select reports the
  // socket ready again.
  const int c = orvix::Accept(listen_);
  if (c < 0) {
    orvix::LogError("OXTP Manager: error accepting new OXTP connection, errno=%d", errno);
    return;
  }
  // Only processes of this user may drive or ask anything of a job.
  uid_t peer = 0;
  if (!orvix::PeerUid(c, &peer) || peer != uid_) {
    orvix::LogError("OXTP Manager: refusing a management connection of another user (uid %d)", static_cast<int>(peer));
    orvix::CloseSocket(c);
    return;
  }
  connections_.push_back(c);
}

// Returns 0 to keep the connection and -1 to have DoWork end it through OnSocketClosed. Only a
// connection's first message goes through the binding checks; later ones find their job by the
// socket.
int ManagerImpl::ReadOxtpMsg(int sock) {
  Trace t("ReadOxtpMsg( )");
  // A kept oxcp says nothing until it is given a job: anything from it (its end above all) ends it.
  if (DropKept(sock)) return -1;
  auto msg = NewMgmtMessage();
  const int rc = g_mgmtRead(sock, msg.get());
  // A message that cannot be parsed is dropped and the connection stays; the two failures below
  // end it.
  if (rc == -3) {
    orvix::LogError("OXTP Manager: parsing error in OXTP message");
    return 0;
  }
  if (rc == -2) {
    orvix::LogError("OXTP Manager: connection lost while reading a management message");
    return -1;
  }
  if (rc != 0) {
    orvix::LogError("OXTP Manager: error reading OXTP message");
    return -1;
  }
  orvix::LogDebug(2, "OXTP Manager: OXTP message successfully read %s", as_mgmt_cmd2str(static_cast<uint32_t>(msg->command)));
  std::shared_ptr<Job> job = jobs_.FindBySocket(sock);
  if (!job) {
    orvix::LogDebug(2, "OXTP Manager: didn't find job matching socket");
    // A socket without a job is matched by the user string, which for an oxcp of this manager
    // holds the job's id.
    job = jobs_.Find(msg->Get(kFUserStr));
    if (job) {
      // Bind only the process this job started: it alone has the job's key, and only once.
      if (job->WasBound()) {
        orvix::LogError("OXTP Manager: [%s] refusing a second management connection", job->GetId().c_str());
        return -1;
      }
      // An oxcp that connects after its job was given up (the start time-out) is sent away, so it ends.
      if (IsFailedOrFinished(job->GetState())) {
        orvix::LogError("OXTP Manager: [%s] refusing a connection to an ended job", job->GetId().c_str());
        return -1;
      }
      if (!job->KeyMatches(msg->Get(kFPassword))) {
        orvix::LogError("OXTP Manager: [%s] refusing a management connection without the job's key", job->GetId().c_str());
        return -1;
      }
    } else {
      // No job has that id, so the session is entered as an external one under an id of its own
      // and from then on is followed like the others.
      job = std::make_shared<Job>();
      jobs_.Add(job->GetId(), job);
      orvix::LogDebug(2, "OXTP Manager: user string (%s) NOT found in job list - this is an external session",
                      msg->Get(kFUserStr));
    }
    job->Bind(sock);
  }
  // Cleared once the key has been compared, so the message handed on to the job no longer holds
  // it.
  std::memset(msg->fields[kFPassword], 0, kMgmtFieldSize);
  if (msg->command == kCmdQuery && job->IsExternal()) {
    // A session this manager did not start has nothing to answer with.
    orvix::LogError("OXTP Manager: [%s] refusing a query from an external session", job->GetId().c_str());
    return -1;
  }
  try {
    // A failed send is logged and the connection stays open. Other exceptions pass through to
    // HandlerThreadMain, where they end the loop and fail all open jobs.
    ProcessOxtpMsg(job, *msg);
  } catch (const SendException& e) {
    orvix::LogError("OXTP Manager: [%s] send error while processing management message (%s)", job->GetId().c_str(),
                    e.GetMessage().c_str());
  }
  return 0;
}

// In each case the callback comes last, so it sees the new state and statistics. Runs without the
// table's lock, which lets a callback call back into the manager.
void ManagerImpl::ProcessOxtpMsg(const std::shared_ptr<Job>& job, const MgmtMessage& msg) {
  Trace t("ProcessOxtpMsg( )");
  switch (msg.command) {
    case kCmdInit:
      job->SetState(kJobConnecting);
      job->OnInit(msg);
      Invoke(job, kEvSessionConnecting);
      break;
    case kCmdQuery:
      job->OnQuery(msg);
      Invoke(job, kEvSessionConnecting);
      break;
    case kCmdSession:
      job->SetState(kJobStarting);
      job->UpdateSess(msg);
      Invoke(job, kEvSessionStart);
      break;
    case kCmdNotification:
      job->UpdateSessNotif(msg);
      Invoke(job, msg.Has(kFBWMeasurement) ? kEvBandwidthMeasurement : kEvRateModified);
      break;
    // The first statistics of a file are reported as its start, the following ones as progress.
    case kCmdStats:
      job->SetState(kJobTransferring);
      job->UpdateStats(msg);
      Invoke(job, job->StatsMarkedNewFile() ? kEvFileStart : kEvProgress);
      break;
    case kCmdStop:
      job->UpdateStats(msg);
      Invoke(job, kEvFileStop);
      break;
    // Concerns one file only: the job's state and connection stay as they are, unlike with ERROR
    // below.
    case kCmdFileError:
      job->UpdateStats(msg);
      orvix::LogError("OXTP Manager: received FILEERROR msg, error=%u, %s", static_cast<unsigned>(msg.GetU64(kFCode)),
                      as_mgmt_err2str(static_cast<uint32_t>(msg.GetU64(kFCode))));
      Invoke(job, kEvFileError);
      break;
    case kCmdError:
      job->SetState(kJobFailed);
      job->UpdateStats(msg);
      // Closed before the callback runs, so a callback may already remove the job; the shared
      // pointer held here keeps it alive until the call returns.
      CloseJob(job);
      orvix::LogError("OXTP Manager: received ERROR msg, error=%u, %s", static_cast<unsigned>(msg.GetU64(kFCode)),
                      as_mgmt_err2str(static_cast<uint32_t>(msg.GetU64(kFCode))));
      Invoke(job, kEvSessionError);
      break;
    case kCmdDone:
      job->SetState(kJobFinished);
      job->UpdateStats(msg);
      // Follows UpdateStats because KeepSession asks for the job's error code, and precedes the
      // callback so that a job launched from there can take over this oxcp at once.
      if (!KeepSession(job, msg)) CloseJob(job);
      Invoke(job, kEvSessionStop);
      break;
    default:
      break;
  }
}

// False leaves the closing to the caller. True means the connection now belongs to kept_, while
// its socket stays in connections_, so select still notices when the waiting oxcp ends.
bool ManagerImpl::KeepSession(const std::shared_ptr<Job>& job, const MgmtMessage& done) {
  if (job->KeepKey().empty() || std::strcmp(done.Get(kFOperation), "Keep") != 0 || job->HasErrorCode() ||
      state_.load() != kManagerRunning)
    return false;
  std::lock_guard<std::mutex> lock(keptLock_);
  if (kept_.size() >= kMaxKept) return false;
  Kept k{job->KeepKey(), -1, {}, orvix::TimeOfDay()};
  // After this the job has no socket, so FindBySocket no longer finds it and whatever arrives
  // there is handled by DropKept.
  job->Detach(&k.sock, &k.process);
  if (k.sock < 0) return false;
  orvix::LogDebug(1, "OXTP Manager: [%s] keeping oxcp for the next job - sock: %d", job->GetId().c_str(), k.sock);
  kept_.push_back(std::move(k));
  return true;
}

// False means the caller has to start a new oxcp, be it that the job does not qualify, that no
// kept session has its key, or that the takeover failed.
bool ManagerImpl::TakeKept(const std::shared_ptr<Job>& job) {
  if (!job->PrepareKeep(port_, logLevel_.load())) return false;
  Kept k;
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    auto it = std::find_if(kept_.begin(), kept_.end(),
                           [&](const Kept& e) { return e.since.sec != 0 && e.key == job->KeepKey(); });
    if (it == kept_.end()) return false;
    k = std::move(*it);
    // Removed before Adopt sends anything: while the entry is listed, ReadOxtpMsg would take
    // oxcp's first answer for the end of a kept session.
    kept_.erase(it);
  }
  std::fill(k.key.begin(), k.key.end(), '\0');
  if (job->Adopt(k.sock, k.process) == 0) {
    orvix::LogDebug(1, "OXTP Manager: [%s] runs on a kept oxcp - sock: %d", job->GetId().c_str(), k.sock);
    return true;
  }
  // The handler thread owns the socket's close: left there as expired, it goes on its next pass.
  std::lock_guard<std::mutex> lock(keptLock_);
  // The zero time also hides the entry from the search above, so a launch on another thread cannot
  // pick the failed connection up before ExpireKept does.
  k.since = orvix::TimeVal{};
  kept_.push_back(std::move(k));
  return false;
}

// True means the socket belonged to a kept session, or to one that EndKeptSessions is ending. The
// socket itself is not closed here; the handler thread does that through EndConnection.
bool ManagerImpl::DropKept(int sock) {
  orvix::Process process;
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    if (std::find(closing_.begin(), closing_.end(), sock) != closing_.end()) return true;
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& e) { return e.sock == sock; });
    if (it == kept_.end()) return false;
    std::fill(it->key.begin(), it->key.end(), '\0');
    process = it->process;
    kept_.erase(it);
  }
  orvix::ProcessWait(&process, 0);  // it ends on the closed connection; the reaper collects it
  return true;
}

void ManagerImpl::ExpireKept(bool everything) {
  const orvix::TimeVal now = orvix::TimeOfDay();
  // The sockets are gathered first and dropped after the lock is released, because DropKept takes
  // the same lock and a std::mutex cannot be locked twice by one thread.
  std::vector<int> old;
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    for (const Kept& k : kept_)
      if (everything || k.since.sec == 0 || orvix::MicrosBetween(k.since, now) > kKeptForUs) old.push_back(k.sock);
  }
  for (int sock : old) {
    DropKept(sock);
    EndConnection(sock, true);
  }
}

void ManagerImpl::EndKeptSessions() {
  std::vector<Kept> ending;
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    ending.swap(kept_);
    // Noted in closing_ so that DropKept still recognises these sockets once they have left kept_;
    // otherwise the handler would read from them as if they were new connections.
    for (const Kept& k : ending) closing_.push_back(k.sock);
  }
  if (ending.empty()) return;
  // Shut down, not closed: the descriptor stays the handler thread's until it has seen the end.
  for (Kept& k : ending) {
    std::fill(k.key.begin(), k.key.end(), '\0');
    ::shutdown(k.sock, SHUT_RDWR);
  }
  for (Kept& k : ending) orvix::ProcessWait(&k.process, 1000);  // oxcp ends on the closed connection
  // On the handler thread the wait below could not succeed, since only that thread empties
  // closing_.
  if (handler_.IsCurrent()) return;
  std::unique_lock<std::mutex> lock(keptLock_);
  // Ends when none of these sockets is left in closing_, when the manager no longer runs, or after
  // two seconds. RemoveEndedConnections wakes it.
  keptClosed_.wait_for(lock, std::chrono::seconds(2), [&] {
    for (const Kept& k : ending)
      if (std::find(closing_.begin(), closing_.end(), k.sock) != closing_.end())
        return state_.load() != kManagerRunning;
    return true;
  });
}

void ManagerImpl::Invoke(const std::shared_ptr<Job>& job, int32_t event) {
  // The callbacks are cloned under the lock and called after it, so one may add or remove global
  // callbacks itself. A callback removed meanwhile can still be called once through its clone.
  std::vector<std::unique_ptr<Functor>> globals;
  {
    std::lock_guard<std::mutex> lock(globalsLock_);
    for (const auto& g : globals_) globals.emplace_back(g->Clone());
  }
  job->InvokeCallback(event, globals);
}

void ManagerImpl::CloseJob(const std::shared_ptr<Job>& job) {
  // Read before Close, after which the job no longer gives the number. It is -1 for a job that
  // never connected, and then there is nothing to take out of connections_.
  const int sock = job->GetSocket();
  job->Close();
  if (sock >= 0) EndConnection(sock, false);
}

// The first entry for a socket decides who closes it. A second close could hit a descriptor the
// system has handed out again in the meantime.
void ManagerImpl::EndConnection(int sock, bool closeHere) {
  for (const Ended& e : ended_)
    if (e.sock == sock) return;
  ended_.push_back(Ended{sock, closeHere});
}

void ManagerImpl::OnSocketClosed(int sock) {
  Trace t("OnSocketClosed( )");
  std::shared_ptr<Job> job = jobs_.FindBySocket(sock);
  if (!job) {
    DropKept(sock);
    EndConnection(sock, true);  // nobody else owns it
    return;
  }
  job->SetState(kJobFailed);
  // An error code that is already there is kept, as it tells more than a lost connection.
  // Otherwise the code depends on progress: 2 after at least one completed file, 27 after none.
  if (!job->HasErrorCode()) job->SetError(job->FilesCompleted() > 0 ? 2 : 27, "Transfer failed unexpectedly");
  CloseJob(job);
  Invoke(job, kEvSessionError);
}

void ManagerImpl::RemoveEndedConnections() {
  for (const Ended& e : ended_) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (*it == e.sock) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // Closed only after its removal from connections_, so the number is free for reuse when no old
    // entry is left to be confused with a new connection.
    if (e.closeHere) orvix::CloseSocket(e.sock);
  }
  {
    std::lock_guard<std::mutex> lock(keptLock_);
    for (const Ended& e : ended_) closing_.erase(std::remove(closing_.begin(), closing_.end(), e.sock), closing_.end());
  }
  // Wakes EndKeptSessions, which waits until its sockets have left closing_.
  keptClosed_.notify_all();
  ended_.clear();
}

void ManagerImpl::CheckInitTimeout() {
  Trace t("CheckInitTimeout( )");
  for (const std::string& id : jobs_.Ids()) {
    std::shared_ptr<Job> job = jobs_.Find(id);
    // INIT moves a job out of the idle state, so only jobs still waiting for it are looked at. The
    // pointer is null when the job was removed after the ids were copied.
    if (!job || job->GetState() != kJobIdle) continue;
    // An oxcp that could not be started (missing, not executable) never sends INIT: waiting out the
    // time-out would only keep the user waiting for a known failure.
    const bool notStarted = job->SpawnResult() != 0;
    // Whole seconds, rounded down: with a time-out of 10, a job 10.9 seconds old counts as 10 and
    // waits on; it fails once it reaches 11.
    const int64_t seconds = orvix::MicrosBetween(job->GetStartTime(), orvix::TimeOfDay()) / 1000000;
    if (!notStarted && seconds <= options_.initTimeoutSec) continue;
    if (notStarted) {
      orvix::LogError("OXTP Manager: [%s] oxcp could not be started (error %d), failing the job", id.c_str(),
                      job->SpawnResult());
    } else {
      orvix::LogError("OXTP Manager: error - INIT not received after %d seconds. Closing mgmt socket.", options_.initTimeoutSec);
    }
    job->SetState(kJobFailed);
    CloseJob(job);
    // Set before the callback, which thereby finds the code and the reason.
    job->SetError(11, job->SpawnResult() != 0 ? "unable to start oxcp process" : "oxcp process timed out");
    Invoke(job, kEvSessionError);
  }
  RemoveEndedConnections();
}

void ManagerImpl::FailAllJobs() {
  Trace t("FailAllJobs( )");
  for (const auto& job : jobs_.All()) {
    if (IsFailedOrFinished(job->GetState())) continue;
    job->SetState(kJobFailed);
    if (!job->HasErrorCode()) job->SetError(job->FilesCompleted() > 0 ? 2 : 27, "Transfer failed unexpectedly");
    CloseJob(job);
    // Caught for each job, so an exception from one callback does not keep the remaining jobs from
    // being failed and reported.
    try {
      Invoke(job, kEvSessionError);
    } catch (...) {
      orvix::LogError("Unexpected internal error in OXTP management");
    }
  }
  // Connections no job owns (kept ones too) and the listen socket go too, so no oxcp waits on a manager
  // that stopped.
  ExpireKept(true);
  // Sockets that CloseJob has just noted stay marked as closed by their job, because EndConnection
  // ignores a second entry. Only those without an owner are closed here.
  for (int c : connections_) EndConnection(c, true);
  RemoveEndedConnections();
  if (listen_ >= 0) orvix::CloseSocket(listen_);
  listen_ = -1;
  // Set after the sockets are gone: from here on a launch on another thread may call Start, which
  // first joins this thread and then opens a new listen socket.
  state_.store(kManagerStopped);
  PublishPortFile(false);
}

// ---- public operations ----

std::shared_ptr<Job> ManagerImpl::FindOrThrow(const char* jobId, const char* notFoundFormat) {
  // A null id is looked up as an empty one. The format must hold a single %s, for the id.
  std::shared_ptr<Job> job = jobs_.Find(jobId ? jobId : "");
  if (!job) {
    orvix::LogError(notFoundFormat, jobId ? jobId : "");
    throw JobNotFoundException("error locating OXTP Job");
  }
  return job;
}

// Returns a corrected copy and leaves the caller's parameters as they were. All checks come before
// the job is created, so a refused order leaves nothing in the table.
XferParams ManagerImpl::ValidateJobOrder(const JobRequest& request) {
  Trace t("ValidateJobOrder( )");
  XferParams params;
  if (!request.params) {
    orvix::LogError("OXTP Manager: Warning... no XferParams specified, assuming defaults.");
  } else {
    params = *request.params;
  }
  // A cast from null gives null, so this catches absent ends as well as a Location of some other
  // class.
  auto* src = dynamic_cast<LocationImpl*>(request.source);
  auto* dst = dynamic_cast<LocationImpl*>(request.destination);
  if (!src || !dst) throw ValidationException("A job needs a source and a destination Location.");
  if (!params.oxtp_log_path.empty() && !orvix::PathExists(params.oxtp_log_path))
    throw ValidationException("Invalid oxtp_log_path specified in XferParams.  Path does not exist:  " + params.oxtp_log_path);
  for (const LocationImpl* l : {src, dst}) {
    if (l->IsRemote() && !IsValidHost(l->Host())) {
      orvix::LogError("OXTP Manager: invalid host in a Location (throwing exception)");
      throw ValidationException("Invalid host specified in Location.");
    }
    for (const auto& [s, d] : l->Paths())
      if (HasLineBreak(s) || HasLineBreak(d)) throw ValidationException("A path holds a line break.");
  }
  // A job is either given its source paths now or is persistent and gets them later through
  // AddSourcePath. An order without a source path is therefore made persistent.
  if (!params.persistent) {
    if (src->PathCount() == 0) {
      orvix::LogError("OXTP Manager: Warning... no source file specified, assuming persistent transfer.");
      params.persistent = true;
    }
  } else if (src->PathCount() > 0 || dst->PathCount() > 0) {
    throw ValidationException("To start a persistent session do not add any paths to Source or Destination objects");
  }
  return params;
}

std::shared_ptr<Job> ManagerImpl::CreateJob(const LocationImpl& source, const LocationImpl& destination,
                                            const XferParams& params, const Functor* callback, const std::string& id) {
  Trace t("CreateJob( )");
  return std::make_shared<Job>(source, destination, params, callback, id, FindOxcp());
}

char* ManagerImpl::LaunchJob(const JobRequest& request, const Functor* callback) {
  Trace t("LaunchJob( )");
  if (state_.load() != kManagerRunning) {
    // After a fatal handler error the manager starts again, or the launch fails where the caller sees it.
    orvix::LogError("OXTP Manager: manager not running, starting it again");
    Start();
  }
  const XferParams params = ValidateJobOrder(request);
  const std::string id = orvix::NewUuidText();
  // The casts need no check here, since ValidateJobOrder has refused anything they could fail on.
  std::shared_ptr<Job> job = CreateJob(*dynamic_cast<LocationImpl*>(request.source),
                                       *dynamic_cast<LocationImpl*>(request.destination), params, callback, id);
  // Entered before oxcp is started: it may connect at once, and if the handler thread did not find
  // the id, it would enter the connection as an external session.
  jobs_.Add(id, job);
  try {
    // The result of BeginXfer is not used here. A failed start shows in SpawnResult, and
    // CheckInitTimeout then fails the job through its callback.
    if (!TakeKept(job)) job->BeginXfer(port_, logLevel_.load());
  } catch (...) {
    jobs_.Remove(id);
    throw;
  }
  return strdup(id.c_str());
}

void ManagerImpl::ControlJob(uint32_t kind, const UpdateParams* update, const char* jobId) {
  Trace t("ControlJob( )");
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't control job - doesn't exist (throwing exception)");
  const int32_t state = job->GetState();
  if (IsFailedOrFinished(state)) {
    orvix::LogError("OXTP Manager: [%s] can't control job in current state: %s (throwing exception)", jobId, JobStateName(state));
    throw StateException("error controlling job in current state");
  }
  // kind is a set of bits, and 8, 16 and 32 take their values from update, so any of them needs
  // it.
  if ((kind & (8 | 16 | 32)) && !update) {
    orvix::LogError("OXTP Manager: [%s] can't send null update params in management message (throwing exception)", jobId);
    throw SendException("error sending null update params in management message");
  }
  if (kind == 0) return;
  // Only exactly 4 is a cancel. With 12, which is 8 and 4 together, update is required and the
  // whole set goes to SendRate.
  const int rc = kind == 4 ? job->SendCancel() : job->SendRate(kind, update);
  if (rc != 0) {
    orvix::LogError("OXTP Manager: [%s] can't send control message (err=%d, throwing exception)", jobId, rc);
    throw SendException("error sending OXTP management message");
  }
}

void ManagerImpl::AddSourcePath(const char* jobId, const char* source, const char* destination, uint64_t startByte,
                                uint64_t endByte) {
  Trace t("AddSourcePath( )");
  // Replaced because the log's %s and the std::string parameters of SendStart cannot take a null
  // pointer.
  source = source ? source : "";
  destination = destination ? destination : "";
  orvix::LogDebug(1, "OXTP Manager: [%s] Adding path src: %s dst: %s", jobId ? jobId : "", source, destination);
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't add source - job doesn't exist (throwing exception)");
  const int32_t state = job->GetState();
  if (IsFailedOrFinished(state)) {
    orvix::LogError("OXTP Manager: [%s] can't add source in current state: %s (throwing exception)", jobId, JobStateName(state));
    throw StateException("can't add source in current state");
  }
  if (!job->IsPersistent()) {
    orvix::LogError("OXTP Manager: [%s] can't add source to a non-persistent job : %s (throwing exception)", jobId, JobStateName(state));
    throw StateException("job not persistent - can't add source");
  }
  // Once LockPersistentJob has succeeded, the session finishes what it has and takes no further
  // paths.
  if (job->IsLocked()) {
    orvix::LogError("OXTP Manager: [%s] can't add source to a job locked by LockPersistentJob : %s (throwing exception)",
                    jobId, JobStateName(state));
    throw StateException("Persistent session locked - cannot add source path. Was LockPersistentJob called ?");
  }
  const int rc = job->SendStart(source, destination, startByte, endByte);
  if (rc != 0) {
    orvix::LogError("OXTP Manager: [%s] can't send start message (err=%d, throwing exception)", jobId, rc);
    throw SendException("error sending OXTP management message");
  }
}

void ManagerImpl::CancelJob(const char* jobId) {
  Trace t("CancelJob( )");
  orvix::LogDebug(1, "OXTP Manager: [%s] Canceling job", jobId ? jobId : "");
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't cancel the job - job doesn't exist (throwing exception)");
  const int32_t state = job->GetState();
  if (IsFailedOrFinished(state)) {
    orvix::LogError("OXTP Manager: [%s] job already stopped: %s (throwing exception)", jobId, JobStateName(state));
    throw StateException("error cancelling job - already stopped");
  }
  // Success means the cancel was sent or held back. The job's state changes only when its
  // connection reports the end, so RemoveJob may still refuse it right after this call.
  const int rc = job->SendCancel();
  if (rc != 0) {
    orvix::LogError("OXTP Manager: [%s] can't send cancel message (err=%d, throwing exception)", jobId, rc);
    throw SendException("error sending OXTP management message");
  }
}

// The kind of job is checked before its state, so a job with fixed paths gets the hint to use
// CancelJob even when it has already ended.
std::shared_ptr<Job> ManagerImpl::PersistentJobToStop(const char* jobId) {
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't stop the job - job doesn't exist (throwing exception)");
  if (!job->IsPersistent()) {
    orvix::LogError("OXTP Manager: [%s] this job is not persistent - use CancelJob instead (throwing exception)", jobId);
    throw InvalidOperationException("this job is not persistent - use CancelJob instead");
  }
  const int32_t state = job->GetState();
  if (IsFailedOrFinished(state)) {
    orvix::LogError("OXTP Manager: [%s] job already stopped: %s (throwing exception)", jobId, JobStateName(state));
    throw StateException("error stopping job - already stopped");
  }
  return job;
}

void ManagerImpl::StopJob(const char* jobId) {
  Trace t("StopJob( )");
  orvix::LogDebug(1, "OXTP Manager: [%s] Stopping job", jobId ? jobId : "");
  auto job = PersistentJobToStop(jobId);
  // Without the linger option; as with a cancel, the end itself arrives later as a callback.
  const int rc = job->SendDone(false);
  if (rc != 0) {
    orvix::LogError("OXTP Manager: [%s] can't send done message (err=%d, throwing exception)", jobId, rc);
    throw SendException("error sending OXTP management message");
  }
}

void ManagerImpl::LockPersistentJob(const char* jobId) {
  Trace t("LockPersistentJob( )");
  orvix::LogDebug(1, "OXTP Manager: [%s] Stopping job with 'linger' option", jobId ? jobId : "");
  auto job = PersistentJobToStop(jobId);
  const int rc = job->SendDone(true);
  if (rc != 0) {
    orvix::LogError("OXTP Manager: [%s] can't send done-linger message (err=%d, throwing exception)", jobId, rc);
    throw SendException("error sending OXTP management message");
  }
  // Set only after the message went out, so a failed send leaves the session open for more paths.
  job->SetLocked(true);
}

void ManagerImpl::RemoveJob(const char* jobId) {
  Trace t("RemoveJob( )");
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't remove job - doesn't exist (throwing exception)");
  const int32_t state = job->GetState();
  if (!IsFailedOrFinished(state)) {
    orvix::LogError("OXTP Manager: [%s] can't remove job in current state: %s (throwing exception)", jobId, JobStateName(state));
    throw StateException("error removing job in current state");
  }
  orvix::LogDebug(1, "OXTP Manager: [%s] removing job - sock: %d", jobId, job->GetSocket());
  // Drops the table's reference. The job is destroyed when the last holder lets go, which can be
  // the handler thread still inside one of its callbacks.
  jobs_.Remove(jobId);
}

void ManagerImpl::AddCallback(const char* jobId, const Functor& callback) {
  Trace t("AddCallback( )");
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't add callback to job - doesn't exist (throwing exception)");
  orvix::LogDebug(1, "OXTP Manager: [%s] adding callback to job", jobId);
  job->AddCallback(callback);
}

void ManagerImpl::AddGlobalCallback(const Functor& callback) {
  Trace t("AddGlobalCallback( )");
  orvix::LogDebug(1, "OXTP Manager: Adding global callback");
  std::lock_guard<std::mutex> lock(globalsLock_);
  // The manager stores its own clone, so the caller may destroy the original at once. It is called
  // for the events of every job, external ones included.
  globals_.emplace_back(callback.Clone());
}

void ManagerImpl::RemoveGlobalCallback(const Functor* callback) {
  Trace t("RemoveGlobalCallback( )");
  orvix::LogDebug(1, "OXTP Manager: Removing global callback");
  if (!callback) return;
  std::unique_ptr<Functor> gone;
  {
    std::lock_guard<std::mutex> lock(globalsLock_);
    for (auto it = globals_.begin(); it != globals_.end(); ++it)
      if (callback->Equals(**it)) {
        gone = std::move(*it);
        globals_.erase(it);
        break;
      }
  }
  if (gone) orvix::LogDebug(1, "OXTP Manager: Removed global callback");
}

char** ManagerImpl::GetJobIdList() {
  Trace t("GetJobIdList( )");
  const std::vector<std::string> ids = jobs_.Ids();
  // calloc clears the array, and the extra entry stays null as its end: two jobs give three
  // entries. Ended jobs are listed until they are removed.
  auto** list = static_cast<char**>(std::calloc(ids.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < ids.size(); ++i) list[i] = strdup(ids[i].c_str());
  return list;
}

SessionRecord* ManagerImpl::GetJobStats(SessionRecord* out, const char* jobId) {
  Trace t("GetJobStats( )");
  auto job = FindOrThrow(jobId, "OXTP Manager: [%s] can't get job stats - job doesn't exist (throwing exception)");
  // Works for a job in any state, so the final figures of an ended job can be read until
  // RemoveJob.
  job->FillSessionRecord(out);
  return out;
}

}  // namespace Orvix::OxtpManager
