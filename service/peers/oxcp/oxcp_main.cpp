// oxcp: the transfer program that the OXTP job manager drives. It connects back to the manager's
// management port (-M), reports the session and every file as management messages, obeys START, RATE,
// CANCEL, QUERYRSP and DONE, and moves the files to and from the service's OXTP endpoint at --host:
// control over TCP (-P), data over a reliable-UDP stream (-O), enciphered unless -T (see oxtp_wire.h
// and data_link.h).
// Secrets come only from the environment (ORVIX_SCP_PASS or a PASSWORD query, ORVIX_SCP_MGMTKEY,
// ORVIX_SCP_FILEPASS, ORVIX_SCP_TOKEN, ORVIX_SCP_COOKIE); their bytes are wiped from the process's
// starting environment before anything else, so /proc/<pid>/environ never shows them.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "outside/orvixutil/orvix_util.h"
#include "service/peers/oxcp/data_link.h"
#include "service/peers/oxcp/file_crypt.h"
#include "service/peers/oxcp/oxtp_wire.h"
#include "oxtp/mgmt_message.h"

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

namespace {

using Clock = std::chrono::steady_clock;
using DataClientFactory = oxtpwire::DataClient::EngineFactory;

constexpr int kUsage = 8;
constexpr int kNoSuchFile = 4;
constexpr int kConnectError = 12;
constexpr int kConnectionLost = 16;
constexpr int kAuthFailure = 19;
constexpr int kNothing = 20;
constexpr int kCancelled = 28;
constexpr size_t kMinChunk = 4 * 1024;
constexpr size_t kMaxChunk = 256 * 1024;
constexpr int kDataConnectMs = 10000;

// The secrets the manager hands over in the environment.
struct Secrets {
  std::string password, mgmtKey, filePass, token, cookie;
  bool havePassword = false;
};

// The UDP engine's library lies in the program folder, one up from module/. Loading it costs the
// transport's clock calibration (100 ms), so it is loaded in the background and only waited for when a
// file needs the stream.
DataClientFactory LoadEngine() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return nullptr;
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  void* lib = ::dlopen((dir + "/../FastUdx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = ::dlopen("FastUdx.so", RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<DataClientFactory>(::dlsym(lib, "CreateFastUdx")) : nullptr;
}

// Copies the secrets out and overwrites their entries in place: unsetenv alone only drops the pointer,
// and the bytes stay readable in /proc/<pid>/environ for the whole transfer.
Secrets TakeSecrets() {
  Secrets out;
  struct Want {
    const char* name;
    std::string* value;
    bool* present;
  } wants[] = {{"ORVIX_SCP_PASS", &out.password, &out.havePassword},
               {"ORVIX_SCP_MGMTKEY", &out.mgmtKey, nullptr},
               {"ORVIX_SCP_FILEPASS", &out.filePass, nullptr},
               {"ORVIX_SCP_TOKEN", &out.token, nullptr},
               {"ORVIX_SCP_COOKIE", &out.cookie, nullptr}};
  std::vector<char*> wipe;
  for (char** e = environ; e && *e; ++e) {
    for (const Want& w : wants) {
      const size_t n = std::strlen(w.name);
      if (std::strncmp(*e, w.name, n) == 0 && (*e)[n] == '=') {
        *w.value = *e + n + 1;
        if (w.present) *w.present = true;
        wipe.push_back(*e);
      }
    }
  }
  for (const Want& w : wants) ::unsetenv(w.name);
  for (char* entry : wipe) std::memset(entry, 0, std::strlen(entry));
  return out;
}

// Bytes [start, end) of a file: they are written at their own offsets and the destination ends at end.
struct Range {
  bool set = false;
  uint64_t start = 0, end = UINT64_MAX;  // UINT64_MAX: to the end of the source
};

struct Item {
  std::string src, dst;
  Range range;
  bool counted = false;  // --precalculate-job-size has counted it
};

Range ParseRange(const std::string& text, bool* ok) {
  // "start:end", either side may be empty
  Range r;
  const auto colon = text.find(':');
  *ok = colon != std::string::npos && text.find_first_not_of("0123456789:") == std::string::npos &&
        text.find(':', colon + 1) == std::string::npos;
  if (!*ok) return r;
  r.set = true;
  if (colon > 0) r.start = std::strtoull(text.substr(0, colon).c_str(), nullptr, 10);
  if (colon + 1 < text.size()) r.end = std::strtoull(text.substr(colon + 1).c_str(), nullptr, 10);
  *ok = r.start <= r.end;
  return r;
}

// The owner a file had at its source (--preserve-file-owner-uid, -gid).
struct Owner {
  uint32_t uid = 0, gid = 0;
};

// One entry of the endpoint's listing of a folder.
struct Entry {
  std::string rel;
  uint8_t kind = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  Owner owner;
};

struct Options {
  uint16_t mgmtPort = 0;
  uint64_t minRate = 0;
  uint64_t rate = 10000;  // kilobits per second
  uint16_t tcpPort = 22;
  std::string id;
  bool keepalive = false;
  bool preserveTimes = false;
  bool createDest = false;
  int resume = 2;
  int overwrite = 3;  // 1 never, 2 always, 3 diff, 4 older, 5 diff or older
  std::string policy = "fair";
  bool recv = false;
  std::string host;
  std::string user;
  bool removeAfter = false;
  bool removeEmpty = false;  // with removeAfter: source folders that the removals left empty go too
  std::string srcBase;  // listed sources keep their path below it at the destination
  bool skipSpecial = false;
  std::vector<std::string> excludes;
  std::string pairList, fileList;
  std::string destination;
  bool haveDestination = false;
  bool encrypt = true;
  uint16_t udpPort = 0;
  Range range;
  int fileCrypt = 0;  // 1 encipher what goes up, 2 decipher what comes down (ORVIX_SCP_FILEPASS)
  std::string keyFile;  // -i: key sign-in, no password
  bool measure = false;  // -w f: the path's bandwidth first
  bool manifest = false;  // --file-manifest=text: a line per file in a file of the manifest folder
  std::string manifestPath, logFolder;
  std::string remoteLogFolder;  // -R: the endpoint logs the session's files there
  bool precalculate = false;    // --precalculate-job-size: count files and bytes before moving them
  uint32_t retryTimeoutSec = 0;  // --retry-timeout: how long a lost service connection is tried again
  uint32_t datagramSize = 0;     // -Z: bytes of a UDP datagram of the data stream
  uint32_t repairRequestSize = 0;  // -X: bytes of a repeated loss report
  uint32_t writeBlock = 0, readBlock = 0;  // -G, -g: bytes of each disk write and read
  int debug = 0;                 // -D, -DD ...: how much oxcp logs
  bool preserveUid = false, preserveGid = false;
  bool ipv6 = false;             // -6: the host is an IPv6 address
};

// A folder oxcp may write its manifest or log in: absolute, without "." or ".." steps, an existing
// directory that is no link. What a command line names never leads a write elsewhere.
bool UsableFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos) return false;
  size_t i = 1;
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    const std::string part = folder.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens name inside folder for appending, never through a link.
int OpenInFolder(const std::string& folder, const std::string& name, bool exclusive) {
  return ::open((folder + "/" + name).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : 0), 0600);
}


std::string Arg(const std::string& a, const char* prefix) { return a.substr(std::strlen(prefix)); }
bool Starts(const std::string& a, const char* prefix) { return a.rfind(prefix, 0) == 0; }

