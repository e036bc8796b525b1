/*
 * Works out where the program, its data and its temporary files live, and offers the file helpers
 * that go with them. Each folder function takes its environment override first, then falls back to
 * a standard location; none of them creates or checks the folder. The program folder comes from
 * asking the dynamic loader which module holds this very code.
 */
#include "platform/os/paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {
namespace {

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  return v && *v ? std::string(v) : std::string();
}

// Keeps the slash: "/opt/a/b.so" gives "/opt/a/", and a bare "b.so" gives "./".
std::string DirOf(const std::string& path) {
  const auto pos = path.rfind('/');
  return pos == std::string::npos ? std::string("./") : path.substr(0, pos + 1);
}

struct FindModule {
  uintptr_t address;
  std::string name;
  bool found = false;
  bool isMain = false;
};

// Called by dl_iterate_phdr once for each loaded module; a non-zero return ends the walk. The
// address belongs to a module when it falls in one of its loaded segments, end excluded. The
// loader reports the main program with an empty name, hence isMain.
int VisitModule(dl_phdr_info* info, size_t, void* data) {
  auto* find = static_cast<FindModule*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (find->address >= start && find->address < start + ph.p_memsz) {
      find->found = true;
      find->name = info->dlpi_name ? info->dlpi_name : "";
      find->isMain = find->name.empty();
      return 1;
    }
  }
  return 0;
}

}  // namespace

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string ModulePathOf(const void* address) {
  FindModule find{reinterpret_cast<uintptr_t>(address), {}};
  dl_iterate_phdr(&VisitModule, &find);
  if (!find.found || find.isMain) return ExecutablePath();
  char resolved[PATH_MAX];
  // Makes the loader's name absolute and free of links; if that fails, the name is used as the
  // loader has it.
  if (realpath(find.name.c_str(), resolved)) return resolved;
  return find.name;
}

std::string WithTrailingSep(std::string path) {
  if (!path.empty() && path.back() != kPathSep) path.push_back(kPathSep);
  return path;
}

std::string ProgramDir() {
  const std::string over = FromEnv("CORVANE_PROGRAM_DIR");
  if (!over.empty()) return WithTrailingSep(over);
  return DirOf(ModulePathOf(reinterpret_cast<const void*>(&ProgramDir)));
}

std::string UserDataDir() {
  std::string over = FromEnv("CORVANE_DATA_DIR");
  if (!over.empty()) return WithTrailingSep(over);
  std::string base = FromEnv("XDG_DATA_HOME");
  if (base.empty()) {
    const std::string home = FromEnv("HOME");
    base = (home.empty() ? std::string("/tmp") : home) + "/.local/share";
  }
  return WithTrailingSep(base) + "CorvaneSync/";
}

// Only folders that no other user can create first: the session's runtime folder (the user's own,
// 0700), else one under the user's cache folder. A shared /tmp is never the base.
std::string TempDir() {
  std::string over = FromEnv("CORVANE_TEMP_DIR");
  if (!over.empty()) return WithTrailingSep(over);
  const std::string runtime = FromEnv("XDG_RUNTIME_DIR");
  // A relative value is passed over, as it would make the folder depend on the current directory.
  if (!runtime.empty() && runtime[0] == kPathSep) return WithTrailingSep(runtime) + "corvane/";
  std::string cache = FromEnv("XDG_CACHE_HOME");
  if (cache.empty() || cache[0] != kPathSep) {
    std::string home = FromEnv("HOME");
    if (home.empty()) {
      // Without HOME, the password database gives the home folder.
      if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    cache = WithTrailingSep(home) + ".cache";
  }
  return WithTrailingSep(cache) + "corvane/tmp/";
}

std::string MountsFile() {
  const std::string over = FromEnv("CORVANE_MOUNTS_FILE");
  return over.empty() ? std::string("/proc/self/mounts") : over;
}

bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes each prefix in turn: "/a/b" is tried as "/a", then "/a/b". The search starts at 1 to skip
// the root's slash. EEXIST is accepted because another process may have made the folder in
// between, and the check after it still fails when a plain file has that name.
bool CreateFolderChain(const std::string& path) {
  if (path.empty()) return false;
  std::string p = WithTrailingSep(path);
  for (size_t pos = p.find(kPathSep, 1); pos != std::string::npos; pos = p.find(kPathSep, pos + 1)) {
    const std::string prefix = p.substr(0, pos);
    if (IsDirectory(prefix)) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!IsDirectory(prefix)) return false;
  }
  return true;
}

bool ReplaceWithCopy(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // Beside dst, so both are on one file system and the rename can replace dst in a single step.
  const std::string tmp = dst + ".tmp";
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // The mode given to open applies only to a file it creates; this also closes up a temporary file
  // left from an earlier run.
  bool ok = ::fchmod(out, 0600) == 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take only part of the block, so the rest is sent again from where it stopped.
    for (ssize_t done = 0; done < n && ok;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  ::close(in);
  // The data must reach the disk before the rename, or a crash could leave dst naming an
  // incomplete file.
  if (ok) ok = ::fsync(out) == 0;
  if (::close(out) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), dst.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace platform
