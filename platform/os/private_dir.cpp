/*
 * Creates and checks folders that only the effective user may enter. PrivateTempFolder starts at
 * TempDir and passes each level to MakePrivateFolder, stopping at the first refusal;
 * PrivateRuntimeDir is the same walk with no levels below.
 */
#include "platform/os/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/paths.h"

namespace platform {
namespace {

std::string WithoutTrailingSep(std::string path) {
  while (path.size() > 1 && path.back() == kPathSep) path.pop_back();
  return path;
}

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

bool MakePrivateFolder(const std::string& path, std::string* error) {
  // The trailing slash has to go, since lstat on "x/" would follow a link x and the link check
  // below would miss it.
  const std::string bare = WithoutTrailingSep(path);
  if (bare.empty()) return Fail(error, "no folder named");
  // Parents are ordinary folders; only the last one must be the user's own.
  const auto slash = bare.rfind(kPathSep);
  if (slash != std::string::npos && slash > 0 && !CreateFolderChain(bare.substr(0, slash)))
    return Fail(error, "cannot create the parents of " + bare);
  // An existing entry is no error here; the checks that follow decide whether it is acceptable.
  if (::mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(error, "cannot create " + bare + ": " + std::strerror(errno));
  struct stat st{};
  if (::lstat(bare.c_str(), &st) != 0) return Fail(error, "cannot read " + bare + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return Fail(error, bare + " is a link, not a folder of this user");
  if (!S_ISDIR(st.st_mode)) return Fail(error, bare + " is not a folder");
  if (st.st_uid != ::geteuid())
    return Fail(error, bare + " belongs to user " + std::to_string(st.st_uid) + ", not to this user");
  // Any bit for group or others refuses the folder: 0755 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return Fail(error, bare + " is open to other users");
  return true;
}

std::string PrivateTempFolder(const std::string& relative, std::string* error) {
  std::string folder = TempDir();
  if (!MakePrivateFolder(folder, error)) return {};
  size_t at = 0;
  while (at < relative.size()) {
    size_t end = relative.find(kPathSep, at);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(at, end - at);
    at = end + 1;
    // Skips doubled and trailing slashes, so "a//b/" checks "a" and then "a/b".
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      Fail(error, "a relative folder may not step out: " + relative);
      return {};
    }
    folder += part + "/";
    if (!MakePrivateFolder(folder, error)) return {};
  }
  return folder;
}

std::string PrivateRuntimeDir() { return PrivateTempFolder("", nullptr); }

}  // namespace platform
