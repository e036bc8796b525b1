#include "service/peers/oxcp/oxcp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include "service/peers/oxcp/file_crypt.h"
#include "service/peers/oxcp/local_files.h"

namespace oxcp {

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

bool Oxcp::UploadFile(const std::string& local, const std::string& remote) {
  attempted_++;
  struct stat st{};
  if (::stat(local.c_str(), &st) != 0) {
    SendFileError(kErrNoSuchFile, local, as_mgmt_err2str(kErrNoSuchFile));
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    // Never opened: a pipe would hold the session until something wrote to it.
    attempted_--;
    return Special(local);
  }
  if (RangeBeyond(local, static_cast<uint64_t>(st.st_size))) return true;
  const bool crypt = o_.fileCrypt == 1;
  if (crypt && range_.set) {
    SendFileError(kErrConfig, local, "A byte range of a file stored enciphered");
    return true;
  }
  // With a byte range the file ends, for this transfer, where the range does.
  const uint64_t plainSize = range_.set && range_.end != UINT64_MAX ? range_.end : static_cast<uint64_t>(st.st_size);
  // Enciphered, the far end holds the stored form: its size is what moves and what resumes never see.
  const uint64_t size = crypt ? oxtpwire::CryptStoredSize(plainSize) : plainSize;
  uint8_t kind = 0;
  uint64_t rsize = 0;
  int64_t rmtime = 0;
  if (!RemoteStat(remote, &kind, &rsize, &rmtime)) return Lost(local, 0);
  if (kind == oxtpwire::kFolder) {
    SendFileError(kErrTargetNotFolder, local, as_mgmt_err2str(kErrTargetNotFolder));
    return true;
  }
  int64_t offset = range_.set ? static_cast<int64_t>(range_.start)
                              : ResumeOffset(size, st.st_mtime, kind == oxtpwire::kFile, rsize, rmtime, local, remote);
  if (crypt && offset > 0) offset = 0;  // an enciphered copy is never continued: it goes again whole
  if (offset < 0) {
    Debug(2, "already there, skipped: " + local);
    skipped_++;
    SendStats(kCmdStats, local, size, size, size);
    SendStats(kCmdStop, local, size, size, size);
    return true;
  }
  if (offset > 0) Debug(2, "resuming " + local + " at byte " + std::to_string(offset));
  Fd file(oxtpwire::OpenRegularForReading(local));
  const int fd = file.get();
  if (!file.ok()) {
    SendFileError(kErrPermission, local, as_mgmt_err2str(kErrPermission));
    return true;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  const bool inlined = size - start <= oxtpwire::kInlineMax;
  if (!inlined && !EnsureLink(local)) {
    return false;
  }
  // An inline file's data follows its PUT at once, without waiting for the answer: a round trip less a
  // file. The endpoint drops what follows a PUT it refuses.
  const std::string put = Writer().Str(remote).U64(start).I64(o_.preserveTimes ? st.st_mtime : 0)
                              .U8(o_.createDest ? 1 : 0).U8(inlined ? 1 : 0).U32(o_.writeBlock).U8(OwnerFlags())
                              .U32(st.st_uid).U32(st.st_gid).U8(inlined ? 1 : 0).Bytes();
  oxtpwire::Frame a;
  auto refused = [&] {
    Reader r(a.payload);
    const uint32_t code = r.U32();
    SendFileError(static_cast<int>(code ? code : uint32_t{kErrDiskWrite}), local, r.Str());
    return true;
  };
  if (!inlined) {
    if (!Request(oxtpwire::kPut, put, &a)) return Lost(local, start);
    if (a.type != oxtpwire::kOk) return refused();
  } else if (!ch_.Send(oxtpwire::kPut, put)) {
    return Lost(local, start);
  }
  SendStats(kCmdStats, local, size, start, start);
  uint64_t pos = start;
  auto lastStats = Clock::now();
  std::string buf;
  oxtpwire::FileSealer sealer;
  std::string cryptHeader;
  uint64_t plainPos = 0;
  if (crypt && !sealer.Start(secrets_.filePass, &cryptHeader)) {
    SendError(kErrFileCrypt, local, 0);
    return false;
  }
  while (pos < size) {
    // -g sets each read's size (at most a chunk); else a file that goes inline is read at once.
    const uint64_t piece = inlined && !o_.readBlock ? size : oxtpwire::DataChunk(rate_, o_.readBlock);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - pos));
    if (!(inlined ? PollMgmt(0) && !cancelled_ : Throttle())) {
      return Lost(local, pos);
    }
    ssize_t got;
    if (crypt) {
      // One chunk of the file a pass, sealed; the header goes before the first.
      std::string plain(static_cast<size_t>(std::min<uint64_t>(oxtpwire::kCryptChunk, plainSize - plainPos)), '\0');
      const ssize_t r = plain.empty() ? 0 : ::pread(fd, plain.data(), plain.size(), static_cast<off_t>(plainPos));
      got = r == static_cast<ssize_t>(plain.size()) ? 0 : -1;
      if (got == 0) {
        plainPos += plain.size();
        got = sealer.SealChunk(plain, plainPos == plainSize, &buf) ? 1 : -1;
        OPENSSL_cleanse(plain.data(), plain.size());
      }
      if (got > 0) {
        if (pos == 0) buf.insert(0, cryptHeader);
        got = static_cast<ssize_t>(buf.size());
      }
    } else {
      buf.resize(n);
      got = ::pread(fd, buf.data(), n, static_cast<off_t>(pos));
    }
    if (got <= 0) {
      SendError(kErrDiskRead, local, pos);
      return false;
    }
    buf.resize(static_cast<size_t>(got));
    // The link takes the buffer and hands back one it has sent, for the next chunk.
    if (inlined ? !ch_.Send(oxtpwire::kData, buf) : !link_->Send(oxtpwire::kData, std::move(buf))) {
      return Lost(local, pos);
    }
    if (!inlined) buf = link_->SpareBody();
    pos += static_cast<uint64_t>(got);
    transferBytes_ += static_cast<uint64_t>(got);
    if (Clock::now() - lastStats > std::chrono::milliseconds(100)) {
      SendStats(kCmdStats, local, size, pos, start);
      lastStats = Clock::now();
    }
  }
  file.Close();
  const std::string end = Writer().U64(pos).Bytes();
  const bool endSent = inlined ? ch_.Send(oxtpwire::kEnd, end) : link_->Send(oxtpwire::kEnd, end);
  if (!endSent) return Lost(local, pos);
  if (inlined) {
    if (!ch_.Recv(&a)) return Lost(local, pos);
    if (a.type != oxtpwire::kOk) return refused();
  }
  if (!ch_.Recv(&a)) return Lost(local, pos);
  if (a.type != oxtpwire::kOk) {
    // The endpoint's own words say why (a datagram that failed authentication, a full disk ...).
    Reader r(a.payload);
    const uint32_t code = r.U32();
    SendError(static_cast<int>(code), local, pos, r.Str());
    return false;
  }
  passed_++;
  Note("passed\t" + local + "\t" + remote + "\t" + std::to_string(pos - start));
  Log("file passed: " + local);
  SendStats(kCmdStop, local, size, pos, start);
  // The source goes only once the destination holds the same bytes (an enciphered copy cannot be
  // compared, so its source stays).
  if (o_.removeAfter && !crypt && SameDigest(local, remote, size)) ::unlink(local.c_str());
  return true;
}

