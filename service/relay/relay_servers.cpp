/*
 * Answers relay clients over two servers: one tells a client where the data server and agents are,
 * the other lists, changes, sends, receives and unzips files below a storage root. On the data
 * server each accepted stream gets a session, and a request passes from OnStreamRead through
 * Handle, which counts it and may drop or delay it, to Answer, which maps its path with Resolve
 * and replies. Slow or delayed work runs on worker threads that hold the session by shared
 * pointer. Stop depends on its order: workers end first, then sessions with their streams, then
 * the engines.
 */
#include "service/relay/relay_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "service/accounts/project_ids.h"
#include "service/core/xml_text.h"
#include "service/relay/archive_unpack.h"
#include "transfer/records/relay_records.h"

namespace fs = std::filesystem;
using service::AppendXmlEscaped;

namespace relay_service {

namespace {

// Callers publish this port rather than the one they asked for, so it is read back from the
// engine's socket address. Returns 0 when there is no address or it is not IPv4.
int BoundPort(IUdxEngine* engine) {
  const sockaddr* local = engine->GetLocalAddr();
  if (local == nullptr || local->sa_family != AF_INET) return 0;
  return ntohs(reinterpret_cast<const sockaddr_in*>(local)->sin_port);
}

// The sink is set before the engine is created and listens, so that no stream event can come
// before there is a receiver. The caller owns the engine and must call Destroy on it; after a
// failure here it is already destroyed and null comes back.
IUdxEngine* NewEngine(IUdxTcpSink* sink, IUdxAcceptSink* acceptor, const std::string& address, int port) {
  IUdxEngine* engine = CreateFastUdx();
  if (engine == nullptr) return nullptr;
  engine->SetSink(sink);
  if (!engine->Create(address.c_str(), port) || !engine->Listen(acceptor)) {
    engine->Destroy();
    return nullptr;
  }
  return engine;
}

void Send(IUdxTcp* stream, const std::vector<uint8_t>& bytes) { stream->SendMsg(bytes.data(), static_cast<int>(bytes.size())); }

// The folder exists afterwards. Sessions create the same new folder at once: one that another made
// between the test and the creation counts as made.
bool EnsureFolder(const std::string& folder) {
  std::error_code ec;
  // The result of the creation is ignored, since it is false for a folder that already exists as
  // well. The test below decides, and it also fails when a plain file holds the name.
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec);
}

// Whether a name may be joined to a local folder as it stands.
bool PlainName(const std::string& name) {
  // The length 3 makes the zero byte part of the set. Without it the literal would end there and a
  // name with an embedded zero would pass, to be cut short by the C file calls.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void AppendNumber(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer cannot run out. to_chars writes no
  // terminator, which is why the text is appended by its end pointer.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

// "512 B", "12.5 KB", "3.2 MB", "1.5 GB": one decimal above bytes.
void AppendSizeText(std::string& out, uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) {
    AppendNumber(out, bytes);
    out += " B";
    return;
  }
  // 3355443 bytes become 3276.8, still 1024 or more, then 3.2 with unit 1: "3.2 MB". The bound on
  // unit keeps the index inside the table, so anything beyond terabytes stays a large number of
  // TB.
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) value /= 1024.0, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  out += text;
}

std::string DateText(time_t mtime) {
  struct tm local {};
  // The form with a caller's buffer is used because listings can be made on worker threads too,
  // and localtime shares one static result among them. The text is in the server's own time zone.
  localtime_r(&mtime, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}


}  // namespace

// ---- relay message server ---------------------------------------------------------------------------

CRelayMessageServer::CRelayMessageServer() = default;
CRelayMessageServer::~CRelayMessageServer() { Stop(); }

bool CRelayMessageServer::Start(int port, const std::string& address) {
  Stop();
  engine_ = NewEngine(this, this, address, port);
  if (engine_ == nullptr) return false;
  port_ = BoundPort(engine_);
  return true;
}

