/*
 * Serves file transfers to signed-in accounts: requests come over a TCP connection, file contents
 * inline on it or over a UDP stream. The accept thread gives each connection a Conn and a thread,
 * which signs in and then answers one request at a time, each path being confined to the account's
 * folder first. The stream arrives separately through the engine's callbacks and is joined to its
 * session by a token, with bindLock_, pendingBinds_ and bindCv_ as the meeting point. Stop ends
 * the accept thread, the sessions and the engine in that order.
 */
#include "service/oxtp/oxtp_endpoint.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "outside/orvixutil/orvix_util.h"
#include "oxtp/mgmt_message.h"
#include "service/peers/oxcp/data_link.h"
#include "service/peers/oxcp/oxtp_wire.h"

namespace service::oxtp {

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

// What the accept thread, the session's thread and the engine's callbacks share about one
// connection. The socket is closed after the thread is joined, so its number cannot be reused
// under a running session. done is the last thing the thread sets, so a join after it hardly
// waits.
struct Endpoint::Conn {
  int sock = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  bool encrypt = true;
  oxtpwire::SessionKeys keys{};
  std::string token;
  std::unique_ptr<oxtpwire::DataLink> link;  // set under bindLock_ once the stream is bound
};

namespace {

// How long a session waits for its UDP stream before the request that needs it fails.
constexpr int kBindWaitMs = 10000;

// The name becomes a folder directly below the storage root, so it must be exactly one real path
// step. A zero byte would cut the path short in the system calls.
bool SafeAccountName(const std::string& user) {
  return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos &&
         user.find('\\') == std::string::npos && user.find('\0') == std::string::npos;
}

// A comparison of text, so both paths must already be resolved. The slash after the prefix is what
// keeps /srv/ab from counting as inside /srv/a.
bool Within(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Makes each missing step of folder (already confined to root) below root. A step may be a link to a
// folder, as long as its real path lies under the root's real path: a link inside the account's own
// storage works, one that leads out of it is refused.
bool MakeFolders(const std::string& root, const std::string& folder) {
  if (folder.size() <= root.size()) return true;
  char realRoot[PATH_MAX];
  if (!::realpath(root.c_str(), realRoot)) return false;
  size_t pos = root.size();
  while (pos < folder.size()) {
    // Each step is the whole path up to the next slash: for root /r and folder /r/a/b these are
    // /r/a and then /r/a/b. Searching from pos + 1 passes over the slash that pos stands on.
    const size_t next = folder.find('/', pos + 1);
    const std::string step = folder.substr(0, next == std::string::npos ? folder.size() : next);
    // An existing entry is not a failure yet; the checks below decide whether it is a folder
    // inside the root.
    if (::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) return false;
    char real[PATH_MAX];
    struct stat st{};
    // Checked before the next step is made, so nothing is created behind a link that leads out.
    if (!::realpath(step.c_str(), real) || !Within(realRoot, real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
      return false;
    if (next == std::string::npos) break;
    pos = next;
  }
  return true;
}

// An error without a case of its own is reported by the direction of the transfer, which is why
// the caller passes writing.
MgmtError ErrnoCode(int err, bool writing) {
  switch (err) {
    case ENOENT: case ENOTDIR: return kErrNoSuchFile;
    case EACCES: case EPERM: return kErrPermission;
    case EISDIR: return kErrExpectedRegular;
    case ENOSPC: return kErrNoSpace;
    case EROFS: return kErrReadOnly;
    case EMFILE: return kErrTooManyOpen;
    case ENFILE: return kErrFileTable;
    case EFBIG: return kErrFileTooBig;
    default: return writing ? kErrDiskWrite : kErrDiskRead;
  }
}

// A PUT whose inline data follows it without waiting for its answer.
bool DataFollows(const std::string& put) {
  // Reads the fields in the same order as ServePut: path, offset, time, parents, inlined, block
  // size, owner flags, uid, gid and the flag asked for here. A change to the layout has to be made
  // in both. A PUT that ends before the optional fields gives false.
  Reader r(put);
  r.Str();
  r.U64();
  r.I64();
  r.U8();
  const bool inlined = r.U8() != 0;
  r.U32();
  r.U8();
  r.U32();
  r.U32();
  return r.ok() && inlined && !r.AtEnd() && r.U8() != 0;
}

uint8_t KindOf(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? oxtpwire::kFolder : S_ISREG(st.st_mode) ? oxtpwire::kFile : oxtpwire::kSpecial;
}

// The session's log in the folder oxcp named with -R (inside the account's storage): a line per file.
class SessionLog {
 public:
  ~SessionLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A session may name its log folder again: the old file is closed first, and if the new one
  // cannot be opened, later lines are dropped.
  bool Open(const std::string& folder) {
    if (fd_ >= 0) ::close(fd_);
    // O_APPEND lets several sessions write to one log without overwriting each other. O_NOFOLLOW
    // refuses a link under the log's name, which could lead out of the storage.
    fd_ = ::open((folder + "/oxtp-endpoint.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd_ >= 0;
  }
  void Line(const std::string& user, const std::string& text) {
    if (fd_ < 0) return;
    const std::string l = std::to_string(::time(nullptr)) + "\t" + user + "\t" + text + "\n";
    // A failed write is ignored on purpose: the log must not make a transfer fail.
    if (::write(fd_, l.data(), l.size()) < 0) {}
  }

 private:
  int fd_ = -1;
};

// Walks depth first in name order, with a folder's own entry before its contents, so the same tree
// gives the same listing. rel is the path below base and empty at the top. count is shared by the
// whole recursion; a folder that cannot be opened adds nothing.
void ListTree(const std::string& base, const std::string& rel, Writer* w, uint32_t* count) {
  DIR* d = ::opendir((base + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!d) return;
  // The names are gathered and the folder closed before going deeper, so a deep tree does not hold
  // an open descriptor for each level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // Ends this level only, but the levels above meet the same full count at their next name and
    // end too.
    if (*count >= oxtpwire::kMaxListEntries) return;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    // An entry removed since the folder was read is passed over.
    if (::lstat((base + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;  // links are not served
    w->Str(r).U8(KindOf(st)).U64(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0).I64(st.st_mtime)
        .U32(st.st_uid).U32(st.st_gid);
    ++*count;
    if (S_ISDIR(st.st_mode)) ListTree(base, r, w, count);
  }
}

}  // namespace

// Builds the local path step by step: empty and "." steps are dropped, ".." is refused and a
// backslash divides like a slash. With root /r, "a\b//./c" becomes /r/a/b/c, "/etc" becomes /r/etc
// and an empty path becomes /r itself. root must be a resolved path, as it is compared with what
// realpath gives. On false, local is untouched.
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
  // The target of an upload need not exist yet, and realpath fails on a missing path, so the last
  // step is cut off until something resolves. With only /r present, /r/new/x is tried as /r/new/x,
  // /r/new and /r.
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(probe.c_str(), resolved)) {
      if (!Within(root, resolved)) return false;
      break;
    }
    const auto slash = probe.rfind('/');
    // The root itself did not resolve: refuse, and do not climb above it.
    if (slash == std::string::npos || probe.size() <= root.size()) return false;
    probe.resize(slash);
  }
  *local = path;
  return true;
}

Endpoint::Endpoint() = default;

// A text over 2047 characters is cut. Session threads and engine callbacks both come here, so the
// function in options_.log must bear calls from several threads.
void Endpoint::Log(const char* format, ...) const {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  orvix::LogError("OXTP endpoint: %s", text);
  if (options_.log) options_.log(text);
}

Endpoint::~Endpoint() { Stop(); }

// Testing the name here means that SignIn can use it as a folder name without a further check. The
// pointer leads into options_, which Start does not replace while the endpoint runs.
const Account* Endpoint::FindAccount(const std::string& user) const {
  for (const Account& a : options_.accounts)
    if (a.user == user && SafeAccountName(a.user)) return &a;
  return nullptr;
}

// Opens TCP and UDP on the same port number and starts accepting when both are up. listen_ doubles
// as the sign that the endpoint runs, so a second Start is refused until Stop has reset it.
bool Endpoint::Start(const EndpointOptions& options) {
  if (listen_ >= 0) return false;
  options_ = options;
  if (::mkdir(options_.storageRoot.c_str(), 0755) != 0 && errno != EEXIST) return false;
  char resolved[PATH_MAX];
  if (!::realpath(options_.storageRoot.c_str(), resolved)) return false;
  // Kept in resolved form because ConfinePath compares with resolved paths; a link in the
  // configured path would otherwise make its checks fail.
  options_.storageRoot = resolved;
  orvix::SockInit();
  // With port 0 the TCP port is picked first and the UDP port of that number taken beside it; a number
  // whose UDP side is taken is given up for another.
  for (int attempt = 0; attempt < (options_.port == 0 ? 32 : 1); ++attempt) {
    // An IPv6 address ("::1") listens on IPv6 only, TCP and UDP alike.
    const bool ipv6 = options_.address.find(':') != std::string::npos;
    listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    orvix::SetReuseAddr(listen_);
    sockaddr_storage bindTo{};
    socklen_t bindLen = 0;
    bool parsed = false;
    if (ipv6) {
      const int only = 1;
      ::setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto& a = reinterpret_cast<sockaddr_in6&>(bindTo);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(options_.port);
      parsed = ::inet_pton(AF_INET6, options_.address.c_str(), &a.sin6_addr) == 1;
      bindLen = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(bindTo);
      a.sin_family = AF_INET;
      a.sin_port = htons(options_.port);
      parsed = ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) == 1;
      bindLen = sizeof a;
    }
    // Trouble on the TCP side ends the start at once, even with port 0; a UDP side that cannot be
    // had is what leads to another attempt.
    if (!parsed || ::bind(listen_, reinterpret_cast<sockaddr*>(&bindTo), bindLen) != 0 ||
        orvix::LocalPort(listen_, &port_) != 0 || orvix::Listen(listen_, 32) != 0) {
      orvix::CloseSocket(listen_);
      listen_ = -1;
      return false;
    }
    engine_ = CreateFastUdx();
    if (engine_) {
      engine_->SetSink(this);
      // port_ now holds the number the system gave the TCP socket, so both sides share it. Leaving
      // the loop here keeps listen_ and engine_ set.
      if (engine_->Create(options_.address.c_str(), port_) && engine_->Listen(this)) break;
      engine_->Destroy();
      engine_ = nullptr;
    }
    orvix::CloseSocket(listen_);
    listen_ = -1;
  }
  if (listen_ < 0) return false;
  // Must come before the thread starts: after an earlier Stop the flag is still set and the loop
  // would end at once.
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Endpoint::Stop() {
  if (listen_ < 0) return;
  stopping_ = true;
  {
    // Taking the lock after setting the flag closes a gap: a session in BindData has either seen
    // the flag or is already waiting and gets the notification.
    std::lock_guard<std::mutex> lock(bindLock_);
    bindCv_.notify_all();
  }
  // Joined before conns_ is emptied below, so no connection can be added afterwards and missed.
  if (acceptThread_.joinable()) acceptThread_.join();
  orvix::CloseSocket(listen_);
  listen_ = -1;
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(connsLock_);
    conns.swap(conns_);
  }
  // Shutting a socket down wakes a thread blocked on reading it. All are shut down before the
  // first join, so the sessions end side by side and not one after another.
  for (auto& c : conns) ::shutdown(c->sock, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    orvix::CloseSocket(c->sock);
  }
  {
    std::lock_guard<std::mutex> lock(bindLock_);
    unbound_.clear();  // the engine closes them
  }
  // Comes after the sessions, whose links use the engine's streams until their threads end.
  if (engine_) engine_->Destroy();
  engine_ = nullptr;
}

// ---- data streams -------------------------------------------------------------------------------------

bool Endpoint::OnStreamAccept(IUdxTcp* stream) {
  // Null user data marks a stream that is not bound yet; the read and broken callbacks choose
  // their path by it.
  stream->SetUserData(nullptr, 0);
  stream->SetLinkCheck(10, 30, 150);
  {
    std::lock_guard<std::mutex> lock(bindLock_);
    // Tested under the lock that Stop takes to clear unbound_, so no stream is added once that has
    // happened.
    if (stopping_) return false;
    unbound_.insert(stream);
  }
  stream->Attach();
  return true;
}

void Endpoint::OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) {
  if (auto* link = static_cast<oxtpwire::DataLink*>(stream->GetUserData())) {
    link->OnMessage(data, length);
    return;
  }
  // The first message of a stream binds it to the session whose token it names.
  std::string token;
  std::unique_lock<std::mutex> lock(bindLock_);
  // Removed whatever the outcome, as a stream gets one try at binding. If it is not in the set,
  // someone else has already taken charge of it.
  if (unbound_.erase(stream) == 0) return;
  Conn* conn = nullptr;
  if (oxtpwire::DataLink::BindToken(data, length, &token)) {
    auto it = pendingBinds_.find(token);
    if (it != pendingBinds_.end()) conn = it->second;
  }
  auto link = conn ? std::make_unique<oxtpwire::DataLink>(stream, oxtpwire::DataLink::kService,
                                                           conn->encrypt ? &conn->keys : nullptr)
                   : nullptr;
  // The token is still pending at this point, so a stream with a failed proof does not use it up
  // and the right one can still bind.
  if (!link || !link->AcceptBind(data, length, token)) {
    dataRefused_++;
    // Let go first, so that neither the log function nor the closing of the stream runs under
    // bindLock_.
    lock.unlock();
    Log("a UDP stream refused at binding (unknown token or a failed proof)");
    if (link) {
      link->Close();  // releases the stream
    } else {
      stream->Destroy();
    }
    return;
  }
  // A token binds one stream. From here the user data sends further messages straight to the link,
  // and the notification wakes the session waiting in BindData.
  pendingBinds_.erase(token);
  stream->SetUserData(link.get(), 0);
  conn->link = std::move(link);
  bindCv_.notify_all();
}

// A bound stream is only reported to its link, which the session closes later in EndData. An
// unbound one has no other owner and is destroyed here, by whoever got it out of the set.
void Endpoint::OnStreamBroken(IUdxTcp* stream) {
  if (auto* link = static_cast<oxtpwire::DataLink*>(stream->GetUserData())) {
    link->OnBroken();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(bindLock_);
    if (unbound_.erase(stream) == 0) return;
  }
  stream->Destroy();
}

// Called on the session's thread; conn->link is filled in by OnStreamRead on the engine's side.
// The token is withdrawn whether or not the wait succeeded, so a stream that comes after the
// time-out is refused.
bool Endpoint::BindData(Conn* conn, const std::string& token) {
  std::unique_lock<std::mutex> lock(bindLock_);
  const bool bound = bindCv_.wait_for(lock, std::chrono::milliseconds(kBindWaitMs),
                                      [&] { return conn->link != nullptr || stopping_.load(); });
  pendingBinds_.erase(token);
  return bound && conn->link != nullptr;
}

// The link is moved out under the lock but closed outside it. The keys are wiped last because the
// link was given a pointer to them.
void Endpoint::EndData(Conn* conn) {
  std::unique_ptr<oxtpwire::DataLink> link;
  {
    std::lock_guard<std::mutex> lock(bindLock_);
    link = std::move(conn->link);
  }
  if (link) link->Close();
  {
    std::lock_guard<std::mutex> lock(bindLock_);
    pendingBinds_.erase(conn->token);
  }
  oxtpwire::WipeKeys(&conn->keys);
}

void Endpoint::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_, POLLIN, 0};
    // The 100 ms bound is how soon stopping_ is noticed, as Stop does nothing to wake this poll.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int s = orvix::Accept(listen_);
    if (s < 0) continue;
    // Answers are small and the data goes over UDP: without this an answer waits for the delayed
    // acknowledgement of the one before (40 ms a request).
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    // Counted after the ended connections are gone; one too many is closed without an answer.
    if (conns_.size() >= options_.maxConnections) {
      orvix::CloseSocket(s);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->sock = s;
    // The vector holds pointers, so this address stays valid when the vector grows or other
    // entries are erased.
    Conn* raw = conn.get();
    conns_.push_back(std::move(conn));
    connections_++;
    raw->thread = std::thread([this, raw] {
      // The shutdown after this tells the peer that the session is over; the descriptor stays open
      // until AcceptLoop or Stop has joined the thread.
      Serve(raw);
      ::shutdown(raw->sock, SHUT_RDWR);
      raw->done = true;
    });
  }
}

// EndData runs however the session ended, so a failed sign-in or a lost connection also gives up
// its token, stream and keys.
void Endpoint::Serve(Conn* conn) {
  ServeSession(conn);
  EndData(conn);
}

// One signed-in session: what its requests share.
struct Endpoint::Session {
  Conn* conn = nullptr;
  int s = -1;
  std::string user;
  std::string root;  // the account's storage folder
  oxtpwire::ControlChannel ch;  // the connection after the handshake
  SessionLog log;
  // The stream is opened by oxcp when the first file too large to go inline comes.
  oxtpwire::DataLink* link = nullptr;
  // Set by the first try, successful or not, so that later files do not each wait out the full
  // binding time.
  bool bindTried = false;
};

// Sends a nonce and a one-time public key, checks the client's proof over both sides' values,
// derives the keys and answers with the token for the UDP stream. Frames before ch.Start go out
// directly, those after it through the channel. True means that the final answer was sent and
// requests may follow.
bool Endpoint::SignIn(Conn* conn, Session* se) {
  const int s = conn->sock;
  se->conn = conn;
  se->s = s;
  const std::string nonce = oxtpwire::RandomBytes(oxtpwire::kNonceSize);
  oxtpwire::Ephemeral ephemeral;
  if (!ephemeral.ok() ||
      !oxtpwire::SendFrame(s, oxtpwire::kHello,
                           Writer().U32(oxtpwire::kVersion).Str(nonce).Str(ephemeral.Public()).Bytes()))
    return false;
  oxtpwire::Frame f;
  if (!oxtpwire::RecvFrame(s, &f) || f.type != oxtpwire::kAuth) return false;
  std::string user, proof, clientNonce, signature, clientEphemeral, shared;
  uint8_t method = 0;
  {
    Reader r(f.payload);
    user = r.Str();
    proof = r.Str();
    clientNonce = r.Str();
    conn->encrypt = r.U8() != 0;
    // 0 is a password proof, 1 a signature by the account's key, which then follows as one more
    // field.
    method = r.U8();
    clientEphemeral = r.Str();
    if (method == 1) signature = r.Str();
    if (!r.ok() || clientNonce.size() != oxtpwire::kNonceSize || method > 1 ||
        !ephemeral.Shared(clientEphemeral, &shared)) {
      oxtpwire::SendErr(s, kErrUsage, "Incorrect usage");
      return false;
    }
  }
  const bool byKey = method == 1;
  // The proof covers both nonces, both public keys, the user, the encryption choice and the
  // method, so a change to one of them on the way makes it fail.
  const std::string transcript =
      oxtpwire::Transcript(nonce, clientNonce, user, ephemeral.Public(), clientEphemeral, conn->encrypt, method);
  const Account* account = FindAccount(user);
  // An account without a password takes no password sign-in (an empty one would be a known key).
  const bool proved =
      account && (byKey ? !account->publicKeyPem.empty() &&
                              oxtpwire::VerifySignature(account->publicKeyPem, transcript, signature)
                        : !account->password.empty() &&
                              oxtpwire::EqualConstantTime(
                                  proof, oxtpwire::PasswordProof(account->password, "client", transcript, shared)));
  // An unknown user, a missing credential and a wrong proof all get the same answer, so its text
  // does not tell which names exist.
  if (!proved) {
    // The shared secret is wiped on each way out from here on. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset of memory that is not read again.
    OPENSSL_cleanse(shared.data(), shared.size());
    refused_++;
    Log("sign-in of %s refused", user.c_str());
    oxtpwire::SendErr(s, kErrAuthFailure, "Authentication failure");
    return false;
  }
  se->user = user;
  se->root = options_.storageRoot + "/" + user;
  if (::mkdir(se->root.c_str(), 0755) != 0 && errno != EEXIST) {
    OPENSSL_cleanse(shared.data(), shared.size());
    oxtpwire::SendErr(s, kErrDiskWrite, "Disk write error");
    return false;
  }
  // The keys come from the exchange alone: the password, known later, opens nothing recorded.
  oxtpwire::SessionKeys control{};
  // One secret gives two sets of keys: conn->keys for the UDP stream and control for this
  // connection. Without encryption nothing is derived and null is passed in their place.
  const bool derived = !conn->encrypt || (oxtpwire::DeriveSessionKeys(shared, nonce, clientNonce, user, &conn->keys) &&
                                          oxtpwire::DeriveControlKeys(shared, nonce, clientNonce, user, &control));
  // The service proves in turn that it knows the password. Its label differs from the client's, so
  // a client's own proof cannot be sent back to it as the answer.
  const std::string serviceProof =
      byKey ? std::string() : oxtpwire::PasswordProof(account->password, "service", transcript, shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!derived) {
    oxtpwire::SendErr(s, kErrDiskWrite, "Cannot derive the session keys");
    return false;
  }
  se->ch.Start(s, conn->encrypt ? &control : nullptr, false);
  oxtpwire::WipeKeys(&control);
  conn->token = oxtpwire::RandomBytes(oxtpwire::kTokenSize);
  {
    std::lock_guard<std::mutex> lock(bindLock_);
    // Registered before the answer goes out, as the client may open its stream the moment it has
    // the token.
    pendingBinds_[conn->token] = conn;
  }
  return se->ch.Send(oxtpwire::kOk, Writer().Str(conn->token).Str(serviceProof).Bytes());
}

// Drops data frames up to the end frame. An error answer to a PUT has to wait for this, since the
// frames left over would be read as the next requests. False means that the connection is lost or
// out of step and the session must end.
bool Endpoint::DrainInline(Session* se) {
  oxtpwire::Frame f;
  while (se->ch.Recv(&f)) {
    if (f.type == oxtpwire::kEnd) return true;
    if (f.type != oxtpwire::kData) return false;
  }
  return false;
}

// Waits on the first call only; null is then final for the rest of the session.
oxtpwire::DataLink* Endpoint::NeedLink(Session* se) {
  if (!se->link && !se->bindTried) {
    se->bindTried = true;
    if (BindData(se->conn, se->conn->token)) se->link = se->conn->link.get();
  }
  return se->link;
}

void Endpoint::SealFailed(Session* se, const char* what) {
  dataRefused_++;
  Log("%s of %s refused: inline data that fails authentication", what, se->user.c_str());
  se->ch.SendErr(kErrConnectionLost, "Data failed authentication");
}

// A data phase ends when the link fails, the control connection goes or the service stops.
void Endpoint::DataFailed(Session* se, const char* what) {
  oxtpwire::DataLink* link = se->link;
  Log("%s of %s stopped: %s", what, se->user.c_str(),
                  link->Error().empty() ? "the session ended" : link->Error().c_str());
  // Without an error text the link did not fail: the client has gone or the service is stopping,
  // and no message is sent.
  if (link->Ended() && !link->Error().empty()) {
    dataRefused_++;
    se->ch.SendErr(kErrConnectionLost, "Data link failed: " + link->Error());
  }
}

void Endpoint::ServeSession(Conn* conn) {
  Session se;
  if (!SignIn(conn, &se)) return;
  oxtpwire::Frame f;
  while (!stopping_ && se.ch.Recv(&f)) {
    Reader r(f.payload);
    // Every request begins with its path, so it is read and confined here once, before a handler
    // sees it. The handler's reader stands just behind it.
    const std::string remote = r.Str();
    std::string path;
    if (!r.ok()) return;
    if (!ConfinePath(se.root, remote, &path)) {
      // A refused PUT is answered before any of its data is sent, so the connection goes on.
      Log("a path of %s outside its storage refused", se.user.c_str());
      se.log.Line(se.user, "refused\t" + remote + "\toutside the storage");
      if (f.type == oxtpwire::kPut && DataFollows(f.payload) && !DrainInline(&se)) return;
      if (!se.ch.SendErr(kErrOutsideDocroot, "File location is outside 'docroot' hierarchy")) return;
      continue;
    }
    // False from a handler ends the session. A request that was refused but answered gives true,
    // and the next one is read.
    if (!ServeRequest(&se, f.type, remote, path, &r)) return;
  }
  // Recv fails alike for a closed connection and for a frame that does not verify; this tells the
  // two apart.
  if (se.ch.Forged()) {
    dataRefused_++;
    Log("a request of %s refused: a frame that fails authentication", se.user.c_str());
  }
}

bool Endpoint::ServeRequest(Session* se, uint8_t type, const std::string& remote, const std::string& path, Reader* r) {
  switch (type) {
    case oxtpwire::kLogDir: return ServeLogDir(se, path);
    case oxtpwire::kStat: return ServeStat(se, path);
    case oxtpwire::kDigest: return ServeDigest(se, path, r);
    case oxtpwire::kList: return ServeList(se, path);
    case oxtpwire::kMkdir: return ServeMkdir(se, path);
    case oxtpwire::kRemove: return ServeRemove(se, path);
    case oxtpwire::kPut: return ServePut(se, remote, path, r);
    case oxtpwire::kGet: return ServeGet(se, remote, path, r);
    default:
      se->ch.SendErr(kErrUsage, "Incorrect usage");
      return false;
  }
}

bool Endpoint::ServeLogDir(Session* se, const std::string& path) {
  const bool ok = MakeFolders(se->root, path) && se->log.Open(path);
  if (!ok) Log("the log folder of %s cannot be used", se->user.c_str());
  return ok ? se->ch.Send(oxtpwire::kOk, "") : se->ch.SendErr(kErrDiskWrite, "Cannot open the log folder");
}

// A path that cannot be examined is not an error: it is answered with kNone and zeros in the same
// layout, so the client reads one form. Unlike the listing, this follows links.
bool Endpoint::ServeStat(Session* se, const std::string& path) {
  struct stat st{};
  Writer w;
  if (::stat(path.c_str(), &st) != 0) {
    w.U8(oxtpwire::kNone).U64(0).I64(0).U32(0).U32(0);
  } else {
    w.U8(KindOf(st)).U64(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0).I64(st.st_mtime)
        .U32(st.st_uid).U32(st.st_gid);
  }
  return se->ch.Send(oxtpwire::kOk, w.Bytes());
}

bool Endpoint::ServeDigest(Session* se, const std::string& path, Reader* r) {
  const uint64_t length = r->U64();
  std::string digest;
  const bool ok = r->ok() && oxtpwire::FileDigest(path, length, &digest);
  return ok ? se->ch.Send(oxtpwire::kOk, Writer().Str(digest).Bytes())
            : se->ch.SendErr(kErrNoSuchFile, "No such file or directory");
}

// The count stands first in the answer but is known only after the walk, so the entries are
// gathered apart and joined behind it. A path that is not a folder gives zero entries.
bool Endpoint::ServeList(Session* se, const std::string& path) {
  Writer entries;
  uint32_t count = 0;
  ListTree(path, "", &entries, &count);
  Writer w;
  w.U32(count);
  return se->ch.Send(oxtpwire::kOk, w.Bytes() + entries.Bytes());
}

bool Endpoint::ServeMkdir(Session* se, const std::string& path) {
  const bool ok = MakeFolders(se->root, path);
  return ok ? se->ch.Send(oxtpwire::kOk, "") : se->ch.SendErr(kErrDiskWrite, "Disk write error");
}

bool Endpoint::ServeRemove(Session* se, const std::string& path) {
  // Only files, only inside the storage; a folder only when empty.
  struct stat st{};
  // lstat makes a link count as itself, so the link is removed and not its target. The account's
  // own folder is kept, as later requests need it.
  const bool ok = ::lstat(path.c_str(), &st) == 0 && path != se->root &&
                  (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0);
  return ok ? se->ch.Send(oxtpwire::kOk, "")
            : se->ch.SendErr(ErrnoCode(errno, true), "Cannot remove");
}

// Cuts the file to the resume offset, says OK, takes data until an end frame with the right total,
// then sets owner and time. A refusal before the data or a wrong total leaves the connection in
// step and the session goes on; a failure amid the data ends it.
bool Endpoint::ServePut(Session* se, const std::string& remote, const std::string& path, Reader* r) {
  const int s = se->s;
  const uint64_t offset = r->U64();
  const int64_t mtime = r->I64();
  const bool parents = r->U8() != 0;
  const bool inlined = r->U8() != 0;
  if (!r->ok()) return false;
  // Optional: the write block size and the owner to give the file (--preserve-file-owner-*).
  uint32_t writeBlock = 0, uid = 0, gid = 0;
  uint8_t ownerFlags = 0;
  // These four come together or not at all; a request that stops among them is malformed.
  if (!r->AtEnd()) {
    writeBlock = r->U32();
    ownerFlags = r->U8();
    uid = r->U32();
    gid = r->U32();
    if (!r->ok()) return false;
  }
  // Inline data sent behind the PUT without waiting for its answer: a refusal drops it first.
  const bool follows = inlined && !r->AtEnd() && r->U8() != 0;
  // True when the client has been told and the next request can be read.
  auto refuse = [&](uint32_t code, const std::string& text) {
    return (!follows || DrainInline(se)) && se->ch.SendErr(code, text);
  };
  if (!inlined && !NeedLink(se)) {
    se->ch.SendErr(kErrUdpConnect, "Error establishing UDP connection");
    return false;
  }
  oxtpwire::DataLink* link = se->link;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (parents && !MakeFolders(se->root, folder)) return refuse(kErrDiskWrite, "Disk write error");
  // Non-blocking: a pipe in the storage must fail the open, not hold this session.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat st{};
  const bool special = fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
  // The offset may not pass the present size. A file of 100 bytes can resume at 100, or at 40 with
  // the last 60 cut off, but not at 101, which would leave a hole; 0 empties it. The type is
  // tested first, so something other than a regular file is not truncated.
  if (fd < 0 || special || offset > static_cast<uint64_t>(st.st_size) ||
      ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    // Kept at once, because the close and the log line may change errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    se->log.Line(se->user, "failed\t" + remote + "\tcannot be written");
    return refuse(fd < 0 ? ErrnoCode(err, true) : special ? kErrNotRegular : kErrUsage,
                  fd < 0 ? "Cannot open file" : special ? "Not a regular file" : "Bad resume offset");
  }
  // The block size is the client's wish, so it is capped.
  oxtpwire::BlockWriter out(fd, offset, std::min(writeBlock, oxtpwire::kMaxBlock));
  if (!se->ch.Send(oxtpwire::kOk, "")) {
    ::close(fd);
    return false;
  }
  // A position in the file, not a count of bytes received: it starts at the offset so that it can
  // be compared with the total in the end frame.
  uint64_t pos = offset;
  // How the loop ended: ended is a complete upload, shortEnd a wrong total, ok false a failed
  // write or an unexpected frame on the link. With none of them set, the data broke off or the
  // service is stopping.
  bool ok = true, ended = false, shortEnd = false;
  int err = 0;
  bool forged = false;
  oxtpwire::Frame f;
  while (ok && !ended && !stopping_) {
    if (inlined) {
      if (!se->ch.Recv(&f)) {
        forged = se->ch.Forged();
        break;
      }
      if (f.type != oxtpwire::kData && f.type != oxtpwire::kEnd) {
        forged = true;
        break;
      }
    } else {
      // Negative is a failed link, 0 nothing yet. The short wait lets the loop look at stopping_
      // and at the control connection in between.
      const int got = link->Recv(&f, 100);
      if (got < 0) break;
      if (got == 0) {
        if (oxtpwire::ControlGone(s)) break;
        continue;
      }
    }
    if (f.type == oxtpwire::kData) {
      if (!out.Write(f.payload.data(), f.payload.size())) {
        err = errno;
        ok = false;
        break;
      }
      pos += f.payload.size();
    } else if (f.type == oxtpwire::kEnd) {
      Reader e(f.payload);
      // A resume at 40 followed by 60 bytes must announce 100.
      ended = e.U64() == pos && e.ok();
      shortEnd = !ended;
      if (shortEnd) break;
    } else {
      ok = false;
    }
  }
  // What arrived is kept for a later resume, so the gathered tail goes out whatever ended the data.
  if (!out.Flush() && ok) {
    err = errno;
    ok = false;
    // Taken back so that an upload whose last bytes did not reach the disk is not confirmed.
    ended = false;
  }
  // The value 1 asks for the owner and 2 for the group; fchown leaves alone the one given as -1.
  if (ended && (ownerFlags & 3) != 0 &&
      ::fchown(fd, (ownerFlags & 1) ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1),
               (ownerFlags & 2) ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1)) != 0) {
    // As any copy made without the right to give files away: the file stays the service's own.
    Log("the owner of an upload of %s cannot be kept (errno %d)", se->user.c_str(), errno);
  }
  // Set after the last write, which would itself renew the time. UTIME_OMIT leaves the access time
  // as it is, and a time of 0 or less is not applied.
  if (ended && mtime > 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ::futimens(fd, times);
  }
  ::close(fd);
  se->log.Line(se->user, std::string(ended ? "passed" : "failed") + "\tPUT\t" + remote + "\t" + std::to_string(pos - offset));
  if (shortEnd) {
    Log("an upload of %s ended short of what it announced", se->user.c_str());
    // The end frame was read, so nothing of this upload is left on the way and the session can go
    // on.
    return se->ch.SendErr(kErrDiskRead, "Data ended short");
  }
  if (!ended) {
    // What arrived, and only what was verified, stays for a later resume.
    if (!ok) se->ch.SendErr(ErrnoCode(err, true), "Disk write error");
    else if (forged) SealFailed(se, "an upload");
    else if (link) DataFailed(se, "an upload");
    // The rest of the data may still be coming and could not be told from requests, so the session
    // ends.
    return false;
  }
  return se->ch.Send(oxtpwire::kOk, Writer().U64(pos).Bytes());
}

