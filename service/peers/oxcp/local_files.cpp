/*
 * Holds descriptors with a single owner and vets, splits and joins paths as plain text, touching
 * the disk only to close, open, inspect or create. The path checks walk a string step by step
 * between slashes.
 */
#include "service/peers/oxcp/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "outside/orvixutil/orvix_util.h"

namespace oxcp {

// Without the self test, assigning an Fd to itself would close its descriptor and lose it.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Resetting to -1 lets the destructor run after an explicit Close without closing twice.
void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UsableFolder(const std::string& folder) {
  // A zero byte would cut the path short in lstat, which would then test another folder.
  if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos) return false;
  size_t i = 1;
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    const std::string part = folder.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenInFolder(const std::string& folder, const std::string& name, bool exclusive) {
  return ::open((folder + "/" + name).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : 0), 0600);
}

// "a/b//" gives "b"; "/" alone gives "".
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const auto slash = s.find_last_of("/\\");
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// "C:\data" and "a/b" give "C:\data\a\b"; an empty base adds no separator.
std::string RemoteJoin(const std::string& base, const std::string& rel) {
  const char sep = base.find('\\') != std::string::npos ? '\\' : '/';
  std::string r = rel;
  for (char& c : r)
    if (c == '/') c = sep;
  if (base.empty()) return r;
  return (base.back() == '/' || base.back() == '\\') ? base + r : base + sep + r;
}

bool SafeRelative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos) return false;
  size_t i = 0;
  // The <= makes a trailing slash yield an empty last step, so "a/" is refused.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    if (part == ".." || part == "." || part.empty()) return false;
    i = j + 1;
  }
  return true;
}

bool MakeLocalFolders(const std::string& folder) {
  if (folder.empty()) return true;
  std::string step;
  size_t i = 0;
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    step = folder.substr(0, j);
    // EEXIST also passes for a plain file in the way; a later mkdir or the final directory test
    // catches that.
    if (!step.empty() && ::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return orvix::IsDirectory(folder);
}

// "/x" gives "" too, just like a bare name.
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace oxcp
