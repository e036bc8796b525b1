/*
 * Downloads one HTTP or HTTPS file to a target path and can pick up where an earlier try broke
 * off. Bytes go into a file named after the target plus ".part", which is flushed and then renamed
 * over the target, so the target name never holds a half-written download. PullkitFetchWith
 * prepares the paths and calls RunOnce, which runs one libcurl transfer. The header, body and
 * progress callbacks share a Transfer on RunOnce's stack: the headers must be parsed before the
 * first body byte, because they decide whether that byte continues the part or replaces it.
 */
#include "outside/pullkit/pullkit.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>

#include "foundation/base/text_convert.h"
#include "platform/sync/clock.h"

namespace {

constexpr int32_t kDefaultTimeoutMs = 30000;
constexpr long kMaxRedirects = 5;

// The request's counters are narrower than file sizes, so larger values stick at the maximum:
// 3000000000 is stored as 2147483647 and does not wrap to a negative number.
int32_t Capped(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

// A missing path or one that is not a regular file counts as 0, which RunOnce takes as nothing to
// resume.
int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// Header data from libcurl comes with a length and no promised terminator, hence the length test
// before comparing.
bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && ::strncasecmp(text, prefix, n) == 0;
}

// One transfer of the part file: what the server said and what reached the disk.
struct Transfer {
  PullkitRequest* request = nullptr;
  const PullkitOptions* options = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  int64_t resumeFrom = 0;  // bytes of the part when the request went out
  int64_t held = 0;        // bytes of the file now in the part
  int64_t total = 0;       // whole size of the file, 0 while unknown
  // Of the latest response: redirects bring several, and only the last one's body is the file.
  long status = 0;
  // Stays -1 without a usable Content-Range. That never equals resumeFrom, so a 206 lacking the
  // header is refused.
  int64_t rangeStart = -1;
  int64_t rangeTotal = -1;
  bool bodyStarted = false;
  // Either this or badAnswer makes RunOnce delete the part, since its content can no longer be
  // relied on for a resume.
  bool writeFailed = false;
  bool badAnswer = false;
  bool stalled = false;
  int32_t stallMs = kDefaultTimeoutMs;
  int64_t lastNow = -1;
  uint32_t lastByteTick = 0;
  std::string reason;

