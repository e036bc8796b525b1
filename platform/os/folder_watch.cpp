/*
 * Turns inotify events for a folder tree into a list of changes with paths relative to its root.
 * Open must succeed first: it creates the descriptors and watches the tree. Wait then polls the
 * wake and inotify descriptors, and ReadEvents drains the queue, using the descriptor-to-folder
 * map to rebuild each path. New folders and queue overflows go through AddTree and Rescan, which
 * cover what events did not report. Once failed_ is set, later waits fail at once.
 */
#include "platform/os/folder_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// IN_ATTRIB: a change of the modification time alone ("touch") is a write too.
constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Timestamps of files can lag the clock by a tick; the rescan looks a little further back.
constexpr int64_t kRescanMarginNs = 1000000000LL;

int64_t WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch() {
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
}

bool FolderWatch::Open(const std::string& folder) {
  struct stat st{};
  if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  root_ = folder.back() == '/' ? folder : folder + "/";
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The root is stored under the empty relative path, which is how ReadEvents later recognises it.
  if (inotify_ < 0 || wake_ < 0 || !AddOne("")) {
    failed_ = true;
    return false;
  }
  buffer_.resize(kBufferBytes);
  lastReadNs_ = WallNs();
  // Subfolders that cannot be opened or watched are skipped without failing Open.
  AddTree("");
  return true;
}

// inotify returns the existing descriptor for a folder it already watches, so adding one again
// only refreshes its path in the map.
bool FolderWatch::AddOne(const std::string& relative) {
  const int wd = inotify_add_watch(inotify_, (root_ + relative).c_str(), kMask);
  if (wd < 0) return false;
  folders_[wd] = relative;
  return true;
}

// Watches every subfolder below relative (which is watched already). Symbolic links are not followed,
// so a link cycle cannot make the walk endless.
void FolderWatch::AddTree(const std::string& relative) {
  DIR* dir = opendir((root_ + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> subfolders;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    bool folder = entry->d_type == DT_DIR;
    // Some filesystems do not fill in d_type; lstat then decides, and does not count a link as a
    // folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st{};
      folder = lstat((root_ + relative + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) subfolders.push_back(relative + entry->d_name + "/");
  }
  // Closed before descending, so the recursion holds one directory handle at a time, however deep
  // the tree is.
  closedir(dir);
  for (const std::string& sub : subfolders) {
    if (AddOne(sub)) AddTree(sub);
  }
}

// Reports regular files modified at or after sinceNs, always as kModified. Deletions leave nothing
// to find here, and entries that vanish during the walk are skipped.
void FolderWatch::Rescan(const std::string& relative, int64_t sinceNs, std::vector<FolderChange>* changes) {
  DIR* dir = opendir((root_ + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> subfolders;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st{};
    const std::string name = relative + entry->d_name;
    if (lstat((root_ + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subfolders.push_back(name + "/");
    } else if (S_ISREG(st.st_mode)) {
      const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      if (written >= sinceNs) changes->push_back({FolderAction::kModified, name});
    }
  }
  closedir(dir);
  for (const std::string& sub : subfolders) Rescan(sub, sinceNs, changes);
}

void FolderWatch::ReadEvents(std::vector<FolderChange>* changes) {
  // Kept before the loop, which overwrites lastReadNs_; the rescan needs the time of the read
  // before this batch.
  const int64_t previousRead = lastReadNs_;
  bool overflow = false;
  for (;;) {
    const ssize_t n = read(inotify_, buffer_.data(), buffer_.size());
    // The descriptor is non-blocking, so an empty queue ends the loop here with an error.
    if (n <= 0) break;
    lastReadNs_ = WallNs();
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer_.data() + offset);
      // Events vary in size: the fixed header is followed by len bytes of padded name.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Tested before the lookup because an overflow event carries descriptor -1, which is in no
      // map entry.
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto it = folders_.find(event->wd);
      if (it == folders_.end()) continue;
      // The kernel has dropped this watch, so its entry goes too; losing the root's watch ends the
      // whole object.
      if (event->mask & IN_IGNORED) {
        if (it->second.empty()) failed_ = true;
        folders_.erase(it);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (it->second.empty()) failed_ = true;
        continue;
      }
      if (event->len == 0) continue;
      const std::string name = it->second + event->name;
      const bool folder = (event->mask & IN_ISDIR) != 0;
      if (folder && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
        // Files may have been written into the new folder before its watch was in place.
        const std::string sub = name + "/";
        if (AddOne(sub)) {
          AddTree(sub);
          // With 0 as the start, files are reported whatever their age, so one may appear here and
          // again through its own event.
          Rescan(sub, 0, changes);
        }
      }
      // Folders only extend the watching; their own events are not reported as changes.
      if (folder) continue;
      if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
        changes->push_back({FolderAction::kModified, name});
      } else if (event->mask & IN_CREATE) {
        changes->push_back({FolderAction::kAdded, name});
      } else if (event->mask & IN_DELETE) {
        changes->push_back({FolderAction::kRemoved, name});
      } else if (event->mask & IN_MOVED_FROM) {
        changes->push_back({FolderAction::kRenamedOld, name});
      } else if (event->mask & IN_MOVED_TO) {
        changes->push_back({FolderAction::kRenamedNew, name});
      }
    }
  }
  if (overflow && !failed_) {
    // Events were lost: watch folders that appeared meanwhile and report what was written since.
    ++overflows_;
    // Folders already watched keep their descriptors, so walking the whole tree again adds only
    // the new ones.
    AddTree("");
    // If the previous read was at 50 s, files written from 49 s on are reported, including some
    // already reported.
    Rescan("", previousRead - kRescanMarginNs, changes);
  }
}

FolderWatch::WaitResult FolderWatch::Wait(std::vector<FolderChange>* changes, uint32_t timeoutMs) {
  changes->clear();
  if (inotify_ < 0 || failed_) return kFailed;
  pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
  const int timeout = timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs);
  const int ready = poll(fds, 2, timeout);
  // An interrupting signal counts as a timeout, so kTimeout can come back early, even from an
  // unlimited wait.
  if (ready < 0) return errno == EINTR ? kTimeout : kFailed;
  // A wake takes precedence over pending changes, which stay queued in the kernel for the next
  // Wait. Reading resets the counter, so several wakes before it end one wait only.
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
    return kWoken;
  }
  if (fds[1].revents & POLLIN) ReadEvents(changes);
  if (!changes->empty()) return kChanges;
  // Events that add no entry, such as the creation of an empty subfolder, still return kChanges,
  // so callers must accept an empty list.
  return failed_ ? kFailed : (ready == 0 ? kTimeout : kChanges);
}

// The eventfd stays readable until Wait reads it, so a wake sent between two waits is kept. Before
// Open there is no descriptor and the call does nothing.
void FolderWatch::Wake() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

}  // namespace platform
