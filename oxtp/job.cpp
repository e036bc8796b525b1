/*
 * Runs one transfer through a child oxcp process. BuildCmd turns the parameters and locations into
 * arguments, BeginXfer starts the process with the secrets in its environment, and Bind or Adopt
 * attaches the socket for messages. Incoming messages update the session and the statistics, which
 * InvokeCallback copies into records for the callbacks. lock_ guards the fields and sendLock_ the
 * use of the socket; code that holds both takes sendLock_ first, and reversing that could
 * deadlock.
 */
#include "oxtp/job.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "oxtp/exceptions.h"
#include "oxtp/mgmt_message.h"

namespace Orvix::OxtpManager {
namespace {

// The limit for a whole NAME=value entry, not for the value alone.
constexpr size_t kMaxEnvEntry = 4095;
// What oxcp takes of the manager's environment beside its secrets: the search path, the locale and time
// zone, the place for temporary files, and the sanitizer runtimes' settings of a checked build.
constexpr std::string_view kPassedEnv[] = {"PATH",         "HOME",         "LANG",         "LC_ALL",
                                           "LC_CTYPE",     "TZ",           "TMPDIR",       "ASAN_OPTIONS",
                                           "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// The copy comes from malloc and ends at the first NUL; the record that takes it has to be
// released with its Free function.
char* Dup(const std::string& s) { return strdup(s.c_str()); }

bool EqualsNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The joined command text quotes like the argument vector splits; the text is for the log only.
class CmdBuilder {
 public:
  // Text piece as it appears in the log, and the arguments it stands for.
  void Add(const std::string& text, std::initializer_list<std::string> args) {
    // Only argv is run. Quotes and spaces in the text do not affect how the arguments are split.
    cmd.text += text;
    for (const std::string& a : args) cmd.argv.push_back(a);
  }
  CommandLine cmd;
};

}  // namespace

// The names stand in the numeric order of the states, 0 to 6, so a new state needs its name at the
// same position.
const char* JobStateName(int32_t state) {
  static const char* const kNames[] = {"Idle", "Connecting", "Authenticating", "Starting", "Transferring", "Failed", "Finished"};
  return state >= 0 && state <= 6 ? kNames[state] : "Unknown";
}

// An empty host passes. Colons and the percent sign let in an IPv6 address with a zone, such as
// fe80::1%eth0, but brackets are refused. The loop variable is unsigned because isalnum is
// undefined for negative values.
bool IsValidHost(const std::string& host) {
  if (host.empty()) return true;
  if (host.size() > 253 || host[0] == '-' || host[0] == '.') return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '_' && c != '%') return false;
  return true;
}

// Takes copies of the locations and parameters and a clone of the callback, so the caller may drop
// its own. Each job draws its own key, which BeginXfer passes to oxcp and KeyMatches compares.
Job::Job(const LocationImpl& source, const LocationImpl& destination, const XferParams& params,
         const Functor* callback, std::string id, std::string oxcpPath)
    : source_(std::make_unique<LocationImpl>(source)),
      destination_(std::make_unique<LocationImpl>(destination)),
      params_(std::make_unique<XferParams>(params)),
      startTime_(orvix::TimeOfDay()),
      id_(std::move(id)),
      oxcpPath_(std::move(oxcpPath)),
      mgmtKey_(orvix::RandomHex(16)),
      persistent_(params.persistent) {
  if (callback) callbacks_.emplace_back(callback->Clone());
}

// An external job has no locations and no parameters. RemotePassword and PrepareKeep test for
// that; BuildCmd and BeginXfer do not and must not be called on one.
Job::Job() : startTime_(orvix::TimeOfDay()), id_(orvix::NewUuidText()), external_(true) {}

Job::~Job() {
  if (source_) source_->DeletePathListFile();
  int fd;
  {
    // Taking sendLock_ waits for a send in progress, so the descriptor is not closed under it.
    std::lock_guard<std::mutex> send(sendLock_);
    std::lock_guard<std::mutex> lock(lock_);
    fd = socket_;
    socket_ = -1;
  }
  if (fd >= 0) orvix::CloseSocket(fd);
  orvix::ProcessWait(&process_, 0);  // hands a running child to the reaper
  std::fill(keepKey_.begin(), keepKey_.end(), '\0');
}

// Decides whether this job may share an oxcp process with others and, if so, builds the key by
// which equal jobs are recognised. Jobs with paths, log files, a text manifest, measurement or a
// size count in advance are turned down, as are jobs with no remote side. BuildCmd can throw from
// here for an invalid host.
bool Job::PrepareKeep(uint16_t managerPort, int logLevel) {
  if (!persistent_ || external_ || !params_ || !source_ || !destination_) return false;
  const XferParams& p = *params_;
  if (!p.oxtp_log_path.empty() || !p.remote_log_path.empty() || p.manifest == 1 || p.bandwidth_measurement ||
      p.precalculate_job_size || source_->PathCount() != 0 || destination_->PathCount() != 0 ||
      !(source_->IsRemote() || destination_->IsRemote()))
    return false;
  const CommandLine cmd = BuildCmd(managerPort, logLevel);
  // The id differs from job to job, so it stays out of the key; otherwise no two jobs would match.
  const std::string idArg = "-u" + GetId();
  std::string key;
  for (const std::string& a : cmd.argv)
    if (a != idArg) key.append(a).push_back('\0');
  std::string password = RemotePassword();
  // The references keep the list from making more copies of the secrets.
  for (const std::string& secret :
       {std::cref(password), std::cref(p.cookie), std::cref(p.token), std::cref(p.file_passphrase)})
    key.append(secret).push_back('\0');
  std::fill(password.begin(), password.end(), '\0');
  std::lock_guard<std::mutex> lock(lock_);
  keepKey_ = std::move(key);
  return true;
}

// Moves the socket and the process out to the caller, which must now close and wait for them.
// bound_ stays set, so a later SendOrHold reports a lost connection instead of holding the message
// for a new one.
void Job::Detach(int* sock, orvix::Process* process) {
  std::lock_guard<std::mutex> send(sendLock_);
  std::lock_guard<std::mutex> lock(lock_);
  *sock = socket_;
  *process = process_;
  socket_ = -1;
  process_ = orvix::Process{};
}

// Takes over an oxcp that is already running and connected, and tells it this job's id, which a
// new process would get with -u. On failure the job is put back as if never bound, and the caller
// still has to deal with the socket and process it passed in.
int Job::Adopt(int sock, const orvix::Process& process) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    process_ = process;
  }
  SetSocket(sock);
  auto init = NewOutgoing(kCmdInit);
  init->Set(kFUserStr, GetId().c_str());
  const int rc = Send(*init);
  if (rc != 0) {
    // Both are dropped on purpose: the caller holds the same values.
    int gone;
    orvix::Process p;
    Detach(&gone, &p);
    std::lock_guard<std::mutex> lock(lock_);
    bound_ = false;
  }
  return rc;
}

