/*
 * Takes log lines from any calling thread and lets one writer thread put them into a file. Log and
 * LogW ask Accepting whether the line is wanted, format and stamp it, and hand it to Queue, which
 * stores it in a pooled item and signals the writer. WriterWake makes sure the right file is open,
 * and WriteQueued empties the queue into it. The file is either one fixed path or a numbered file
 * in a folder per day. Start must succeed before lines are accepted, and Stop ends the writer
 * before closing the file.
 */
#include "foundation/base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <vector>

#include "foundation/base/file_enum.h"
#include "foundation/base/text_convert.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"

using platform::ScopedLock;

namespace {

// Formats with a UTF-8 character type whatever the process locale is, so that %ls and %s of a wide
// format convert as the system's ANSI code page does.
class Utf8FormatScope {
 public:
  Utf8FormatScope() {
    // Made once and kept for the whole process. uselocale switches only the calling thread, so
    // other threads keep their locale; if the locale cannot be made, previous_ stays zero and
    // nothing is switched or restored.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8FormatScope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

void Debug(const char* text) { platform::OutputDebugString(std::string_view(text)); }

// Copies text into item, cut on a character boundary so that it holds at most 1023 bytes and the NUL.
void FillItem(CLogItem* item, const std::string& text) {
  const size_t n = Utf8BoundaryAtOrBefore(text.data(), std::min(text.size(), CLogItem::kSize - 1));
  memcpy(item->text, text.data(), n);
  item->text[n] = '\0';
}

void ReleaseItem(CLogItem* item) {
  memset(item->text, 0, sizeof item->text);
  CLogItemPool::Instance()->ReleaseItem(item);
}

}  // namespace

CLogger::Writer::~Writer() {
  Stop();
  WaitForExit();
}

CLogger::CLogger() {
  if (CLogItemPool* pool = CLogItemPool::Instance()) pool->Init(30);
}

CLogger::~CLogger() {
  // The order matters: the writer has to end before the leftover items are taken from the queue,
  // and the pool goes last because ReleaseItem still needs it.
  Stop();
  {
    ScopedLock lock(queueLock_);
    for (CLogItem* item : pending_) ReleaseItem(item);
    pending_.clear();
  }
  CLogItemPool::Destroy();
}

void CLogger::SetFileName(const std::string& name) {
  std::lock_guard<std::mutex> lock(nameLock_);
  // baseName_ stays the pattern that PickFileName numbers, while currentName_ changes with each
  // new file.
  baseName_ = name;
  currentName_ = name;
}

void CLogger::SetLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(nameLock_);
  logPath_ = path;
}

std::string CLogger::DayFolder() const {
  std::lock_guard<std::mutex> lock(nameLock_);
  return dayFolder_;
}

std::string CLogger::CurrentFileName() const {
  std::lock_guard<std::mutex> lock(nameLock_);
  return currentName_;
}

std::string CLogger::FormatStamp() const {
  const platform::LocalTime t = clock_->Now();
  char stamp[32];
  snprintf(stamp, sizeof stamp, "[%02d-%02d-%02d %02d:%02d:%02d]", t.year % 100, t.month, t.day, t.hour, t.minute,
           t.second);
  return stamp;
}

bool CLogger::Start(int32_t level) {
  if (writer_.IsStarted()) {
    Debug("log module has already run.\n");
    return false;
  }
  level_.store(level);
  maxFileSize_ = kMaxFileSize;
  stopping_.store(false);
  bool opened = false;
  if (!logPath_.empty()) {
    CloseFile();
    // A start empties the fixed file. WriterWake opens the same path without O_TRUNC, so reopening
    // during a run keeps the lines already written.
    fd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    opened = fd_ >= 0;
  } else {
    BuildDayFolder();
    ComputeDayEnd();
    opened = ReopenFile();
  }
  if (!opened) {
    Debug("open log file fail.\n");
    state_.store(0);
    return false;
  }
  // State 2 is what makes Accepting take lines and Stop shut the writer down, so it is set before
  // the thread runs and taken back if the thread does not start.
  state_.store(2);
  if (!writer_.Start()) {
    state_.store(0);
    CloseFile();
    Debug("open log file fail.\n");
    return false;
  }
  Debug("log module start successfully.\n");
  return true;
}

bool CLogger::Stop() {
  Debug("log module stop.\n");
  // New lines are turned away first, then the writer is woken and waited for, and only then is the
  // file closed, because the writer uses fd_ until it ends. A repeated call finds state 0 and
  // skips the shutdown.
  stopping_.store(true);
  if (state_.load() == 2) {
    state_.store(0);
    writer_.Signal();
    writer_.Stop();
    writer_.WaitForExit();  // the writer drains the queue before it ends
    CloseFile();
  }
  Debug("log module stop successfully.\n");
  state_.store(0);
  return true;
}

CLogger* CLogger::Accepting(int32_t level) {
  CLogger* logger = Instance();
  if (logger == nullptr || logger->stopping_.load()) return nullptr;
  if (logger->state_.load() == 0) {
    Debug("log module not started.\n");
    return nullptr;
  }
  // A higher number is less important: with level_ at 4, a line of level 4 passes and one of level
  // 5 is left out.
  return level > logger->level_.load() ? nullptr : logger;
}

void CLogger::Log(int32_t level, const char* format, ...) {
  try {
    CLogger* logger = Accepting(level);
    if (logger == nullptr || format == nullptr || *format == '\0') return;
    char text[CLogItem::kSize];
    Utf8FormatScope utf8;
    va_list args;
    va_start(args, format);
    // Text beyond the buffer is cut here, and FillItem cuts again once the stamp is in front: the
    // stamp takes 19 bytes, so a text of 1023 bytes loses at least its last 19.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger->Queue((logger->FormatStamp() + text).c_str());
  } catch (...) {
    Debug("gfDbg exception.");
  }
}

void CLogger::LogW(int32_t level, const wchar_t* format, ...) {
  try {
    CLogger* logger = Accepting(level);
    if (logger == nullptr || format == nullptr || *format == L'\0') return;
    // vswprintf reports a line that does not fit as an error instead of giving its full length, so
    // the zeroed buffer and the terminator forced below keep the text a valid string.
    wchar_t text[CLogItem::kSize] = {};
    Utf8FormatScope utf8;
    va_list args;
    va_start(args, format);
    vswprintf(text, CLogItem::kSize, format, args);
    va_end(args);
    text[CLogItem::kSize - 1] = L'\0';
    logger->Queue((logger->FormatStamp() + WideToAnsi(text)).c_str());
  } catch (...) {
    Debug("gfDbg exception.");
  }
}

void CLogger::Queue(const char* line) {
  CLogItem* item = CLogItemPool::Instance()->GetItem();
  if (item == nullptr) return;
  FillItem(item, line);
  {
    ScopedLock lock(queueLock_);
    pending_.push_back(item);
    // Bounds the memory held while no file can be written: the oldest line gives way to the
    // newest, and the count is later reported by WriteQueued.
    if (pending_.size() > kMaxPendingLines) {
      ReleaseItem(pending_.front());
      pending_.pop_front();
      ++dropped_;
    }
  }
  writer_.Signal();
}

void CLogger::WriterWake() {
  if (!logPath_.empty()) {
    // One file for the program's short life: no day folders, no continuation files.
    if (fd_ < 0) fd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    WriteQueued();
    return;
  }
  if (clock_->TickCount() - dayReference_ > dayLength_) {
    CloseFile();
    BuildDayFolder();
    ComputeDayEnd();
  }
  if (fd_ < 0) {
    // A day folder that could not be made before is tried again with the file.
    if (!platform::IsDirectory(DayFolder())) BuildDayFolder();
    if (!ReopenFile()) {
      Debug("open log file fail.\n");
      return;  // the lines stay queued for the next wake
    }
  }
  struct stat st{};
  // The size is tested before the batch is written, so a file can pass maxFileSize_ by up to one
  // batch before the next wake starts a new one.
  if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxFileSize_) {
    CloseFile();
    if (!ReopenFile()) {
      Debug("open log file fail.\n");
      return;
    }
  }
  WriteQueued();
}

