#pragma once
// oxcp: the transfer program that the OXTP job manager drives. It connects back to the manager's
// management port (-M), reports the session and every file as management messages, obeys START, RATE,
// CANCEL, QUERYRSP and DONE, and moves the files to and from the service's OXTP endpoint at --host:
// control over TCP (-P), data over a reliable-UDP stream (-O), enciphered unless -T (see oxtp_wire.h
// and data_link.h).
// The class's parts live apart: the manager link (oxcp_manager_link.cpp), the service session
// (oxcp_service.cpp), the uploads (oxcp_upload.cpp), the downloads (oxcp_download.cpp), and what both
// directions decide alike (oxcp_files.cpp). One thread runs it all.
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "oxtp/mgmt_message.h"
#include "service/peers/oxcp/data_link.h"
#include "service/peers/oxcp/oxcp_options.h"
#include "service/peers/oxcp/oxtp_wire.h"

namespace oxcp {

using Orvix::OxtpManager::MgmtMessage;
using Clock = std::chrono::steady_clock;
using DataClientFactory = oxtpwire::DataClient::EngineFactory;

constexpr int kDataConnectMs = 10000;
// How long a kept process waits for its next job; the manager gives it up far sooner.
constexpr int kKeptIdleSec = 60;

// The owner a file had at its source (--preserve-file-owner-uid, -gid).
struct Owner {
  uint32_t uid = 0, gid = 0;
};

// One entry of the endpoint's listing of a folder.
struct Entry {
  std::string rel;
  uint8_t kind = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  Owner owner;
};

class Oxcp {
 public:
  Oxcp(Options o, Secrets secrets)
      : o_(std::move(o)), secrets_(std::move(secrets)), rate_(o_.rate), minRate_(o_.minRate) {}
  ~Oxcp() {
    data_.Close();
    oxtpwire::WipeKeys(&keys_);
    OPENSSL_cleanse(password_.data(), password_.size());
  }
  int Run();
  // Before the process leaves: the engine's loading is joined when it is done anyway.
  void Shutdown();

 private:
  // One session: SESSION, the paths, DONE; 0 when it ended well.
  int RunSession();
  // With the manager's keep word, after a locked session: true once the manager has named the next job.
  bool AwaitNextSession();

  // ---- management connection ----
  std::unique_ptr<MgmtMessage> Msg(int32_t command);
  void AddCounters(MgmtMessage* m);
  bool SendMgmt(const MgmtMessage& m);
  // text: the cause in words, else the code's own text.
  void SendError(int code, const std::string& file, uint64_t written, const std::string& text = {});
  void SendFileError(int code, const std::string& file, const std::string& text);
  void SendStats(int32_t command, const std::string& file, uint64_t size, uint64_t written, uint64_t start);
  // Reads what the manager sent within timeoutMs; false when the management connection is gone.
  bool PollMgmt(int timeoutMs);
  void Handle(const MgmtMessage& m);

  // ---- rate ----
  // Waits until the data link takes more (the engine paces it at the rate; 0 pauses), reading the
  // manager's word meanwhile; false on cancel, a lost manager or a broken link.
  bool Throttle();
  void ApplyRate();

  // ---- service ----
  // Signs in to the endpoint; report false keeps a failure from the manager (a retry follows).
  bool ConnectService(bool report = true);
  DataClientFactory EngineFactory();
  // The UDP stream, opened on first need; false (and reported) when it cannot be.
  bool EnsureLink(const std::string& file);
  // -w f: measures the path with probe data over the stream and reports it (event 0).
  bool MeasurePath();
  bool Request(uint8_t type, const std::string& payload, oxtpwire::Frame* answer);
  bool RemoteStat(const std::string& path, uint8_t* kind, uint64_t* size, int64_t* mtime, Owner* owner = nullptr);
  // The endpoint's listing of a remote folder; false when the connection is gone.
  bool RemoteList(const std::string& path, std::vector<Entry>* entries);
  // -R: asks the endpoint to log this session's files in its folder; false (reported) when refused.
  bool StartRemoteLog(bool report = true);
  // --retry-timeout: a lost service connection is opened again until the time is up; false when it
  // could not be (or the job was cancelled meanwhile).
  bool Reconnect();
  // Runs one item, and with --retry-timeout runs it again over a new connection after a loss.
  bool RunItemRetrying(const Item& item);
  bool RemoteDigest(const std::string& path, uint64_t length, std::string* digest);

