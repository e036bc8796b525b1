// oxcp's entry: the command line and the secrets, then its sessions (see oxcp.h): one, or with the
// manager's keep word (ORVIX_SCP_KEEP) the next ones the manager hands a kept process.
// Secrets come only from the environment (ORVIX_SCP_PASS or a PASSWORD query, ORVIX_SCP_MGMTKEY,
// ORVIX_SCP_FILEPASS, ORVIX_SCP_TOKEN, ORVIX_SCP_COOKIE); their bytes are wiped from the process's
// starting environment before anything else, so /proc/<pid>/environ never shows them.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outside/orvixutil/orvix_util.h"
#include "service/peers/oxcp/local_files.h"
#include "service/peers/oxcp/oxcp.h"

namespace oxcp {

using namespace Orvix::OxtpManager;

bool Oxcp::RunItem(const Item& item) {
  range_ = item.range.set ? item.range : o_.range;
  if (o_.recv) return DownloadTree(item.src, item.dst);
  return UploadTree(item.src, item.dst);
}

int Oxcp::Run() {
  mgmt_ = orvix::ConnectTcp("127.0.0.1", o_.mgmtPort, 5000);
  if (mgmt_ < 0) {
    std::fprintf(stderr, "oxcp: cannot reach the manager on port %u\n", o_.mgmtPort);
    return 1;
  }
  std::string& key = secrets_.mgmtKey;
  {
    auto init = Msg(kCmdInit);
    init->Set(kFUserStr, o_.id.c_str());
    init->Set(kFPassword, key.c_str());
    std::fill(key.begin(), key.end(), '\0');
    const bool ok = SendMgmt(*init);
    std::memset(init->fields[kFPassword], 0, kMgmtFieldSize);
    if (!ok) return 1;
  }
  if (!OpenLog()) return 1;
  if (!havePassword_ && o_.keyFile.empty()) {
    auto q = Msg(kCmdQuery);
    q->Set(kFQuery, "PASSWORD");
    q->Set(kFUserStr, o_.id.c_str());
    if (!SendMgmt(*q)) return 1;
    for (int i = 0; i < 300 && !havePassword_ && !cancelled_; ++i)
      if (!PollMgmt(100)) return 1;
    if (cancelled_) {
      SendError(kErrCancelled, "", 0);
      return 1;
    }
    if (!havePassword_) {
      SendError(kErrAuthFailure, "", 0);
      return 1;
    }
  }
  if (!ConnectService()) return 1;
  if (!o_.remoteLogFolder.empty() && !StartRemoteLog()) return 1;

  if (o_.fileCrypt != 0 && secrets_.filePass.empty()) {
    SendError(kErrConfig, "", 0);  // stored enciphered without a passphrase: nothing could be read back
    return 1;
  }
  keep_ = o_.keepalive && secrets_.keep == "1";
  for (;;) {
    const int rc = RunSession();
    if (rc != 0 || !AwaitNextSession()) {
      orvix::CloseSocket(control_);
      orvix::CloseSocket(mgmt_);
      return rc;
    }
  }
}

int Oxcp::RunSession() {
  adaptive_ = o_.policy == "fixed" ? "Fixed" : o_.policy == "low" ? "Trickle" : "Adaptive";
  priority_ = (o_.policy == "fixed" || o_.policy == "high") ? "1" : "2";
  ApplyRate();  // a kept stream takes this session's rate
  std::vector<Item> items;
  std::vector<std::string> outsideBase;
  if (!o_.pairList.empty()) {
    const std::vector<std::string> lines = ReadListFile(o_.pairList);
    for (size_t i = 0; i + 1 < lines.size(); i += 2) items.push_back(Item{lines[i], lines[i + 1], Range{}});
  } else if (!o_.fileList.empty()) {
    for (const std::string& l : ReadListFile(o_.fileList)) {
      if (l.empty()) continue;
      // Below --src-base a source keeps its relative path; a source outside the base is refused.
      std::string rel = BaseName(l);
      if (!o_.srcBase.empty()) {
        std::string base = o_.srcBase;
        while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
        std::string under = l.size() > base.size() + 1 && l.compare(0, base.size(), base) == 0 &&
                                    (l[base.size()] == '/' || l[base.size()] == '\\')
                                ? l.substr(base.size() + 1)
                                : std::string();
        for (char& ch : under)
          if (ch == '\\') ch = '/';
        if (!SafeRelative(under)) {
          outsideBase.push_back(l);  // reported once the session is up
          continue;
        }
        rel = under;
      }
      items.push_back(Item{l, o_.recv ? o_.destination + "/" + rel : RemoteJoin(o_.destination, rel), Range{}});
    }
  }
  {
    auto s = Msg(kCmdSession);
    s->Set(kFUserStr, o_.id.c_str());
    s->Set(kFUser, o_.user.c_str());
    s->Set(kFHost, o_.host.c_str());
    s->Set(kFDirection, o_.recv ? "Receive" : "Send");
    s->Set(kFRate, std::to_string(rate_).c_str());
    s->Set(kFMinRate, std::to_string(minRate_).c_str());
    s->Set(kFEncryption, o_.encrypt ? "Yes" : "No");
    s->Set(kFAdaptive, adaptive_.c_str());
    s->Set(kFPriority, priority_.c_str());
    s->Set(kFRemote, "No");
    s->Set(kFPort, std::to_string(o_.tcpPort).c_str());
    s->Set(kFSource, items.empty() ? "" : items.front().src.c_str());
    s->Set(kFDestination, o_.destination.c_str());
    s->Set(kFCookie, secrets_.cookie.c_str());
    s->Set(kFToken, secrets_.token.c_str());
    if (!SendMgmt(*s)) return 1;
  }
  if (!OpenOutputs()) return 1;
  for (const std::string& l : outsideBase) {
    attempted_++;
    SendFileError(kErrOutsideDocroot, l, "Source outside --src-base");
  }
  if (o_.measure && !MeasurePath()) return 1;
  if (o_.precalculate && !o_.keepalive && !Precalculate(items)) return 1;
  if (!o_.keepalive) {
    if (items.empty() && outsideBase.empty()) {
      SendError(kErrNothing, "", 0);
      return 1;
    }
    for (const Item& item : items) {
      if (!PollMgmt(0)) return 1;
      if (cancelled_) {
        SendError(kErrCancelled, item.src, 0);
        return 1;
      }
      if (!RunItemRetrying(item)) return 1;
    }
  } else {
    // A persistent session: paths arrive by START until DONE; CANCEL ends it at once.
    for (;;) {
      // Idle: wait for the next word; with DONE in and nothing queued the session ends at once.
      if (!PollMgmt(queue_.empty() && !done_ ? 200 : 0)) return 1;
      if (cancelled_) {
        SendError(kErrCancelled, "", 0);
        return 1;
      }
      if (!queue_.empty()) {
        if (o_.precalculate) {
          // The paths that arrived so far are counted before the first of them moves.
          std::vector<Item> fresh;
          for (Item& queued : queue_)
            if (!queued.counted) queued.counted = true, fresh.push_back(queued);
          if (!fresh.empty() && !Precalculate(fresh)) return 1;
        }
        const Item item = queue_.front();
        queue_.pop_front();
        if (!RunItemRetrying(item)) return 1;
        continue;
      }
      if (done_) break;
    }
  }
  // Kept: the manager may hand this process its next job (see AwaitNextSession); it says so here.
  kept_ = keep_ && linger_ && !cancelled_ && !mgmtGone_ && control_ >= 0 && !oxtpwire::ControlGone(control_);
  auto d = Msg(kCmdDone);
  if (kept_) d->Set(kFOperation, "Keep");
  d->Set(kFTransferBytes, std::to_string(transferBytes_).c_str());
  if (!manifestFile_.empty()) d->Set(kFManifestFile, manifestFile_.c_str());
  AddCounters(d.get());
  SendMgmt(*d);
  return 0;
}

bool Oxcp::AwaitNextSession() {
  if (!kept_) return false;
  // Kept for the manager's next job to the same endpoint and account: it names the job by INIT, the
  // session's counters start again, and the signed-in connection carries on. The manager's close, an
  // endpoint that ends the connection or a long idle time end the process instead.
  done_ = linger_ = false;
  queue_.clear();
  transferBytes_ = attempted_ = passed_ = failed_ = skipped_ = 0;
  pathScans_ = scansFailed_ = irregular_ = excluded_ = 0;
  preFiles_ = preBytes_ = 0;
  rate_ = o_.rate;  // a job's rate changes end with it
  minRate_ = o_.minRate;
  const auto deadline = Clock::now() + std::chrono::seconds(kKeptIdleSec);
  while (Clock::now() < deadline) {
    pollfd p[2] = {{mgmt_, POLLIN, 0}, {control_, POLLIN, 0}};
    const int rc = ::poll(p, 2, 1000);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    if (p[1].revents != 0) return false;  // nothing is due from the endpoint between sessions
    auto m = NewMgmtMessage();
    if (as_mgmt_read_msg(mgmt_, m.get()) != 0) return false;
    std::memset(m->fields[kFPassword], 0, kMgmtFieldSize);
    if (m->command != kCmdInit || !m->Has(kFUserStr)) return false;
    o_.id = m->Get(kFUserStr);
    auto init = Msg(kCmdInit);
    init->Set(kFUserStr, o_.id.c_str());
    return SendMgmt(*init);
  }
  return false;
}

}  // namespace oxcp