// Parses the command line that the manager builds; false on an option it does not know.
bool Parse(int argc, char** argv, Options* o, std::string* bad) {
  if (argc < 2) return false;
  // The last argument is always the destination, whatever it looks like.
  o->destination = argv[argc - 1];
  o->haveDestination = true;
  auto num = [](const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); };
  for (int i = 1; i < argc - 1; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* v) {
      if (i + 1 >= argc - 1) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (Starts(a, "-M")) o->mgmtPort = static_cast<uint16_t>(num(Arg(a, "-M")));
    else if (a == "-T") o->encrypt = false;
    else if (a == "--file-crypt=encrypt") o->fileCrypt = 1;
    else if (a == "--file-crypt=decrypt") o->fileCrypt = 2;
    else if (a == "-q" || a == "--file-manifest=none")
      continue;  // quiet is all oxcp is; no manifest is the default
    else if (a == "-6") o->ipv6 = true;
    else if (a == "--precalculate-job-size") o->precalculate = true;
    else if (a == "--preserve-file-owner-uid") o->preserveUid = true;
    else if (a == "--preserve-file-owner-gid") o->preserveGid = true;
    else if (Starts(a, "-m")) o->minRate = num(Arg(a, "-m"));
    else if (Starts(a, "-l")) o->rate = num(Arg(a, "-l"));
    else if (Starts(a, "-P")) o->tcpPort = static_cast<uint16_t>(num(Arg(a, "-P")));
    else if (Starts(a, "-O")) o->udpPort = static_cast<uint16_t>(num(Arg(a, "-O")));
    else if (Starts(a, "-u")) o->id = Arg(a, "-u");
    else if (a == "-p") o->preserveTimes = true;
    else if (a == "--keepalive") o->keepalive = true;
    else if (Starts(a, "--policy=")) o->policy = Arg(a, "--policy=");
    else if (a == "-d") o->createDest = true;
    else if (Starts(a, "-k")) o->resume = static_cast<int>(num(Arg(a, "-k")));
    else if (a == "-i") {
      if (!next(&o->keyFile)) return *bad = a, false;
    } else if (a == "-w") {
      if (!next(&v) || v != "f") return *bad = a, false;
      o->measure = true;
    } else if (a == "--file-manifest=text") {
      o->manifest = true;
    } else if (Starts(a, "--file-manifest-path=")) {
      o->manifestPath = Arg(a, "--file-manifest-path=");
    } else if (a == "-L") {
      if (!next(&o->logFolder)) return *bad = a, false;
    } else if (a == "-R") {
      if (!next(&o->remoteLogFolder)) return *bad = a, false;
    } else if (a == "-Z" || a == "-X" || a == "-G" || a == "-g" || a == "--retry-timeout") {
      if (!next(&v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9)
        return *bad = a, false;
      const uint32_t n = static_cast<uint32_t>(num(v));
      (a == "-Z" ? o->datagramSize : a == "-X" ? o->repairRequestSize : a == "-G" ? o->writeBlock
                 : a == "-g" ? o->readBlock : o->retryTimeoutSec) = n;
    } else if (Starts(a, "-D") && a.find_first_not_of('D', 1) == std::string::npos) {
      o->debug = static_cast<int>(a.size() - 1);
    }
    else if (a == "--mode=send") o->recv = false;
    else if (a == "--mode=recv") o->recv = true;
    else if (Starts(a, "--host=")) o->host = Arg(a, "--host=");
    else if (Starts(a, "--user=")) o->user = Arg(a, "--user=");
    else if (a == "--skip-special-files") o->skipSpecial = true;
    else if (a == "--remove-after-transfer") o->removeAfter = true;
    else if (a == "--remove-empty-directories") o->removeEmpty = true;
    else if (Starts(a, "--src-base=")) o->srcBase = Arg(a, "--src-base=");
    else if (a == "--overwrite=never") o->overwrite = 1;
    else if (a == "--overwrite=always") o->overwrite = 2;
    else if (a == "--overwrite=diff") o->overwrite = 3;
    else if (a == "--overwrite=older") o->overwrite = 4;
    else if (a == "-o") {
      if (!next(&v)) return *bad = a, false;
      if (v == "Overwrite=diff,Overwrite=older") o->overwrite = 5;
    } else if (a == "-E") {
      if (!next(&v)) return *bad = a, false;
      o->excludes.push_back(v);
    } else if (Starts(a, "-@")) {
      bool ok = false;
      o->range = ParseRange(Arg(a, "-@"), &ok);
      if (!ok) return *bad = a, false;
    }
    else if (Starts(a, "--file-pair-list=")) o->pairList = Arg(a, "--file-pair-list=");
    else if (Starts(a, "--file-list=")) o->fileList = Arg(a, "--file-list=");
    else return *bad = a, false;
  }
  if (o->udpPort == 0) o->udpPort = o->tcpPort;
  return o->mgmtPort != 0;
}

std::vector<std::string> ReadListFile(const std::string& path) {
  std::vector<std::string> lines;
  std::string text;
  if (!orvix::ReadFileText(path, &text)) return lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    i = j + 1;
  }
  return lines;
}

std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const auto slash = s.find_last_of("/\\");
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string RemoteJoin(const std::string& base, const std::string& rel) {
  const char sep = base.find('\\') != std::string::npos ? '\\' : '/';
  std::string r = rel;
  for (char& c : r)
    if (c == '/') c = sep;
  if (base.empty()) return r;
  return (base.back() == '/' || base.back() == '\\') ? base + r : base + sep + r;
}

// A relative path from the service's listing that stays below the destination folder.
bool SafeRelative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    if (part == ".." || part == "." || part.empty()) return false;
    i = j + 1;
  }
  return true;
}