  void Report() {
    request->received.store(Capped(held));
    request->total.store(Capped(total));
    // The callback gets the full 64-bit values, unlike the capped counters above.
    if (options && options->progress) options->progress(options->context, held, total);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // A status line opens each response, so values left from a redirect are dropped here before the
  // next headers arrive.
  if (StartsWithNoCase(data, length, "HTTP/")) {
    t->status = 0;
    t->rangeStart = -1;
    t->rangeTotal = -1;
    const char* space = static_cast<const char*>(std::memchr(data, ' ', length));
    if (space) t->status = std::strtol(space + 1, nullptr, 10);
  } else if (StartsWithNoCase(data, length, "Content-Range:")) {
    // Skips the 14 characters of "Content-Range:" and copies the rest, because sscanf needs a
    // terminated string.
    const std::string value(data + 14, length - 14);
    long long first = -1, last = -1, whole = -1;
    if (std::sscanf(value.c_str(), " bytes %lld-%lld/%lld", &first, &last, &whole) >= 2) {
      t->rangeStart = first;
      t->rangeTotal = whole;
    }
  }
  return length;
}

// The first bytes of the final answer decide whether they continue the part or replace it.
bool StartBody(Transfer* t) {
  t->bodyStarted = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t->status == 206) {
    if (t->rangeStart != t->resumeFrom) {
      t->reason = "the server sent another range than the one asked for";
      return false;
    }
    // Without a stated whole size it is derived: resuming at 400 with a body of 600 bytes gives
    // 1000. The length of a 206 body covers only the remainder.
    t->total = t->rangeTotal > 0 ? t->rangeTotal : (length >= 0 ? t->resumeFrom + length : 0);
    return true;
  }
  if (t->status == 200) {
    // A 200 carries the whole file even if a range was asked for, so the old bytes must go first;
    // appending would duplicate the beginning.
    if (t->held > 0 && (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) != 0)) {
      t->reason = std::string("cannot restart the part: ") + std::strerror(errno);
      t->writeFailed = true;
      return false;
    }
    t->held = 0;
    t->total = length >= 0 ? length : 0;
    return true;
  }
  t->reason = "unexpected HTTP status " + std::to_string(t->status);
  return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Runs once per transfer. Returning 0 for a non-empty block makes libcurl abort, and RunOnce
  // then reports t->reason.
  if (!t->bodyStarted && !StartBody(t)) {
    t->badAnswer = true;
    return 0;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(t->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a full disk, so the loop cannot spin without progress.
    if (n <= 0) {
      t->reason = std::string("write failed: ") + std::strerror(n < 0 ? errno : ENOSPC);
      t->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
    // Counted per partial write, so held matches the disk even if a later write of the same block
    // fails.
    t->held += n;
  }
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer; RunOnce tells cancelling from stalling by the flags.
  if (t->request->cancel.load()) return 1;
  const uint32_t tick = platform::GetTickCount();
  // Any change in the count restarts the stall clock. Connecting and waiting for headers count as
  // silence too, as the count stays put.
  if (now != t->lastNow) {
    t->lastNow = now;
    // The unsigned difference below survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10
    // is 32.
    t->lastByteTick = tick;
  } else if (tick - t->lastByteTick > static_cast<uint32_t>(t->stallMs)) {
    t->stalled = true;
    return 1;
  }
  t->Report();
  return 0;
}

void InitCurlOnce() {
  static std::once_flag once;
  // Never cleaned up: the process may download again later, as with the TLS library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// kRestart means the part was refused and removed. It needs a resume offset above 0, so a run
// starting from an empty part cannot return it.
enum class Outcome { kDone, kFailed, kRestart };

// One request for the rest of the part (or the whole file).
Outcome RunOnce(PullkitRequest* request, const PullkitOptions* options, const std::string& url,
                const std::string& part, std::string* reason) {
  Transfer t;
  t.request = request;
  t.options = options;
  if (options && options->stallTimeoutMs > 0) t.stallMs = options->stallTimeoutMs;
  // Existing bytes are kept and every write lands at the current end, also after StartBody has
  // truncated the file.
  t.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (t.fd < 0) {
    *reason = "cannot open " + part + ": " + std::strerror(errno);
    return Outcome::kFailed;
  }
  t.resumeFrom = FileSize(part);
  t.held = t.resumeFrom;
  t.lastByteTick = platform::GetTickCount();
  t.Report();

  CURL* curl = curl_easy_init();
  if (!curl) {
    ::close(t.fd);
    *reason = "no transfer handle";
    return Outcome::kFailed;
  }
  t.curl = curl;
  const bool secure = url.size() >= 8 && ::strncasecmp(url.c_str(), "https://", 8) == 0;
  const int32_t connectMs = options && options->connectTimeoutMs > 0 ? options->connectTimeoutMs : kDefaultTimeoutMs;
  std::string caFile;
  // The option wins over the environment variable, and an empty string counts as unset in both.
  // With neither, libcurl's default certificates apply.
  if (options && options->caFile && *options->caFile) {
    caFile = options->caFile;
  } else if (const char* env = std::getenv("CORVANE_CA_FILE"); env && *env) {
    caFile = env;
  }
  // Open-ended: a part of 400 bytes asks for "400-", from byte 400 to the end.
  const std::string range = std::to_string(t.resumeFrom) + "-";
  char curlError[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which would affect the whole process and its other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download that began over TLS stays on TLS.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Statuses from 400 up end the transfer with CURLE_HTTP_RETURNED_ERROR, so an error page is not
  // written into the part.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  // Limits connecting only. There is no limit on the total time; a slow download may go on as long
  // as bytes keep coming.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Pullkit/1.0");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  if (t.resumeFrom > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and without them neither cancelling nor the stall check
  // would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // An empty body never reached OnBody: its answer is judged here.
  if (rc == CURLE_OK && !t.bodyStarted && !StartBody(&t)) t.badAnswer = true;
  Outcome outcome = Outcome::kFailed;
  if (rc == CURLE_OK && !t.badAnswer) {
    // A total of 0 means unknown, so the length cannot be checked. Success is tested before the
    // cancel flag: a cancel arriving after the last byte does not discard a complete file.
    if (t.total > 0 && t.held != t.total) {
      *reason = "the file ended after " + std::to_string(t.held) + " of " + std::to_string(t.total) + " bytes";
    } else if (::fsync(t.fd) != 0) {
      *reason = std::string("cannot flush the part: ") + std::strerror(errno);
      t.writeFailed = true;
    } else {
      outcome = Outcome::kDone;
    }
  } else if (request->cancel.load()) {
    *reason = "cancelled";
  } else if (t.stalled) {
    *reason = "no byte came for " + std::to_string(t.stallMs) + " ms";
  } else if (rc == CURLE_HTTP_RETURNED_ERROR && status == 416 && t.resumeFrom > 0) {
    // The part is not a beginning of the file as it stands now.
    outcome = Outcome::kRestart;
  } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
    *reason = "HTTP status " + std::to_string(status);
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    *reason = "timed out: " + std::string(curlError[0] ? curlError : curl_easy_strerror(rc));
  } else if (!t.reason.empty()) {
    *reason = t.reason;
  } else {
    *reason = curlError[0] ? curlError : curl_easy_strerror(rc);
  }
  // Publishes the final counts, which may have moved since the last progress call.
  t.Report();
  ::close(t.fd);
  // A part that may not be the file's beginning, or holds nothing, is not kept for a resume.
  if (outcome == Outcome::kRestart || t.writeFailed || t.badAnswer || (outcome == Outcome::kFailed && t.held == 0))
    ::unlink(part.c_str());
  // After a cancel, a stall or a broken connection, a part with bytes in it stays on disk for the
  // next call to resume.
  return outcome;
}

// Cuts the text to fit with its terminator: an errorSize of 8 keeps 7 characters. Without a buffer
// it does nothing.
void SetError(const PullkitOptions* options, const std::string& text) {
  if (!options || !options->error || options->errorSize <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(options->errorSize - 1));
  std::memcpy(options->error, text.data(), n);
  options->error[n] = '\0';
}

}  // namespace

PULLKIT_API bool PullkitFetchWith(PullkitRequest* request, const PullkitOptions* options) {
  if (!request) return false;
  // Clears the caller's buffer early, so no message from a previous call remains.
  SetError(options, std::string());
  if (!request->address || !request->target || !*request->address || !*request->target) {
    SetError(options, "no address or no target");
    return false;
  }
  InitCurlOnce();
  const std::string url = WideToUtf8(request->address);
  const std::string target = WideToUtf8(request->target);
  const std::string part = target + ".part";
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  // The error code is not examined; a folder that could not be created shows up when RunOnce opens
  // the part.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  std::string reason;
  Outcome outcome = RunOnce(request, options, url, part, &reason);
  // The part is gone now, so the second run asks for the whole file.
  if (outcome == Outcome::kRestart) outcome = RunOnce(request, options, url, part, &reason);
  if (outcome == Outcome::kDone && ::rename(part.c_str(), target.c_str()) != 0) {
    // The text is built before the unlink, which could overwrite errno.
    reason = "cannot put the file in place: " + std::string(std::strerror(errno));
    ::unlink(part.c_str());
    outcome = Outcome::kFailed;
  }
  // On success reason is empty, which leaves the caller an empty error text.
  SetError(options, reason);
  return outcome == Outcome::kDone;
}

// Null options mean 30000 ms for both connecting and stalling, no progress callback and no error
// text.
PULLKIT_API bool PullkitFetch(PullkitRequest* request) { return PullkitFetchWith(request, nullptr); }