void Job::Close() {
  std::string id;
  int fd;
  {
    std::lock_guard<std::mutex> lock(lock_);
    id = id_;
    fd = socket_;
  }
  orvix::LogDebug(1, "OXTP Manager: [%s] closing OXTP Job - sock: %d", id.c_str(), fd);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A failed job keeps that state, so closing it does not make it look finished.
    if (state_ != kJobFailed) state_ = kJobFinished;
  }
  {
    // Mark the socket gone before closing it, all under the send lock.
    std::lock_guard<std::mutex> send(sendLock_);
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Read again because the value taken for the log may be out of date. Closing an old number
      // could close a descriptor that has since been given to something else.
      fd = socket_;
      socket_ = -1;
    }
    if (fd >= 0 && orvix::CloseSocket(fd) != 0) orvix::LogError("OXTP Manager: Failed to close socket");
  }
  // oxcp ends on its own once its connection is gone; it is not terminated. Taken under the lock: a quick
  // oxcp can report its end before BeginXfer on the caller's thread has stored the process.
  orvix::Process process;
  {
    std::lock_guard<std::mutex> lock(lock_);
    process = process_;
    // Cleared so that the destructor does not wait for the same process a second time.
    process_ = orvix::Process{};
  }
  orvix::ProcessWait(&process, 1000);
  orvix::LogDebug(1, "OXTP Manager: [%s] removing jobsocket %d", id.c_str(), fd);
}

void Job::OnInit(const MgmtMessage&) {}