void CRelayMessageServer::Stop() {
  std::vector<IUdxTcp*> streams;
  {
    // The streams are taken off the list under the lock but destroyed outside it. A broken-stream
    // callback arriving meanwhile can then take the lock, finds its stream gone from the list and
    // leaves it alone, so none is destroyed twice. The engine goes last, after its streams.
    std::lock_guard<std::mutex> lock(mutex_);
    streams.swap(streams_);
  }
  for (IUdxTcp* stream : streams) stream->Destroy();
  if (engine_ != nullptr) engine_->Destroy();
  engine_ = nullptr;
}

void CRelayMessageServer::SetDataServer(const std::string& address, int32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataAddress_ = address;
  dataPort_ = port;
}

void CRelayMessageServer::SetAgents(const std::vector<AgentEntry>& agents) {
  std::lock_guard<std::mutex> lock(mutex_);
  agents_ = agents;
}

int CRelayMessageServer::RequestCount(int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

bool CRelayMessageServer::OnStreamAccept(IUdxTcp* stream) {
  // The lock is held until the stream is both listed and attached, so Stop or OnStreamBroken on
  // another thread cannot destroy it halfway through.
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.push_back(stream);
  stream->SetUserData(this, 0);
  stream->Attach();
  return true;
}

void CRelayMessageServer::OnStreamConnect(IUdxTcp*, int) {}

void CRelayMessageServer::OnStreamBroken(IUdxTcp* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(streams_.begin(), streams_.end(), stream);
    // Whoever removes the stream from the list destroys it. If Stop has already taken it, there is
    // nothing left to do here.
    if (it == streams_.end()) return;
    streams_.erase(it);
  }
  stream->Destroy();
}

void CRelayMessageServer::OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) {
  const auto code = relay::UnpackMsgRequest(data, static_cast<size_t>(length));
  if (!code) return;
  std::string address;
  int32_t port = 0;
  std::vector<AgentEntry> agents;
  {
    // Everything the answer needs is copied under the lock, so sending happens without it and a
    // setter called meanwhile affects only later requests. Codes that get no answer below are
    // counted too.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[*code];
    address = dataAddress_;
    port = dataPort_;
    agents = agents_;
  }
  relay::MsgReply reply;
  reply.type = *code;
  if (*code == relay::kRequestRelayDataServer) {
    // With 2 set, the first two requests for a data server are told there is none and the third
    // gets the address. Requests for the zip server do not use up this count.
    if (noServerReplies_.load() > 0) {
      noServerReplies_.fetch_sub(1);
      reply.result = relay::kResultNoRelayDataServer;
    } else {
      reply.result = relay::kResultAddressGiven;
      reply.address = address;
      reply.serverPort = port;
    }
    Send(stream, relay::PackMsgReply(reply));
  } else if (*code == relay::kRequestZipServer) {
    reply.result = 1;
    reply.address = address;
    reply.serverPort = port;
    Send(stream, relay::PackMsgReply(reply));
  } else if (*code == relay::kRequestAgentList) {
    // Agents go out as one message each, followed by an end message: two agents make three
    // messages. An empty list is a single message with its own result and no end message.
    if (agents.empty()) {
      reply.result = relay::kResultNoAgentServer;
      Send(stream, relay::PackMsgReply(reply));
      return;
    }
    for (const AgentEntry& agent : agents) {
      relay::MsgReply entry;
      entry.type = relay::kRequestAgentList;
      entry.result = relay::kResultAgentEntry;
      entry.agentName = agent.name;
      entry.address = agent.address;
      entry.agentPort = agent.port;
      Send(stream, relay::PackMsgReply(entry));
    }
    reply.result = relay::kResultAgentListEnd;
    Send(stream, relay::PackMsgReply(reply));
  }
}

// ---- relay data server: one session per stream ------------------------------------------------------