bool Oxcp::UploadTree(const std::string& local, const std::string& remote) {
  struct stat st{};
  pathScans_++;
  if (::lstat(local.c_str(), &st) != 0) {
    attempted_++;
    scansFailed_++;
    SendFileError(kErrNoSuchFile, local, as_mgmt_err2str(kErrNoSuchFile));
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a file goes as that file. One to a folder is never followed (a loop would never end, a
    // link to /etc would send what nobody chose), nor one that leads nowhere or to a special file: the
    // rest of the folder goes on.
    struct stat target{};
    if (::stat(local.c_str(), &target) == 0 && S_ISREG(target.st_mode)) return UploadFile(local, remote);
    irregular_++;
    Debug(2, "link skipped: " + local);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? UploadFile(local, remote) : Special(local);
  DIR* d = ::opendir(local.c_str());
  if (!d) {
    attempted_++;
    scansFailed_++;
    SendFileError(kErrPermission, local, as_mgmt_err2str(kErrPermission));
    return true;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (Excluded(n)) {
      excluded_++;
      Debug(2, "excluded: " + local + "/" + n);
      continue;
    }
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    oxtpwire::Frame a;
    if (!Request(oxtpwire::kMkdir, Writer().Str(remote).Bytes(), &a)) return Lost(local, 0);
    return true;
  }
  for (const std::string& n : names) {
    const std::string child = local + "/" + n;
    if (!UploadTree(child, RemoteJoin(remote, n))) return false;
    // Only sources removed after their verified transfer can have emptied a folder; rmdir leaves one
    // that still holds anything. The folder the job named stays.
    if (o_.removeAfter && o_.removeEmpty) {
      struct stat cs{};
      if (::lstat(child.c_str(), &cs) == 0 && S_ISDIR(cs.st_mode)) ::rmdir(child.c_str());
    }
  }
  return true;
}

}  // namespace oxcp