bool MakeLocalFolders(const std::string& folder) {
  if (folder.empty()) return true;
  std::string step;
  size_t i = 0;
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    step = folder.substr(0, j);
    if (!step.empty() && ::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return orvix::IsDirectory(folder);
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class Oxcp {
 public:
  Oxcp(Options o, Secrets secrets)
      : o_(std::move(o)), secrets_(std::move(secrets)), rate_(o_.rate), minRate_(o_.minRate) {}
  ~Oxcp() {
    data_.Close();
    oxtpwire::WipeKeys(&keys_);
    OPENSSL_cleanse(password_.data(), password_.size());
  }
  int Run();
  // Before the process leaves: the engine's loading is joined when it is done anyway.
  void Shutdown();

 private:
  // ---- management connection ----
  std::unique_ptr<MgmtMessage> Msg(int32_t command);
  void AddCounters(MgmtMessage* m);
  bool SendMgmt(const MgmtMessage& m);
  void SendError(int code, const std::string& file, uint64_t written);
  void SendFileError(int code, const std::string& file, const std::string& text);
  void SendStats(int32_t command, const std::string& file, uint64_t size, uint64_t written, uint64_t start);
  // Reads what the manager sent within timeoutMs; false when the management connection is gone.
  bool PollMgmt(int timeoutMs);
  void Handle(const MgmtMessage& m);

  // ---- rate ----
  // Waits until the data link takes more (the engine paces it at the rate; 0 pauses), reading the
  // manager's word meanwhile; false on cancel, a lost manager or a broken link.
  bool Throttle();
  size_t ChunkSize() const;
  void ApplyRate();

  // ---- service ----
  // Signs in to the endpoint; report false keeps a failure from the manager (a retry follows).
  bool ConnectService(bool report = true);
  DataClientFactory EngineFactory();
  // The UDP stream, opened on first need; false (and reported) when it cannot be.
  bool EnsureLink(const std::string& file);
  // -w f: measures the path with probe data over the stream and reports it (event 0).
  bool MeasurePath();
  bool Request(uint8_t type, const std::string& payload, oxtpwire::Frame* answer);
  bool RemoteStat(const std::string& path, uint8_t* kind, uint64_t* size, int64_t* mtime, Owner* owner = nullptr);
  // The endpoint's listing of a remote folder; false when the connection is gone.
  bool RemoteList(const std::string& path, std::vector<Entry>* entries);
  // -R: asks the endpoint to log this session's files in its folder; false (reported) when refused.
  bool StartRemoteLog(bool report = true);
  // --retry-timeout: a lost service connection is opened again until the time is up; false when it
  // could not be (or the job was cancelled meanwhile).
  bool Reconnect();
  // Runs one item, and with --retry-timeout runs it again over a new connection after a loss.
  bool RunItemRetrying(const Item& item);
  bool RemoteDigest(const std::string& path, uint64_t length, std::string* digest);

  // ---- files ----
  // Each returns false when the session cannot go on (it has reported why).
  bool RunItem(const Item& item);
  bool UploadTree(const std::string& local, const std::string& remote);
  bool UploadFile(const std::string& local, const std::string& remote);
  bool DownloadTree(const std::string& remote, const std::string& local);
  bool DownloadFile(const std::string& remote, const std::string& local, uint64_t size, int64_t mtime,
                    const Owner& owner);
  // --precalculate-job-size: counts the files and bytes of the items and reports them (NOTIFICATION).
  bool Precalculate(const std::vector<Item>& items);
  void CountLocal(const std::string& path, uint64_t* files, uint64_t* bytes);
  // The owner flags of a PUT and the ownership a downloaded file is given.
  uint8_t OwnerFlags() const { return (o_.preserveUid ? 1 : 0) | (o_.preserveGid ? 2 : 0); }
  void KeepOwner(int fd, const std::string& file, const Owner& owner);
  // A file that is neither regular nor a folder: skipped with --skip-special-files, else refused.
  bool Special(const std::string& file);
  // Where to start: -1 skip, else the byte offset; digests compare what both ends hold.
  int64_t ResumeOffset(uint64_t srcSize, int64_t srcMtime, bool dstExists, uint64_t dstSize, int64_t dstMtime,
                       const std::string& srcLocal, const std::string& remoteDst);
  bool Excluded(const std::string& name) const;
  bool Lost(const std::string& file, uint64_t written);
  // The manifest's and the log's files (-L, --file-manifest); false (reported) when refused.
  bool OpenOutputs();
  // -L, opened first so that the session's first steps are logged too.
  bool OpenLog();
  void Note(const std::string& line);
  void Log(const std::string& line);
  // A line at debug level (-D gives 1, -DD 2 ...): into the -L log, else to standard error.
  void Debug(int level, const std::string& line);
  // A byte range the file does not hold: refused before anything is written.
  bool RangeBeyond(const std::string& file, uint64_t size);
  // The destination's digest of a whole file equals the source's (before a source is removed).
  bool SameDigest(const std::string& localPath, const std::string& remotePath, uint64_t size);

  Options o_;
  Secrets secrets_;
  int mgmt_ = -1;
  int control_ = -1;
  oxtpwire::DataClient data_;
  oxtpwire::DataLink* link_ = nullptr;
  std::future<DataClientFactory> engine_;
  std::string token_;
  oxtpwire::SessionKeys keys_{};
  oxtpwire::ChannelSeal toService_, fromService_;
  std::string& password_ = secrets_.password;
  bool& havePassword_ = secrets_.havePassword;
  uint64_t rate_;
  uint64_t minRate_;
  std::string adaptive_, priority_;
  std::deque<Item> queue_;
  Range range_;  // of the item being moved
  int manifest_ = -1, log_ = -1;
  std::string manifestFile_;
  bool done_ = false, linger_ = false, cancelled_ = false, mgmtGone_ = false;
  uint64_t transferBytes_ = 0;
  uint64_t attempted_ = 0, passed_ = 0, failed_ = 0, skipped_ = 0;
  uint64_t pathScans_ = 0, scansFailed_ = 0, irregular_ = 0, excluded_ = 0;
  uint64_t preFiles_ = 0, preBytes_ = 0;
  DataClientFactory factory_ = nullptr;
  bool factoryTaken_ = false;
  // Set by Lost when a retry may follow: the loss is reported only when the retries give up.
  bool lostPending_ = false;
  std::string lostFile_;
  uint64_t lostWritten_ = 0;
};

std::unique_ptr<MgmtMessage> Oxcp::Msg(int32_t command) {
  auto m = NewMgmtMessage();
  m->version = 2;
  m->command = command;
  m->Set(kFSessionId, std::to_string(::getpid()).c_str());
  return m;
}

void Oxcp::AddCounters(MgmtMessage* m) {
  m->Set(kFPathScansAttempted, std::to_string(pathScans_).c_str());
  m->Set(kFPathScansFailed, std::to_string(scansFailed_).c_str());
  m->Set(kFPathScansIrregular, std::to_string(irregular_).c_str());
  m->Set(kFPathScansExcluded, std::to_string(excluded_).c_str());
  m->Set(kFTransfersAttempted, std::to_string(attempted_).c_str());
  m->Set(kFTransfersPassed, std::to_string(passed_).c_str());
  m->Set(kFTransfersFailed, std::to_string(failed_).c_str());
  m->Set(kFTransfersSkipped, std::to_string(skipped_).c_str());
}

bool Oxcp::SendMgmt(const MgmtMessage& m) { return mgmt_ >= 0 && MgmtSend(mgmt_, &m) == 0; }

void Oxcp::SendError(int code, const std::string& file, uint64_t written) {
  auto m = Msg(kCmdError);
  m->Set(kFCode, std::to_string(code).c_str());
  m->Set(kFDescription, as_mgmt_err2str(static_cast<uint32_t>(code)));
  if (!file.empty()) m->Set(kFFile, file.c_str());
  m->Set(kFWritten, std::to_string(written).c_str());
  m->Set(kFTransferBytes, std::to_string(transferBytes_).c_str());
  AddCounters(m.get());
  SendMgmt(*m);
}

void Oxcp::Note(const std::string& line) {
  if (manifest_ >= 0) {
    const std::string l = line + "\n";
    if (::write(manifest_, l.data(), l.size()) < 0) {}
  }
}

void Oxcp::Log(const std::string& line) {
  if (log_ < 0) return;
  const std::string l = std::to_string(::getpid()) + " " + line + "\n";
  if (::write(log_, l.data(), l.size()) < 0) {}
}

void Oxcp::Debug(int level, const std::string& line) {
  if (o_.debug < level) return;
  if (log_ >= 0) {
    Log("debug" + std::to_string(level) + ": " + line);
  } else {
    std::fprintf(stderr, "oxcp: %s\n", line.c_str());
  }
}

bool Oxcp::OpenLog() {
  if (!o_.logFolder.empty()) {
    if (!UsableFolder(o_.logFolder) || (log_ = OpenInFolder(o_.logFolder, "oxcp.log", false)) < 0) {
      std::fprintf(stderr, "oxcp: the log folder %s is refused\n", o_.logFolder.c_str());
      SendError(50, "", 0);
      return false;
    }
  }
  return true;
}

bool Oxcp::OpenOutputs() {
  if (o_.manifest) {
    const std::string name = "oxtp-manifest-" + o_.id + ".txt";
    if (o_.id.find('/') != std::string::npos || !UsableFolder(o_.manifestPath) ||
        (manifest_ = OpenInFolder(o_.manifestPath, name, true)) < 0) {
      std::fprintf(stderr, "oxcp: the manifest folder %s is refused\n", o_.manifestPath.c_str());
      Log("manifest folder refused: " + o_.manifestPath);
      SendError(50, "", 0);
      return false;
    }
    manifestFile_ = o_.manifestPath + "/" + name;
  }
  return true;
}

void Oxcp::SendFileError(int code, const std::string& file, const std::string& text) {
  failed_++;
  Note("failed\t" + file + "\t" + std::to_string(code) + "\t" + text);
  Log("file failed: " + file + ": " + text);
  auto m = Msg(kCmdFileError);
  m->Set(kFCode, std::to_string(code).c_str());
  m->Set(kFDescription, text.c_str());
  m->Set(kFFile, file.c_str());
  AddCounters(m.get());
  SendMgmt(*m);
}

void Oxcp::SendStats(int32_t command, const std::string& file, uint64_t size, uint64_t written, uint64_t start) {
  if (command == kCmdStats) Debug(3, file + ": " + std::to_string(written) + " of " + std::to_string(size) + " bytes");
  auto m = Msg(command);
  m->Set(kFFile, file.c_str());
  m->Set(kFSize, std::to_string(size).c_str());
  m->Set(kFWritten, std::to_string(written).c_str());
  m->Set(kFBytescont, std::to_string(written).c_str());
  m->Set(kFStartByte, std::to_string(start).c_str());
  m->Set(kFEndByte, std::to_string(size).c_str());
  m->Set(kFTransferBytes, std::to_string(transferBytes_).c_str());
  m->Set(kFLoss, "0");
  m->Set(kFDelay, "0");
  m->Set(kFRate, std::to_string(rate_).c_str());
  AddCounters(m.get());
  SendMgmt(*m);
}

void Oxcp::ApplyRate() {
  if (!link_) return;
  // Both ends: this side paces what it sends, the endpoint what it sends back. The receiving end
  // sends the repeated loss reports (-X).
  oxtpwire::LinkSharing sharing;
  if (adaptive_ == "Trickle") {
    sharing.policy = kUdxPolicyLow;
  } else if (adaptive_ == "Fixed") {
    sharing.policy = kUdxPolicyFixed;
  } else {
    sharing.policy = priority_ == "1" ? kUdxPolicyHigh : kUdxPolicyFair;
  }
  sharing.minKbps = minRate_;
  sharing.gapReportBytes = o_.repairRequestSize;
  link_->SetSharing(sharing);
  link_->SetRate(rate_);
  link_->SendRate(rate_, &sharing);
}

bool Oxcp::PollMgmt(int timeoutMs) {
  pollfd p{mgmt_, POLLIN, 0};
  int wait = timeoutMs;
  for (;;) {
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return true;
    auto m = NewMgmtMessage();
    const int r = as_mgmt_read_msg(mgmt_, m.get());
    if (r == -1 || r == -2) {
      mgmtGone_ = true;
      return false;
    }
    if (r == 0) Handle(*m);
    std::memset(m->fields[kFPassword], 0, kMgmtFieldSize);
    wait = 0;  // drain whatever else is already there
  }
}

void Oxcp::Handle(const MgmtMessage& m) {
  switch (m.command) {
    case kCmdStart: {
      Item item{m.Get(kFSource), m.Get(kFDestination), Range{}};
      if (m.Has(kFFileBytes)) {
        // "start:end", an end of 0 being the file's end; a range that does not parse fails its file.
        bool ok = false;
        item.range = ParseRange(m.Get(kFFileBytes), &ok);
        if (item.range.set && item.range.end == 0) {
          item.range.end = UINT64_MAX;
          ok = true;
        }
        if (!ok) item.range = Range{true, 1, 0};  // start beyond end: refused as such
      }
      queue_.push_back(std::move(item));
      break;
    }
    case kCmdRate: {
      if (m.Has(kFRate)) rate_ = m.GetU64(kFRate);
      if (m.Has(kFMinRate)) minRate_ = m.GetU64(kFMinRate);
      if (m.Has(kFAdaptive)) adaptive_ = m.Get(kFAdaptive);
      if (m.Has(kFPriority)) priority_ = m.Get(kFPriority);
      Debug(1, "rate " + std::to_string(rate_) + " kbit/s, minimum " + std::to_string(minRate_) + ", " + adaptive_);
      ApplyRate();
      auto n = Msg(kCmdNotification);
      n->Set(kFRate, std::to_string(rate_).c_str());
      n->Set(kFMinRate, std::to_string(minRate_).c_str());
      n->Set(kFAdaptive, adaptive_.c_str());
      n->Set(kFPriority, priority_.c_str());
      SendMgmt(*n);
      break;
    }
    case kCmdCancel:
      cancelled_ = true;
      break;
    case kCmdDone:
      done_ = true;
      linger_ = std::strcmp(m.Get(kFOperation), "Linger") == 0;
      if (!linger_) queue_.clear();
      break;
    case kCmdQueryRsp:
      password_ = m.Get(kFPassword);
      havePassword_ = true;
      break;
    default:
      break;
  }
}

size_t Oxcp::ChunkSize() const {
  const uint64_t bps = rate_ * 1000 / 8;
  return static_cast<size_t>(std::clamp<uint64_t>(bps / 20, kMinChunk, kMaxChunk));
}

bool Oxcp::Throttle() {
  for (;;) {
    if (!PollMgmt(0) || cancelled_) return false;  // the manager's word counts between chunks too
    if (link_->WaitSendable(20)) return true;
    // An endpoint that is gone closes the control connection at once; the stream would take its
    // link check's whole dead time to say so.
    if (link_->Ended() || oxtpwire::ControlGone(control_)) return false;
  }
}

bool Oxcp::ConnectService(bool report) {
  auto fail = [&](int code) {
    if (report) SendError(code, "", 0);
    return false;
  };
  control_ = orvix::ConnectTcp(o_.host, o_.tcpPort, 10000);
  if (control_ < 0) {
    return fail(kConnectError);
  }
  oxtpwire::Frame hello;
  if (!oxtpwire::RecvFrame(control_, &hello) || hello.type != oxtpwire::kHello) {
    return fail(kConnectError);
  }
  Reader r(hello.payload);
  const uint32_t version = r.U32();
  const std::string nonce = r.Str();
  if (!r.ok() || version != oxtpwire::kVersion || nonce.size() != oxtpwire::kNonceSize) {
    return fail(kConnectError);
  }
  const std::string clientNonce = oxtpwire::RandomBytes(oxtpwire::kNonceSize);
  const bool byKey = !o_.keyFile.empty();
  Writer auth;
  auth.Str(o_.user);
  oxtpwire::Ephemeral ephemeral;
  std::string secret;
  if (byKey) {
    // Key sign-in: the signature proves the user, the exchange gives the secret.
    std::string signature;
    if (!ephemeral.ok() ||
        !oxtpwire::SignWithKeyFile(o_.keyFile, oxtpwire::SignInText(nonce, clientNonce, o_.user, ephemeral.Public()),
                                   &signature)) {
      std::fprintf(stderr, "oxcp: no Ed25519 private key in %s\n", o_.keyFile.c_str());
      return fail(kAuthFailure);
    }
    auth.Str("").Str(clientNonce).U8(o_.encrypt ? 1 : 0).U8(1).Str(signature).Str(ephemeral.Public());
  } else {
    std::string mac = oxtpwire::AuthMac(password_, nonce, o_.user);
    auth.Str(mac).Str(clientNonce).U8(o_.encrypt ? 1 : 0).U8(0);
    std::fill(mac.begin(), mac.end(), '\0');
    secret = password_;
  }
  // With --retry-timeout the password signs in again after a lost connection; else it goes now.
  if (o_.retryTimeoutSec == 0) OPENSSL_cleanse(password_.data(), password_.size());
  oxtpwire::Frame answer;
  const bool sent = oxtpwire::SendFrame(control_, oxtpwire::kAuth, auth.Bytes());
  if (!sent || !oxtpwire::RecvFrame(control_, &answer) || answer.type != oxtpwire::kOk) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return fail(kAuthFailure);
  }
  Reader t(answer.payload);
  token_ = t.Str();
  const std::string serverEphemeral = byKey ? t.Str() : std::string();
  if (!t.ok() || token_.size() != oxtpwire::kTokenSize || (byKey && !ephemeral.Shared(serverEphemeral, &secret))) {
    return fail(kConnectError);
  }
  oxtpwire::SessionKeys control{};
  const bool derived = !o_.encrypt || (oxtpwire::DeriveSessionKeys(secret, nonce, clientNonce, o_.user, &keys_) &&
                                       oxtpwire::DeriveControlKeys(secret, nonce, clientNonce, o_.user, &control));
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!derived) {
    return fail(kConnectError);
  }
  if (o_.encrypt) {
    toService_ = oxtpwire::ChannelSeal(control.toService, control.saltToService);
    fromService_ = oxtpwire::ChannelSeal(control.toClient, control.saltToClient);
  }
  oxtpwire::WipeKeys(&control);
  if (!engine_.valid() && !factoryTaken_) engine_ = std::async(std::launch::async, &LoadEngine);
  Debug(1, "signed in to " + o_.host + ":" + std::to_string(o_.tcpPort) + " as " + o_.user + (byKey ? " with a key" : "") +
               (o_.encrypt ? ", enciphered" : ", in the clear"));
  return true;
}

