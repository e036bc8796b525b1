#include "platform/os/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/os/crash_dump.h"

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr int kMaxFrames = 64;

// What the handler reads; written only through Publish, into the slot the handler is not reading.
struct Slot {
  char folder[PATH_MAX];
  char prefix[256];
  char suffix[256];
  char facts[4096];
  long gmtOffset;  // seconds east of UTC when the naming was published
};
Slot g_slots[2];
std::atomic<int> g_active{0};
std::mutex g_publishLock;
std::atomic<bool> g_installed{false};

std::atomic<int> g_crashingThread{0};
// Armed while the handler walks the stack: a fault there jumps back instead of ending the dump.
sigjmp_buf g_guard;
volatile sig_atomic_t g_guardArmed = 0;
char g_work[8192];  // one crashing thread at a time uses it

// ---- async-signal-safe helpers ----

void CopyCut(char* out, size_t size, const std::string& text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

size_t Append(char* out, size_t at, size_t size, const char* text) {
  while (*text != '\0' && at + 1 < size) out[at++] = *text++;
  out[at] = '\0';
  return at;
}

size_t AppendDec(char* out, size_t at, size_t size, uint64_t value, int width = 0) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  out[at] = '\0';
  return at;
}

size_t AppendSigned(char* out, size_t at, size_t size, int64_t value) {
  if (value < 0) {
    at = Append(out, at, size, "-");
    return AppendDec(out, at, size, static_cast<uint64_t>(-(value + 1)) + 1);
  }
  return AppendDec(out, at, size, static_cast<uint64_t>(value));
}

size_t AppendHex(char* out, size_t at, size_t size, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  at = Append(out, at, size, "0x");
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  out[at] = '\0';
  return at;
}

bool WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void WriteRecord(int fd, uint32_t tag, const void* data, uint32_t length) {
  const uint32_t head[2] = {tag, length};
  WriteAll(fd, head, sizeof head);
  if (length > 0) WriteAll(fd, data, length);
}

// A record whose length is known only at its end: the head is written again once the body is out.
class OpenRecord {
 public:
  OpenRecord(int fd, uint32_t tag) : fd_(fd), tag_(tag), start_(lseek(fd, 0, SEEK_CUR)) {
    const uint32_t head[2] = {tag_, 0};
    WriteAll(fd_, head, sizeof head);
  }
  void Close() {
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (start_ < 0 || end < 0) return;
    const uint32_t head[2] = {tag_, static_cast<uint32_t>(end - start_ - 8)};
    lseek(fd_, start_, SEEK_SET);
    WriteAll(fd_, head, sizeof head);
    lseek(fd_, end, SEEK_SET);
  }

