#pragma once
// oxcp's local files: the owner of an open descriptor, the folders it may write its own files in, and
// the paths it joins and checks between the two ends.
#include <string>

namespace oxcp {

// Owns an open descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// A folder oxcp may write its manifest or log in: absolute, without "." or ".." steps, an existing
// directory that is no link. What a command line names never leads a write elsewhere.
bool UsableFolder(const std::string& folder);

// Opens name inside folder for appending, never through a link; -1 when it cannot.
int OpenInFolder(const std::string& folder, const std::string& name, bool exclusive);

// A relative path from the service's listing that stays below the destination folder.
bool SafeRelative(const std::string& rel);

// Makes each missing step of a local folder; true when it is a folder then.
bool MakeLocalFolders(const std::string& folder);

// The last step of a path, either separator, trailing separators dropped.
std::string BaseName(const std::string& p);

// rel (with "/") below a remote base, in the separator the base uses.
std::string RemoteJoin(const std::string& base, const std::string& rel);

// The folder part of a local path ("" when there is none).
std::string ParentOf(const std::string& path);

}  // namespace oxcp
