/*
 * Holds an exclusive flock on a file for as long as fd_ stays open, so fd_ alone says whether this
 * object has the lock. Release closes the descriptor but leaves the file in place: if it were
 * deleted, one process could lock the removed file while another locked a new one.
 */
#include "platform/os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/os/private_dir.h"

namespace platform {

InstanceLock::InstanceLock(std::string name) : name_(std::move(name)) {}

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::Path() const {
  const std::string dir = PrivateRuntimeDir();
  if (dir.empty() || name_.empty() || name_.find('/') != std::string::npos) return {};
  return dir + name_ + ".lock";
}

InstanceLock::Result InstanceLock::TryAcquire() {
  if (fd_ >= 0) return Result::kAcquired;
  const std::string path = Path();
  if (path.empty()) return Result::kFailed;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::kFailed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kFailed;
  }
  fd_ = fd;
  return Result::kAcquired;
}

// Sleeps after the last failed try too: three tries of 100 ms on a held lock take about 300 ms.
InstanceLock::Result InstanceLock::Acquire(int tries, unsigned stepMs) {
  Result result = Result::kHeldElsewhere;
  for (int i = 0; i < tries; ++i) {
    result = TryAcquire();
    if (result != Result::kHeldElsewhere) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return result;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing drops the lock
  fd_ = -1;
}

}  // namespace platform