void CLogger::WriteQueued() {
  // Leaving before the swap keeps the lines queued for a later wake.
  if (fd_ < 0) return;
  std::deque<CLogItem*> batch;
  uint64_t dropped = 0;
  {
    ScopedLock lock(queueLock_);
    // Taking the whole queue at once keeps the lock short, so logging threads never wait for the
    // disk.
    batch.swap(pending_);
    std::swap(dropped, dropped_);
  }
  std::string out;
  if (dropped != 0) {
    char note[160];
    snprintf(note, sizeof note,
             "level(4)-[<CLogger::WriteQueued>-<%d>]: %llu lines were dropped while no log file could be written\r\n",
             __LINE__, static_cast<unsigned long long>(dropped));
    out += FormatStamp() + note;
  }
  auto flush = [&] {
    size_t done = 0;
    while (done < out.size()) {
      // write may take only part of the buffer, so the loop goes on from done. After an error the
      // rest of this buffer is given up.
      const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n <= 0) {
        Debug("write log fail.\n");
        break;
      }
      done += static_cast<size_t>(n);
    }
    out.clear();
  };
  for (CLogItem* item : batch) {
    out.append(item->text);
    out.append("\r\n");
    ReleaseItem(item);
    if (out.size() >= 64 * 1024) flush();
  }
  if (!out.empty()) flush();
}

