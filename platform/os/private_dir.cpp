#include "platform/os/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/paths.h"

namespace platform {

std::string PrivateRuntimeDir() {
  std::string dir = TempDir();
  std::string bare = dir.substr(0, dir.size() - 1);
  // Parents are ordinary folders; only the last one must be the user's own.
  const auto slash = bare.rfind('/');
  if (slash != std::string::npos && slash > 0 && !CreateFolderChain(bare.substr(0, slash))) return {};
  if (::mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  if (::lstat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(bare.c_str(), 0700) != 0) return {};
  return dir;
}

}  // namespace platform