DataClientFactory Oxcp::EngineFactory() {
  if (!factoryTaken_ && engine_.valid()) {
    factory_ = engine_.get();
    factoryTaken_ = true;
  }
  return factory_;
}

void Oxcp::Shutdown() {
  if (engine_.valid() && engine_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) engine_.get();
}

bool Oxcp::MeasurePath() {
  if (!EnsureLink("")) return false;
  // Half a second at the target rate, within 256 KiB and 8 MiB.
  const uint64_t bytes = std::clamp<uint64_t>(rate_ * 1000 / 8 / 2, 256 * 1024, 8 * 1024 * 1024);
  const uint64_t kbps = link_->Probe(bytes, 10000);
  auto n = Msg(kCmdNotification);
  n->Set(kFBWMeasurement, std::to_string(kbps).c_str());
  n->Set(kFRate, std::to_string(rate_).c_str());
  n->Set(kFMinRate, std::to_string(minRate_).c_str());
  n->Set(kFAdaptive, adaptive_.c_str());
  n->Set(kFPriority, priority_.c_str());
  return SendMgmt(*n);
}

bool Oxcp::EnsureLink(const std::string& file) {
  if (link_) return true;
  std::string reason = "the UDP engine cannot be loaded";
  const DataClientFactory factory = EngineFactory();
  // The engine takes datagrams of 576 to 1500 bytes; -Z outside that is brought inside it.
  const int datagram = o_.datagramSize ? static_cast<int>(std::clamp<uint32_t>(o_.datagramSize, 576, 1500)) : 0;
  if (datagram != static_cast<int>(o_.datagramSize)) Debug(1, "datagram size " + std::to_string(datagram) + " bytes");
  link_ = factory ? data_.Connect(factory, o_.host, o_.udpPort, o_.encrypt ? &keys_ : nullptr, token_, kDataConnectMs,
                                  &reason, datagram, o_.ipv6)
                  : nullptr;
  oxtpwire::WipeKeys(&keys_);
  if (!link_) {
    std::fprintf(stderr, "oxcp: no data stream to %s:%u: %s\n", o_.host.c_str(), o_.udpPort, reason.c_str());
    SendError(14, file, 0);
    return false;
  }
  ApplyRate();
  return true;
}

bool Oxcp::Request(uint8_t type, const std::string& payload, oxtpwire::Frame* answer) {
  return oxtpwire::SendFrame(control_, type, payload) && oxtpwire::RecvFrame(control_, answer);
}

bool Oxcp::RemoteStat(const std::string& path, uint8_t* kind, uint64_t* size, int64_t* mtime, Owner* owner) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kStat, Writer().Str(path).Bytes(), &a)) return false;
  if (a.type != oxtpwire::kOk) {
    *kind = oxtpwire::kNone;
    return true;
  }
  Reader r(a.payload);
  *kind = r.U8();
  *size = r.U64();
  *mtime = r.I64();
  const uint32_t uid = r.U32(), gid = r.U32();
  if (owner) *owner = Owner{uid, gid};
  return r.ok();
}

bool Oxcp::RemoteList(const std::string& path, std::vector<Entry>* entries) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kList, Writer().Str(path).Bytes(), &a) || a.type != oxtpwire::kOk) return false;
  Reader r(a.payload);
  const uint32_t count = r.U32();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    Entry e;
    e.rel = r.Str();
    e.kind = r.U8();
    e.size = r.U64();
    e.mtime = r.I64();
    e.owner.uid = r.U32();
    e.owner.gid = r.U32();
    if (r.ok()) entries->push_back(std::move(e));
  }
  return true;
}

