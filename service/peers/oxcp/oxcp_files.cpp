/*
 * Settles what surrounds a file's bytes: what is counted, passed over or refused, where a copy
 * resumes and how a broken connection is told. range_ holds the byte range of the item in hand;
 * RunItem and Precalculate set it, and the counting and the range check read it, so it must be set
 * before they run. A failed file is reported on its own, while a lost connection goes through
 * Lost, which reports it or leaves it to the retry.
 */
#include "service/peers/oxcp/oxcp.h"

#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>

#include "service/peers/oxcp/local_files.h"

namespace oxcp {

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

// True on both paths, so the result does not tell a skipped file from a failed one. irregular_
// counts both, attempted_ only the failed one.
bool Oxcp::Special(const std::string& file) {
  irregular_++;
  if (o_.skipSpecial) {
    Debug(2, "special file skipped: " + file);
    return true;
  }
  attempted_++;
  SendFileError(kErrNotRegular, file, as_mgmt_err2str(kErrNotRegular));
  return true;
}

// Adds to the two totals without resetting them, so the recursion can share one pair. A path that
// cannot be read adds nothing.
void Oxcp::CountLocal(const std::string& path, uint64_t* files, uint64_t* bytes) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  // As the upload walk: a link counts only when it leads to a file.
  if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return;
  if (S_ISREG(st.st_mode)) {
    ++*files;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The end is clipped to the file: of 300 bytes, range 100:500 counts 200 and range 400:500
    // counts 0.
    const uint64_t end = range_.set && range_.end != UINT64_MAX ? std::min(range_.end, size) : size;
    *bytes += range_.set ? (end > range_.start ? end - range_.start : 0) : size;
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  // The names are gathered and the folder closed before going deeper, so one folder is open at a
  // time however deep the tree.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && !Excluded(n)) names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) CountLocal(path + "/" + n, files, bytes);
}

bool Oxcp::Precalculate(const std::vector<Item>& items) {
  for (const Item& item : items) {
    range_ = item.range.set ? item.range : o_.range;
    uint64_t files = 0, bytes = 0;
    if (!o_.recv) {
      CountLocal(item.src, &files, &bytes);
    } else {
      uint8_t kind = 0;
      uint64_t size = 0;
      int64_t mtime = 0;
      if (!RemoteStat(item.src, &kind, &size, &mtime)) {
        SendError(kErrConnectionLost, item.src, 0);
        return false;
      }
      if (kind == oxtpwire::kFile) {
        files = 1;
        const uint64_t end = range_.set && range_.end != UINT64_MAX ? std::min(range_.end, size) : size;
        bytes = range_.set ? (end > range_.start ? end - range_.start : 0) : size;
      } else if (kind == oxtpwire::kFolder) {
        std::vector<Entry> entries;
        if (!RemoteList(item.src, &entries)) {
          SendError(kErrConnectionLost, item.src, 0);
          return false;
        }
        for (const Entry& e : entries)
          if (e.kind == oxtpwire::kFile && SafeRelative(e.rel) && !Excluded(BaseName(e.rel))) files++, bytes += e.size;
      }
    }
    // The totals run on over calls: in a persistent session a notification tells the sum so far,
    // not just the newly queued paths.
    preFiles_ += files;
    preBytes_ += bytes;
  }
  Debug(1, "to move: " + std::to_string(preFiles_) + " files, " + std::to_string(preBytes_) + " bytes");
  auto n = Msg(kCmdNotification);
  n->Set(kFPreTransferFiles, std::to_string(preFiles_).c_str());
  n->Set(kFPreTransferBytes, std::to_string(preBytes_).c_str());
  n->Set(kFRate, std::to_string(rate_).c_str());
  n->Set(kFMinRate, std::to_string(minRate_).c_str());
  n->Set(kFAdaptive, adaptive_.c_str());
  n->Set(kFPriority, priority_.c_str());
  return SendMgmt(*n);
}

bool Oxcp::Excluded(const std::string& name) const {
  for (const std::string& pattern : o_.excludes)
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

// For a file of 300 bytes 100:300 passes and 100:301 is refused; an open end (UINT64_MAX) passes
// with a start up to 300. A start beyond the end is refused at any size.
bool Oxcp::RangeBeyond(const std::string& file, uint64_t size) {
  if (!range_.set || (range_.start <= range_.end && (range_.end == UINT64_MAX ? range_.start <= size : range_.end <= size)))
    return false;
  std::fprintf(stderr, "oxcp: byte range %llu:%llu beyond %s (%llu bytes) refused\n",
               static_cast<unsigned long long>(range_.start), static_cast<unsigned long long>(range_.end), file.c_str(),
               static_cast<unsigned long long>(size));
  SendFileError(kErrUsage, file, "Byte range beyond the file");
  return true;
}

std::string Oxcp::LossCause() {
  // This end's stream broke for a reason of its own.
  if (link_ && !link_->Error().empty()) return "Data link failed: " + link_->Error();
  // Or the endpoint said why before it closed the connection (a datagram of ours that failed
  // authentication there ...): its last word is already here.
  pollfd p{control_, POLLIN, 0};
  oxtpwire::Frame f;
  // The zero timeout takes a frame that is already waiting and does not hold up the report when
  // there is none.
  if (control_ >= 0 && ::poll(&p, 1, 0) > 0 && ch_.Recv(&f) && f.type == oxtpwire::kErr) {
    Reader r(f.payload);
    r.U32();
    const std::string text = r.Str();
    if (r.ok()) return text;
  }
  return {};
}

// The result is false in each case, so a caller can record the loss and fail in one statement. A
// cancel outranks the loss.
bool Oxcp::Lost(const std::string& file, uint64_t written) {
  const std::string cause = LossCause();
  if (cancelled_) {
    SendError(kErrCancelled, file, written);
  } else if (o_.retryTimeoutSec > 0 && !mgmtGone_) {
    lostPending_ = true;  // RunItemRetrying connects again or reports it
    lostFile_ = file;
    lostWritten_ = written;
    lostCause_ = cause;
  } else {
    SendError(kErrConnectionLost, file, written, cause);
  }
  return false;
}

// Answers -1 to skip the file, 0 to send it whole, or the count of bytes already there to continue
// after.
int64_t Oxcp::ResumeOffset(uint64_t srcSize, int64_t srcMtime, bool dstExists, uint64_t dstSize, int64_t dstMtime,
                           const std::string& localPath, const std::string& remotePath) {
  if (!dstExists) return 0;
  switch (o_.overwrite) {
    case 1: return -1;
    case 2: return 0;
    case 4: return srcMtime > dstMtime ? 0 : -1;
    default: break;
  }
  if (o_.resume == 0) return 0;  // -k0: what is there is never trusted, the file goes again whole
  // diff: the same content is skipped, a shorter copy with the same beginning is continued.
  auto sameBeginning = [&](uint64_t length) {
    if (o_.resume < 2) return true;  // sizes alone decide at levels 0 and 1
    std::string local, remote;
    // A digest that cannot be had counts as a difference, so doubt leads to a whole transfer and
    // not to a skipped file.
    return oxtpwire::FileDigest(localPath, length, &local) && RemoteDigest(remotePath, length, &remote) && local == remote;
  };
  if (dstSize == srcSize) {
    if (sameBeginning(srcSize)) return -1;
    // Same size, other content: mode 5 replaces the copy only when the source is newer.
    return o_.overwrite == 5 && srcMtime <= dstMtime ? -1 : 0;
  }
  // With 1000 bytes here and 400 there, level 1 answers 400 at once; level 2 first compares the
  // first 400 bytes.
  if (dstSize < srcSize && o_.resume >= 1) {
    const uint64_t have = dstSize;
    // Only bytes both ends hold can be compared: the local file's beginning against the remote copy.
    if (sameBeginning(have)) return static_cast<int64_t>(have);
  }
  return 0;
}

}  // namespace oxcp