// Fills the two records once and shows them to the global callbacks first, then to the job's own.
// The own ones are cloned under lock_ but called without it, so a callback may use the job's
// methods without a deadlock. One added during the pass is first called on the next event.
void Job::InvokeCallback(int32_t event, const std::vector<std::unique_ptr<Functor>>& globals) {
  SessionRecord session;
  FileRecord file;
  // Freed however the callbacks end (one that throws ends the handler's pass).
  struct Free {
    SessionRecord* s;
    FileRecord* f;
    ~Free() {
      FreeSessionRecord(s);
      FreeFileRecord(f);
    }
  } freeOnExit{&session, &file};
  FillSessionRecord(&session);
  FillFileRecord(&file);
  std::vector<std::unique_ptr<Functor>> own;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // FillFileRecord reads only the statistics, so the cap is added here from the session.
    file.rate_cap = session_.rate_cap;
    for (const auto& cb : callbacks_) own.emplace_back(cb->Clone());
  }
  for (const auto& cb : globals) cb->Call(event, session, file);
  for (const auto& cb : own) cb->Call(event, session, file);
}

// A number missing from the message keeps its old value rather than dropping to 0.
void Job::UpdateSessNotif(const MgmtMessage& msg) {
  std::lock_guard<std::mutex> lock(lock_);
  if (msg.Has(kFRate)) session_.rate = msg.GetU64(kFRate);
  if (msg.Has(kFMinRate)) session_.min_rate = msg.GetU64(kFMinRate);
  if (msg.Has(kFBWMeasurement)) session_.bandwidth_measurement = msg.GetU64(kFBWMeasurement);
  if (msg.Has(kFPreTransferFiles)) session_.pre_transfer_files = msg.GetU64(kFPreTransferFiles);
  if (msg.Has(kFPreTransferBytes)) session_.pre_transfer_bytes = msg.GetU64(kFPreTransferBytes);
  session_.adaptive = msg.Get(kFAdaptive);
  session_.priority = msg.Get(kFPriority);
}

// Replaces the session's data with that of the message. The user string, cookie, token and rate
// cap are the exception: they keep their old value when the message lacks them.
void Job::UpdateSess(const MgmtMessage& msg) {
  std::lock_guard<std::mutex> lock(lock_);
  // Any version other than 1 is treated as 2.
  session_.protocol_version = msg.version == 1 ? 1 : 2;
  session_.session_id = static_cast<uint32_t>(msg.GetU64(kFSessionId));
  if (msg.Has(kFUserStr)) session_.user_string = msg.Get(kFUserStr);
  if (msg.Has(kFCookie)) session_.cookie = msg.Get(kFCookie);
  if (msg.Has(kFToken)) session_.token = msg.Get(kFToken);
  if (msg.Has(kFRateCap)) session_.rate_cap = msg.GetU64(kFRateCap);
  session_.user = msg.Get(kFUser);
  session_.host = msg.Get(kFHost);
  // Only "Receive", in any case, gives 2; all other values count as sending.
  session_.direction = EqualsNoCase(msg.Get(kFDirection), "Receive") ? 2 : 1;
  session_.rate = msg.GetU64(kFRate);
  session_.min_rate = msg.GetU64(kFMinRate);
  session_.encryption = EqualsNoCase(msg.Get(kFEncryption), "Yes") ? "AES-128" : "None";
  session_.adaptive = msg.Get(kFAdaptive);
  session_.priority = msg.Get(kFPriority);
  session_.remote = EqualsNoCase(msg.Get(kFRemote), "Yes");
  session_.port = static_cast<uint16_t>(msg.GetU64(kFPort));
  session_.source = msg.Get(kFSource);
  session_.destination = msg.Get(kFDestination);
}

void Job::UpdateStats(const MgmtMessage& msg) {
  if (msg.command == kCmdStats || msg.command == kCmdStop) {
    stats_.UpdateFromStats(msg);
  } else if (msg.command == kCmdError || msg.command == kCmdFileError) {
    stats_.UpdateFromError(msg);
  }
  // Runs for each message, whatever its command.
  stats_.UpdatePreTransfer(msg);
}

// Only a query for the password is answered; others get no reply and leave the state alone. Throws
// SendException when the reply cannot be sent.
void Job::OnQuery(const MgmtMessage& msg) {
  if (std::strcmp(msg.Get(kFQuery), "PASSWORD") != 0) return;
  SetState(kJobAuthenticating);
  auto rsp = NewOutgoing(kCmdQueryRsp);
  rsp->Set(kFPassword, RemotePassword().c_str());
  const int rc = Send(*rsp);
  // Done before the result is looked at, so the password is also wiped when the throw below
  // follows.
  std::memset(rsp->fields[kFPassword], 0, kMgmtFieldSize);
  if (rc != 0) {
    orvix::LogError("OXTP Manager: [%s] error sending passwd rsp message (throwing exception)", GetId().c_str());
    throw SendException("error sending passwd rsp message");
  }
}

