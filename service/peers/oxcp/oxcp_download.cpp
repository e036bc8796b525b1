#include "service/peers/oxcp/oxcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "outside/orvixutil/orvix_util.h"
#include "service/peers/oxcp/file_crypt.h"
#include "service/peers/oxcp/local_files.h"

namespace oxcp {

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

void Oxcp::KeepOwner(int fd, const std::string& file, const Owner& owner) {
  if (OwnerFlags() == 0) return;
  if (::fchown(fd, o_.preserveUid ? static_cast<uid_t>(owner.uid) : static_cast<uid_t>(-1),
               o_.preserveGid ? static_cast<gid_t>(owner.gid) : static_cast<gid_t>(-1)) != 0) {
    // As any copy made without the right to give files away: the file keeps this user as its owner.
    Debug(1, "the owner of " + file + " cannot be kept: " + std::strerror(errno));
  }
}

bool Oxcp::DownloadFile(const std::string& remote, const std::string& local, uint64_t size, int64_t mtime,
                        const Owner& owner) {
  attempted_++;
  const std::string parent = ParentOf(local);
  if (!parent.empty() && !orvix::IsDirectory(parent) && !(o_.createDest && MakeLocalFolders(parent))) {
    SendFileError(kErrNoSuchFile, remote, as_mgmt_err2str(kErrNoSuchFile));
    return true;
  }
  struct stat st{};
  const bool exists = ::stat(local.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    SendFileError(kErrExpectedRegular, remote, as_mgmt_err2str(kErrExpectedRegular));
    return true;
  }
  if (RangeBeyond(remote, size)) return true;
  const uint64_t end = range_.set && range_.end != UINT64_MAX ? range_.end : 0;  // 0: to the end
  // For a download the local partial copy is the destination: compare it with the remote beginning.
  int64_t offset = range_.set ? static_cast<int64_t>(range_.start) : 0;
  if (exists && !range_.set) {
    switch (o_.overwrite) {
      case 1: offset = -1; break;
      case 2: offset = 0; break;
      case 4: offset = mtime > st.st_mtime ? 0 : -1; break;
      default: {
        if (o_.resume == 0) break;  // -k0: the whole file again
        const uint64_t have = static_cast<uint64_t>(st.st_size);
        auto same = [&](uint64_t length) {
          if (o_.resume < 2) return true;
          std::string l, r;
          return oxtpwire::FileDigest(local, length, &l) && RemoteDigest(remote, length, &r) && l == r;
        };
        if (have == size) {
          offset = same(size) ? -1 : ((o_.overwrite == 5 && mtime <= st.st_mtime) ? -1 : 0);
        } else if (have < size && o_.resume >= 1 && same(have)) {
          offset = static_cast<int64_t>(have);
        }
        break;
      }
    }
  }
  const bool crypt = o_.fileCrypt == 2;
  if (crypt && range_.set) {
    SendFileError(kErrConfig, remote, "A byte range of a file stored enciphered");
    return true;
  }
  if (crypt && offset > 0) offset = 0;  // deciphered copies are made whole or not at all
  if (offset > 0) Debug(2, "resuming " + remote + " at byte " + std::to_string(offset));
  if (offset < 0) {
    Debug(2, "already there, skipped: " + remote);
    skipped_++;
    SendStats(kCmdStats, remote, size, size, size);
    SendStats(kCmdStop, remote, size, size, size);
    return true;
  }
  // Deciphered text goes to a file of its own that becomes the target only once the whole file opened:
  // a wrong passphrase or a damaged file leaves no partial plaintext behind.
  struct PartGuard {
    std::string path;
    ~PartGuard() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } part;
  const std::string writePath = crypt ? local + ".oxfc-part" : local;
  if (crypt) {
    ::unlink(writePath.c_str());
    part.path = writePath;
  }
  Fd file(::open(writePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (crypt ? O_EXCL : 0), crypt ? 0600 : 0644));
  const int fd = file.get();
  if (!file.ok() || ::ftruncate(fd, offset) != 0) {
    SendFileError(errno == ENOSPC ? kErrNoSpace : kErrPermission, remote, as_mgmt_err2str(errno == ENOSPC ? kErrNoSpace : kErrPermission));
    return true;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  const bool inlined = (end ? end : size) - start <= oxtpwire::kInlineMax;
  if (!inlined && !EnsureLink(remote)) {
    return false;
  }
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kGet, Writer().Str(remote).U64(start).U8(inlined ? 1 : 0).U64(end).U32(o_.readBlock).Bytes(), &a)) {
    return Lost(remote, start);
  }
  if (a.type != oxtpwire::kOk) {
    Reader r(a.payload);
    const uint32_t code = r.U32();
    SendFileError(static_cast<int>(code ? code : uint32_t{kErrDiskRead}), remote, r.Str());
    return true;
  }
  {
    Reader r(a.payload);
    size = r.U64();
  }
  SendStats(kCmdStats, remote, size, start, start);
  uint64_t pos = start;
  // Verified data gathered for a full write block still reaches the file when the transfer stops, so
  // that a resume finds it.
  oxtpwire::BlockWriter writer(fd, crypt ? 0 : start, std::min(o_.writeBlock, oxtpwire::kMaxBlock));
  auto keepWritten = [&] { writer.Flush(); };
  oxtpwire::FileOpener opener(size);
  uint64_t plainPos = 0;
  bool refused = false;  // the file failed its passphrase or its check: what follows of it is dropped
  auto lastStats = Clock::now();
  for (;;) {
    // The endpoint paces what it sends at the rate this side asked for.
    if (!PollMgmt(0) || cancelled_) {
      keepWritten();
      return Lost(remote, pos);
    }
    oxtpwire::Frame f;
    if (inlined) {
      if (!ch_.Recv(&f) && !ch_.Forged()) {
        keepWritten();
        return Lost(remote, pos);
      }
      if (ch_.Forged()) {
        // Nothing that fails authentication is written; the connection cannot be trusted further.
        std::fprintf(stderr, "oxcp: inline data from the endpoint fails authentication\n");
        SendError(kErrConnectionLost, remote, pos, "Inline data from the endpoint fails authentication");
        return false;
      }
    } else {
      const int got = link_->Recv(&f, 50);
      if (got == 0 && !oxtpwire::ControlGone(control_)) continue;
      if (got <= 0) {
        keepWritten();
        return Lost(remote, pos);
      }
    }
    if (f.type == oxtpwire::kEnd) {
      Reader e(f.payload);
      if (e.U64() != pos || !e.ok()) {
        SendError(kErrDiskRead, remote, pos);
        return false;
      }
      if (refused) return true;  // reported; the guard removes what was written
      if (crypt && opener.Finish() != oxtpwire::FileOpener::kOk) {
        SendFileError(kErrFileCrypt, remote, as_mgmt_err2str(kErrFileCrypt));
        return true;
      }
      break;
    }
    if (f.type != oxtpwire::kData || f.payload.size() > size - pos) {
      // More than the file holds is never written.
      SendError(kErrDiskRead, remote, pos);
      return false;
    }
    if (refused) {
      pos += f.payload.size();
      continue;
    }
    std::string opened;
    if (crypt) {
      const auto result = opener.Feed(secrets_.filePass, f.payload.data(), f.payload.size(), &opened);
      if (result == oxtpwire::FileOpener::kBadPassphrase || result == oxtpwire::FileOpener::kDamaged) {
        const int code = result == oxtpwire::FileOpener::kBadPassphrase ? kErrBadPassphrase : kErrFileCrypt;
        SendFileError(code, remote, as_mgmt_err2str(static_cast<uint32_t>(code)));
        // The session goes on: the rest of this file is read to its end and dropped, so that the next
        // file's read (of this session or the next one on this connection) starts at its own frames.
        refused = true;
        pos += f.payload.size();
        continue;
      }
    }
    const std::string& out = crypt ? opened : f.payload;
    if (!writer.Write(out.data(), out.size())) {
      SendError(kErrDiskWrite, remote, pos);
      return false;
    }
    if (crypt) OPENSSL_cleanse(opened.data(), opened.size());
    plainPos += out.size();
    pos += f.payload.size();
    transferBytes_ += f.payload.size();
    if (Clock::now() - lastStats > std::chrono::milliseconds(100)) {
      SendStats(kCmdStats, remote, size, pos, start);
      lastStats = Clock::now();
    }
  }
  if (!writer.Flush()) {
    SendError(kErrDiskWrite, remote, pos);
    return false;
  }
  KeepOwner(fd, local, owner);
  if (o_.preserveTimes && mtime > 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ::futimens(fd, times);
  }
  file.Close();
  if (crypt) {
    if (::rename(writePath.c_str(), local.c_str()) != 0) {
      SendFileError(kErrDiskWrite, remote, as_mgmt_err2str(kErrDiskWrite));
      return true;
    }
    part.path.clear();
  }
  passed_++;
  Note("passed\t" + remote + "\t" + local + "\t" + std::to_string(pos - start));
  Log("file passed: " + remote);
  SendStats(kCmdStop, remote, size, pos, start);
  if (o_.removeAfter && !crypt && SameDigest(local, remote, size)) {
    oxtpwire::Frame a;
    if (!Request(oxtpwire::kRemove, Writer().Str(remote).Bytes(), &a)) return Lost(remote, pos);
  }
  return true;
}

