/*
 * Carries the talk with the manager over mgmt_ and writes the log and manifest lines that go with
 * it. While a session runs, PollMgmt reads the manager's commands and Handle turns them into
 * flags, queued items and rates; the transfer code must look at those flags itself, so a cancel
 * takes effect at its next check. Throttle makes that check between chunks. Outgoing messages
 * start from Msg and carry the counters as they stand at that moment, so a counter is raised
 * before its message is built.
 */
#include "service/peers/oxcp/oxcp.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/peers/oxcp/local_files.h"

namespace oxcp {

using namespace Orvix::OxtpManager;
using oxtpwire::Reader;
using oxtpwire::Writer;

// The process id serves as the session id, so a kept process sends the same one for each job it is
// given.
std::unique_ptr<MgmtMessage> Oxcp::Msg(int32_t command) {
  auto m = NewMgmtMessage();
  m->version = 2;
  m->command = command;
  m->Set(kFSessionId, std::to_string(::getpid()).c_str());
  return m;
}

void Oxcp::AddCounters(MgmtMessage* m) {
  m->Set(kFPathScansAttempted, std::to_string(pathScans_).c_str());
  m->Set(kFPathScansFailed, std::to_string(scansFailed_).c_str());
  m->Set(kFPathScansIrregular, std::to_string(irregular_).c_str());
  m->Set(kFPathScansExcluded, std::to_string(excluded_).c_str());
  m->Set(kFTransfersAttempted, std::to_string(attempted_).c_str());
  m->Set(kFTransfersPassed, std::to_string(passed_).c_str());
  m->Set(kFTransfersFailed, std::to_string(failed_).c_str());
  m->Set(kFTransfersSkipped, std::to_string(skipped_).c_str());
}

bool Oxcp::SendMgmt(const MgmtMessage& m) { return mgmt_ >= 0 && MgmtSend(mgmt_, &m) == 0; }

// For errors of the session as a whole: unlike SendFileError it leaves the counters alone and
// writes no log or manifest line. An empty text falls back to the standard description of the
// code, which is how a loss without a known cause is worded.
void Oxcp::SendError(int code, const std::string& file, uint64_t written, const std::string& text) {
  auto m = Msg(kCmdError);
  m->Set(kFCode, std::to_string(code).c_str());
  m->Set(kFDescription, text.empty() ? as_mgmt_err2str(static_cast<uint32_t>(code)) : text.c_str());
  if (!file.empty()) m->Set(kFFile, file.c_str());
  m->Set(kFWritten, std::to_string(written).c_str());
  m->Set(kFTransferBytes, std::to_string(transferBytes_).c_str());
  AddCounters(m.get());
  SendMgmt(*m);
}

void Oxcp::Note(const std::string& line) {
  if (manifest_ >= 0) {
    const std::string l = line + "\n";
    // A failed write is passed over: the manifest does not decide whether the transfer goes on.
    if (::write(manifest_, l.data(), l.size()) < 0) {}
  }
}

void Oxcp::Log(const std::string& line) {
  if (log_ < 0) return;
  // The log's file name is the same for each process, so the process id in front tells their lines
  // apart.
  const std::string l = std::to_string(::getpid()) + " " + line + "\n";
  if (::write(log_, l.data(), l.size()) < 0) {}
}

// A line appears when the set level is at least its own: -DD shows levels 1 and 2 but not 3.
void Oxcp::Debug(int level, const std::string& line) {
  if (o_.debug < level) return;
  if (log_ >= 0) {
    Log("debug" + std::to_string(level) + ": " + line);
  } else {
    std::fprintf(stderr, "oxcp: %s\n", line.c_str());
  }
}

// Runs after the INIT message, since a refused folder is reported to the manager. Without a log
// folder log_ stays negative and Log does nothing.
bool Oxcp::OpenLog() {
  if (!o_.logFolder.empty()) {
    if (!UsableFolder(o_.logFolder) || (log_ = OpenInFolder(o_.logFolder, "oxcp.log", false)) < 0) {
      std::fprintf(stderr, "oxcp: the log folder %s is refused\n", o_.logFolder.c_str());
      SendError(kErrConfig, "", 0);
      return false;
    }
  }
  return true;
}

bool Oxcp::OpenOutputs() {
  if (o_.manifest) {
    const std::string name = "oxtp-manifest-" + o_.id + ".txt";
    // The id becomes part of the file name; a slash in it would lead to another folder, so it is
    // refused before anything is opened.
    if (o_.id.find('/') != std::string::npos || !UsableFolder(o_.manifestPath) ||
        (manifest_ = OpenInFolder(o_.manifestPath, name, true)) < 0) {
      std::fprintf(stderr, "oxcp: the manifest folder %s is refused\n", o_.manifestPath.c_str());
      Log("manifest folder refused: " + o_.manifestPath);
      SendError(kErrConfig, "", 0);
      return false;
    }
    manifestFile_ = o_.manifestPath + "/" + name;
  }
  return true;
}

void Oxcp::SendFileError(int code, const std::string& file, const std::string& text) {
  // Raised first so that the message below already counts this file. attempted_ is left to the
  // caller.
  failed_++;
  Note("failed\t" + file + "\t" + std::to_string(code) + "\t" + text);
  Log("file failed: " + file + ": " + text);
  auto m = Msg(kCmdFileError);
  m->Set(kFCode, std::to_string(code).c_str());
  m->Set(kFDescription, text.c_str());
  m->Set(kFFile, file.c_str());
  AddCounters(m.get());
  SendMgmt(*m);
}

void Oxcp::SendStats(int32_t command, const std::string& file, uint64_t size, uint64_t written, uint64_t start) {
  if (command == kCmdStats) Debug(3, file + ": " + std::to_string(written) + " of " + std::to_string(size) + " bytes");
  auto m = Msg(command);
  m->Set(kFFile, file.c_str());
  m->Set(kFSize, std::to_string(size).c_str());
  m->Set(kFWritten, std::to_string(written).c_str());
  m->Set(kFBytescont, std::to_string(written).c_str());
  m->Set(kFStartByte, std::to_string(start).c_str());
  m->Set(kFEndByte, std::to_string(size).c_str());
  m->Set(kFTransferBytes, std::to_string(transferBytes_).c_str());
  m->Set(kFLoss, "0");
  m->Set(kFDelay, "0");
  m->Set(kFRate, std::to_string(rate_).c_str());
  AddCounters(m.get());
  SendMgmt(*m);
}

// Without a link the values just stay in their fields until a later call; RunSession calls this
// again at the start of each session.
void Oxcp::ApplyRate() {
  if (!link_) return;
  // Both ends: this side paces what it sends, the endpoint what it sends back. The receiving end
  // sends the repeated loss reports (-X).
  oxtpwire::LinkSharing sharing;
  if (adaptive_ == "Trickle") {
    sharing.policy = kUdxPolicyLow;
  } else if (adaptive_ == "Fixed") {
    sharing.policy = kUdxPolicyFixed;
  } else {
    // Policy "high" arrives here as Adaptive with priority "1", and a policy other than fixed, low
    // or high as Adaptive with "2", which shares fairly.
    sharing.policy = priority_ == "1" ? kUdxPolicyHigh : kUdxPolicyFair;
  }
  sharing.minKbps = minRate_;
  sharing.gapReportBytes = o_.repairRequestSize;
  link_->SetSharing(sharing);
  link_->SetRate(rate_);
  link_->SendRate(rate_, &sharing);
}

// False means only that the manager's connection is gone. A timeout, a cancel and a poll error all
// give true, so callers test cancelled_ themselves.
bool Oxcp::PollMgmt(int timeoutMs) {
  pollfd p{mgmt_, POLLIN, 0};
  int wait = timeoutMs;
  for (;;) {
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return true;
    auto m = NewMgmtMessage();
    const int r = as_mgmt_read_msg(mgmt_, m.get());
    if (r == -1 || r == -2) {
      // From here on Lost no longer leaves a loss to the retry, and the process is not kept for
      // another job.
      mgmtGone_ = true;
      return false;
    }
    if (r == 0) Handle(*m);
    // Handle has copied the password by now if this was the answer to the query; the message's own
    // copy is cleared.
    std::memset(m->fields[kFPassword], 0, kMgmtFieldSize);
    wait = 0;  // drain whatever else is already there
  }
}

void Oxcp::Handle(const MgmtMessage& m) {
  switch (m.command) {
    case kCmdStart: {
      Item item{m.Get(kFSource), m.Get(kFDestination), Range{}};
      if (m.Has(kFFileBytes)) {
        // "start:end", an end of 0 being the file's end; a range that does not parse fails its file.
        bool ok = false;
        item.range = ParseRange(m.Get(kFFileBytes), &ok);
        // "100:0" comes back from ParseRange as failed, its start being beyond its end, but with
        // set true. That tells it from text that does not parse, and its end is opened here.
        if (item.range.set && item.range.end == 0) {
          item.range.end = UINT64_MAX;
          ok = true;
        }
        if (!ok) item.range = Range{true, 1, 0};  // start beyond end: refused as such
      }
      queue_.push_back(std::move(item));
      break;
    }
    case kCmdRate: {
      // A field that is absent keeps its present value; the notification below answers with the
      // values now in force.
      if (m.Has(kFRate)) rate_ = m.GetU64(kFRate);
      if (m.Has(kFMinRate)) minRate_ = m.GetU64(kFMinRate);
      if (m.Has(kFAdaptive)) adaptive_ = m.Get(kFAdaptive);
      if (m.Has(kFPriority)) priority_ = m.Get(kFPriority);
      Debug(1, "rate " + std::to_string(rate_) + " kbit/s, minimum " + std::to_string(minRate_) + ", " + adaptive_);
      ApplyRate();
      auto n = Msg(kCmdNotification);
      n->Set(kFRate, std::to_string(rate_).c_str());
      n->Set(kFMinRate, std::to_string(minRate_).c_str());
      n->Set(kFAdaptive, adaptive_.c_str());
      n->Set(kFPriority, priority_.c_str());
      SendMgmt(*n);
      break;
    }
    case kCmdCancel:
      cancelled_ = true;
      break;
    case kCmdDone:
      done_ = true;
      linger_ = std::strcmp(m.Get(kFOperation), "Linger") == 0;
      // "Linger" lets the queued items finish first; any other DONE drops those not yet started.
      if (!linger_) queue_.clear();
      break;
    case kCmdQueryRsp:
      password_ = m.Get(kFPassword);
      havePassword_ = true;
      break;
    default:
      break;
  }
}

// Needs an open link_. False does not say why: cancelled_ and mgmtGone_ tell a stop on the
// manager's side from a broken link.
bool Oxcp::Throttle() {
  for (;;) {
    if (!PollMgmt(0) || cancelled_) return false;  // the manager's word counts between chunks too
    if (link_->WaitSendable(20)) return true;
    // An endpoint that is gone closes the control connection at once; the stream would take its
    // link check's whole dead time to say so.
    if (link_->Ended() || oxtpwire::ControlGone(control_)) return false;
  }
}

}  // namespace oxcp