void Job::SetError(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  stats_.SetError(code, text);
}

void Job::AddCallback(const Functor& callback) {
  std::lock_guard<std::mutex> lock(lock_);
  callbacks_.emplace_back(callback.Clone());
}

orvix::TimeVal Job::GetStartTime() {
  std::lock_guard<std::mutex> lock(lock_);
  return startTime_;
}

// Needs params_ and both locations. PrepareKeep and BeginXfer each build the command, so the same
// job has to give the same arguments both times or the key would not describe the process that
// runs. Throws ValidationException when the remote host is not valid.
CommandLine Job::BuildCmd(uint16_t managerPort, int logLevel) {
  XferParams& p = *params_;
  const LocationImpl& src = *source_;
  const LocationImpl& dst = *destination_;
  const std::string id = GetId();
  CmdBuilder b;
  b.Add("\"" + oxcpPath_ + "\"", {oxcpPath_});
  b.Add(" -M" + std::to_string(managerPort), {"-M" + std::to_string(managerPort)});
  b.Add(" -q", {"-q"});
  b.Add(" -m" + std::to_string(p.min_rate), {"-m" + std::to_string(p.min_rate)});
  b.Add(" -l" + std::to_string(p.target_rate), {"-l" + std::to_string(p.target_rate)});
  b.Add(" -P" + std::to_string(p.tcp_port), {"-P" + std::to_string(p.tcp_port)});
  b.Add(" -O" + std::to_string(p.udp_port), {"-O" + std::to_string(p.udp_port)});
  b.Add(" -u" + id, {"-u" + id});
  if (!p.source_base.empty()) b.Add(" --src-base=" + p.source_base, {"--src-base=" + p.source_base});
  if (p.preserve_owner_uid) b.Add(" --preserve-file-owner-uid", {"--preserve-file-owner-uid"});
  if (p.preserve_owner_gid) b.Add(" --preserve-file-owner-gid", {"--preserve-file-owner-gid"});
  if (p.preserve_times) b.Add(" -p", {"-p"});
  if (p.persistent) b.Add(" --keepalive", {"--keepalive"});
  if (p.precalculate_job_size) b.Add(" --precalculate-job-size", {"--precalculate-job-size"});
  if (p.encryption == 0) b.Add(" -T", {"-T"});
  static const char* const kPolicies[] = {"--policy=fixed", "--policy=high", "--policy=fair", "--policy=low"};
  // A value outside 0 to 3 adds no option and leaves the choice to oxcp; the resume level below
  // works the same way.
  if (p.policy >= 0 && p.policy <= 3) b.Add(std::string(" ") + kPolicies[p.policy], {kPolicies[p.policy]});
  if (p.create_destination) b.Add(" -d", {"-d"});
  if (p.resume_level >= 0 && p.resume_level <= 3) {
    const std::string k = "-k" + std::to_string(p.resume_level);
    b.Add(" " + k, {k});
  }
  if (p.bandwidth_measurement) b.Add(" -w f", {"-w", "f"});
  if (p.datagram_size != 0) b.Add(" -Z " + std::to_string(p.datagram_size), {"-Z", std::to_string(p.datagram_size)});
  if (p.retransmission_request_size != 0) {
    // The cap is written back to the parameters: 9000 becomes 1440 here and is still 1440 at the
    // next build.
    if (p.retransmission_request_size > 1440) p.retransmission_request_size = 1440;
    const std::string v = std::to_string(p.retransmission_request_size);
    b.Add(" -X " + v, {"-X", v});
  }
  if (p.write_block_size != 0) b.Add(" -G " + std::to_string(p.write_block_size), {"-G", std::to_string(p.write_block_size)});
  if (p.read_block_size != 0) b.Add(" -g " + std::to_string(p.read_block_size), {"-g", std::to_string(p.read_block_size)});
  if (logLevel > 0) {
    // The level is the number of letters, so level 3 gives -DDD.
    const std::string d = "-" + std::string(static_cast<size_t>(logLevel), 'D');
    b.Add(" " + d, {d});
  }
  const bool srcRemote = src.IsRemote();
  // The source wins when both sides are remote. When neither is, the destination's host and user
  // are used and the mode is send.
  const LocationImpl& remote = srcRemote ? src : dst;
  if (!IsValidHost(remote.Host())) {
    orvix::LogError("OXTP Manager: [%s] invalid host in the job's location (throwing exception)", id.c_str());
    throw ValidationException("Invalid host specified in Location.");
  }
  if (srcRemote) {
    b.Add(" --mode=recv", {"--mode=recv"});
  } else {
    b.Add(" --mode=send", {"--mode=send"});
  }
  b.Add(" --host=" + remote.Host(), {"--host=" + remote.Host()});
  b.Add(" \"--user=" + remote.User() + "\"", {"--user=" + remote.User()});
  if (srcRemote || dst.IsRemote()) {
    // Only the direction goes on the command line; the passphrase itself travels in the
    // environment.
    if (!p.file_passphrase.empty())
      b.Add(srcRemote ? " --file-crypt=decrypt" : " --file-crypt=encrypt",
            {srcRemote ? "--file-crypt=decrypt" : "--file-crypt=encrypt"});
    if (!remote.KeyFile().empty()) b.Add(" -i \"" + remote.KeyFile() + "\"", {"-i", remote.KeyFile()});
    if (remote.IsIpv6Host()) b.Add(" -6", {"-6"});
  }
  if (p.skip_special_files) b.Add(" --skip-special-files", {"--skip-special-files"});
  if (p.remove_after_transfer) b.Add(" --remove-after-transfer", {"--remove-after-transfer"});
  if (p.remove_empty_directories) b.Add(" --remove-empty-directories", {"--remove-empty-directories"});
  switch (p.overwrite) {
    case 1: b.Add(" --overwrite=never", {"--overwrite=never"}); break;
    case 2: b.Add(" --overwrite=always", {"--overwrite=always"}); break;
    case 3: b.Add(" --overwrite=diff", {"--overwrite=diff"}); break;
    case 4: b.Add(" --overwrite=older", {"--overwrite=older"}); break;
    // Two conditions in a single -o argument. Values outside 1 to 5 add nothing.
    case 5: b.Add(" -o Overwrite=diff,Overwrite=older", {"-o", "Overwrite=diff,Overwrite=older"}); break;
    default: break;
  }
  if (p.manifest == 1) {
    b.Add(" --file-manifest=text", {"--file-manifest=text"});
    if (!p.manifest_path.empty())
      b.Add(" --file-manifest-path=" + p.manifest_path, {"--file-manifest-path=" + p.manifest_path});
  } else if (p.manifest == 2) {
    b.Add(" --file-manifest=none", {"--file-manifest=none"});
  }
  if (p.retry_timeout != 0)
    b.Add(" --retry-timeout " + std::to_string(p.retry_timeout), {"--retry-timeout", std::to_string(p.retry_timeout)});
  for (const std::string& e : p.exclude_patterns) b.Add(" -E \"" + e + "\"", {"-E", e});
  if (!p.oxtp_log_path.empty()) b.Add(" -L \"" + p.oxtp_log_path + "\"", {"-L", p.oxtp_log_path});
  if (!p.remote_log_path.empty()) b.Add(" -R \"" + p.remote_log_path + "\"", {"-R", p.remote_log_path});
  const std::string range = src.ByteRangeOption();
  b.cmd.text += " " + range;
  // The argument drops the option's last character, which the log text keeps. The test for empty
  // also keeps size() - 1 from wrapping round.
  if (!range.empty()) b.cmd.argv.push_back(range.substr(0, range.size() - 1));
  const std::string list = source_->PathListOption();
  if (list.empty()) {
    b.cmd.text += " ";
  } else {
    b.Add(" \"" + list + "\"", {list});
  }
  // An explicit destination path goes before the location's first path. With neither, an empty
  // argument is still added; without it oxcp would take the argument before it as the destination.
  std::string destination;
  if (!p.destination_path.empty()) {
    destination = p.destination_path;
  } else if (dst.PathCount() > 0) {
    destination = dst.FirstPath();
  }
  // oxcp takes its last argument as the destination, whatever it looks like.
  b.Add(" \"" + destination + "\"", {destination});
  return std::move(b.cmd);
}