class CRelayDataServer::Session : public IUdxFSink {
 public:
  Session(CRelayDataServer* owner, IUdxTcp* stream) : owner_(owner), stream_(stream) {}
  // Runs when the last shared pointer goes, which may be on a worker thread after the stream has
  // left the map. The session is the stream's file sink, so it withdraws itself before the stream
  // is destroyed.
  ~Session() {
    stream_->SetFileSink(nullptr);
    stream_->Destroy();
  }
  IUdxTcp* stream() const { return stream_; }

  void OnNewFile(const char* name, int64_t /*size*/) override {
    const std::string fileName = name ? name : "";
    std::string folder;
    {
      // Request 8 may change the folder on another thread, so it is copied under the lock and the
      // stream is called without it.
      std::lock_guard<std::mutex> lock(mutex);
      folder = this->folder;
    }
    // Only a plain name goes into the folder the client set; anything else is not written.
    if (folder.empty() || !PlainName(fileName)) {
      stream_->SetRecvPath("");
      stream_->Cancel(false);
      return;
    }
    stream_->SetRecvPath((fs::path(folder) / fileName).string().c_str());
  }
  void OnSendFileBegin(const char*) override {}
  void OnFileCanceled() override {}
  void FileTransmitDone(const char*, bool, int) override {}
  void OnFileContinue(uint64_t) override {}
  void OnTransFileErro(int) override {}
  void OnCancelAck() override {}

  // Guards the fields below, which are shared by the requests and the upload callback. It is not
  // taken while the server's own mutex is held, nor the other way round.
  std::mutex mutex;
  int32_t userId = 0;
  int32_t projectId = 0;
  std::string folder;  // local folder of the coming upload, set by request 8
  // File and byte totals by the client's token: a count start stores them and a count query reads
  // them. They stay until the session ends, and a token used again overwrites its earlier totals.
  std::map<int32_t, std::pair<int64_t, int64_t>> counts;

 private:
  CRelayDataServer* owner_;
  IUdxTcp* stream_;
};

CRelayDataServer::CRelayDataServer(std::string storageRoot) : root_(std::move(storageRoot)) {}
CRelayDataServer::~CRelayDataServer() { Stop(); }

bool CRelayDataServer::Start(int port, bool alsoMode1Port, const std::string& address) {
  Stop();
  // Must follow Stop, which sets the flag, and come before the engines listen, since
  // OnStreamAccept turns streams away while it is set.
  stopping_.store(false);
  std::error_code ec;
  fs::create_directories(root_, ec);
  IUdxEngine* main = NewEngine(this, this, address, port);
  if (main == nullptr) return false;
  engines_.push_back(main);
  port_ = BoundPort(main);
  // The second engine shares the callbacks and the session map with the first. It is left out when
  // the main port already is that one, because the same port cannot be bound twice; if it fails,
  // Stop takes the main engine down as well.
  if (alsoMode1Port && port_ != kMode1Port) {
    IUdxEngine* mode1 = NewEngine(this, this, address, kMode1Port);
    if (mode1 == nullptr) {
      Stop();
      return false;
    }
    engines_.push_back(mode1);
  }
  return true;
}

void CRelayDataServer::Stop() {
  // Set before the lock is taken: code that starts a worker tests the flag under the same lock, so
  // each worker is either in the list swapped out here or never started.
  stopping_.store(true);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, because a worker's answer may need it. Sessions and engines are still
  // alive at this point, so a worker can finish its last send.
  for (auto& worker : workers) worker.join();
  std::map<IUdxTcp*, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
  }
  sessions.clear();  // each session destroys its stream
  for (IUdxEngine* engine : engines_) engine->Destroy();
  engines_.clear();
}

void CRelayDataServer::DropAllStreams() {
  // Declared outside the locked block, so the sessions end when the function returns, with the
  // lock free. One that a worker still holds lives on until that worker is done.
  std::map<IUdxTcp*, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
  }
}

int CRelayDataServer::RequestCount(int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

std::string CRelayDataServer::LastHello() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastHello_;
}

int32_t CRelayDataServer::ProjectIdOf(const std::string& folderName) { return service::ProjectIdOf(folderName); }