bool Oxcp::DownloadTree(const std::string& remote, const std::string& local) {
  uint8_t kind = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  Owner owner;
  pathScans_++;
  if (!RemoteStat(remote, &kind, &size, &mtime, &owner)) return Lost(remote, 0);
  if (kind == oxtpwire::kNone) {
    attempted_++;
    scansFailed_++;
    SendFileError(kErrNoSuchFile, remote, as_mgmt_err2str(kErrNoSuchFile));
    return true;
  }
  if (kind == oxtpwire::kSpecial) return Special(remote);
  if (kind == oxtpwire::kFile) return DownloadFile(remote, local, size, mtime, owner);
  std::vector<Entry> entries;
  if (!RemoteList(remote, &entries)) return Lost(remote, 0);
  if (!MakeLocalFolders(local)) {
    attempted_++;
    SendFileError(kErrPermission, remote, as_mgmt_err2str(kErrPermission));
    return true;
  }
  std::vector<std::string> folders;
  for (const Entry& e : entries) {
    pathScans_++;
    // The service's names never decide where outside the destination a file goes.
    if (!SafeRelative(e.rel)) {
      attempted_++;
      SendFileError(kErrOutsideDocroot, RemoteJoin(remote, e.rel), as_mgmt_err2str(kErrOutsideDocroot));
      continue;
    }
    // An excluded folder leaves out everything below it, as on the way up, where what is below it
    // is never looked at (and so not counted).
    bool excluded = false, below = false;
    for (size_t at = 0; at <= e.rel.size() && !excluded;) {
      size_t slash = e.rel.find('/', at);
      if (slash == std::string::npos) slash = e.rel.size();
      excluded = Excluded(e.rel.substr(at, slash - at));
      below = excluded && slash < e.rel.size();
      at = slash + 1;
    }
    if (excluded) {
      if (!below) {
        excluded_++;
        Debug(2, "excluded: " + RemoteJoin(remote, e.rel));
      }
      continue;
    }
    const std::string target = local + "/" + e.rel;
    if (e.kind == oxtpwire::kFolder) {
      MakeLocalFolders(target);
      folders.push_back(RemoteJoin(remote, e.rel));
    } else if (e.kind == oxtpwire::kSpecial) {
      Special(RemoteJoin(remote, e.rel));
    } else if (!DownloadFile(RemoteJoin(remote, e.rel), target, e.size, e.mtime, e.owner)) {
      return false;
    }
  }
  // Deepest first; the endpoint removes a folder only when it is empty.
  if (o_.removeAfter && o_.removeEmpty) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      oxtpwire::Frame a;
      if (!Request(oxtpwire::kRemove, Writer().Str(*it).Bytes(), &a)) return Lost(remote, 0);
    }
  }
  return true;
}

}  // namespace oxcp
