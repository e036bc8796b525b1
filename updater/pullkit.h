#pragma once
// The updater's download of the setup program: one HTTPS address to one file, over libcurl. A program
// the user will run must come whole and from the server named, so only https is spoken (redirects
// included) with the certificate and host name verified (CORVANE_CA_FILE names the tests' CA), only a
// 200 answer counts, the body must have the announced length, and the bytes go to "<file>.part", which
// is renamed to the file only when all of them are on disk. A failure or a cancel leaves no file.
#include <atomic>
#include <cstdint>
#include <string>

class CPullkit {
 public:
  // Set by another thread; the download stops at its next progress call.
  std::atomic<bool> cancel{false};
  std::wstring url;
  std::wstring filePath;
  // From "Content-Length" (0 when the server names none), and the bytes written so far.
  std::atomic<int64_t> contentLength{0};
  std::atomic<int64_t> downloaded{0};
  // Why the last fetch failed, for the log.
  std::string error;
  // Seam for tests: no byte for this long ends the download (the connection too must stand by then).
  int32_t stallTimeoutMs = 30000;

  // True when the whole file is at filePath.
  bool PullkitFetch();
};

// A small text resource (the update description) over the same checks; false on any failure.
bool PullkitFetchText(const std::wstring& url, size_t maxBytes, std::string* out, std::string* error);