// Gives the local path, or an empty string when the path is refused or no folder has the project
// id. For user 7 the path "\docs/a.txt" becomes u7/docs/a.txt below the root; an empty path gives
// the user's folder itself.
std::string CRelayDataServer::Resolve(int32_t userId, int32_t projectId, const std::string& remotePath) const {
  std::string user = "u";  // appended, not concatenated: GCC 12 warns falsely on the other form
  user += std::to_string(userId);
  fs::path path = fs::path(root_) / user;
  if (projectId != 0 && projectIds_.load()) {
    std::error_code ec;
    bool found = false;
    // An id cannot be turned back into a name, so the id of each folder is worked out and
    // compared, and the first match wins. Links are passed over, so a project cannot lead
    // elsewhere through one.
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory(ec) && !entry.is_symlink(ec) && ProjectIdOf(name) == projectId) {
        path /= name;
        found = true;
        break;
      }
    }
    if (!found) return {};
  }
  size_t start = 0;
  while (start <= remotePath.size()) {
    size_t end = remotePath.find_first_of("\\/", start);
    if (end == std::string::npos) end = remotePath.size();
    const std::string part = remotePath.substr(start, end - start);
    if (!part.empty()) {
      // ":" is an ordinary name on this storage; a control character is not.
      if (part == "." || part == ".." ||
          std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return {};
      path /= part;
    }
    start = end + 1;
  }
  return path.string();
}

bool CRelayDataServer::OnStreamAccept(IUdxTcp* stream) {
  // A client reconnects as soon as Stop closes its stream; a session taken in then would outlive the
  // engine that owns its stream.
  if (stopping_.load()) return false;
  auto session = std::make_shared<Session>(this, stream);
  stream->SetLinkCheck(20, 10, 120);  // a client that vanished is let go
  stream->SetUserData(session.get(), 0);
  stream->SetFileSink(session.get());
  stream->Attach();
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[stream] = std::move(session);
  return true;
}

void CRelayDataServer::OnStreamConnect(IUdxTcp*, int) {}

void CRelayDataServer::OnStreamBroken(IUdxTcp* stream) {
  // Outlives the locked block, so the session's destructor, which destroys the stream, runs after
  // the lock is released.
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(stream);
    if (it == sessions_.end()) return;
    session = it->second;
    sessions_.erase(it);
  }
}

// The returned pointer keeps the session and its stream alive while a request is handled, even if
// the stream breaks and leaves the map meanwhile.
std::shared_ptr<CRelayDataServer::Session> CRelayDataServer::Find(IUdxTcp* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(stream);
  return it == sessions_.end() ? nullptr : it->second;
}

void CRelayDataServer::OnStreamRead(IUdxTcp* stream, const uint8_t* data, int length) {
  if (std::shared_ptr<Session> session = Find(stream)) Handle(session, data, static_cast<size_t>(length));
}

