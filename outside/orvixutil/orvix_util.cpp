/*
 * Wraps Linux calls for sockets, threads, child processes, files, time and logging in small
 * functions that mostly report failure through their result. A child started by ProcessSpawn is
 * collected by ProcessWait or ProcessPoll; when ProcessWait gives up, the pid moves to a shared
 * list that ReapChildren has to be called to empty. Log lines from all threads pass through one
 * lock to an optional file and an optional sink. The clock can be replaced for the whole process,
 * though log lines keep using the system's.
 */
#include "outside/orvixutil/orvix_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace orvix {

// ---- sockets ----

int SockInit() {
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process, also for plain write calls, which cannot pass MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

void SockCleanup() {}

int LastError() { return errno; }

// SOCK_CLOEXEC sets the flag in the same step that makes the socket, so a child spawned by another
// thread in between cannot inherit it.
Socket TcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Has to come before the bind; it lets a listener take its port again while old connections are
// still in TIME_WAIT.
int SetReuseAddr(Socket s) {
  const int one = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Port 0 lets the kernel choose a free port, which LocalPort then reports.
int BindLoopback(Socket s, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int LocalPort(Socket s, uint16_t* port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) {
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  } else if (a.ss_family == AF_INET6) {
    *port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  } else {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return 0;
}

int Listen(Socket s, int backlog) { return ::listen(s, backlog); }

Socket Accept(Socket listenSocket) {
  for (;;) {
    const int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0 || errno != EINTR) return s;
  }
}

// Tries the resolved addresses in order until one connects. timeoutMs applies to each address, so
// three silent ones at 2000 ms take about 6 seconds, with the name lookup on top. The socket
// returned is in blocking mode.
Socket ConnectTcp(const std::string& host, uint16_t port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return kNoSocket;
  Socket result = kNoSocket;
  for (addrinfo* ai = list; ai && result == kNoSocket; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can limit
    // the wait.
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) continue;
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = -1;
      if (::poll(&p, 1, timeoutMs) == 1) {
        // POLLOUT also comes when the connection was refused; only SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
      }
    }
    if (rc == 0) {
      const int flags = ::fcntl(s, F_GETFL);
      ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
      // Small messages go out at once instead of waiting for earlier data to be acknowledged.
      const int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = s;
    } else {
      ::close(s);
    }
  }
  ::freeaddrinfo(list);
  return result;
}