 private:
  int fd_;
  uint32_t tag_;
  off_t start_;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

struct LocalStamp {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

LocalStamp LocalNow(long gmtOffset) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = static_cast<int64_t>(now.tv_sec) + gmtOffset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  LocalStamp s{};
  CivilFromDays(days, s.year, s.month, s.day);
  s.hour = static_cast<unsigned>(rest / 3600);
  s.minute = static_cast<unsigned>(rest / 60 % 60);
  s.second = static_cast<unsigned>(rest % 60);
  return s;
}

void WriteFacts(int fd, const Slot& slot, int sig, const siginfo_t* info, const LocalStamp& t) {
  char* b = g_work;
  const size_t size = sizeof g_work;
  size_t at = 0;
  at = Append(b, at, size, "signal=");
  at = AppendDec(b, at, size, static_cast<uint64_t>(sig));
  at = Append(b, at, size, "\ncode=");
  at = AppendSigned(b, at, size, info != nullptr ? info->si_code : 0);
  at = Append(b, at, size, "\naddress=");
  at = AppendHex(b, at, size, info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  at = Append(b, at, size, "\npid=");
  at = AppendDec(b, at, size, static_cast<uint64_t>(getpid()));
  at = Append(b, at, size, "\ntid=");
  at = AppendDec(b, at, size, static_cast<uint64_t>(syscall(SYS_gettid)));
  at = Append(b, at, size, "\ntime=");
  at = AppendDec(b, at, size, static_cast<uint64_t>(t.year), 4);
  at = Append(b, at, size, "-");
  at = AppendDec(b, at, size, t.month, 2);
  at = Append(b, at, size, "-");
  at = AppendDec(b, at, size, t.day, 2);
  at = Append(b, at, size, " ");
  at = AppendDec(b, at, size, t.hour, 2);
  at = Append(b, at, size, ":");
  at = AppendDec(b, at, size, t.minute, 2);
  at = Append(b, at, size, ":");
  at = AppendDec(b, at, size, t.second, 2);
  at = Append(b, at, size, "\n");
  at = Append(b, at, size, slot.facts);
  WriteRecord(fd, kCrashFacts, b, static_cast<uint32_t>(at));
}

void WriteRegisters(int fd, const ucontext_t* uc) {
  char* b = g_work;
  const size_t size = sizeof g_work;
  size_t at = 0;
#if defined(__x86_64__)
  // clang-format off
  static const char* const kNames[NGREG] = {"r8",  "r9",  "r10", "r11", "r12",    "r13", "r14",    "r15",
                                            "rdi", "rsi", "rbp", "rbx", "rdx",    "rax", "rcx",    "rsp",
                                            "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
  // clang-format on
  for (int i = 0; i < NGREG; ++i) {
    at = Append(b, at, size, kNames[i]);
    at = Append(b, at, size, "=");
    at = AppendHex(b, at, size, static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
    at = Append(b, at, size, "\n");
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    at = Append(b, at, size, "x");
    at = AppendDec(b, at, size, static_cast<uint64_t>(i));
    at = Append(b, at, size, "=");
    at = AppendHex(b, at, size, uc->uc_mcontext.regs[i]);
    at = Append(b, at, size, "\n");
  }
  at = Append(b, at, size, "sp=");
  at = AppendHex(b, at, size, uc->uc_mcontext.sp);
  at = Append(b, at, size, "\npc=");
  at = AppendHex(b, at, size, uc->uc_mcontext.pc);
  at = Append(b, at, size, "\n");
#else
  (void)uc;
#endif
  WriteRecord(fd, kCrashRegisters, b, static_cast<uint32_t>(at));
}

// The return addresses, then the same frames as "module(symbol+offset) [address]" lines.
// backtrace_symbols_fd, unlike backtrace_symbols, does not allocate; a fault inside it is guarded too.
void WriteBacktrace(int fd) {
  static void* frames[kMaxFrames];
  volatile int count = 0;  // kept across the jump back
  // A corrupt stack can fault the unwinder; the guard brings us back with what was found (nothing).
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int s : kFatalSignals) sigaddset(&fatal, s);
  if (sigsetjmp(g_guard, 1) == 0) {
    g_guardArmed = 1;
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    count = backtrace(frames, kMaxFrames);
  }
  g_guardArmed = 0;
  pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
  char* b = g_work;
  const size_t size = sizeof g_work;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    at = AppendHex(b, at, size, reinterpret_cast<uintptr_t>(frames[i]));
    at = Append(b, at, size, "\n");
  }
  WriteRecord(fd, kCrashBacktrace, b, static_cast<uint32_t>(at));

  OpenRecord symbols(fd, kCrashSymbols);
  if (sigsetjmp(g_guard, 1) == 0) {
    g_guardArmed = 1;
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    backtrace_symbols_fd(frames, count, fd);
  }
  g_guardArmed = 0;
  pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
  symbols.Close();
}

void WriteMaps(int fd) {
  OpenRecord record(fd, kCrashMaps);
  const int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    for (;;) {
      const ssize_t n = read(in, g_work, sizeof g_work);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(fd, g_work, static_cast<size_t>(n))) break;
    }
    close(in);
  }
  record.Close();
}

size_t BuildPath(char* out, size_t size, const Slot& slot, const LocalStamp& t, bool temporary) {
  size_t at = Append(out, 0, size, slot.folder);
  if (at > 0 && out[at - 1] != '/') at = Append(out, at, size, "/");
  if (temporary) at = Append(out, at, size, ".");
  at = Append(out, at, size, slot.prefix);
  at = AppendDec(out, at, size, static_cast<uint64_t>(t.year), 4);
  at = AppendDec(out, at, size, t.month, 2);
  at = AppendDec(out, at, size, t.day, 2);
  at = Append(out, at, size, "_");
  at = AppendDec(out, at, size, t.hour, 2);
  at = AppendDec(out, at, size, t.minute, 2);
  at = AppendDec(out, at, size, t.second, 2);
  at = Append(out, at, size, slot.suffix);
  if (temporary) at = Append(out, at, size, ".part");
  return at;
}

