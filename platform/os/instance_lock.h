#pragma once
// The single-instance lock of a program: an exclusive lock on a file in the user's private folder. The
// kernel drops the lock with the last descriptor, so a crashed instance never leaves a stale lock
// behind, and two opens in one process conflict as two processes do (tests rely on that).
#include <string>

namespace platform {

class InstanceLock {
 public:
  enum class Result {
    kAcquired,       // this object holds the lock now (also when it held it already)
    kHeldElsewhere,  // another holder has it
    kFailed,         // the lock file could not be opened or locked for another reason
  };

  // name: the lock's name; it becomes the file name, so it holds no "/".
  explicit InstanceLock(std::string name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result TryAcquire();
  // Tries up to tries times, sleeping stepMs after each try that found the lock held elsewhere.
  Result Acquire(int tries, unsigned stepMs);
  void Release();
  bool IsHeld() const { return fd_ >= 0; }
  // Empty when the private folder is not usable.
  std::string Path() const;

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform
