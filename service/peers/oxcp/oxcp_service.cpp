/*
 * Keeps the process connected to the endpoint: a TCP control channel that carries requests and
 * answers, and a UDP data link that is opened at first need. ConnectService signs in and stores
 * the token and data keys, which EnsureLink then spends on the link; the engine behind that link
 * loads in the background meanwhile. The Remote helpers each send one request and read one answer,
 * so they must not overlap. After a lost connection, RunItemRetrying has Reconnect replace both
 * connections and runs the item again.
 */
#include "service/peers/oxcp/oxcp.h"

#include <dlfcn.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>

#include "outside/orvixutil/orvix_util.h"

namespace oxcp {

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

namespace {

// The UDP engine's library lies in the program folder, one up from module/. Loading it costs the
// transport's clock calibration (100 ms), so it is loaded in the background and only waited for when a
// file needs the stream.
DataClientFactory LoadEngine() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return nullptr;
  self[n] = '\0';
  std::string dir(self);
  // Cuts the program's own name off: /opt/x/module/oxcp becomes /opt/x/module, and the library is
  // then looked for as /opt/x/FastUdx.so. The second dlopen has no slash in its name, so it goes
  // through the loader's search path.
  dir.resize(dir.rfind('/'));
  void* lib = ::dlopen((dir + "/../FastUdx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = ::dlopen("FastUdx.so", RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<DataClientFactory>(::dlsym(lib, "CreateFastUdx")) : nullptr;
}

}  // namespace

// With report false nothing goes to the manager, so that Reconnect can fail many times without an
// error message for each try. A refused sign-in leaves control_ open; Reconnect closes it before
// the next try.
bool Oxcp::ConnectService(bool report) {
  auto fail = [&](int code) {
    if (report) SendError(code, "", 0);
    return false;
  };
  control_ = orvix::ConnectTcp(o_.host, o_.tcpPort, 10000);
  if (control_ < 0) return fail(kErrSshConnect);
  oxtpwire::SignInRequest request;
  request.user = o_.user;
  request.password = password_;
  request.keyFile = o_.keyFile;
  request.encrypt = o_.encrypt;
  // With --retry-timeout the password signs in again after a lost connection; else it goes now.
  if (o_.retryTimeoutSec == 0) OPENSSL_cleanse(password_.data(), password_.size());
  oxtpwire::SignInResult result;
  const bool signedIn = oxtpwire::ClientSignIn(control_, request, &ch_, &result);
  OPENSSL_cleanse(request.password.data(), request.password.size());
  if (!signedIn) {
    std::fprintf(stderr, "oxcp: sign-in to %s:%u refused: %s\n", o_.host.c_str(), o_.tcpPort, result.text.c_str());
    return fail(static_cast<int>(result.code));
  }
  token_ = result.token;
  keys_ = result.dataKeys;
  oxtpwire::WipeKeys(&result.dataKeys);
  // A reconnect comes through here again: valid() tells that a load is under way, factoryTaken_
  // that its result was already fetched, which leaves the future invalid. Either one prevents a
  // second load.
  if (!engine_.valid() && !factoryTaken_) engine_ = std::async(std::launch::async, &LoadEngine);
  Debug(1, "signed in to " + o_.host + ":" + std::to_string(o_.tcpPort) + " as " + o_.user +
               (o_.keyFile.empty() ? "" : " with a key") + (o_.encrypt ? ", enciphered" : ", in the clear"));
  return true;
}

// Blocks until the background load ends. A future gives its result only once, so the result is
// kept in factory_, a null one too.
DataClientFactory Oxcp::EngineFactory() {
  if (!factoryTaken_ && engine_.valid()) {
    factory_ = engine_.get();
    factoryTaken_ = true;
  }
  return factory_;
}

void Oxcp::Shutdown() {
  if (engine_.valid() && engine_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) engine_.get();
}

// Sizes the probe from the rate: 10000 kbit/s gives 625000 bytes, 1000 kbit/s gives 62500, raised
// to 262144.
bool Oxcp::MeasurePath() {
  if (!EnsureLink("")) return false;
  // Half a second at the target rate, within 256 KiB and 8 MiB.
  const uint64_t bytes = std::clamp<uint64_t>(rate_ * 1000 / 8 / 2, 256 * 1024, 8 * 1024 * 1024);
  const uint64_t kbps = link_->Probe(bytes, 10000);
  auto n = Msg(kCmdNotification);
  n->Set(kFBWMeasurement, std::to_string(kbps).c_str());
  n->Set(kFRate, std::to_string(rate_).c_str());
  n->Set(kFMinRate, std::to_string(minRate_).c_str());
  n->Set(kFAdaptive, adaptive_.c_str());
  n->Set(kFPriority, priority_.c_str());
  return SendMgmt(*n);
}

bool Oxcp::EnsureLink(const std::string& file) {
  if (link_) return true;
  std::string reason = "the UDP engine cannot be loaded";
  const DataClientFactory factory = EngineFactory();
  // The engine takes datagrams of 576 to 1500 bytes; -Z outside that is brought inside it.
  const int datagram = o_.datagramSize ? static_cast<int>(std::clamp<uint32_t>(o_.datagramSize, 576, 1500)) : 0;
  if (datagram != static_cast<int>(o_.datagramSize)) Debug(1, "datagram size " + std::to_string(datagram) + " bytes");
  link_ = factory ? data_.Connect(factory, o_.host, o_.udpPort, o_.encrypt ? &keys_ : nullptr, token_, kDataConnectMs,
                                  &reason, datagram, o_.ipv6)
                  : nullptr;
  // Wiped whether or not the link came up: the next link needs the keys of a new sign-in.
  oxtpwire::WipeKeys(&keys_);
  if (!link_) {
    std::fprintf(stderr, "oxcp: no data stream to %s:%u: %s\n", o_.host.c_str(), o_.udpPort, reason.c_str());
    SendError(kErrUdpConnect, file, 0);
    return false;
  }
  ApplyRate();
  return true;
}

// False means that the channel failed. A refusal by the endpoint returns true with a type other
// than kOk, so callers must test both.
bool Oxcp::Request(uint8_t type, const std::string& payload, oxtpwire::Frame* answer) {
  return ch_.Send(type, payload) && ch_.Recv(answer);
}

// Any answer but kOk counts as "nothing there": the result is true with kNone, and size, mtime and
// owner stay as the caller set them.
bool Oxcp::RemoteStat(const std::string& path, uint8_t* kind, uint64_t* size, int64_t* mtime, Owner* owner) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kStat, Writer().Str(path).Bytes(), &a)) return false;
  if (a.type != oxtpwire::kOk) {
    *kind = oxtpwire::kNone;
    return true;
  }
  Reader r(a.payload);
  *kind = r.U8();
  *size = r.U64();
  *mtime = r.I64();
  // Declarators are evaluated from left to right, so uid is read before gid, as they lie in the
  // payload.
  const uint32_t uid = r.U32(), gid = r.U32();
  if (owner) *owner = Owner{uid, gid};
  return r.ok();
}

