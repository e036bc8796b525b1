/*
 * Copies a regular file into an anonymous memory file and seals it, so that bytes and size stay
 * fixed. CopyOf opens, checks, copies and seals in that order, since a sealed file takes no more
 * writes; OwnedFd closes the descriptors on the early returns. A SealedFile owns its descriptor: a
 * move leaves the source at -1, and destruction closes what is held.
 */
#include "platform/os/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

// Owns a descriptor up to the point where it is handed on.
struct OwnedFd {
  int value = -1;
  ~OwnedFd() {
    if (value >= 0) ::close(value);
  }
  int Release() { return std::exchange(value, -1); }
};

bool CopyAll(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take fewer bytes than asked: with n = 65536 and w = 4096, the next one starts at
    // buffer + 4096.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

SealedFile::~SealedFile() {
  if (fd_ >= 0) ::close(fd_);
}

SealedFile::SealedFile(SealedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SealedFile SealedFile::CopyOf(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return SealedFile();
  };
  OwnedFd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.value < 0) return fail("cannot open " + path);
  struct stat st{};
  if (::fstat(in.value, &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  // Without MFD_ALLOW_SEALING the memory file would refuse F_ADD_SEALS below.
  OwnedFd copy{::memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (copy.value < 0) return fail("cannot make a memory file");
  if (!CopyAll(in.value, copy.value)) return fail("cannot copy " + path);
  // F_SEAL_SEAL fixes the set of seals itself.
  if (::fcntl(copy.value, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return fail("cannot seal the copy of " + path);
  return SealedFile(copy.Release());
}

// The name resolves only while this object keeps its descriptor open.
std::string SealedFile::Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace platform