std::string CRelayDataServer::Listing(int32_t userId, const std::string& folder, bool root) const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><packetall>";
  struct File {
    std::string name;
    uint64_t bytes = 0;
    time_t mtime = 0;
    bool operator<(const File& other) const { return name < other.name; }
  };
  std::vector<std::string> folders;
  std::vector<File> files;
  // One stat of each entry that needs one, relative to the open folder (links followed); a folder needs
  // none, the entry's type says it. The stats of a folder of thousands of entries are most of its
  // listing's time, and they go on a few threads at once.
  if (DIR* dir = ::opendir(folder.c_str())) {
    const int fd = ::dirfd(dir);
    enum Kind : uint8_t { kUnknown, kFolder, kFile, kOther };
    struct Entry {
      File file;
      Kind kind = kUnknown;
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Links, and entries whose type the file system does not report, stay unknown and get a stat
      // below.
      entries.push_back(Entry{File{std::move(name)}, entry->d_type == DT_DIR ? kFolder : kUnknown});
    }
    // Needs no lock: each thread writes only to entries of its own range, and the vector no longer
    // grows. The folder's descriptor must stay open until all helpers are joined.
    auto statRange = [&entries, fd](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        Entry& e = entries[i];
        if (e.kind != kUnknown) continue;
        struct stat st {};
        if (::fstatat(fd, e.file.name.c_str(), &st, 0) != 0) {
          e.kind = kOther;
        } else if (S_ISDIR(st.st_mode)) {
          e.kind = kFolder;
        } else if (S_ISREG(st.st_mode)) {
          e.kind = kFile;
          e.file.bytes = static_cast<uint64_t>(st.st_size);
          e.file.mtime = st.st_mtime;
        } else {
          e.kind = kOther;
        }
      }
    };
    constexpr size_t kEntriesPerThread = 2500;
    // Fewer than 5000 entries stay on this thread alone, 6000 use two, and 10000 or more use four.
    const size_t threads = std::clamp<size_t>(entries.size() / kEntriesPerThread, 1, 4);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      // Each range ends where the next begins, so no entry is missed or done twice: 10001 entries
      // on four threads split at 2500, 5000 and 7500, and the last range takes the odd one.
      const size_t from = entries.size() * t / threads, to = entries.size() * (t + 1) / threads;
      try {
        helpers.emplace_back(statRange, from, to);
      } catch (const std::system_error&) {
        statRange(from, to);  // no thread to be had: this one does that part too
      }
    }
    statRange(0, entries.size() / threads);
    for (std::thread& helper : helpers) helper.join();
    ::closedir(dir);
    // Sockets, devices, dangling links and whatever could not be examined are left out of the
    // listing.
    for (Entry& entry : entries) {
      if (entry.kind == kFolder) {
        folders.push_back(std::move(entry.file.name));
      } else if (entry.kind == kFile) {
        files.push_back(std::move(entry.file));
      }
    }
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  // Written in place, entry by entry: a listing of thousands of files is megabytes.
  xml.reserve(xml.size() + folders.size() * 64 + files.size() * 128);
  for (const auto& name : folders) {
    xml += "<folder foldername=\"";
    AppendXmlEscaped(xml, name);
    xml += '"';
    if (root) {
      xml += " projectid=\"";
      if (projectIds_.load()) xml += std::to_string(ProjectIdOf(name));
      xml += '"';
    }
    xml += "/>";
  }
  // Files written together mostly share their time: its text is made once for each.
  time_t datedAt = 0;
  // Empty until the first file, which forces its text to be made even when its time equals the
  // starting value of datedAt.
  std::string date;
  for (const File& file : files) {
    // The folder view shows the size text, the date and the type as the service writes them.
    if (date.empty() || file.mtime != datedAt) {
      datedAt = file.mtime;
      date = DateText(file.mtime);
    }
    const size_t dot = file.name.rfind('.');
    // "a.tar.gz" gives GZ; a name without a dot, or with one only at its end, gives an empty type.
    std::string type = dot == std::string::npos ? std::string() : file.name.substr(dot + 1);
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    xml += "<file filename=\"";
    AppendXmlEscaped(xml, file.name);
    xml += "\" size=\"";
    AppendNumber(xml, file.bytes);
    xml += "\" info=\"";
    AppendSizeText(xml, file.bytes);
    xml += "\" date=\"";
    xml += date;
    xml += "\" type=\"";
    AppendXmlEscaped(xml, type);
    xml += "\"/>";
  }
  (void)userId;
  xml += "</packetall>";
  return xml;
}

void CRelayDataServer::SetSilentRequests(int32_t code, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_[code] = count;
}

void CRelayDataServer::SetDelayedRequests(int32_t code, int count, uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayed_[code] = {count, ms};
}