bool Oxcp::StartRemoteLog(bool report) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kLogDir, Writer().Str(o_.remoteLogFolder).Bytes(), &a)) {
    if (report) SendError(kConnectionLost, "", 0);
    return false;
  }
  if (a.type == oxtpwire::kOk) {
    Debug(1, "the endpoint logs this session in " + o_.remoteLogFolder);
    return true;
  }
  Reader r(a.payload);
  const uint32_t code = r.U32();
  std::fprintf(stderr, "oxcp: the remote log folder %s is refused: %s\n", o_.remoteLogFolder.c_str(), r.Str().c_str());
  if (report) SendError(static_cast<int>(code ? code : 50), "", 0);
  return false;
}

void Oxcp::KeepOwner(int fd, const std::string& file, const Owner& owner) {
  if (OwnerFlags() == 0) return;
  if (::fchown(fd, o_.preserveUid ? static_cast<uid_t>(owner.uid) : static_cast<uid_t>(-1),
               o_.preserveGid ? static_cast<gid_t>(owner.gid) : static_cast<gid_t>(-1)) != 0) {
    // As any copy made without the right to give files away: the file keeps this user as its owner.
    Debug(1, "the owner of " + file + " cannot be kept: " + std::strerror(errno));
  }
}

bool Oxcp::Special(const std::string& file) {
  irregular_++;
  if (o_.skipSpecial) {
    Debug(2, "special file skipped: " + file);
    return true;
  }
  attempted_++;
  SendFileError(21, file, as_mgmt_err2str(21));
  return true;
}

void Oxcp::CountLocal(const std::string& path, uint64_t* files, uint64_t* bytes) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode) && !o_.skipSpecial && ::stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    ++*files;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t end = range_.set && range_.end != UINT64_MAX ? std::min(range_.end, size) : size;
    *bytes += range_.set ? (end > range_.start ? end - range_.start : 0) : size;
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && !Excluded(n)) names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) CountLocal(path + "/" + n, files, bytes);
}

bool Oxcp::Precalculate(const std::vector<Item>& items) {
  for (const Item& item : items) {
    range_ = item.range.set ? item.range : o_.range;
    uint64_t files = 0, bytes = 0;
    if (!o_.recv) {
      CountLocal(item.src, &files, &bytes);
    } else {
      uint8_t kind = 0;
      uint64_t size = 0;
      int64_t mtime = 0;
      if (!RemoteStat(item.src, &kind, &size, &mtime)) {
        SendError(kConnectionLost, item.src, 0);
        return false;
      }
      if (kind == oxtpwire::kFile) {
        files = 1;
        const uint64_t end = range_.set && range_.end != UINT64_MAX ? std::min(range_.end, size) : size;
        bytes = range_.set ? (end > range_.start ? end - range_.start : 0) : size;
      } else if (kind == oxtpwire::kFolder) {
        std::vector<Entry> entries;
        if (!RemoteList(item.src, &entries)) {
          SendError(kConnectionLost, item.src, 0);
          return false;
        }
        for (const Entry& e : entries)
          if (e.kind == oxtpwire::kFile && SafeRelative(e.rel) && !Excluded(BaseName(e.rel))) files++, bytes += e.size;
      }
    }
    preFiles_ += files;
    preBytes_ += bytes;
  }
  Debug(1, "to move: " + std::to_string(preFiles_) + " files, " + std::to_string(preBytes_) + " bytes");
  auto n = Msg(kCmdNotification);
  n->Set(kFPreTransferFiles, std::to_string(preFiles_).c_str());
  n->Set(kFPreTransferBytes, std::to_string(preBytes_).c_str());
  n->Set(kFRate, std::to_string(rate_).c_str());
  n->Set(kFMinRate, std::to_string(minRate_).c_str());
  n->Set(kFAdaptive, adaptive_.c_str());
  n->Set(kFPriority, priority_.c_str());
  return SendMgmt(*n);
}

bool Oxcp::RemoteDigest(const std::string& path, uint64_t length, std::string* digest) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kDigest, Writer().Str(path).U64(length).Bytes(), &a) || a.type != oxtpwire::kOk) return false;
  Reader r(a.payload);
  *digest = r.Str();
  return r.ok();
}

bool Oxcp::Excluded(const std::string& name) const {
  for (const std::string& pattern : o_.excludes)
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

bool Oxcp::SameDigest(const std::string& localPath, const std::string& remotePath, uint64_t size) {
  std::string local, remote;
  return oxtpwire::FileDigest(localPath, size, &local) && RemoteDigest(remotePath, size, &remote) && local == remote;
}

bool Oxcp::RangeBeyond(const std::string& file, uint64_t size) {
  if (!range_.set || (range_.start <= range_.end && (range_.end == UINT64_MAX ? range_.start <= size : range_.end <= size)))
    return false;
  std::fprintf(stderr, "oxcp: byte range %llu:%llu beyond %s (%llu bytes) refused\n",
               static_cast<unsigned long long>(range_.start), static_cast<unsigned long long>(range_.end), file.c_str(),
               static_cast<unsigned long long>(size));
  SendFileError(8, file, "Byte range beyond the file");
  return true;
}

bool Oxcp::Lost(const std::string& file, uint64_t written) {
  if (cancelled_) {
    SendError(kCancelled, file, written);
  } else if (o_.retryTimeoutSec > 0 && !mgmtGone_) {
    lostPending_ = true;  // RunItemRetrying connects again or reports it
    lostFile_ = file;
    lostWritten_ = written;
  } else {
    SendError(kConnectionLost, file, written);
  }
  return false;
}

bool Oxcp::Reconnect() {
  const auto deadline = Clock::now() + std::chrono::seconds(o_.retryTimeoutSec);
  Debug(1, "the connection to the service is lost; trying again for " + std::to_string(o_.retryTimeoutSec) + " s");
  data_.Close();
  link_ = nullptr;
  orvix::CloseSocket(control_);
  control_ = -1;
  for (int attempt = 1; Clock::now() < deadline; ++attempt) {
    if (!PollMgmt(0) || cancelled_) return false;
    if (ConnectService(false) && (o_.remoteLogFolder.empty() || StartRemoteLog(false))) {
      Debug(1, "connected again after " + std::to_string(attempt) + " attempts");
      return true;
    }
    orvix::CloseSocket(control_);
    control_ = -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0 && !PollMgmt(static_cast<int>(std::min<int64_t>(left, 250)))) return false;
  }
  return false;
}

bool Oxcp::RunItemRetrying(const Item& item) {
  for (;;) {
    // A retried item is walked again: what it already moved is skipped then, not counted twice.
    const uint64_t attempted = attempted_, scans = pathScans_, scansFailed = scansFailed_, irregular = irregular_,
                   excluded = excluded_;
    lostPending_ = false;
    if (RunItem(item)) return true;
    if (!lostPending_) return false;  // reported already
    lostPending_ = false;
    if (!Reconnect()) {
      SendError(cancelled_ ? kCancelled : kConnectionLost, lostFile_, lostWritten_);
      return false;
    }
    attempted_ = attempted, pathScans_ = scans, scansFailed_ = scansFailed, irregular_ = irregular, excluded_ = excluded;
  }
}

int64_t Oxcp::ResumeOffset(uint64_t srcSize, int64_t srcMtime, bool dstExists, uint64_t dstSize, int64_t dstMtime,
                           const std::string& localPath, const std::string& remotePath) {
  if (!dstExists) return 0;
  switch (o_.overwrite) {
    case 1: return -1;
    case 2: return 0;
    case 4: return srcMtime > dstMtime ? 0 : -1;
    default: break;
  }
  if (o_.resume == 0) return 0;  // -k0: what is there is never trusted, the file goes again whole
  // diff: the same content is skipped, a shorter copy with the same beginning is continued.
  auto sameBeginning = [&](uint64_t length) {
    if (o_.resume < 2) return true;  // sizes alone decide at levels 0 and 1
    std::string local, remote;
    return oxtpwire::FileDigest(localPath, length, &local) && RemoteDigest(remotePath, length, &remote) && local == remote;
  };
  if (dstSize == srcSize) {
    if (sameBeginning(srcSize)) return -1;
    return o_.overwrite == 5 && srcMtime <= dstMtime ? -1 : 0;
  }
  if (dstSize < srcSize && o_.resume >= 1) {
    const uint64_t have = dstSize;
    // Only bytes both ends hold can be compared: the local file's beginning against the remote copy.
    if (sameBeginning(have)) return static_cast<int64_t>(have);
  }
  return 0;
}