// Starts oxcp and returns 0 or the error of the spawn, which SpawnResult also reports later.
// Secrets go through the environment because the command text is logged. PrepareKeep must have run
// before this if the process is to be kept.
int Job::BeginXfer(uint16_t managerPort, int logLevel) {
  const CommandLine cmd = BuildCmd(managerPort, logLevel);
  orvix::LogError("OXTP Manager: executing: %s", cmd.text.c_str());
  std::vector<std::string> env;
  auto addEntry = [&env, this](const char* name, const std::string& value) {
    // An empty secret is not passed at all, so oxcp finds the variable unset rather than empty.
    if (value.empty()) return;
    std::string entry = std::string(name) + "=" + value;
    // Name and equals sign count too: "ORVIX_SCP_PASS=" takes 15 characters and leaves 4080 for
    // the password.
    if (entry.size() > kMaxEnvEntry) {
      // Cut short it would be a wrong secret; leave it out so that oxcp reports the failure instead.
      orvix::LogError("OXTP Manager: [%s] %s too long for the environment, left out", GetId().c_str(), name);
      std::fill(entry.begin(), entry.end(), '\0');
      return;
    }
    env.push_back(std::move(entry));
  };
  addEntry("ORVIX_SCP_PASS", RemotePassword());
  addEntry("ORVIX_SCP_COOKIE", params_->cookie);
  addEntry("ORVIX_SCP_TOKEN", params_->token);
  addEntry("ORVIX_SCP_FILEPASS", params_->file_passphrase);
  addEntry(kMgmtKeyEnv, mgmtKey_);
  // keepKey_ is filled only when PrepareKeep accepted the job.
  if (!keepKey_.empty()) addEntry("ORVIX_SCP_KEEP", "1");
  // oxcp gets only what it needs of this process's environment: a variable of the caller's that holds a
  // password must not show in oxcp's /proc/<pid>/environ.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // The whole name must match, so LANG in the list does not let LANGUAGE through.
    if (std::find(std::begin(kPassedEnv), std::end(kPassedEnv), name) != std::end(kPassedEnv)) env.emplace_back(entry);
  }
  orvix::Process proc;
  const int rc = orvix::ProcessSpawnWithEnvironment(&proc, cmd.argv, env);
  for (std::string& e : env) std::fill(e.begin(), e.end(), '\0');
  {
    std::lock_guard<std::mutex> lock(lock_);
    spawnResult_ = rc;
    process_ = proc;
  }
  if (rc != 0) orvix::LogError("OXTP Manager: as_process_spawn: can't create oxcp process, rc =%d errno=%d", rc, rc);
  return rc;
}

