#include "service/oxtp/oxtp_endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "outside/orvixutil/orvix_util.h"
#include "service/peers/oxcp/oxtp_wire.h"

namespace service::oxtp {

using oxtpwire::Reader;
using oxtpwire::Writer;

struct Endpoint::Conn {
  int sock = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

constexpr size_t kChunk = 64 * 1024;

bool SafeAccountName(const std::string& user) {
  return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos &&
         user.find('\\') == std::string::npos && user.find('\0') == std::string::npos;
}

bool Within(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool MakeFolders(const std::string& root, const std::string& folder) {
  // folder is already confined to root; create each missing step below it
  if (folder.size() <= root.size()) return true;
  size_t pos = root.size();
  while (pos < folder.size()) {
    const size_t next = folder.find('/', pos + 1);
    const std::string step = folder.substr(0, next == std::string::npos ? folder.size() : next);
    if (::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (next == std::string::npos) break;
    pos = next;
  }
  return true;
}

uint32_t ErrnoCode(int err, bool writing) {
  switch (err) {
    case ENOENT: case ENOTDIR: return 4;
    case EACCES: case EPERM: return 5;
    case EISDIR: return 7;
    case ENOSPC: return 25;
    case EROFS: return 26;
    case EMFILE: return 23;
    case ENFILE: return 22;
    case EFBIG: return 24;
    default: return writing ? 36 : 35;
  }
}

void ListTree(const std::string& base, const std::string& rel, Writer* w, uint32_t* count) {
  DIR* d = ::opendir((base + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (*count >= oxtpwire::kMaxListEntries) return;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    if (::lstat((base + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      w->Str(r).U8(oxtpwire::kFolder).U64(0).I64(st.st_mtime);
      ++*count;
      ListTree(base, r, w, count);
    } else if (S_ISREG(st.st_mode)) {
      w->Str(r).U8(oxtpwire::kFile).U64(static_cast<uint64_t>(st.st_size)).I64(st.st_mtime);
      ++*count;
    }  // links and special files are not served
  }
}

}  // namespace

bool ConfinePath(const std::string& root, const std::string& remote, std::string* local) {
  if (remote.find('\0') != std::string::npos) return false;
  std::string path = root;
  size_t i = 0;
  while (i <= remote.size()) {
    size_t j = remote.find_first_of("/\\", i);
    if (j == std::string::npos) j = remote.size();
    const std::string part = remote.substr(i, j - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") path += "/" + part;
    i = j + 1;
  }
  // A link inside the storage must not lead out of it: check the deepest part that exists.
  std::string probe = path;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(probe.c_str(), resolved)) {
      if (!Within(root, resolved)) return false;
      break;
    }
    const auto slash = probe.rfind('/');
    if (slash == std::string::npos || probe.size() <= root.size()) return false;
    probe.resize(slash);
  }
  *local = path;
  return true;
}

Endpoint::Endpoint() = default;

Endpoint::~Endpoint() { Stop(); }

const Account* Endpoint::FindAccount(const std::string& user) const {
  for (const Account& a : options_.accounts)
    if (a.user == user && SafeAccountName(a.user)) return &a;
  return nullptr;
}

bool Endpoint::Start(const EndpointOptions& options) {
  if (listen_ >= 0) return false;
  options_ = options;
  if (::mkdir(options_.storageRoot.c_str(), 0755) != 0 && errno != EEXIST) return false;
  char resolved[PATH_MAX];
  if (!::realpath(options_.storageRoot.c_str(), resolved)) return false;
  options_.storageRoot = resolved;
  orvix::SockInit();
  listen_ = orvix::TcpSocket();
  if (listen_ < 0) return false;
  orvix::SetReuseAddr(listen_);
  if (orvix::BindLoopback(listen_, options_.port) != 0 || orvix::LocalPort(listen_, &port_) != 0 ||
      orvix::Listen(listen_, 32) != 0) {
    orvix::CloseSocket(listen_);
    listen_ = -1;
    return false;
  }
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Endpoint::Stop() {
  if (listen_ < 0) return;
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  orvix::CloseSocket(listen_);
  listen_ = -1;
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(connsLock_);
    conns.swap(conns_);
  }
  for (auto& c : conns) ::shutdown(c->sock, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    orvix::CloseSocket(c->sock);
  }
}

void Endpoint::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int s = orvix::Accept(listen_);
    if (s < 0) continue;
    std::lock_guard<std::mutex> lock(connsLock_);
    // Forget connections that have ended.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        orvix::CloseSocket((*it)->sock);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (conns_.size() >= options_.maxConnections) {
      orvix::CloseSocket(s);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->sock = s;
    Conn* raw = conn.get();
    conns_.push_back(std::move(conn));
    connections_++;
    raw->thread = std::thread([this, raw] {
      Serve(raw);
      ::shutdown(raw->sock, SHUT_RDWR);
      raw->done = true;
    });
  }
}

void Endpoint::Serve(Conn* conn) {
  const int s = conn->sock;
  const std::string nonce = oxtpwire::RandomBytes(oxtpwire::kNonceSize);
  if (!oxtpwire::SendFrame(s, oxtpwire::kHello, Writer().U32(oxtpwire::kVersion).Str(nonce).Bytes())) return;
  oxtpwire::Frame f;
  if (!oxtpwire::RecvFrame(s, &f) || f.type != oxtpwire::kAuth) return;
  std::string user, mac;
  {
    Reader r(f.payload);
    user = r.Str();
    mac = r.Str();
    if (!r.ok()) return;
  }
  const Account* account = FindAccount(user);
  if (!account || !oxtpwire::EqualConstantTime(mac, oxtpwire::AuthMac(account->password, nonce, user))) {
    refused_++;
    oxtpwire::SendErr(s, 19, "Authentication failure");
    return;
  }
  const std::string root = options_.storageRoot + "/" + user;
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    oxtpwire::SendErr(s, 36, "Disk write error");
    return;
  }
  if (!oxtpwire::SendFrame(s, oxtpwire::kOk, "")) return;

  while (!stopping_ && oxtpwire::RecvFrame(s, &f)) {
    Reader r(f.payload);
    const std::string remote = r.Str();
    std::string path;
    if (!r.ok()) return;
    if (!ConfinePath(root, remote, &path)) {
      // A refused PUT is answered before any of its data is sent, so the connection goes on.
      if (!oxtpwire::SendErr(s, 41, "File location is outside 'docroot' hierarchy")) return;
      continue;
    }
    switch (f.type) {
      case oxtpwire::kStat: {
        struct stat st{};
        Writer w;
        if (::stat(path.c_str(), &st) != 0) {
          w.U8(oxtpwire::kNone).U64(0).I64(0);
        } else {
          w.U8(S_ISDIR(st.st_mode) ? oxtpwire::kFolder : oxtpwire::kFile)
              .U64(S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size))
              .I64(st.st_mtime);
        }
        if (!oxtpwire::SendFrame(s, oxtpwire::kOk, w.Bytes())) return;
        break;
      }
      case oxtpwire::kDigest: {
        const uint64_t length = r.U64();
        std::string digest;
        const bool ok = r.ok() && oxtpwire::FileDigest(path, length, &digest);
        if (!(ok ? oxtpwire::SendFrame(s, oxtpwire::kOk, Writer().Str(digest).Bytes())
                 : oxtpwire::SendErr(s, 4, "No such file or directory")))
          return;
        break;
      }
      case oxtpwire::kList: {
        Writer entries;
        uint32_t count = 0;
        ListTree(path, "", &entries, &count);
        Writer w;
        w.U32(count);
        if (!oxtpwire::SendFrame(s, oxtpwire::kOk, w.Bytes() + entries.Bytes())) return;
        break;
      }
      case oxtpwire::kMkdir: {
        const bool ok = MakeFolders(root, path);
        if (!(ok ? oxtpwire::SendFrame(s, oxtpwire::kOk, "") : oxtpwire::SendErr(s, 36, "Disk write error"))) return;
        break;
      }
      case oxtpwire::kPut: {
        const uint64_t offset = r.U64();
        const int64_t mtime = r.I64();
        const bool parents = r.U8() != 0;
        if (!r.ok()) return;
        const std::string folder = path.substr(0, path.rfind('/'));
        if (parents && !MakeFolders(root, folder)) {
          if (!oxtpwire::SendErr(s, 36, "Disk write error")) return;
          break;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset > static_cast<uint64_t>(st.st_size) ||
            ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
          const int err = errno;
          if (fd >= 0) ::close(fd);
          if (!oxtpwire::SendErr(s, fd < 0 ? ErrnoCode(err, true) : 8, fd < 0 ? "Cannot open file" : "Bad resume offset"))
            return;
          break;
        }
        if (!oxtpwire::SendFrame(s, oxtpwire::kOk, "")) {
          ::close(fd);
          return;
        }
        uint64_t pos = offset;
        bool ok = true, ended = false;
        while (ok && !ended && oxtpwire::RecvFrame(s, &f)) {
          if (f.type == oxtpwire::kData) {
            size_t off = 0;
            while (off < f.payload.size()) {
              const ssize_t n = ::pwrite(fd, f.payload.data() + off, f.payload.size() - off, static_cast<off_t>(pos));
              if (n <= 0) {
                ok = false;
                break;
              }
              off += static_cast<size_t>(n);
              pos += static_cast<uint64_t>(n);
            }
          } else if (f.type == oxtpwire::kEnd) {
            ended = true;
          } else {
            ok = false;
          }
        }
        if (ended && mtime > 0) {
          timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
          ::futimens(fd, times);
        }
        const int err = errno;
        ::close(fd);
        if (!ended) {
          if (!ok) oxtpwire::SendErr(s, ErrnoCode(err, true), "Disk write error");
          return;  // the data stopped early: what arrived stays for a later resume
        }
        if (!oxtpwire::SendFrame(s, oxtpwire::kOk, Writer().U64(pos).Bytes())) return;
        break;
      }
      case oxtpwire::kGet: {
        const uint64_t offset = r.U64();
        if (!r.ok()) return;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset > static_cast<uint64_t>(st.st_size)) {
          const int err = errno;
          if (fd >= 0) ::close(fd);
          if (!oxtpwire::SendErr(s, fd < 0 ? ErrnoCode(err, false) : 7, "Cannot read file")) return;
          break;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        bool ok = oxtpwire::SendFrame(s, oxtpwire::kOk, Writer().U64(size).Bytes());
        std::string buf(kChunk, '\0');
        uint64_t pos = offset;
        while (ok && pos < size && !stopping_) {
          const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size - pos)), static_cast<off_t>(pos));
          if (n <= 0) break;
          ok = oxtpwire::SendFrame(s, oxtpwire::kData, buf.substr(0, static_cast<size_t>(n)));
          pos += static_cast<uint64_t>(n);
        }
        ::close(fd);
        if (!ok || pos != size || !oxtpwire::SendFrame(s, oxtpwire::kEnd, Writer().U64(pos).Bytes())) return;
        break;
      }
      default:
        oxtpwire::SendErr(s, 8, "Incorrect usage");
        return;
    }
  }
}

}  // namespace service::oxtp