// No memory of the process goes into the file: it may be uploaded, and a stack or heap copy would
// carry whatever secrets the crashing thread held. Facts, registers, the backtrace and the maps are
// what finding the fault needs.
void WriteDumpFile(int sig, siginfo_t* info, ucontext_t* uc) {
  const Slot& slot = g_slots[g_active.load(std::memory_order_acquire)];
  if (slot.folder[0] == '\0') return;
  mkdir(slot.folder, 0700);
  const LocalStamp t = LocalNow(slot.gmtOffset);
  static char finalPath[PATH_MAX];
  static char tempPath[PATH_MAX];
  BuildPath(finalPath, sizeof finalPath, slot, t, false);
  BuildPath(tempPath, sizeof tempPath, slot, t, true);
  // Addresses and the maps say where the process's memory lies: only its owner may read them.
  const int fd = open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  WriteAll(fd, kCrashDumpMagic, sizeof kCrashDumpMagic - 1);
  WriteFacts(fd, slot, sig, info, t);
  if (uc != nullptr) WriteRegisters(fd, uc);
  WriteBacktrace(fd);
  WriteMaps(fd);
  WriteRecord(fd, kCrashEnd, nullptr, 0);
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (synced) {
    rename(tempPath, finalPath);
  } else {
    unlink(tempPath);
  }
}

void WriteCrashDump(int sig, siginfo_t* info, void* context) {
  const int self = static_cast<int>(syscall(SYS_gettid));
  int expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, self)) {
    // A fault while this thread walks its own stack: back to the handler.
    if (expected == self && g_guardArmed) siglongjmp(g_guard, 1);
    // Another thread is writing the dump and will end the process; a second fault of ours ends it now.
    if (expected == self) _exit(128 + sig);
    for (;;) pause();
  }
  const int savedErrno = errno;
  WriteDumpFile(sig, info, static_cast<ucontext_t*>(context));
  errno = savedErrno;
  // Let the signal end the process as it would have: raised again with the default action, it is
  // delivered as soon as the handler returns (a trap would otherwise just carry on).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  syscall(SYS_tgkill, getpid(), self, sig);
}

void PublishLocked(const CrashDumpNaming& naming) {
  const int next = 1 - g_active.load(std::memory_order_relaxed);
  Slot& slot = g_slots[next];
  CopyCut(slot.folder, sizeof slot.folder, naming.folder);
  CopyCut(slot.prefix, sizeof slot.prefix, naming.prefix);
  CopyCut(slot.suffix, sizeof slot.suffix, naming.suffix);
  std::string facts;
  for (const auto& [key, value] : naming.facts) {
    std::string clean = value;
    for (char& c : clean) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    facts += key + "=" + clean + "\n";
  }
  CopyCut(slot.facts, sizeof slot.facts, facts);
  const time_t now = time(nullptr);
  tm local{};
  slot.gmtOffset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
  g_active.store(next, std::memory_order_release);
}

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackBytes);
  }
};

}  // namespace

void SetCrashDumpNaming(const CrashDumpNaming& naming) {
  std::lock_guard<std::mutex> lock(g_publishLock);
  PublishLocked(naming);
}

bool IsCrashHandlerInstalled() { return g_installed.load(); }

void PrepareThreadForCrash() {
  thread_local AltStack alt;
  if (alt.memory != nullptr) return;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackBytes);
    return;
  }
  alt.memory = memory;
}

bool InstallCrashHandler(const CrashDumpNaming& naming) {
  std::lock_guard<std::mutex> lock(g_publishLock);
  PublishLocked(naming);
  if (g_installed.load()) return true;
  // The first backtrace loads the unwinder (which allocates); done here, not in the handler.
  void* warm[2];
  backtrace(warm, 2);
  PrepareThreadForCrash();
  struct sigaction action {};
  action.sa_sigaction = &WriteCrashDump;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  bool ok = true;
  for (int s : kFatalSignals) ok = sigaction(s, &action, nullptr) == 0 && ok;
  g_installed.store(true);
  return ok;
}

}  // namespace platform