int32_t Job::GetState() {
  std::lock_guard<std::mutex> lock(lock_);
  return state_;
}

void Job::SetState(int32_t state) {
  std::lock_guard<std::mutex> lock(lock_);
  state_ = state;
}

int Job::GetSocket() {
  std::lock_guard<std::mutex> lock(lock_);
  return socket_;
}

// bound_ is set by the first real socket and stays set when a negative one is stored later.
void Job::SetSocket(int sock) {
  std::lock_guard<std::mutex> lock(lock_);
  socket_ = sock;
  if (sock >= 0) bound_ = true;
}

// sendLock_ is held from storing the socket until the held-back message is out, so no other
// message can overtake it. If that send fails, the message is logged and dropped, not tried again.
void Job::Bind(int sock) {
  std::lock_guard<std::mutex> send(sendLock_);
  SetSocket(sock);
  if (heldBack_) {
    const int rc = g_mgmtSend(sock, heldBack_.get());
    if (rc != 0) orvix::LogError("OXTP Manager: [%s] can't send held-back %s message (err=%d)", GetId().c_str(),
                                 heldBackCancel_ ? "cancel" : "done", rc);
    heldBack_.reset();
  }
}

// Tells a job that has lost its connection from one that has not had one yet.
bool Job::WasBound() {
  std::lock_guard<std::mutex> lock(lock_);
  return bound_;
}

std::string Job::GetId() {
  std::lock_guard<std::mutex> lock(lock_);
  return id_;
}

bool Job::IsPersistent() {
  std::lock_guard<std::mutex> lock(lock_);
  return persistent_;
}

bool Job::IsLocked() {
  std::lock_guard<std::mutex> lock(lock_);
  return locked_;
}

void Job::SetLocked(bool locked) {
  std::lock_guard<std::mutex> lock(lock_);
  locked_ = locked;
}

bool Job::IsExternal() {
  std::lock_guard<std::mutex> lock(lock_);
  return external_;
}

SessionInfo Job::GetSession() {
  std::lock_guard<std::mutex> lock(lock_);
  return session_;
}

// The source's password when the source is remote, else the destination's; empty for a job without
// locations.
std::string Job::RemotePassword() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!source_ || !destination_) return std::string();
  return source_->IsRemote() ? source_->Password() : destination_->Password();
}

int Job::SpawnResult() {
  std::lock_guard<std::mutex> lock(lock_);
  return spawnResult_;
}