  // ---- files ----
  // Each returns false when the session cannot go on (it has reported why).
  bool RunItem(const Item& item);
  bool UploadTree(const std::string& local, const std::string& remote);
  bool UploadFile(const std::string& local, const std::string& remote);
  bool DownloadTree(const std::string& remote, const std::string& local);
  bool DownloadFile(const std::string& remote, const std::string& local, uint64_t size, int64_t mtime,
                    const Owner& owner);
  // --precalculate-job-size: counts the files and bytes of the items and reports them (NOTIFICATION).
  bool Precalculate(const std::vector<Item>& items);
  void CountLocal(const std::string& path, uint64_t* files, uint64_t* bytes);
  // The owner flags of a PUT and the ownership a downloaded file is given.
  uint8_t OwnerFlags() const { return (o_.preserveUid ? 1 : 0) | (o_.preserveGid ? 2 : 0); }
  void KeepOwner(int fd, const std::string& file, const Owner& owner);
  // A file that is neither regular nor a folder: skipped with --skip-special-files, else refused.
  bool Special(const std::string& file);
  // Where to start: -1 skip, else the byte offset; digests compare what both ends hold.
  int64_t ResumeOffset(uint64_t srcSize, int64_t srcMtime, bool dstExists, uint64_t dstSize, int64_t dstMtime,
                       const std::string& srcLocal, const std::string& remoteDst);
  bool Excluded(const std::string& name) const;
  bool Lost(const std::string& file, uint64_t written);
  // Why the service connection or the stream ended, in words; empty when nothing says.
  std::string LossCause();
  // The manifest's and the log's files (-L, --file-manifest); false (reported) when refused.
  bool OpenOutputs();
  // -L, opened first so that the session's first steps are logged too.
  bool OpenLog();
  void Note(const std::string& line);
  void Log(const std::string& line);
  // A line at debug level (-D gives 1, -DD 2 ...): into the -L log, else to standard error.
  void Debug(int level, const std::string& line);
  // A byte range the file does not hold: refused before anything is written.
  bool RangeBeyond(const std::string& file, uint64_t size);
  // The destination's digest of a whole file equals the source's (before a source is removed).
  bool SameDigest(const std::string& localPath, const std::string& remotePath, uint64_t size);

  Options o_;
  Secrets secrets_;
  int mgmt_ = -1;
  int control_ = -1;
  oxtpwire::DataClient data_;
  oxtpwire::DataLink* link_ = nullptr;
  std::future<DataClientFactory> engine_;
  std::string token_;
  oxtpwire::SessionKeys keys_{};
  oxtpwire::ControlChannel ch_;  // control_ after the handshake
  std::string& password_ = secrets_.password;
  bool& havePassword_ = secrets_.havePassword;
  uint64_t rate_;
  uint64_t minRate_;
  std::string adaptive_, priority_;
  std::deque<Item> queue_;
  Range range_;  // of the item being moved
  int manifest_ = -1, log_ = -1;
  std::string manifestFile_;
  bool done_ = false, linger_ = false, cancelled_ = false, mgmtGone_ = false;
  bool keep_ = false, kept_ = false;
  uint64_t transferBytes_ = 0;
  uint64_t attempted_ = 0, passed_ = 0, failed_ = 0, skipped_ = 0;
  uint64_t pathScans_ = 0, scansFailed_ = 0, irregular_ = 0, excluded_ = 0;
  uint64_t preFiles_ = 0, preBytes_ = 0;
  DataClientFactory factory_ = nullptr;
  bool factoryTaken_ = false;
  // Set by Lost when a retry may follow: the loss is reported only when the retries give up.
  bool lostPending_ = false;
  std::string lostFile_;
  uint64_t lostWritten_ = 0;
  std::string lostCause_;
};

}  // namespace oxcp
