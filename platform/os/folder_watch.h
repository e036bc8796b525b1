#pragma once
// Change notification for a folder tree, in place of the directory-change read: one inotify instance
// per watched folder, with a watch on every subfolder (added as subfolders appear), and a wake so that
// the thread waiting on it can be told to end. A read takes everything the kernel has queued into a
// buffer sized for bursts; when the kernel's own queue overflowed, the tree is walked again and every
// file written since shortly before the last read is reported modified, so that a burst loses nothing.
// A write, a close after writing and a change of a file's attributes (its modification time among them)
// are all reported modified.
//
// One thread waits and reads; Wake may come from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

// Numbered as the directory-change actions are.
enum class FolderAction : int32_t { kAdded = 1, kRemoved = 2, kModified = 3, kRenamedOld = 4, kRenamedNew = 5 };

struct FolderChange {
  FolderAction action = FolderAction::kModified;
  std::string name;  // relative to the watched folder, "/" between its parts
};

class FolderWatch {
 public:
  static constexpr size_t kBufferBytes = 256 * 1024;

  enum WaitResult { kChanges, kWoken, kTimeout, kFailed };

  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches the tree below folder; false when it is not a folder or cannot be watched.
  bool Open(const std::string& folder);
  // Waits for changes; kFailed once the watched folder itself is gone (or was never opened).
  WaitResult Wait(std::vector<FolderChange>* changes, uint32_t timeoutMs);
  // Ends the wait now or the next one; any thread.
  void Wake();
  size_t WatchCount() const { return folders_.size(); }
  // How often the kernel's queue overflowed and the tree was walked again.
  size_t OverflowCount() const { return overflows_; }

 private:
  void AddTree(const std::string& relative);
  bool AddOne(const std::string& relative);
  void Rescan(const std::string& relative, int64_t sinceNs, std::vector<FolderChange>* changes);
  void ReadEvents(std::vector<FolderChange>* changes);

  std::string root_;  // ends with "/"
  int inotify_ = -1;
  int wake_ = -1;  // eventfd
  bool failed_ = false;
  size_t overflows_ = 0;
  int64_t lastReadNs_ = 0;  // wall clock of the last read, for the rescan after an overflow
  std::map<int, std::string> folders_;  // watch descriptor -> relative folder ("" or ending with "/")
  std::vector<char> buffer_;
};

}  // namespace platform
