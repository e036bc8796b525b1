/*
 * Fetches a file or a short text over https with libcurl, blocking until the transfer ends. Both
 * entry points fill a Sink and hand it to Perform, which runs one request; OnBody takes the bytes
 * while OnProgress watches for cancellation and silence. A file download reports through its
 * owner's counters, and an empty error string means success.
 */
#include "updater/pullkit.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/base/text_convert.h"

namespace {

constexpr char kUserAgent[] = " RookIE/1.0 ";

void InitCurlOnce() {
  static std::once_flag once;
  // libcurl's global setup must come before its first handle; call_once makes simultaneous first
  // fetches wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttps(const std::string& url) { return url.size() > 8 && ::strncasecmp(url.c_str(), "https://", 8) == 0; }

struct Sink {
  CPullkit* owner = nullptr;  // null for a text fetch
  int fd = -1;
  std::string* text = nullptr;
  size_t maxText = 0;
  bool writeFailed = false;
  // Starts at -1 so that even a first report of 0 bytes counts as a change and restarts the
  // silence clock.
  curl_off_t lastNow = -1;
  uint64_t lastByteMs = 0;
  int32_t stallMs = 30000;
  bool stalled = false;
};

uint64_t NowMs() {
  timespec ts{};
  // The monotonic clock does not jump when the system time is set, which would upset the stall
  // check.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t length = size * count;
  if (s->text) {
    // Returning less than was offered makes libcurl abort. With a limit of 100 and 90 held, a
    // block of 20 is refused whole.
    if (s->text->size() + length > s->maxText) return 0;
    s->text->append(data, length);
    return length;
  }
  size_t done = 0;
  // A write may take only part of the block, so the rest is offered again; an interrupted one is
  // simply repeated.
  while (done < length) {
    const ssize_t n = ::write(s->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  if (s->owner) s->owner->downloaded.fetch_add(static_cast<int64_t>(length));
  return length;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (s->owner) {
    if (s->owner->cancel.load()) return 1;
    if (total > 0) s->owner->contentLength.store(static_cast<int64_t>(total));
  }
  const uint64_t ms = NowMs();
  if (now != s->lastNow) {
    s->lastNow = now;
    s->lastByteMs = ms;
  } else if (ms - s->lastByteMs > static_cast<uint64_t>(s->stallMs)) {
    s->stalled = true;
    return 1;
  }
  return 0;
}

// One GET into the sink; empty on success, else why not.
std::string Perform(const std::string& url, Sink* sink) {
  if (!IsHttps(url)) return "refused an address that is not https";
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (!curl) return "no transfer handle";
  char curlError[CURL_ERROR_SIZE] = {};
  const char* ca = std::getenv("CORVANE_CA_FILE");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well, so none can lead to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(sink->stallMs));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, sink);
  sink->lastByteMs = NowMs();
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_off_t received = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_cleanup(curl);
  // A cancel, a stall and a failed write reach libcurl only as generic aborts, so these flags are
  // checked before rc to give the real reason.
  if (sink->owner && sink->owner->cancel.load()) return "cancelled";
  if (sink->stalled) return "no byte came for " + std::to_string(sink->stallMs) + " ms";
  if (sink->writeFailed) return std::string("write failed: ") + std::strerror(errno);
  if (rc != CURLE_OK) return curlError[0] ? curlError : curl_easy_strerror(rc);
  if (status != 200) return "HTTP status " + std::to_string(status);
  // The length is -1 when the server announced none, and the check is skipped.
  if (announced >= 0 && received != announced)
    return "the answer ended after " + std::to_string(received) + " of " + std::to_string(announced) + " bytes";
  if (sink->owner && announced > 0) sink->owner->contentLength.store(static_cast<int64_t>(announced));
  return std::string();
}

}  // namespace

bool CPullkit::PullkitFetch() {
  error.clear();
  contentLength.store(0);
  downloaded.store(0);
  const std::string target = WideToUtf8(filePath);
  if (target.empty() || url.empty()) {
    error = "no address or no file";
    return false;
  }
  const std::string part = target + ".part";
  Sink sink;
  sink.owner = this;
  sink.stallMs = stallTimeoutMs;
  // A new file of our own: never one that was there, nor the target of a link.
  ::unlink(part.c_str());
  sink.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    error = "cannot open " + part + ": " + std::strerror(errno);
    return false;
  }
  error = Perform(WideToUtf8(url), &sink);
  // Flushed before the rename, so the final name does not appear ahead of its data; the rename
  // then replaces any old file in one step.
  if (error.empty() && ::fsync(sink.fd) != 0) error = std::string("cannot flush: ") + std::strerror(errno);
  ::close(sink.fd);
  if (error.empty() && ::rename(part.c_str(), target.c_str()) != 0)
    error = std::string("cannot put the file in place: ") + std::strerror(errno);
  if (!error.empty()) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

bool PullkitFetchText(const std::wstring& url, size_t maxBytes, std::string* out, std::string* error) {
  out->clear();
  Sink sink;
  sink.text = out;
  sink.maxText = maxBytes;
  *error = Perform(WideToUtf8(url), &sink);
  // A partial text is dropped, so the caller gets the whole answer or nothing.
  if (!error->empty()) out->clear();
  return error->empty();
}
