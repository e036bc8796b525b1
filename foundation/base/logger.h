#pragma once
// The log module: any thread formats one line per call and queues a pooled buffer; one writer thread
// appends the lines to Logger/<yyyymmdd>/<stem><n><ext> under the program folder, continuing in the next
// number past 20000000 bytes and in a new day folder after midnight. The updater instead names one
// fixed file (SetLogPath), written anew at every start. The module's own failures go to the debugger
// output, never into the file.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/base/pool.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/clock.h"
#include "platform/sync/critical_section.h"

struct CLogItem {
  static constexpr size_t kSize = 1024;
  char text[kSize];
};

class CLogItemPool : public TSingleton<CLogItemPool>, public TPool<CLogItem> {};

class CLogger : public TSingleton<CLogger> {
 public:
  static constexpr uint32_t kMaxFileSize = 20000000;
  // Lines kept while no file can be written; past it the oldest are dropped and counted.
  static constexpr size_t kMaxPendingLines = 10000;

  CLogger();
  ~CLogger() override;

  void SetFileName(const std::string& name);
  // Before Start: every line goes to this one file, which Start empties; empty returns to the folders.
  void SetLogPath(const std::string& path);
  bool Start(int32_t level);
  bool Stop();

  static void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void LogW(int32_t level, const wchar_t* format, ...);

  // Seam for tests: the clock that dates lines and folders and tells midnight.
  void SetClock(const platform::Clock* clock) { clock_ = clock ? clock : &platform::SystemClock(); }
  std::string DayFolder() const;
  std::string CurrentFileName() const;

 private:
  class Writer : public CMEventThread {
   public:
    explicit Writer(CLogger& owner) : owner_(owner) {}
    ~Writer() override;

   private:
    void BeginWork() override {}
    void DoWork() override { owner_.WriterWake(); }
    // The last wake drains the queue, so that no line logged before Stop is lost.
    void EndWork() override { owner_.WriterWake(); }
    CLogger& owner_;
  };

  // The logger when a line of this level is to be written now, else null.
  static CLogger* Accepting(int32_t level);
  void Queue(const char* line);
  void WriterWake();
  void WriteQueued();
  bool BuildDayFolder();
  void ComputeDayEnd();
  bool PickFileName();
  bool ReopenFile();
  void CloseFile();
  std::string FormatStamp() const;

  std::atomic<bool> stopping_{false};
  platform::CriticalSection queueLock_;
  std::atomic<int32_t> state_{0};
  std::atomic<int32_t> level_{0};
  std::deque<CLogItem*> pending_;
  uint64_t dropped_ = 0;  // guarded by queueLock_
  int fd_ = -1;
  mutable std::mutex nameLock_;  // the names change on the writer and are read by others
  std::string baseName_ = "logger.log";
  std::string currentName_ = "logger.log";
  std::string logPath_;  // the fixed file; set before Start only
  std::string programFolder_;
  std::string dayFolder_;
  uint32_t dayLength_ = 0;
  uint32_t dayReference_ = 0;
  uint32_t maxFileSize_ = kMaxFileSize;
  const platform::Clock* clock_ = &platform::SystemClock();
  Writer writer_{*this};
};

// "Class::Method" of the enclosing function, for the log prefix.
class LogSite {
 public:
  explicit LogSite(const char* prettyFunction);
  const char* name() const { return name_; }

 private:
  char name_[160];
};

// Logs with the system's prefix "level(%d)-[<%s>-<%d>]: " filled with the level, the calling class and
// method, and the source line.
#define CORVANE_LOG(level, format, ...)                                                                \
  do {                                                                                                 \
    static const ::LogSite corvaneLogSite_(__PRETTY_FUNCTION__);                                       \
    ::CLogger::Log((level), "level(%d)-[<%s>-<%d>]: " format, (level), corvaneLogSite_.name(),         \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                               \
  } while (0)
#define CORVANE_LOGW(level, format, ...)                                                               \
  do {                                                                                                 \
    static const ::LogSite corvaneLogSite_(__PRETTY_FUNCTION__);                                       \
    ::CLogger::LogW((level), L"level(%d)-[<%s>-<%d>]: " format, (level), corvaneLogSite_.name(),       \
                    __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                              \
  } while (0)
#define LOG4(format, ...) CORVANE_LOG(4, format __VA_OPT__(, ) __VA_ARGS__)