void CRelayDataServer::Handle(const std::shared_ptr<Session>& session, const uint8_t* data, size_t length) {
  if (length < 4) return;
  int32_t code = 0;
  std::memcpy(&code, data, 4);
  std::unique_lock<std::mutex> lock(mutex_);
  ++counts_[code];
  // Silent requests come first: while both counts are set for a code, the silent one is used up
  // before any request is delayed. A dropped request is still counted above.
  if (auto it = silent_.find(code); it != silent_.end() && it->second > 0) {
    --it->second;
    return;
  }
  if (auto it = delayed_.find(code); it != delayed_.end() && it->second.first > 0) {
    --it->second.first;
    const uint32_t ms = it->second.second;
    if (stopping_.load()) return;
    // The bytes are copied and the session is held because the worker runs on after this call has
    // returned. It sleeps in short steps so that Stop does not have to wait out the whole delay.
    workers_.emplace_back([this, session, ms, bytes = std::vector<uint8_t>(data, data + length)] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!stopping_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stopping_.load()) return;
      Answer(session, bytes.data(), bytes.size());
      delayedSent_.fetch_add(1);
    });
    return;
  }
  // Answered outside the lock: an answer may start a worker, which takes it.
  lock.unlock();
  Answer(session, data, length);
}

void CRelayDataServer::Answer(const std::shared_ptr<Session>& session, const uint8_t* data, size_t length) {
  IUdxTcp* stream = session->stream();
  int32_t code = 0;
  std::memcpy(&code, data, 4);
  // Size is tested before code: a message of exactly this length is taken as a value request
  // whatever its code, and never reaches the cases below. Handle has already made sure of the four
  // bytes of the code.
  if (length == relay::kValueRequestSize) {
    const auto value = relay::UnpackValueRequest(data, length);
    if (!value) return;
    if (value->code == relay::kRequestMemoryZip) {
      stream->SetMemoryZip(value->value != 0);
      Send(stream, relay::PackDataReply(relay::kRequestMemoryZip, value->value != 0 ? 1 : 0));
    } else if (value->code == relay::kRequestRecvRate) {
      // The client's receive limit is this side's send limit.
      stream->GetOptions()->sendRate.store(static_cast<int64_t>(value->value) * 1024);
    }
    return;
  }
  if (code == relay::kChannelMessage) {
    // The channel to the agent is taken as open: the agent accepts the stream that names it.
    if (auto request = relay::UnpackChannelRequest(data, length))
      Send(stream, relay::PackChannelReply(relay::kChannelCreated, *request));
    return;
  }
  if (code == relay::kRequestLogin) {
    if (auto hello = relay::UnpackHelloRequest(data, length)) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastHello_ = *hello;
    }
    return;
  }
  const auto request = relay::UnpackPathRequest(data, length);
  if (!request) return;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    session->userId = request->userId;
    session->projectId = request->projectId;
  }
  // Empty means the path was refused, so each case that touches storage tests for that before
  // using it.
  const std::string local = Resolve(request->userId, request->projectId, request->path);
  std::error_code ec;
  auto reply = [&](int32_t result, const std::string& text = {}) {
    Send(stream, relay::PackDataReply(code, result, text));
  };
  switch (code) {
    case relay::kRequestDownload:
      if (local.empty() || !fs::is_regular_file(local, ec)) {
        reply(6);
      } else {
        reply(1);
        stream->SendFile(local.c_str());
      }
      break;
    case relay::kRequestList:
      if (!local.empty() && request->path.find_first_not_of("\\/") == std::string::npos)
        fs::create_directories(local, ec);  // a new user's root is empty, not missing
      if (local.empty() || !fs::is_directory(local, ec)) {
        reply(8);
      } else {
        reply(10, Listing(request->userId, local, request->path.find_first_not_of("\\/") == std::string::npos));
      }
      break;
    case relay::kRequestSetFolder:
      if (local.empty() || !EnsureFolder(local)) {
        reply(5);
      } else {
        // The folder is stored before the answer goes out, so an upload the client starts on that
        // answer finds it in OnNewFile.
        std::lock_guard<std::mutex> lock(session->mutex);
        session->folder = local;
        reply(1);
      }
      break;
    case relay::kRequestCheckFile:
      reply(local.empty() || !PlainName(request->secondPath) ? 0 : 1);
      break;
    case relay::kRequestDelete:
      // Removes a folder with all it holds. Nothing there gives 0, while an error gives the
      // largest value, which is above 0 too; hence the separate test of ec.
      reply(!local.empty() && fs::remove_all(local, ec) > 0 && !ec ? 1 : 0);
      break;
    case relay::kRequestRename: {
      const std::string target = Resolve(request->userId, request->projectId, request->secondPath);
      // An existing target is refused because rename would replace a file silently.
      bool ok = !local.empty() && !target.empty() && fs::exists(local, ec) && !fs::exists(target, ec);
      if (ok) fs::rename(local, target, ec);
      reply(ok && !ec ? 1 : 0);
      break;
    }
    case relay::kRequestCreateFolder:
      reply(!local.empty() && EnsureFolder(local) ? 1 : 0);
      break;
    case relay::kRequestUnzip: {
      if (local.empty() || !fs::is_regular_file(local, ec)) {
        reply(3);
        break;
      }
      // Only the refusal is answered here; progress and the final result come from the worker. The
      // flag is tested under the lock so that Stop cannot miss a worker just added.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_.load()) workers_.emplace_back(&CRelayDataServer::Unzip, this, session, local);
      break;
    }
    case relay::kRequestCountStart: {
      int64_t files = 0, bytes = 0;
      if (!local.empty() && fs::is_directory(local, ec)) {
        // The iterator does not enter linked folders by default, so a ring of links cannot keep it
        // going. An error ends the walk, and what was counted so far is kept.
        for (auto it = fs::recursive_directory_iterator(local, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->is_regular_file(ec)) {
            ++files;
            bytes += static_cast<int64_t>(it->file_size(ec));
          }
        }
      } else if (!local.empty() && fs::is_regular_file(local, ec)) {
        files = 1;
        bytes = static_cast<int64_t>(fs::file_size(local, ec));
      }
      std::lock_guard<std::mutex> lock(session->mutex);
      session->counts[request->token] = {files, bytes};
      break;
    }
    case relay::kRequestCountQuery: {
      relay::CountReply count;
      count.token = request->token;
      {
        std::lock_guard<std::mutex> lock(session->mutex);
        auto it = session->counts.find(request->token);
        if (it != session->counts.end()) {
          count.files = it->second.first;
          count.bytes = it->second.second;
        }
      }
      Send(stream, relay::PackCountReply(count));
      break;
    }
    default:
      break;  // 106 and anything else: no answer
  }
}

