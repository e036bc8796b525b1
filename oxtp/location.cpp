/*
 * Holds one end of a transfer and turns its paths into what the oxcp command line needs. Paths
 * collect in a map ordered by source; PathListOption later writes them to a temporary file and
 * returns the option naming it, and DeletePathListFile removes that file again. Pair mode belongs
 * to the whole location, so a single path added without a destination switches the file to sources
 * only.
 */
#include "oxtp/location.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "outside/orvixutil/orvix_util.h"
#include "oxtp/exceptions.h"

namespace Orvix::OxtpManager {

Location* Location::CreateLocal() { return new LocationImpl(false); }

Location* Location::CreateRemote(const char* host, const char* user, const char* password) {
  // Null arguments become empty strings here, since building a std::string from a null pointer is
  // undefined.
  auto* l = new LocationImpl(true);
  l->SetAccount(host ? host : "", user ? user : "", password ? password : "");
  return l;
}

void LocationImpl::SetAccount(std::string host, std::string user, std::string password) {
  host_ = std::move(host);
  user_ = std::move(user);
  password_ = std::move(password);
}

char* LocationImpl::GetHost() const { return strdup(host_.c_str()); }
char* LocationImpl::GetUser() const { return strdup(user_.c_str()); }
char* LocationImpl::GetPassword() const { return strdup(password_.c_str()); }
char* LocationImpl::GetKeyFile() const { return strdup(keyFile_.c_str()); }

void LocationImpl::AddPath(const char* source, const char* destination) {
  if (!source || !destination || !*source || !*destination) return;
  paths_.emplace(source, destination);  // an existing source path is kept as it is
}

void LocationImpl::AddPath(const char* source) {
  if (!source || !*source) return;
  paths_.emplace(source, std::string());
  pairList_ = false;
}

// Accepts only a bare address literal: "::1" gives true, while "[::1]" and a host name give false
// because inet_pton does not resolve or unwrap anything.
bool LocationImpl::IsIpv6Host() const {
  if (!remote_) return false;
  in6_addr a{};
  return inet_pton(AF_INET6, host_.c_str(), &a) == 1;
}

// A bound at its default is left out of the text: start 100 with no end gives "-@100: ", start 0
// with end 499 gives "-@:499 ".
std::string LocationImpl::ByteRangeOption() const {
  if (!byteRangeSet_) return std::string();
  std::string s = "-@";
  if (startByte_ != 0) s += std::to_string(startByte_);
  s += ":";
  if (endByte_ != ~uint64_t{0}) s += std::to_string(endByte_);
  s += " ";
  return s;
}

namespace {

std::string TempFolder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const std::string v = orvix::GetEnv(name);
    if (!v.empty()) return v;
  }
  return "/tmp";
}

}  // namespace

std::string LocationImpl::PathListOption() {
  if (paths_.empty()) return std::string();
  std::string folder = TempFolder();
  if (folder.back() != '/') folder += "/";
  // A fresh name created exclusively, so nothing else can have put a file or link there first.
  std::string path = orvix::CanonicalPath(folder) + "/oxtp-pathlist-XXXXXX.tmp";
  std::string buf = path;
  // The 4 is the length of ".tmp", which mkostemps must skip to find the X's it replaces in buf.
  // O_CLOEXEC keeps the descriptor out of the processes started meanwhile.
  const int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    const std::string msg = "Unable to create temp file (" + path + ") for transfer, transfer aborted.";
    orvix::LogError("OXTP Manager: %s", msg.c_str());
    throw Exception(msg);
  }
  path = buf;
  // Stored before the writing begins, so DeletePathListFile can also remove a file whose writing
  // failed halfway.
  pathListFile_ = path;
  std::string text;
  for (const auto& [src, dst] : paths_) {
    text += src + "\r\n";
    if (pairList_) text += dst + "\r\n";
  }
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was accepted until
    // nothing is left.
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ok = false;
    } else {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) {
    const std::string msg = "Unable to create temp file (" + path + ") for transfer, transfer aborted.";
    orvix::LogError("OXTP Manager: %s", msg.c_str());
    throw Exception(msg);
  }
  return (pairList_ ? "--file-pair-list=" : "--file-list=") + path;
}

void LocationImpl::DeletePathListFile() {
  if (pathListFile_.empty()) return;
  orvix::RemoveFile(pathListFile_);
  pathListFile_.clear();
}

}  // namespace Orvix::OxtpManager