bool Oxcp::UploadFile(const std::string& local, const std::string& remote) {
  attempted_++;
  struct stat st{};
  if (::stat(local.c_str(), &st) != 0) {
    SendFileError(kNoSuchFile, local, as_mgmt_err2str(kNoSuchFile));
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    // Never opened: a pipe would hold the session until something wrote to it.
    attempted_--;
    return Special(local);
  }
  if (RangeBeyond(local, static_cast<uint64_t>(st.st_size))) return true;
  const bool crypt = o_.fileCrypt == 1;
  if (crypt && range_.set) {
    SendFileError(50, local, "A byte range of a file stored enciphered");
    return true;
  }
  // With a byte range the file ends, for this transfer, where the range does.
  const uint64_t plainSize = range_.set && range_.end != UINT64_MAX ? range_.end : static_cast<uint64_t>(st.st_size);
  // Enciphered, the far end holds the stored form: its size is what moves and what resumes never see.
  const uint64_t size = crypt ? oxtpwire::CryptStoredSize(plainSize) : plainSize;
  uint8_t kind = 0;
  uint64_t rsize = 0;
  int64_t rmtime = 0;
  if (!RemoteStat(remote, &kind, &rsize, &rmtime)) return Lost(local, 0);
  if (kind == oxtpwire::kFolder) {
    SendFileError(6, local, as_mgmt_err2str(6));
    return true;
  }
  int64_t offset = range_.set ? static_cast<int64_t>(range_.start)
                              : ResumeOffset(size, st.st_mtime, kind == oxtpwire::kFile, rsize, rmtime, local, remote);
  if (crypt && offset > 0) offset = 0;  // an enciphered copy is never continued: it goes again whole
  if (offset < 0) {
    Debug(2, "already there, skipped: " + local);
    skipped_++;
    SendStats(kCmdStats, local, size, size, size);
    SendStats(kCmdStop, local, size, size, size);
    return true;
  }
  if (offset > 0) Debug(2, "resuming " + local + " at byte " + std::to_string(offset));
  const int fd = oxtpwire::OpenRegularForReading(local);
  if (fd < 0) {
    SendFileError(5, local, as_mgmt_err2str(5));
    return true;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  const bool inlined = size - start <= oxtpwire::kInlineMax;
  if (!inlined && !EnsureLink(local)) {
    ::close(fd);
    return false;
  }
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kPut,
               Writer().Str(remote).U64(start).I64(o_.preserveTimes ? st.st_mtime : 0).U8(o_.createDest ? 1 : 0)
                   .U8(inlined ? 1 : 0).U32(o_.writeBlock).U8(OwnerFlags()).U32(st.st_uid).U32(st.st_gid).Bytes(),
               &a)) {
    ::close(fd);
    return Lost(local, start);
  }
  if (a.type != oxtpwire::kOk) {
    ::close(fd);
    Reader r(a.payload);
    const uint32_t code = r.U32();
    SendFileError(static_cast<int>(code ? code : 36), local, r.Str());
    return true;
  }
  SendStats(kCmdStats, local, size, start, start);
  uint64_t pos = start;
  auto lastStats = Clock::now();
  std::string buf;
  std::string sealed;
  oxtpwire::FileSealer sealer;
  std::string cryptHeader;
  uint64_t plainPos = 0;
  if (crypt && !sealer.Start(secrets_.filePass, &cryptHeader)) {
    ::close(fd);
    SendError(48, local, 0);
    return false;
  }
  while (pos < size) {
    // -g sets each read's size (at most a chunk); else a file that goes inline is read at once.
    const uint64_t piece = o_.readBlock ? std::min<uint64_t>(o_.readBlock, kMaxChunk) : inlined ? size : ChunkSize();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - pos));
    if (!(inlined ? PollMgmt(0) && !cancelled_ : Throttle())) {
      ::close(fd);
      return Lost(local, pos);
    }
    ssize_t got;
    if (crypt) {
      // One chunk of the file a pass, sealed; the header goes before the first.
      std::string plain(static_cast<size_t>(std::min<uint64_t>(oxtpwire::kCryptChunk, plainSize - plainPos)), '\0');
      const ssize_t r = plain.empty() ? 0 : ::pread(fd, plain.data(), plain.size(), static_cast<off_t>(plainPos));
      got = r == static_cast<ssize_t>(plain.size()) ? 0 : -1;
      if (got == 0) {
        plainPos += plain.size();
        got = sealer.SealChunk(plain, plainPos == plainSize, &buf) ? 1 : -1;
        OPENSSL_cleanse(plain.data(), plain.size());
      }
      if (got > 0) {
        if (pos == 0) buf.insert(0, cryptHeader);
        got = static_cast<ssize_t>(buf.size());
      }
    } else {
      buf.resize(n);
      got = ::pread(fd, buf.data(), n, static_cast<off_t>(pos));
    }
    if (got <= 0) {
      ::close(fd);
      SendError(35, local, pos);
      return false;
    }
    buf.resize(static_cast<size_t>(got));
    if (inlined ? !(toService_.SealFrame(oxtpwire::kData, buf, &sealed) && oxtpwire::SendFrame(control_, oxtpwire::kData, sealed))
                : !link_->Send(oxtpwire::kData, buf)) {
      ::close(fd);
      return Lost(local, pos);
    }
    pos += static_cast<uint64_t>(got);
    transferBytes_ += static_cast<uint64_t>(got);
    if (Clock::now() - lastStats > std::chrono::milliseconds(100)) {
      SendStats(kCmdStats, local, size, pos, start);
      lastStats = Clock::now();
    }
  }
  ::close(fd);
  const std::string end = Writer().U64(pos).Bytes();
  const bool endSent = inlined ? toService_.SealFrame(oxtpwire::kEnd, end, &sealed) && oxtpwire::SendFrame(control_, oxtpwire::kEnd, sealed)
                               : link_->Send(oxtpwire::kEnd, end);
  if (!endSent || !oxtpwire::RecvFrame(control_, &a)) return Lost(local, pos);
  if (a.type != oxtpwire::kOk) {
    Reader r(a.payload);
    SendError(static_cast<int>(r.U32()), local, pos);
    return false;
  }
  passed_++;
  Note("passed\t" + local + "\t" + remote + "\t" + std::to_string(pos - start));
  Log("file passed: " + local);
  SendStats(kCmdStop, local, size, pos, start);
  // The source goes only once the destination holds the same bytes (an enciphered copy cannot be
  // compared, so its source stays).
  if (o_.removeAfter && !crypt && SameDigest(local, remote, size)) ::unlink(local.c_str());
  return true;
}

bool Oxcp::UploadTree(const std::string& local, const std::string& remote) {
  struct stat st{};
  pathScans_++;
  if (::lstat(local.c_str(), &st) != 0) {
    attempted_++;
    scansFailed_++;
    SendFileError(kNoSuchFile, local, as_mgmt_err2str(kNoSuchFile));
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link is followed (UploadFile refuses what it leads to unless that is a regular file), except
    // that --skip-special-files leaves links out too.
    if (!S_ISREG(st.st_mode) && (o_.skipSpecial || !S_ISLNK(st.st_mode))) return Special(local);
    return UploadFile(local, remote);
  }
  DIR* d = ::opendir(local.c_str());
  if (!d) {
    attempted_++;
    scansFailed_++;
    SendFileError(5, local, as_mgmt_err2str(5));
    return true;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (Excluded(n)) {
      excluded_++;
      Debug(2, "excluded: " + local + "/" + n);
      continue;
    }
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    oxtpwire::Frame a;
    if (!Request(oxtpwire::kMkdir, Writer().Str(remote).Bytes(), &a)) return Lost(local, 0);
    return true;
  }
  for (const std::string& n : names) {
    const std::string child = local + "/" + n;
    if (!UploadTree(child, RemoteJoin(remote, n))) return false;
    // Only sources removed after their verified transfer can have emptied a folder; rmdir leaves one
    // that still holds anything. The folder the job named stays.
    if (o_.removeAfter && o_.removeEmpty) {
      struct stat cs{};
      if (::lstat(child.c_str(), &cs) == 0 && S_ISDIR(cs.st_mode)) ::rmdir(child.c_str());
    }
  }
  return true;
}