using namespace Orvix::OxtpManager;
using namespace oxcp;

// oxcp leaves with _exit and the engine's threads still there (see main); under the race detector that
// is no leak to report.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

int main(int argc, char** argv) {
  Secrets secrets = TakeSecrets();
  orvix::SockInit();
  Options o;
  std::string bad;
  if (!Parse(argc, argv, &o, &bad)) {
    std::fprintf(stderr, "oxcp: incorrect usage%s%s\n", bad.empty() ? "" : ": ", bad.c_str());
    if (o.mgmtPort != 0) {
      // Tell the manager why, so that the job fails with the reason instead of a time-out.
      const int s = orvix::ConnectTcp("127.0.0.1", o.mgmtPort, 5000);
      if (s >= 0) {
        auto m = NewMgmtMessage();
        m->version = 2;
        m->command = kCmdInit;
        m->Set(kFUserStr, o.id.c_str());
        m->Set(kFPassword, secrets.mgmtKey.c_str());
        MgmtSend(s, m.get());
        as_mgmt_init_args(m.get());
        m->version = 2;
        m->command = kCmdError;
        m->Set(kFCode, std::to_string(kErrUsage).c_str());
        m->Set(kFDescription, as_mgmt_err2str(kErrUsage));
        MgmtSend(s, m.get());
        orvix::CloseSocket(s);
      }
    }
    return 2;
  }
  Oxcp oxcp(std::move(o), std::move(secrets));
  const int rc = oxcp.Run();
  oxcp.Shutdown();
  // Everything the session moved is confirmed by now, so the UDP engine is not closed in order: that
  // would add its own time-outs to every job's end, and the endpoint ends its side with the TCP
  // connection. An engine still loading is not waited for (its clock calibration takes 100 ms).
  std::fflush(nullptr);
  ::_exit(rc);
}