// Takes its arguments by value, so the thread keeps the session and its stream alive by itself.
// The client sees result 101 with a text any number of times, then 102 for success or 3 for
// failure.
void CRelayDataServer::Unzip(std::shared_ptr<Session> session, std::string archive) {
  IUdxTcp* stream = session->stream();
  auto progress = [&](int percent) {
    char text[64];
    std::snprintf(text, sizeof text, "Unzipping %3d %%", percent);
    Send(stream, relay::PackDataReply(relay::kRequestUnzip, 101, text));
    // Waits in steps of 10 ms so that Stop is noticed soon; a pause of 35 takes four steps, 40 ms.
    // There is no pause after 100, so the final answer follows at once.
    for (uint32_t waited = 0; percent < 100 && waited < unzipPauseMs_.load() && !stopping_.load(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::string error;
  const std::string target = fs::path(archive).parent_path().string();
  // The stop flag is handed over so that Stop, which joins this thread, can end a long unpacking
  // between entries. The reason for a failure goes to the server's log only.
  if (!UnpackArchive(archive, target, progress, stopping_, unzipPeriodMs_.load(), &error)) {
    std::fprintf(stderr, "corvane-service relay: unzip of %s refused: %s\n", archive.c_str(), error.c_str());
    Send(stream, relay::PackDataReply(relay::kRequestUnzip, 3));
    return;
  }
  Send(stream, relay::PackDataReply(relay::kRequestUnzip, 102));
}

}  // namespace relay_service