bool Job::KeyMatches(const std::string& key) {
  std::lock_guard<std::mutex> lock(lock_);
  // An empty key matches nothing, so a job without a key cannot be claimed by sending none.
  if (mgmtKey_.empty() || key.size() != mgmtKey_.size()) return false;
  unsigned char diff = 0;  // compare in constant time
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ mgmtKey_[i]);
  return diff == 0;
}

// Polls under the lock, so Close or Detach cannot take the process away meanwhile.
void Job::ReapIfEnded() {
  std::lock_guard<std::mutex> lock(lock_);
  orvix::ProcessPoll(&process_);
}

// Starts a message with the protocol version and session id of the current session, taken together
// from one copy.
std::unique_ptr<MgmtMessage> Job::NewOutgoing(int32_t command) {
  auto msg = NewMgmtMessage();
  SessionInfo s = GetSession();
  msg->version = static_cast<uint16_t>(s.protocol_version);
  msg->command = command;
  msg->Set(kFSessionId, std::to_string(s.session_id).c_str());
  return msg;
}

// sendLock_ is held through the write, so messages do not mix and Close cannot close the
// descriptor halfway. lock_ is released first, so reading the job's state does not wait for the
// network.
int Job::Send(const MgmtMessage& msg) {
  std::lock_guard<std::mutex> send(sendLock_);
  int fd;
  {
    std::lock_guard<std::mutex> lock(lock_);
    fd = socket_;
  }
  if (fd < 0) return kMgmtTooLong;  // no connection to send on
  return g_mgmtSend(fd, &msg);
}

// A path that does not fit its field gives kMgmtTooLong and nothing is sent, rather than a
// shortened path. With both offsets 0 no range is named; 0 and 1024 give "0:1024".
int Job::SendStart(const std::string& source, const std::string& destination, uint64_t startByte, uint64_t endByte) {
  auto msg = NewOutgoing(kCmdStart);
  if (!msg->Set(kFSource, source.c_str()) || !msg->Set(kFDestination, destination.c_str())) return kMgmtTooLong;
  if (startByte != 0 || endByte != 0)
    msg->Set(kFFileBytes, (std::to_string(startByte) + ":" + std::to_string(endByte)).c_str());
  return Send(*msg);
}

// Kind 1 stores the current rates and sends zeros, and kind 2 sends the stored rates again. Any
// other kind is a set of bits choosing what to take from update, which must then not be null: 24,
// for example, is 8 + 16 and sends the rate and the minimum rate but no policy.
int Job::SendRate(uint32_t kind, const UpdateParams* update) {
  auto msg = NewOutgoing(kCmdRate);
  const SessionInfo s = GetSession();
  if (kind == 1) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      savedRate_ = s.rate;
      savedMinRate_ = s.min_rate;
    }
    msg->Set(kFRate, "0");
    msg->Set(kFMinRate, "0");
    msg->Set(kFAdaptive, s.adaptive.c_str());
    msg->Set(kFPriority, s.priority.c_str());
  } else if (kind == 2) {
    uint64_t rate, minRate;
    {
      std::lock_guard<std::mutex> lock(lock_);
      rate = savedRate_;
      minRate = savedMinRate_;
    }
    msg->Set(kFRate, std::to_string(rate).c_str());
    msg->Set(kFMinRate, std::to_string(minRate).c_str());
    msg->Set(kFAdaptive, s.adaptive.c_str());
    msg->Set(kFPriority, s.priority.c_str());
  } else {
    if (kind & 8) msg->Set(kFRate, std::to_string(update->target_rate).c_str());
    if (kind & 16) msg->Set(kFMinRate, std::to_string(update->min_rate).c_str());
    if (kind & 32) {
      // Policies 0 to 3 become Fixed with priority 1, Adaptive with 1, Adaptive with 2 and Trickle
      // with 2. FillSessionRecord turns these pairs back into names, so the two must change
      // together.
      const char* adaptive = update->policy == 0 ? "Fixed" : update->policy == 3 ? "Trickle" : "Adaptive";
      msg->Set(kFAdaptive, adaptive);
      msg->Set(kFPriority, (update->policy == 0 || update->policy == 1) ? "1" : "2");
    }
  }
  return Send(*msg);
}