ssize_t Recv(Socket s, void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s, data, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t Send(Socket s, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even where SockInit has not run.
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Send may take only part of the data, so the loop goes on from where it stopped. After false, an
// unknown part may already be on its way, so sending the same data again could duplicate it.
bool SendAll(Socket s, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = Send(s, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False also when the peer closes before size bytes have come, as recv then returns 0; the front
// of data may be overwritten by then.
bool RecvAll(Socket s, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = Recv(s, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another thread's file.
int CloseSocket(Socket s) { return s < 0 ? -1 : ::close(s); }

namespace {

// The owner of a loopback TCP connection's far end, from the kernel's socket table: the entry whose local
// end is the peer's address and whose remote end is ours.
bool TcpPeerUid(Socket s, uid_t* uid) {
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  // Only /proc/net/tcp is read, which lists IPv4 sockets, so an IPv6 socket gets false.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.ss_family != AF_INET ||
      peer.ss_family != AF_INET)
    return false;
  const auto* me = reinterpret_cast<sockaddr_in*>(&self);
  const auto* him = reinterpret_cast<sockaddr_in*>(&peer);
  char local[32], remote[32];
  // The table writes an IPv4 address as the 32-bit value in host order, the port in big-endian hex.
  snprintf(local, sizeof local, "%08X:%04X", him->sin_addr.s_addr, ntohs(him->sin_port));
  snprintf(remote, sizeof remote, "%08X:%04X", me->sin_addr.s_addr, ntohs(me->sin_port));
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char sl_[16], la[64], ra[64], st[8], q[32], tr[32], rt[16];
    unsigned long owner = 0;
    // The uid is the eighth field. The heading line has no number in that place, so it yields
    // fewer than eight and is passed over.
    if (std::sscanf(line, "%15s %63s %63s %7s %31s %31s %15s %lu", sl_, la, ra, st, q, tr, rt, &owner) == 8 &&
        std::strcmp(la, local) == 0 && std::strcmp(ra, remote) == 0) {
      *uid = static_cast<uid_t>(owner);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

// The socket's family picks the method; *uid is written only when the result is true.
bool PeerUid(Socket s, uid_t* uid) {
  sockaddr_storage self{};
  socklen_t sl = sizeof self;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &sl) == 0 && self.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    return true;
  }
  // SO_PEERCRED answers only for local (AF_UNIX) sockets; a loopback TCP peer is looked up instead.
  return TcpPeerUid(s, uid);
}

// Negative and repeated descriptors are dropped, so each socket counts once in Select's result for
// this set.
void SelectSet::Add(Socket s) {
  if (s >= 0 && !Contains(s)) fds_.push_back(s);
}

bool SelectSet::Contains(Socket s) const {
  for (Socket f : fds_)
    if (f == s) return true;
  return false;
}

// Replaces each set with its ready members and returns their number, so a socket ready in both
// sets counts twice. A negative timeoutMs waits without limit. On -1 both sets stay as they were
// passed in.
int Select(SelectSet* read, SelectSet* errors, int timeoutMs) {
  std::vector<pollfd> polls;
  // Gives each descriptor one entry, shared by both sets. The reference must be used at once,
  // since a later push_back may move the entries.
  auto slot = [&polls](Socket s) -> pollfd& {
    for (pollfd& p : polls)
      if (p.fd == s) return p;
    polls.push_back(pollfd{s, 0, 0});
    return polls.back();
  };
  if (read)
    for (Socket s : read->Fds()) slot(s).events |= POLLIN;
  // No event is asked for here: poll reports POLLERR and POLLNVAL unasked, so an entry is enough.
  if (errors)
    for (Socket s : errors->Fds()) slot(s);
  // EINTR is left to the caller, which treats it as a pass without events.
  if (::poll(polls.data(), polls.size(), timeoutMs) < 0) return -1;
  SelectSet readyRead, readyErr;
  for (const pollfd& p : polls) {
    const bool wantRead = read && read->Contains(p.fd);
    const bool wantErr = errors && errors->Contains(p.fd);
    // A hang-up counts as readable, so that the caller reads and finds the end of the stream.
    if (wantRead && (p.revents & (POLLIN | POLLHUP | POLLRDHUP))) readyRead.Add(p.fd);
    if (wantErr && (p.revents & (POLLERR | POLLNVAL))) readyErr.Add(p.fd);
  }
  if (read) *read = readyRead;
  if (errors) *errors = readyErr;
  return static_cast<int>(readyRead.Fds().size() + readyErr.Fds().size());
}

// ---- threads ----

Thread::~Thread() {
  // A thread that was not joined is detached and frees its resources when it ends; its body may
  // outlive this object.
  if (started_) ::pthread_detach(thread_);
}

void* Thread::Entry(void* arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  (*body)();
  delete body;
  return nullptr;
}

// One object runs one thread at a time: a second Start gives EBUSY until Join has succeeded.
// Failures are returned as error numbers, not through errno.
int Thread::Start(std::function<void()> body) {
  if (started_) return EBUSY;
  // The body lives on the heap because the new thread may run it after Start has returned. Entry
  // deletes it once it has run; if no thread was created, Start still owns it.
  auto* heap = new std::function<void()>(std::move(body));
  const int rc = ::pthread_create(&thread_, nullptr, &Thread::Entry, heap);
  if (rc != 0) {
    delete heap;
    return rc;
  }
  started_ = true;
  return 0;
}

int Thread::Join() {
  if (!started_) return 0;
  // A thread waiting for its own end would never return.
  if (IsCurrent()) return EDEADLK;
  const int rc = ::pthread_join(thread_, nullptr);
  if (rc == 0) started_ = false;
  return rc;
}

// thread_ holds a usable id only while started_ is set, so that is tested first.
bool Thread::IsCurrent() const { return started_ && ::pthread_equal(thread_, ::pthread_self()); }

// ---- processes ----

namespace {

// The children handed to the reaper. Never destroyed: a thread that reaps (the OXTP manager's) may
// still run while the process exits and its statics go.
struct ReapList {
  // Guards pending, which holds each pid from the time ProcessWait gives up until waitpid has
  // collected it.
  std::mutex lock;
  std::vector<pid_t> pending;
};
ReapList& Reaper() {
  static ReapList* const list = new ReapList;
  return *list;
}

std::string EnvName(const std::string& entry) {
  const auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

// Starts the child with this process's environment, where extraEnv wins by name: with PATH=/bin
// inherited and PATH=/opt in extraEnv, the child gets only PATH=/opt.
int ProcessSpawn(Process* p, const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& x : extraEnv)
      if (EnvName(x) == EnvName(entry)) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& x : extraEnv) env.push_back(x);
  const int rc = ProcessSpawnWithEnvironment(p, argv, env);
  // The child has its own copy of the environment by now, so overwriting these strings does not
  // reach it.
  for (std::string& e : env) std::fill(e.begin(), e.end(), '\0');
  return rc;
}

int ProcessSpawnWithEnvironment(Process* p, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  *p = Process{};
  if (argv.empty()) return EINVAL;
  std::vector<char*> cargv, cenv;
  // The pointers borrow the strings of argv and env, which outlive the spawn call; both arrays
  // must end with a null pointer.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file on its standard input instead of taking the parent's; output and
  // errors still go where the parent's go.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever the parent ignores (SIGPIPE above all).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A blocked-signal mask survives exec, so without this the child would start with whatever the
  // calling thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Unlike posix_spawnp this does not search PATH, so argv[0] must be a path. The error number is
  // the return value.
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  p->pid = pid;
  return 0;
}

// Looks for the child's end until timeoutMs has passed. A Process without a child counts as ended.
// After false, p has given its pid away, so later calls of ProcessWait and ProcessPoll on it
// return true at once.
bool ProcessWait(Process* p, int timeoutMs) {
  if (p->pid <= 0) return true;
  if (p->ended) return true;
  // A child that is ending is usually gone within a millisecond or two: look again soon, then less often.
  for (int waitedUs = 0, stepUs = 500;; waitedUs += stepUs, stepUs = std::min(stepUs * 2, 10000)) {
    int status = 0;
    const pid_t r = ::waitpid(p->pid, &status, WNOHANG);
    // ECHILD means the child has already been collected elsewhere; it counts as ended, with status
    // left at 0.
    if (r == p->pid || (r < 0 && errno == ECHILD)) {
      p->ended = true;
      p->status = status;
      return true;
    }
    // Tested after the look at the child, so a timeout of 0 still checks once. With 5 ms the
    // checks fall at about 0, 0.5, 1.5, 3.5 and 7.5 ms, so the wait can overrun by up to one step.
    if (waitedUs >= timeoutMs * 1000) break;
    ::usleep(static_cast<useconds_t>(stepUs));
  }
  {
    // Without this hand-over, a child that ends later would stay a zombie for as long as this
    // process runs.
    ReapList& reaper = Reaper();
    std::lock_guard<std::mutex> lock(reaper.lock);
    reaper.pending.push_back(p->pid);
  }
  p->pid = -1;  // the reaper owns it now
  return false;
}

// Checks once without sleeping. Unlike ProcessWait it leaves the pid with p while the child runs,
// so it can be called again.
bool ProcessPoll(Process* p) {
  if (p->pid <= 0 || p->ended) return true;
  int status = 0;
  const pid_t r = ::waitpid(p->pid, &status, WNOHANG);
  if (r == p->pid || (r < 0 && errno == ECHILD)) {
    p->ended = true;
    p->status = status;
    return true;
  }
  return false;
}

// Asks for each listed pid by number; waitpid(-1) would also take children whose Process is still
// waiting for their status.
void ReapChildren() {
  ReapList& reaper = Reaper();
  std::lock_guard<std::mutex> lock(reaper.lock);
  std::vector<pid_t>& pending = reaper.pending;
  for (size_t i = 0; i < pending.size();) {
    int status = 0;
    const pid_t r = ::waitpid(pending[i], &status, WNOHANG);
    if (r == pending[i] || (r < 0 && errno == ECHILD)) {
      pending.erase(pending.begin() + static_cast<long>(i));
    } else {
      // Advances only past a pid that stays, since erase has moved the next one into position i.
      ++i;
    }
  }
}

size_t PendingChildren() {
  ReapList& reaper = Reaper();
  std::lock_guard<std::mutex> lock(reaper.lock);
  return reaper.pending.size();
}

// ---- environment, files, paths ----

std::string GetEnv(const char* name) {
  // Unset and empty both give an empty string; HasEnv tells them apart.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool HasEnv(const char* name) { return std::getenv(name) != nullptr; }

// stat follows links, so a link whose target is gone counts as missing.
bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int WriteFileMode(const std::string& path, const std::string& data, mode_t mode) {
  // open applies mode only to a new file and takes the umask off it: 0666 under umask 022 gives
  // 0644. The fchmod after the data sets the full mode, on an existing file too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may change errno.
      const int err = errno ? errno : EIO;
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  return ::close(fd) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// When the file cannot be opened *out is left alone; when a later read fails it holds the part
// read so far.
bool ReadFileText(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Gives an absolute path with links resolved as far as the path exists and the missing rest
// appended as written: if /a/link points to an existing /b, "/a/link/new" becomes "/b/new". Since
// ".." is removed before links are resolved, "/a/link/../x" means /a/x.
std::string CanonicalPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
  }
  // Lexical clean-up first: ".", "..", doubled slashes.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    const std::string part = abs.substr(i, j - i);
    if (part == "..") {
      // At the root, ".." has nothing to remove and stays there.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  // Resolve links of the longest existing prefix.
  std::string result;
  // Drops one part at a time from the end until realpath succeeds; parts from keep onwards do not
  // resolve and are added back below.
  size_t keep = parts.size();
  for (; keep > 0; --keep) {
    std::string prefix;
    for (size_t k = 0; k < keep; ++k) prefix += "/" + parts[k];
    char resolved[PATH_MAX];
    if (::realpath(prefix.c_str(), resolved)) {
      result = resolved;
      // A link to the root would otherwise put a double slash before the remaining parts.
      if (result == "/") result.clear();
      break;
    }
  }
  for (size_t k = keep; k < parts.size(); ++k) result += "/" + parts[k];
  return result.empty() ? std::string("/") : result;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}

// ---- time ----

namespace {
std::mutex g_timeLock;
std::function<TimeVal()> g_timeSource;
}  // namespace

TimeVal TimeOfDay() {
  {
    // The source runs with the lock held, so it must not call TimeOfDay or SetTimeSource itself.
    std::lock_guard<std::mutex> lock(g_timeLock);
    if (g_timeSource) return g_timeSource();
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return TimeVal{tv.tv_sec, tv.tv_usec};
}

// An empty function brings back the system clock.
void SetTimeSource(std::function<TimeVal()> source) {
  std::lock_guard<std::mutex> lock(g_timeLock);
  g_timeSource = std::move(source);
}

int64_t MicrosBetween(const TimeVal& from, const TimeVal& to) {
  // The microsecond part may be negative and still adds up: from 1.900000 to 2.100000 is 1000000 -
  // 800000 = 200000. The result is negative when to is earlier.
  return (to.sec - from.sec) * 1000000 + (to.usec - from.usec);
}

// ---- identities ----

std::string NewUuidText() {
  uuid_t id;
  uuid_generate(id);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string ProcessUserName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  // A user id without an account entry is given as its number, so the result is not empty for want
  // of a name.
  return std::to_string(::geteuid());
}

// Two digits come from each byte, so 16 bytes make 32 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so the loop fills the rest.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no random source: refuse to make a guessable secret
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// ---- log ----

namespace {

// Guards g_logFile and g_logSink. The debug level is atomic instead, so a LogDebug that is
// filtered out takes no lock.
std::mutex g_logLock;
FILE* g_logFile = nullptr;
std::function<void(std::string_view)> g_logSink;
std::atomic<int> g_debugLevel{0};

void LogLine(const char* format, va_list args) {
  // A longer message is cut to 12287 characters. line has 112 bytes more, enough for the time, the
  // pid and the newline, so a cut message still ends its line.
  char body[12288];
  vsnprintf(body, sizeof body, format, args);
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char line[12400];
  snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%06ld [%d] %s\n", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<long>(tv.tv_usec), static_cast<int>(::getpid()), body);
  std::lock_guard<std::mutex> lock(g_logLock);
  if (g_logFile) {
    std::fputs(line, g_logFile);
    // Hands the line to the kernel now, so it is not lost in the buffer if the process crashes.
    std::fflush(g_logFile);
  }
  // Called under g_logLock: a sink that logs or calls LogSetSink would deadlock.
  if (g_logSink) g_logSink(line);
}

}  // namespace

bool LogOpen(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_logLock);
  // A log that is already open stays as it is, and the new path is ignored; LogClose has to come
  // first to change files.
  if (g_logFile) return true;
  g_logFile = std::fopen(path.c_str(), "ae");
  return g_logFile != nullptr;
}

void LogClose() {
  std::lock_guard<std::mutex> lock(g_logLock);
  if (g_logFile) std::fclose(g_logFile);
  g_logFile = nullptr;
}

bool LogIsOpen() {
  std::lock_guard<std::mutex> lock(g_logLock);
  return g_logFile != nullptr;
}

void LogSetDebugLevel(int level) { g_debugLevel.store(level); }
int LogDebugLevel() { return g_debugLevel.load(); }

void LogSetSink(std::function<void(std::string_view)> sink) {
  // Waits for a line being written, so once LogSetSink returns the old sink is not called again.
  std::lock_guard<std::mutex> lock(g_logLock);
  g_logSink = std::move(sink);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(format, args);
  va_end(args);
}

void LogDebug(int level, const char* format, ...) {
  // A setting of 2 lets levels 1 and 2 through; at the initial 0, levels from 1 up are dropped
  // before any formatting. LogError has no such test.
  if (g_debugLevel.load() < level) return;
  va_list args;
  va_start(args, format);
  LogLine(format, args);
  va_end(args);
}

}  // namespace orvix