// Answers OK with the position where the data will stop, sends from offset up to it, and closes
// with an end frame that names the position reached.
bool Endpoint::ServeGet(Session* se, const std::string& remote, const std::string& path, Reader* r) {
  const int s = se->s;
  const uint64_t offset = r->U64();
  const bool inlined = r->U8() != 0;
  const uint64_t end = r->U64();  // 0: to the end of the file
  const uint32_t readBlock = r->AtEnd() ? 0 : r->U32();  // -g of oxcp: the size of each read here
  if (!r->ok()) return false;
  if (!inlined && !NeedLink(se)) {
    se->ch.SendErr(kErrUdpConnect, "Error establishing UDP connection");
    return false;
  }
  oxtpwire::DataLink* link = se->link;
  const int fd = oxtpwire::OpenRegularForReading(path, true);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || offset > static_cast<uint64_t>(st.st_size)) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (fd >= 0) Log("a download offset beyond the file refused");
    se->log.Line(se->user, "failed\tGET\t" + remote + "\tcannot be read");
    // EINVAL from the open is taken to mean that the path is not a regular file.
    return se->ch.SendErr(fd < 0 ? (err == EINVAL ? kErrNotRegular : ErrnoCode(err, false)) : kErrExpectedRegular,
                             "Cannot read file");
  }
  // end is a position and not included: offset 10 with end 50 sends 40 bytes, and an end equal to
  // the offset sends none.
  if (end != 0 && (end > static_cast<uint64_t>(st.st_size) || end < offset)) {
    ::close(fd);
    Log("a byte range beyond the file of %s refused", se->user.c_str());
    return se->ch.SendErr(kErrUsage, "Byte range beyond the file");
  }
  // Fixed before the first read, so a file that grows during the transfer is sent only up to here.
  const uint64_t size = end != 0 ? end : static_cast<uint64_t>(st.st_size);
  bool ok = se->ch.Send(oxtpwire::kOk, Writer().U64(size).Bytes());
  std::string buf;
  uint64_t pos = offset;
  if (inlined) {
    while (ok && pos < size) {
      buf.resize(std::min<uint64_t>(
          readBlock ? std::min<uint64_t>(readBlock, oxtpwire::kInlineMax) : oxtpwire::kInlineMax, size - pos));
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
      // The file has become shorter or cannot be read. The position then differs from size, and
      // the test after the loop makes this a failure and not a silently short file.
      if (n <= 0) break;
      buf.resize(static_cast<size_t>(n));
      ok = se->ch.Send(oxtpwire::kData, buf);
      pos += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // The OK has already promised the full size, so the session ends without an end frame, which
    // shows the client that the data is incomplete.
    if (!ok || pos != size || !se->ch.Send(oxtpwire::kEnd, Writer().U64(pos).Bytes()))
      return false;
    se->log.Line(se->user, "passed\tGET\t" + remote + "\t" + std::to_string(pos - offset));
    return true;
  }
  while (ok && pos < size && !stopping_) {
    // The wait is short so that a stop, a failed link or a vanished client is noticed while
    // nothing can be sent.
    if (!link->WaitSendable(100)) {
      if (link->Ended() || oxtpwire::ControlGone(s)) ok = false;
      continue;
    }
    // Worked out anew for each read because the link's rate changes; the last chunk is cut to what
    // is left.
    buf.resize(std::min<uint64_t>(oxtpwire::DataChunk(link->Rate(), readBlock), size - pos));
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n <= 0) break;
    buf.resize(static_cast<size_t>(n));
    ok = link->Send(oxtpwire::kData, std::move(buf));
    // The buffer was moved into the link, so another is taken from it for the next read.
    buf = link->SpareBody();
    pos += static_cast<uint64_t>(n);
  }
  ::close(fd);
  // This also catches a stop of the service in mid-transfer, which leaves ok true but pos short of
  // size.
  if (!ok || pos != size || !link->Send(oxtpwire::kEnd, Writer().U64(pos).Bytes())) {
    se->log.Line(se->user, "failed\tGET\t" + remote + "\t" + std::to_string(pos - offset));
    DataFailed(se, "a download");
    return false;
  }
  se->log.Line(se->user, "passed\tGET\t" + remote + "\t" + std::to_string(pos - offset));
  return true;
}

}  // namespace service::oxtp
