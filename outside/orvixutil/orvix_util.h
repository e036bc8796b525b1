#pragma once
// The portability layer under the OXTP job manager and oxcp: sockets and select sets, threads, processes
// with extra environment entries, environment, files, canonical paths, time, UUID texts, the process's
// user name and a small log. Plain POSIX; every descriptor is close-on-exec, a socket of -1 is none.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// ---- sockets ----
using Socket = int;
constexpr Socket kNoSocket = -1;

int SockInit();     // 0; ignores SIGPIPE so a send to a closed peer reports EPIPE
void SockCleanup();
int LastError();    // errno of the calling thread

Socket TcpSocket();
int SetReuseAddr(Socket s);
int BindLoopback(Socket s, uint16_t port);   // 127.0.0.1
int LocalPort(Socket s, uint16_t* port);
int Listen(Socket s, int backlog);
Socket Accept(Socket listenSocket);
// Connects to host:port (names resolved, IPv4 or IPv6) within timeoutMs; kNoSocket on failure.
Socket ConnectTcp(const std::string& host, uint16_t port, int timeoutMs);
// One receive; EINTR is retried. n > 0 bytes, 0 peer closed, -1 error.
ssize_t Recv(Socket s, void* data, size_t size);
// One send without SIGPIPE; EINTR is retried.
ssize_t Send(Socket s, const void* data, size_t size);
// Sends everything; false on error.
bool SendAll(Socket s, const void* data, size_t size);
// Receives exactly size bytes; false when the peer closed or an error came first.
bool RecvAll(Socket s, void* data, size_t size);
int CloseSocket(Socket s);
// The user id of the process at the other end of a local connection.
bool PeerUid(Socket s, uid_t* uid);

// A set of sockets for Select. Unlike fd_set it has no upper bound on descriptor numbers.
class SelectSet {
 public:
  void Clear() { fds_.clear(); }
  void Add(Socket s);
  bool Contains(Socket s) const;
  bool Empty() const { return fds_.empty(); }
  const std::vector<Socket>& Fds() const { return fds_; }

 private:
  std::vector<Socket> fds_;
};

// Waits until a socket of read is readable (a closed peer counts as readable) or a socket of errors has
// failed, at most timeoutMs. On return both sets hold only the ready sockets. Result: the number of ready
// sockets, 0 on time-out, -1 on error (LastError).
int Select(SelectSet* read, SelectSet* errors, int timeoutMs);

// ---- threads and locks ----
using Mutex = std::mutex;
using MutexLock = std::lock_guard<std::mutex>;

class Thread {
 public:
  Thread() = default;
  ~Thread();  // a thread still joinable is detached
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // 0, or the error of creating the thread.
  int Start(std::function<void()> body);
  // 0, or the error of joining (for example when called from the thread itself).
  int Join();
  bool Joinable() const { return started_; }
  bool IsCurrent() const;

 private:
  static void* Entry(void* arg);
  pthread_t thread_{};
  bool started_ = false;
};

// ---- processes ----
struct Process {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;  // waitpid status once ended
};

// Starts argv[0] with the arguments argv (no shell), the parent's environment plus extraEnv ("NAME=value";
// an entry replaces a parent entry of the same name) and standard input from /dev/null.
// 0, or the error of starting it (also when the program does not exist).
int ProcessSpawn(Process* p, const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);
// The same with exactly the environment env and nothing of the parent's.
int ProcessSpawnWithEnvironment(Process* p, const std::vector<std::string>& argv, const std::vector<std::string>& env);
// Waits up to timeoutMs for the process to end. True when it has ended (and was reaped). A process still
// running is handed to the reaper, which collects it once it ends, so no child stays a zombie.
bool ProcessWait(Process* p, int timeoutMs);
// True when the process has ended; collects it then, without waiting.
bool ProcessPoll(Process* p);
// Collects every ended child that an earlier ProcessWait handed over; cheap, called periodically.
void ReapChildren();
// Number of handed-over children not yet collected (for tests).
size_t PendingChildren();

// ---- environment, files, paths ----
std::string GetEnv(const char* name);  // empty when unset
bool HasEnv(const char* name);
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Writes data into path, created or truncated with the given permissions; 0 or errno.
int WriteFileMode(const std::string& path, const std::string& data, mode_t mode);
int RemoveFile(const std::string& path);
// The whole file; false when it cannot be read.
bool ReadFileText(const std::string& path, std::string* out);
// An absolute path without ".", "..", doubled or trailing slashes; links of the existing part resolved.
std::string CanonicalPath(const std::string& path);
// Folder of the running executable, with a trailing "/".
std::string ProgramFolder();

// ---- time ----
struct TimeVal {
  int64_t sec = 0;
  int64_t usec = 0;
};
// Time of day with microseconds; tests may replace the source (an empty function restores the real one).
TimeVal TimeOfDay();
void SetTimeSource(std::function<TimeVal()> source);
int64_t MicrosBetween(const TimeVal& from, const TimeVal& to);

// ---- identities ----
std::string NewUuidText();         // 36 lowercase characters
std::string ProcessUserName();     // the effective user's login name, or its uid in decimal
std::string RandomHex(size_t bytes);  // from the kernel's random source

// ---- log ----
// The manager's log file. Lines are written only while a file is open; a sink (tests) sees every line
// that would be written, file or not. Error lines always, debug lines up to the debug level.
bool LogOpen(const std::string& path);
void LogClose();
bool LogIsOpen();
void LogSetDebugLevel(int level);
int LogDebugLevel();
void LogSetSink(std::function<void(std::string_view)> sink);
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orvix