// Sends at once when there is a socket and fails when there was one before. If the job has not
// been bound yet, the message is kept for Bind and 0 is returned, so 0 does not prove that it was
// sent.
int Job::SendOrHold(std::unique_ptr<MgmtMessage> msg, bool cancel) {
  std::lock_guard<std::mutex> send(sendLock_);
  int fd;
  bool bound;
  {
    std::lock_guard<std::mutex> lock(lock_);
    fd = socket_;
    bound = bound_;
  }
  if (fd >= 0) return g_mgmtSend(fd, msg.get());
  if (bound) return kMgmtTooLong;  // the connection is gone: nothing will read it
  // There is room for one message. A cancel replaces a waiting done, but a done does not replace
  // what is already waiting and is dropped.
  if (cancel || !heldBack_) {
    heldBack_ = std::move(msg);
    heldBackCancel_ = cancel;
  }
  return 0;
}

int Job::SendCancel() { return SendOrHold(NewOutgoing(kCmdCancel), true); }

int Job::SendDone(bool linger) {
  auto msg = NewOutgoing(kCmdDone);
  if (!linger) return SendOrHold(std::move(msg), false);
  msg->Set(kFOperation, "Linger");  // locks paths in: an unbound job has none to lock
  // Uses Send, so without a connection this fails instead of being held.
  return Send(*msg);
}

// Takes the statistics before lock_, then copies the rest under it, so the session fields belong
// together. The texts are new copies that the caller must release with FreeSessionRecord.
void Job::FillSessionRecord(SessionRecord* r) {
  const StatsSnapshot st = stats_.Snapshot();
  std::lock_guard<std::mutex> lock(lock_);
  const SessionInfo& s = session_;
  r->job_id = Dup(id_);
  r->state = state_;
  r->source = Dup(s.source);
  r->destination = Dup(s.destination);
  r->port = s.port;
  r->rate = s.rate;
  r->min_rate = s.min_rate;
  r->encryption = Dup(s.encryption);
  // The mode is looked at before the priority, so Fixed and Trickle win whatever the priority is.
  // Adaptive gives High with priority 1 and Fair with any other.
  const char* policy = EqualsNoCase(s.adaptive.c_str(), "Fixed")     ? "Fixed"
                       : EqualsNoCase(s.adaptive.c_str(), "Trickle") ? "Low"
                       : s.priority == "1"                           ? "High"
                                                                     : "Fair";
  r->policy = Dup(policy);
  r->elapsed = Stats::ElapsedMsSince(startTime_);
  r->total_bytes_written = st.total_bytes_written;
  r->files_completed = st.files_completed;
  r->files_failed = st.files_failed;
  r->error_code = st.error_code;
  r->error_text = Dup(st.error_text);
  r->bandwidth_measurement = s.bandwidth_measurement;
  r->cookie = Dup(s.cookie);
  r->protocol_version = s.protocol_version;
  r->host = Dup(s.host);
  // In milliseconds: 12 s and 345678 us give 12345.
  r->start_time = startTime_.sec * 1000 + startTime_.usec / 1000;
  r->token = Dup(s.token);
  r->pre_transfer_bytes = s.pre_transfer_bytes;
  r->pre_transfer_files = s.pre_transfer_files;
  r->session_loss = st.session_loss;
  r->session_transfer_bytes = st.session_transfer_bytes;
  r->user = Dup(s.user);
  r->remote = s.remote;
  r->direction = s.direction;
  r->delay = st.delay;
  r->external_session = external_;
  r->transfers_attempted = st.transfers_attempted;
  r->transfers_failed = st.transfers_failed;
  r->transfers_passed = st.transfers_passed;
  r->transfers_skipped = st.transfers_skipped;
  r->path_scans_attempted = st.path_scans_attempted;
  r->path_scans_failed = st.path_scans_failed;
  r->path_scans_irregular = st.path_scans_irregular;
  r->path_scans_excluded = st.path_scans_excluded;
  r->manifest_file = Dup(st.manifest_file);
}

// Leaves rate_cap alone; InvokeCallback sets it afterwards. The two texts are released with
// FreeFileRecord.
void Job::FillFileRecord(FileRecord* r) {
  const StatsSnapshot st = stats_.Snapshot();
  r->file_name = Dup(st.file_name);
  r->file_state = st.file_state;
  r->size = st.file_size;
  r->bytes_written = st.file_written;
  r->bytes_contiguous = st.file_contiguous;
  r->start_byte = st.file_start;
  r->end_byte = st.file_end;
  r->file_code = st.file_code;
  r->file_description = Dup(st.file_description);
}

}  // namespace Orvix::OxtpManager