bool CLogger::BuildDayFolder() {
  programFolder_ = platform::ProgramDir();
  if (programFolder_.find('/') == std::string::npos) {
    Debug("log module get path error.\n");
    return false;
  }
  const platform::LocalTime t = clock_->Now();
  char date[16];
  snprintf(date, sizeof date, "%4d%02d%02d", t.year, t.month, t.day);
  const std::string folder = programFolder_ + "Logger/" + date + "/";
  {
    std::lock_guard<std::mutex> lock(nameLock_);
    // Stored before the folder is created, so that WriterWake can test the same path and try again
    // after a failure.
    dayFolder_ = folder;
  }
  if (!CreateDirectoryTreeA(folder)) {
    Debug("create log folder fail.\n");
    return false;
  }
  // This moves the working directory of the whole process, so relative paths used anywhere in the
  // program resolve against the current day folder.
  if (chdir(folder.c_str()) != 0) return false;
  return true;
}

void CLogger::ComputeDayEnd() {
  const platform::LocalTime t = clock_->Now();
  const int elapsed = 3600 * t.hour + 60 * t.minute + t.second;
  // Milliseconds left until 23:59:59. At 23:00:00 elapsed is 82800, which leaves 3599 seconds or
  // 3599000 ms; WriterWake changes folders once more than that has passed since dayReference_.
  dayLength_ = static_cast<uint32_t>(86399 - elapsed) * 1000u;
  dayReference_ = clock_->TickCount();
}

bool CLogger::PickFileName() {
  const auto dot = baseName_.find('.');
  // A base name without a dot is not numbered and currentName_ stays as it is. Otherwise the
  // number goes before the first dot: "run.log" gives "run0.log", then "run1.log", up to the first
  // name not yet present.
  if (dot == std::string::npos) return true;
  const std::string stem = baseName_.substr(0, dot);
  const std::string ext = baseName_.substr(dot);
  for (unsigned n = 0; n < 1000000; ++n) {
    const std::string name = stem + std::to_string(n) + ext;
    if (access((dayFolder_ + name).c_str(), F_OK) != 0) {
      std::lock_guard<std::mutex> lock(nameLock_);
      currentName_ = name;
      return true;
    }
  }
  return false;
}

bool CLogger::ReopenFile() {
  CloseFile();
  if (!PickFileName()) return false;
  // O_EXCL makes the open fail if the file appeared after PickFileName looked, so an existing file
  // is never continued here.
  fd_ = ::open((dayFolder_ + currentName_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void CLogger::CloseFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    // A negative fd_ is the mark for "no file" that WriterWake and WriteQueued test.
    fd_ = -1;
  }
}

LogSite::LogSite(const char* pretty) {
  // "ret ns::Class::Method(args) const" -> "ns::Class::Method"
  std::string s = pretty ? pretty : "";
  size_t paren = std::string::npos;
  int angle = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') ++angle;
    else if (c == '>') --angle;
    else if (c == '(' && angle == 0) {
      // In "operator()(int)" the first pair of parentheses belongs to the name, so it is stepped
      // over and the search stops at the argument list.
      if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string head = s.substr(0, paren);
  angle = 0;
  size_t start = 0;
  // Searches backwards for the end of the return type. Brackets are counted so that the space in
  // "ns::Box<int, int>::Get" does not cut the name; '*' and '&' cover a return type written right
  // against it, as in "int *ns::Get".
  for (size_t i = head.size(); i-- > 0;) {
    const char c = head[i];
    if (c == '>') ++angle;
    else if (c == '<') --angle;
    else if ((c == ' ' || c == '*' || c == '&') && angle == 0) {
      start = i + 1;
      break;
    }
  }
  head = head.substr(start);
  snprintf(name_, sizeof name_, "%s", head.c_str());
}
