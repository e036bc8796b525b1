#pragma once
// Pullkit: the download library. One call downloads one address to one file over HTTP or HTTPS, and
// comes back only when the file is whole, the download failed or the caller cancelled it.
//
// The file is written as <target>.part and renamed to the target only once every byte has arrived, so a
// target that exists is always whole. A failed or cancelled download keeps its part, and the next call
// for the same target asks the server for the rest (a Range request) instead of starting again; a
// server that ignores the range sends the whole file, which then replaces the part.
//
// TLS certificates and host names are always verified, against CORVANE_CA_FILE when it is set (the
// tests' own CA), else the system's roots. Redirects are followed (at most 5), never from https to
// plain http. A status other than 200 or 206, a short body, a write error, a stall or a cancel is a
// failure.
#include <atomic>
#include <cstdint>

#if defined(PULLKIT_BUILD)
#define PULLKIT_API extern "C" __attribute__((visibility("default")))
#else
#define PULLKIT_API extern "C"
#endif

// What the caller hands to PullkitFetch; it stays valid and in place for the whole call.
struct PullkitRequest {
  std::atomic<bool> cancel{false};  // set from another thread to stop the download soon
  int32_t reserved = 0;
  const wchar_t* address = nullptr;  // the URL, NUL-terminated
  const wchar_t* target = nullptr;   // the file to write, NUL-terminated
  // Kept current during the call: bytes of the file held so far (a resumed part included) and the
  // whole size once the server has named it (else 0); capped at the largest 32-bit value.
  std::atomic<int32_t> received{0};
  std::atomic<int32_t> total{0};
};

// Called on the downloading thread whenever bytes arrive, and about once a second while none do.
typedef void (*PullkitProgressFn)(void* context, int64_t received, int64_t total);

// The finer controls of PullkitFetchWith; zero fields take the defaults.
struct PullkitOptions {
  PullkitProgressFn progress = nullptr;
  void* context = nullptr;
  int32_t connectTimeoutMs = 0;  // default 30000: the connection (TLS included) must stand by then
  int32_t stallTimeoutMs = 0;    // default 30000: no byte for this long ends the download
  const char* caFile = nullptr;  // default: CORVANE_CA_FILE, else the system's roots
  char* error = nullptr;         // when set, receives why the download failed (NUL-terminated)
  int32_t errorSize = 0;
};

// True when the whole file is at the target.
PULLKIT_API bool PullkitFetch(PullkitRequest* request);
PULLKIT_API bool PullkitFetchWith(PullkitRequest* request, const PullkitOptions* options);

// The export the program looks up by name.
inline constexpr const char* kPullkitFetchName = "PullkitFetch";
typedef bool (*PullkitFetchFn)(PullkitRequest* request);