bool Oxcp::DownloadFile(const std::string& remote, const std::string& local, uint64_t size, int64_t mtime,
                        const Owner& owner) {
  attempted_++;
  const std::string parent = ParentOf(local);
  if (!parent.empty() && !orvix::IsDirectory(parent) && !(o_.createDest && MakeLocalFolders(parent))) {
    SendFileError(kNoSuchFile, remote, as_mgmt_err2str(kNoSuchFile));
    return true;
  }
  struct stat st{};
  const bool exists = ::stat(local.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    SendFileError(7, remote, as_mgmt_err2str(7));
    return true;
  }
  if (RangeBeyond(remote, size)) return true;
  const uint64_t end = range_.set && range_.end != UINT64_MAX ? range_.end : 0;  // 0: to the end
  // For a download the local partial copy is the destination: compare it with the remote beginning.
  int64_t offset = range_.set ? static_cast<int64_t>(range_.start) : 0;
  if (exists && !range_.set) {
    switch (o_.overwrite) {
      case 1: offset = -1; break;
      case 2: offset = 0; break;
      case 4: offset = mtime > st.st_mtime ? 0 : -1; break;
      default: {
        if (o_.resume == 0) break;  // -k0: the whole file again
        const uint64_t have = static_cast<uint64_t>(st.st_size);
        auto same = [&](uint64_t length) {
          if (o_.resume < 2) return true;
          std::string l, r;
          return oxtpwire::FileDigest(local, length, &l) && RemoteDigest(remote, length, &r) && l == r;
        };
        if (have == size) {
          offset = same(size) ? -1 : ((o_.overwrite == 5 && mtime <= st.st_mtime) ? -1 : 0);
        } else if (have < size && o_.resume >= 1 && same(have)) {
          offset = static_cast<int64_t>(have);
        }
        break;
      }
    }
  }
  const bool crypt = o_.fileCrypt == 2;
  if (crypt && range_.set) {
    SendFileError(50, remote, "A byte range of a file stored enciphered");
    return true;
  }
  if (crypt && offset > 0) offset = 0;  // deciphered copies are made whole or not at all
  if (offset > 0) Debug(2, "resuming " + remote + " at byte " + std::to_string(offset));
  if (offset < 0) {
    Debug(2, "already there, skipped: " + remote);
    skipped_++;
    SendStats(kCmdStats, remote, size, size, size);
    SendStats(kCmdStop, remote, size, size, size);
    return true;
  }
  // Deciphered text goes to a file of its own that becomes the target only once the whole file opened:
  // a wrong passphrase or a damaged file leaves no partial plaintext behind.
  struct PartGuard {
    std::string path;
    ~PartGuard() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } part;
  const std::string writePath = crypt ? local + ".oxfc-part" : local;
  if (crypt) {
    ::unlink(writePath.c_str());
    part.path = writePath;
  }
  const int fd = ::open(writePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (crypt ? O_EXCL : 0), crypt ? 0600 : 0644);
  if (fd < 0 || ::ftruncate(fd, offset) != 0) {
    if (fd >= 0) ::close(fd);
    SendFileError(errno == ENOSPC ? 25 : 5, remote, as_mgmt_err2str(errno == ENOSPC ? 25 : 5));
    return true;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  const bool inlined = (end ? end : size) - start <= oxtpwire::kInlineMax;
  if (!inlined && !EnsureLink(remote)) {
    ::close(fd);
    return false;
  }
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kGet, Writer().Str(remote).U64(start).U8(inlined ? 1 : 0).U64(end).U32(o_.readBlock).Bytes(), &a)) {
    ::close(fd);
    return Lost(remote, start);
  }
  if (a.type != oxtpwire::kOk) {
    ::close(fd);
    Reader r(a.payload);
    const uint32_t code = r.U32();
    SendFileError(static_cast<int>(code ? code : 35), remote, r.Str());
    return true;
  }
  {
    Reader r(a.payload);
    size = r.U64();
  }
  SendStats(kCmdStats, remote, size, start, start);
  uint64_t pos = start;
  // Verified data gathered for a full write block still reaches the file when the transfer stops, so
  // that a resume finds it.
  oxtpwire::BlockWriter writer(fd, crypt ? 0 : start, std::min(o_.writeBlock, oxtpwire::kMaxBlock));
  auto closeFile = [&] {
    writer.Flush();
    ::close(fd);
  };
  oxtpwire::FileOpener opener(size);
  uint64_t plainPos = 0;
  auto lastStats = Clock::now();
  for (;;) {
    // The endpoint paces what it sends at the rate this side asked for.
    if (!PollMgmt(0) || cancelled_) {
      closeFile();
      return Lost(remote, pos);
    }
    oxtpwire::Frame f;
    if (inlined) {
      std::string body;
      if (!oxtpwire::RecvFrame(control_, &f)) {
        closeFile();
        return Lost(remote, pos);
      }
      if (!fromService_.OpenFrame(f.type, f.payload, &body)) {
        // Nothing that fails authentication is written; the connection cannot be trusted further.
        ::close(fd);
        std::fprintf(stderr, "oxcp: inline data from the endpoint fails authentication\n");
        SendError(16, remote, pos);
        return false;
      }
      f.payload.swap(body);
    } else {
      const int got = link_->Recv(&f, 50);
      if (got == 0 && !oxtpwire::ControlGone(control_)) continue;
      if (got <= 0) {
        closeFile();
        return Lost(remote, pos);
      }
    }
    if (f.type == oxtpwire::kEnd) {
      Reader e(f.payload);
      if (e.U64() != pos || !e.ok()) {
        ::close(fd);
        SendError(35, remote, pos);
        return false;
      }
      if (crypt && opener.Finish() != oxtpwire::FileOpener::kOk) {
        ::close(fd);
        SendFileError(48, remote, as_mgmt_err2str(48));
        return true;
      }
      break;
    }
    if (f.type != oxtpwire::kData || f.payload.size() > size - pos) {
      // More than the file holds is never written.
      ::close(fd);
      SendError(35, remote, pos);
      return false;
    }
    std::string opened;
    if (crypt) {
      const auto result = opener.Feed(secrets_.filePass, f.payload.data(), f.payload.size(), &opened);
      if (result == oxtpwire::FileOpener::kBadPassphrase || result == oxtpwire::FileOpener::kDamaged) {
        ::close(fd);
        const int code = result == oxtpwire::FileOpener::kBadPassphrase ? 49 : 48;
        SendFileError(code, remote, as_mgmt_err2str(static_cast<uint32_t>(code)));
        return true;  // the session goes on; the guard removes what was written
      }
    }
    const std::string& out = crypt ? opened : f.payload;
    if (!writer.Write(out.data(), out.size())) {
      ::close(fd);
      SendError(36, remote, pos);
      return false;
    }
    if (crypt) OPENSSL_cleanse(opened.data(), opened.size());
    plainPos += out.size();
    pos += f.payload.size();
    transferBytes_ += f.payload.size();
    if (Clock::now() - lastStats > std::chrono::milliseconds(100)) {
      SendStats(kCmdStats, remote, size, pos, start);
      lastStats = Clock::now();
    }
  }
  if (!writer.Flush()) {
    ::close(fd);
    SendError(36, remote, pos);
    return false;
  }
  KeepOwner(fd, local, owner);
  if (o_.preserveTimes && mtime > 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ::futimens(fd, times);
  }
  ::close(fd);
  if (crypt) {
    if (::rename(writePath.c_str(), local.c_str()) != 0) {
      SendFileError(36, remote, as_mgmt_err2str(36));
      return true;
    }
    part.path.clear();
  }
  passed_++;
  Note("passed\t" + remote + "\t" + local + "\t" + std::to_string(pos - start));
  Log("file passed: " + remote);
  SendStats(kCmdStop, remote, size, pos, start);
  if (o_.removeAfter && !crypt && SameDigest(local, remote, size)) {
    oxtpwire::Frame a;
    if (!Request(oxtpwire::kRemove, Writer().Str(remote).Bytes(), &a)) return Lost(remote, pos);
  }
  return true;
}

bool Oxcp::DownloadTree(const std::string& remote, const std::string& local) {
  uint8_t kind = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  Owner owner;
  pathScans_++;
  if (!RemoteStat(remote, &kind, &size, &mtime, &owner)) return Lost(remote, 0);
  if (kind == oxtpwire::kNone) {
    attempted_++;
    scansFailed_++;
    SendFileError(kNoSuchFile, remote, as_mgmt_err2str(kNoSuchFile));
    return true;
  }
  if (kind == oxtpwire::kSpecial) return Special(remote);
  if (kind == oxtpwire::kFile) return DownloadFile(remote, local, size, mtime, owner);
  std::vector<Entry> entries;
  if (!RemoteList(remote, &entries)) return Lost(remote, 0);
  if (!MakeLocalFolders(local)) {
    attempted_++;
    SendFileError(5, remote, as_mgmt_err2str(5));
    return true;
  }
  std::vector<std::string> folders;
  for (const Entry& e : entries) {
    pathScans_++;
    // The service's names never decide where outside the destination a file goes.
    if (!SafeRelative(e.rel)) {
      attempted_++;
      SendFileError(41, RemoteJoin(remote, e.rel), as_mgmt_err2str(41));
      continue;
    }
    // An excluded folder leaves out everything below it, as on the way up, where what is below it
    // is never looked at (and so not counted).
    bool excluded = false, below = false;
    for (size_t at = 0; at <= e.rel.size() && !excluded;) {
      size_t slash = e.rel.find('/', at);
      if (slash == std::string::npos) slash = e.rel.size();
      excluded = Excluded(e.rel.substr(at, slash - at));
      below = excluded && slash < e.rel.size();
      at = slash + 1;
    }
    if (excluded) {
      if (!below) {
        excluded_++;
        Debug(2, "excluded: " + RemoteJoin(remote, e.rel));
      }
      continue;
    }
    const std::string target = local + "/" + e.rel;
    if (e.kind == oxtpwire::kFolder) {
      MakeLocalFolders(target);
      folders.push_back(RemoteJoin(remote, e.rel));
    } else if (e.kind == oxtpwire::kSpecial) {
      Special(RemoteJoin(remote, e.rel));
    } else if (!DownloadFile(RemoteJoin(remote, e.rel), target, e.size, e.mtime, e.owner)) {
      return false;
    }
  }
  // Deepest first; the endpoint removes a folder only when it is empty.
  if (o_.removeAfter && o_.removeEmpty) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      oxtpwire::Frame a;
      if (!Request(oxtpwire::kRemove, Writer().Str(*it).Bytes(), &a)) return Lost(remote, 0);
    }
  }
  return true;
}

