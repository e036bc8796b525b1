#pragma once
// A file's bytes frozen in memory: a copy in a sealed memory file that nobody, this process included,
// can change, grow or shrink any more. What is checked (a digest) and what is then run are the same
// bytes, however the file on disk changes after the copy.
#include <string>

namespace platform {

class SealedFile {
 public:
  SealedFile() = default;
  ~SealedFile();
  SealedFile(SealedFile&& other) noexcept;
  SealedFile& operator=(SealedFile&& other) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  // The bytes of the regular file at path (a link is refused), sealed. An empty object with the reason
  // in *error when anything failed.
  static SealedFile CopyOf(const std::string& path, std::string* error);

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // A name that opens these bytes again in this process ("/proc/self/fd/N").
  std::string Path() const;

 private:
  explicit SealedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
