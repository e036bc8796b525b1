#include "core/update/pullkit_loader.h"

#include <dlfcn.h>

#include <atomic>

#include "foundation/base/text_convert.h"
#include "foundation/system/system_util.h"

namespace {

// Written only by the process-wide start and shutdown; read by the download jobs.
std::atomic<void*> g_library{nullptr};
std::atomic<PullkitFetchFn> g_fetch{nullptr};

}  // namespace

bool LoadPullkitLibrary() {
  if (g_library.load() != nullptr) return g_fetch.load() != nullptr;
  const std::string path = WideToAnsi(GetModuleDir(L"Pullkit.so"));
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return false;
  auto fetch = reinterpret_cast<PullkitFetchFn>(::dlsym(library, kPullkitFetchName));
  g_library.store(library);
  g_fetch.store(fetch);
  return fetch != nullptr;
}

void FreePullkitLibrary() {
  g_fetch.store(nullptr);
  // Loaded with RTLD_NODELETE: its code stays mapped, so a TLS or curl exit handler never points into
  // unmapped memory.
  if (void* library = g_library.exchange(nullptr)) ::dlclose(library);
}

PullkitFetchFn GetPullkitFetch() { return g_fetch.load(); }