bool Oxcp::RunItem(const Item& item) {
  range_ = item.range.set ? item.range : o_.range;
  if (o_.recv) return DownloadTree(item.src, item.dst);
  return UploadTree(item.src, item.dst);
}

int Oxcp::Run() {
  mgmt_ = orvix::ConnectTcp("127.0.0.1", o_.mgmtPort, 5000);
  if (mgmt_ < 0) {
    std::fprintf(stderr, "oxcp: cannot reach the manager on port %u\n", o_.mgmtPort);
    return 1;
  }
  std::string& key = secrets_.mgmtKey;
  {
    auto init = Msg(kCmdInit);
    init->Set(kFUserStr, o_.id.c_str());
    init->Set(kFPassword, key.c_str());
    std::fill(key.begin(), key.end(), '\0');
    const bool ok = SendMgmt(*init);
    std::memset(init->fields[kFPassword], 0, kMgmtFieldSize);
    if (!ok) return 1;
  }
  if (!OpenLog()) return 1;
  if (!havePassword_ && o_.keyFile.empty()) {
    auto q = Msg(kCmdQuery);
    q->Set(kFQuery, "PASSWORD");
    q->Set(kFUserStr, o_.id.c_str());
    if (!SendMgmt(*q)) return 1;
    for (int i = 0; i < 300 && !havePassword_ && !cancelled_; ++i)
      if (!PollMgmt(100)) return 1;
    if (cancelled_) {
      SendError(kCancelled, "", 0);
      return 1;
    }
    if (!havePassword_) {
      SendError(kAuthFailure, "", 0);
      return 1;
    }
  }
  if (!ConnectService()) return 1;
  if (!o_.remoteLogFolder.empty() && !StartRemoteLog()) return 1;

  if (o_.fileCrypt != 0 && secrets_.filePass.empty()) {
    SendError(50, "", 0);  // stored enciphered without a passphrase: nothing could be read back
    return 1;
  }
  adaptive_ = o_.policy == "fixed" ? "Fixed" : o_.policy == "low" ? "Trickle" : "Adaptive";
  priority_ = (o_.policy == "fixed" || o_.policy == "high") ? "1" : "2";
  std::vector<Item> items;
  std::vector<std::string> outsideBase;
  if (!o_.pairList.empty()) {
    const std::vector<std::string> lines = ReadListFile(o_.pairList);
    for (size_t i = 0; i + 1 < lines.size(); i += 2) items.push_back(Item{lines[i], lines[i + 1], Range{}});
  } else if (!o_.fileList.empty()) {
    for (const std::string& l : ReadListFile(o_.fileList)) {
      if (l.empty()) continue;
      // Below --src-base a source keeps its relative path; a source outside the base is refused.
      std::string rel = BaseName(l);
      if (!o_.srcBase.empty()) {
        std::string base = o_.srcBase;
        while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
        std::string under = l.size() > base.size() + 1 && l.compare(0, base.size(), base) == 0 &&
                                    (l[base.size()] == '/' || l[base.size()] == '\\')
                                ? l.substr(base.size() + 1)
                                : std::string();
        for (char& ch : under)
          if (ch == '\\') ch = '/';
        if (!SafeRelative(under)) {
          outsideBase.push_back(l);  // reported once the session is up
          continue;
        }
        rel = under;
      }
      items.push_back(Item{l, o_.recv ? o_.destination + "/" + rel : RemoteJoin(o_.destination, rel), Range{}});
    }
  }
  {
    auto s = Msg(kCmdSession);
    s->Set(kFUserStr, o_.id.c_str());
    s->Set(kFUser, o_.user.c_str());
    s->Set(kFHost, o_.host.c_str());
    s->Set(kFDirection, o_.recv ? "Receive" : "Send");
    s->Set(kFRate, std::to_string(rate_).c_str());
    s->Set(kFMinRate, std::to_string(minRate_).c_str());
    s->Set(kFEncryption, o_.encrypt ? "Yes" : "No");
    s->Set(kFAdaptive, adaptive_.c_str());
    s->Set(kFPriority, priority_.c_str());
    s->Set(kFRemote, "No");
    s->Set(kFPort, std::to_string(o_.tcpPort).c_str());
    s->Set(kFSource, items.empty() ? "" : items.front().src.c_str());
    s->Set(kFDestination, o_.destination.c_str());
    s->Set(kFCookie, secrets_.cookie.c_str());
    s->Set(kFToken, secrets_.token.c_str());
    if (!SendMgmt(*s)) return 1;
  }
  if (!OpenOutputs()) return 1;
  for (const std::string& l : outsideBase) {
    attempted_++;
    SendFileError(41, l, "Source outside --src-base");
  }
  if (o_.measure && !MeasurePath()) return 1;
  if (o_.precalculate && !o_.keepalive && !Precalculate(items)) return 1;
  if (!o_.keepalive) {
    if (items.empty() && outsideBase.empty()) {
      SendError(kNothing, "", 0);
      return 1;
    }
    for (const Item& item : items) {
      if (!PollMgmt(0)) return 1;
      if (cancelled_) {
        SendError(kCancelled, item.src, 0);
        return 1;
      }
      if (!RunItemRetrying(item)) return 1;
    }
  } else {
    // A persistent session: paths arrive by START until DONE; CANCEL ends it at once.
    for (;;) {
      // Idle: wait for the next word; with DONE in and nothing queued the session ends at once.
      if (!PollMgmt(queue_.empty() && !done_ ? 200 : 0)) return 1;
      if (cancelled_) {
        SendError(kCancelled, "", 0);
        return 1;
      }
      if (!queue_.empty()) {
        if (o_.precalculate) {
          // The paths that arrived so far are counted before the first of them moves.
          std::vector<Item> fresh;
          for (Item& queued : queue_)
            if (!queued.counted) queued.counted = true, fresh.push_back(queued);
          if (!fresh.empty() && !Precalculate(fresh)) return 1;
        }
        const Item item = queue_.front();
        queue_.pop_front();
        if (!RunItemRetrying(item)) return 1;
        continue;
      }
      if (done_) break;
    }
  }
  auto d = Msg(kCmdDone);
  d->Set(kFTransferBytes, std::to_string(transferBytes_).c_str());
  if (!manifestFile_.empty()) d->Set(kFManifestFile, manifestFile_.c_str());
  AddCounters(d.get());
  SendMgmt(*d);
  orvix::CloseSocket(control_);
  orvix::CloseSocket(mgmt_);
  return 0;
}

}  // namespace

// oxcp leaves with _exit and the engine's threads still there (see main); under the race detector that
// is no leak to report.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

int main(int argc, char** argv) {
  Secrets secrets = TakeSecrets();
  orvix::SockInit();
  Options o;
  std::string bad;
  if (!Parse(argc, argv, &o, &bad)) {
    std::fprintf(stderr, "oxcp: incorrect usage%s%s\n", bad.empty() ? "" : ": ", bad.c_str());
    if (o.mgmtPort != 0) {
      // Tell the manager why, so that the job fails with the reason instead of a time-out.
      const int s = orvix::ConnectTcp("127.0.0.1", o.mgmtPort, 5000);
      if (s >= 0) {
        auto m = NewMgmtMessage();
        m->version = 2;
        m->command = kCmdInit;
        m->Set(kFUserStr, o.id.c_str());
        m->Set(kFPassword, secrets.mgmtKey.c_str());
        MgmtSend(s, m.get());
        as_mgmt_init_args(m.get());
        m->version = 2;
        m->command = kCmdError;
        m->Set(kFCode, std::to_string(kUsage).c_str());
        m->Set(kFDescription, as_mgmt_err2str(kUsage));
        MgmtSend(s, m.get());
        orvix::CloseSocket(s);
      }
    }
    return 2;
  }
  Oxcp oxcp(std::move(o), std::move(secrets));
  const int rc = oxcp.Run();
  oxcp.Shutdown();
  // Everything the session moved is confirmed by now, so the UDP engine is not closed in order: that
  // would add its own time-outs to every job's end, and the endpoint ends its side with the TCP
  // connection. An engine still loading is not waited for (its clock calibration takes 100 ms).
  std::fflush(nullptr);
  ::_exit(rc);
}