bool Oxcp::RemoteList(const std::string& path, std::vector<Entry>* entries) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kList, Writer().Str(path).Bytes(), &a) || a.type != oxtpwire::kOk) return false;
  Reader r(a.payload);
  const uint32_t count = r.U32();
  // A count larger than the payload can hold ends at the first short read, and the entry cut short
  // is not kept.
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    Entry e;
    e.rel = r.Str();
    e.kind = r.U8();
    e.size = r.U64();
    e.mtime = r.I64();
    e.owner.uid = r.U32();
    e.owner.gid = r.U32();
    if (r.ok()) entries->push_back(std::move(e));
  }
  return true;
}

bool Oxcp::StartRemoteLog(bool report) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kLogDir, Writer().Str(o_.remoteLogFolder).Bytes(), &a)) {
    if (report) SendError(kErrConnectionLost, "", 0);
    return false;
  }
  if (a.type == oxtpwire::kOk) {
    Debug(1, "the endpoint logs this session in " + o_.remoteLogFolder);
    return true;
  }
  Reader r(a.payload);
  const uint32_t code = r.U32();
  std::fprintf(stderr, "oxcp: the remote log folder %s is refused: %s\n", o_.remoteLogFolder.c_str(), r.Str().c_str());
  // A payload too short for a code reads as 0, which is reported as kErrConfig.
  if (report) SendError(static_cast<int>(code ? code : uint32_t{kErrConfig}), "", 0);
  return false;
}

bool Oxcp::RemoteDigest(const std::string& path, uint64_t length, std::string* digest) {
  oxtpwire::Frame a;
  if (!Request(oxtpwire::kDigest, Writer().Str(path).U64(length).Bytes(), &a) || a.type != oxtpwire::kOk) return false;
  Reader r(a.payload);
  *digest = r.Str();
  return r.ok();
}

// A digest that cannot be had counts as a difference, so a caller that deletes the source on true
// keeps it. The local file goes first: if it is unreadable, no request is sent.
bool Oxcp::SameDigest(const std::string& localPath, const std::string& remotePath, uint64_t size) {
  std::string local, remote;
  return oxtpwire::FileDigest(localPath, size, &local) && RemoteDigest(remotePath, size, &remote) && local == remote;
}

bool Oxcp::Reconnect() {
  const auto deadline = Clock::now() + std::chrono::seconds(o_.retryTimeoutSec);
  Debug(1, "the connection to the service is lost; trying again for " + std::to_string(o_.retryTimeoutSec) + " s");
  data_.Close();
  // Makes EnsureLink build a new link with the new session's token and keys instead of returning
  // the closed one.
  link_ = nullptr;
  orvix::CloseSocket(control_);
  control_ = -1;
  for (int attempt = 1; Clock::now() < deadline; ++attempt) {
    if (!PollMgmt(0) || cancelled_) return false;
    // The log folder is set per session, so a new sign-in must ask for it again; a refusal counts
    // as a failed try.
    if (ConnectService(false) && (o_.remoteLogFolder.empty() || StartRemoteLog(false))) {
      Debug(1, "connected again after " + std::to_string(attempt) + " attempts");
      return true;
    }
    orvix::CloseSocket(control_);
    control_ = -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Waits in PollMgmt so that the manager is still heard, for 250 ms or what is left: with 100
    // ms to go it waits 100.
    if (left > 0 && !PollMgmt(static_cast<int>(std::min<int64_t>(left, 250)))) return false;
  }
  return false;
}

bool Oxcp::RunItemRetrying(const Item& item) {
  for (;;) {
    // A retried item is walked again: what it already moved is skipped then, not counted twice.
    const uint64_t attempted = attempted_, scans = pathScans_, scansFailed = scansFailed_, irregular = irregular_,
                   excluded = excluded_;
    lostPending_ = false;
    if (RunItem(item)) return true;
    if (!lostPending_) return false;  // reported already
    lostPending_ = false;
    if (!Reconnect()) {
      SendError(cancelled_ ? kErrCancelled : kErrConnectionLost, lostFile_, lostWritten_, cancelled_ ? "" : lostCause_);
      return false;
    }
    // Restored only once connected again; after a final failure the counts of the last run stand.
    // If 3 files were attempted before this item and 7 within it, the rerun starts from 3, not 10.
    attempted_ = attempted, pathScans_ = scans, scansFailed_ = scansFailed, irregular_ = irregular, excluded_ = excluded;
  }
}

}  // namespace oxcp
