/*
 * Walks a folder one entry ahead of its caller. Open reads the first entry, and Next classifies
 * the one held and fetches its successor, closing the stream when none is left, so the call after
 * the last entry returns kEnded. The separator helpers change a path in place.
 */
#include "foundation/base/file_enum.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/text_convert.h"

bool CFileEnum::Open(const std::wstring& folder) {
  Close();
  std::string path = WideToAnsi(folder);
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  dir_ = opendir(path.c_str());
  if (dir_ == nullptr) return false;
  if (!Advance()) {
    Close();
    // Set after Close, since closedir may change errno.
    errno = ENOENT;
    return false;
  }
  return true;
}

bool CFileEnum::Advance() {
  errno = 0;
  dirent* entry = readdir(dir_);
  if (entry == nullptr) return false;
  current_ = entry->d_name;
  return true;
}

int CFileEnum::Next(std::wstring& name, std::wstring& extension) {
  if (dir_ == nullptr) return kEnded;
  name = AnsiToWide(current_);
  struct stat own{};
  // The first fstatat looks at the link itself, the second follows it; only together do they tell
  // a linked folder from a real one.
  const bool isLink = fstatat(dirfd(dir_), current_.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  struct stat st{};
  const bool isDir = fstatat(dirfd(dir_), current_.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  int result = kFile;
  if (isDir && isLink) {
    result = kDirectoryLink;
  } else if (isDir) {
    result = (current_ == "." || current_ == "..") ? kDotEntry : kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    // "report.tar.gz" becomes "report.tar" and "gz". Without a dot, extension keeps what the
    // caller had in it.
    const auto dot = name.rfind(L'.');
    if (dot != std::wstring::npos) {
      extension = name.substr(dot + 1);
      name.resize(dot);
    }
  }
  if (!Advance()) Close();
  return result;
}

void CFileEnum::Close() {
  if (dir_ != nullptr) {
    closedir(dir_);
    dir_ = nullptr;
  }
}

void AddTrailingBackslash(std::wstring& path, wchar_t sep) {
  if (!path.empty() && path.back() != sep) path.push_back(sep);
}

void RemoveTrailingBackslash(std::wstring& path, wchar_t sep) {
  if (!path.empty() && path.back() == sep) path.pop_back();
}

bool CreateDirectoryTreeA(std::string path) { return platform::CreateFolderChain(path); }
