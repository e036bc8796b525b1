/*
 * Folds the messages of a transfer session into running totals and the state of the current file,
 * and hands them out as a consistent copy. The update methods read fields from a MgmtMessage and
 * the readers return values or a StatsSnapshot, with one mutex guarding both sides. Version 1
 * messages count per file, so their session totals are built on bases saved when a file ends; for
 * other versions the totals come straight from the message. The release functions for the
 * malloc'ed texts of the record types are here too.
 */
#include "oxtp/stats.h"

#include <cstdlib>
#include <cstring>

#include "oxtp/mgmt_message.h"
#include "oxtp/records.h"

namespace Orvix::OxtpManager {
namespace {

// Reads the number after the second slash: "10/20/30" gives 30. With fewer slashes the last part
// is used, so "10/20" gives 20; a part that does not start with a digit gives 0.
uint64_t BlockInfoLoss(const char* v) {
  const char* p = v;
  for (int i = 0; i < 2; ++i) {
    const char* slash = std::strchr(p, '/');
    if (slash) p = slash + 1;
  }
  if (*p < '0' || *p > '9') return 0;
  return std::strtoull(p, nullptr, 10);
}

}  // namespace

void Stats::UpdateFromStats(const MgmtMessage& msg) {
  std::lock_guard<std::mutex> lock(lock_);
  // Reset on each update, so the flag describes the latest of these messages and not the whole
  // session.
  newFile_ = false;
  if (msg.version == 1) {
    // With 1000 bytes at the last file end, Written 500 and StartByte 200, the total is 1300:
    // bytes before the start offset were not transferred in this session.
    sessionTransferBytes_ = transferBytesAtFileEnd_ + msg.GetU64(kFWritten) - msg.GetU64(kFStartByte);
    sessionLoss_ = lossAtFileEnd_ + BlockInfoLoss(msg.Get(kFBlockInfo));
  } else {
    sessionLoss_ = msg.GetU64(kFLoss);
    sessionTransferBytes_ = msg.GetU64(kFTransferBytes);
  }
  const std::string file = msg.Get(kFFile);
  if (msg.command == kCmdStats) {
    fileState_ = 1;
    bool known = false;
    for (const std::string& f : filesInProgress_)
      if (f == file) known = true;
    if (!known) {
      filesInProgress_.push_back(file);
      newFile_ = true;
    }
  } else if (msg.command == kCmdStop) {
    fileState_ = 3;
    // From here the file's bytes are part of the total. State 3 stops TotalLocked from adding them
    // a second time.
    totalBytesWritten_ += msg.GetU64(kFWritten);
    filesCompleted_ += 1;
    orvix::LogDebug(1, "OXTP Stats: file finished, bytes written by file:%0lu, total bytes written so far:%0lu",
                    static_cast<unsigned long>(msg.GetU64(kFWritten)), static_cast<unsigned long>(totalBytesWritten_));
    // The bases for the next file are taken after the session values above were brought up to date
    // with this message.
    transferBytesAtFileEnd_ = sessionTransferBytes_;
    lossAtFileEnd_ = sessionLoss_;
    for (auto it = filesInProgress_.begin(); it != filesInProgress_.end(); ++it)
      if (*it == file) {
        filesInProgress_.erase(it);
        // Erasing invalidates the iterator, so the loop must end here. One removal is enough, as a
        // name is added only when it is not yet listed.
        break;
      }
  }
  fileName_ = file.substr(0, 4095);
  fileSize_ = msg.GetU64(kFSize);
  fileWritten_ = msg.GetU64(kFWritten);
  fileContiguous_ = msg.GetU64(kFBytescont);
  fileStart_ = msg.GetU64(kFStartByte);
  fileEnd_ = msg.GetU64(kFEndByte);
  fileCode_ = static_cast<uint8_t>(msg.GetU64(kFCode));
  fileDescription_ = std::string(msg.Get(kFDescription)).substr(0, 4095);
  delay_ = static_cast<int32_t>(msg.GetU64(kFDelay));
}

void Stats::UpdateFromError(const MgmtMessage& msg) {
  std::lock_guard<std::mutex> lock(lock_);
  if (msg.command == kCmdError) {
    // An ERROR sets the session's error, while FILEERROR below touches only the file's code and
    // description.
    errorCode_ = static_cast<int32_t>(msg.GetU64(kFCode));
    errorText_ = msg.Get(kFDescription);
    if (msg.version == 1) {
      transferBytesAtFileEnd_ = sessionTransferBytes_;
      lossAtFileEnd_ = sessionLoss_;
    }
    // A file still in transfer fails along with the session. Leaving state 1 keeps a second ERROR
    // from counting it again, and the final Written replaces the running value: total 1000 with
    // 300 running reads 1300, and an ERROR with Written 350 makes it 1350.
    if (fileState_ == 1) {
      fileState_ = 2;
      fileCode_ = static_cast<uint8_t>(msg.GetU64(kFCode));
      fileDescription_ = std::string(msg.Get(kFDescription)).substr(0, 4095);
      totalBytesWritten_ += msg.GetU64(kFWritten);
      filesFailed_ += 1;
    }
  } else if (msg.command == kCmdFileError) {
    fileName_ = std::string(msg.Get(kFFile)).substr(0, 4095);
    fileSize_ = msg.GetU64(kFSize);
    fileWritten_ = msg.GetU64(kFWritten);
    fileContiguous_ = msg.GetU64(kFBytescont);
    fileStart_ = msg.GetU64(kFStartByte);
    fileEnd_ = msg.GetU64(kFEndByte);
    fileState_ = 2;
    fileCode_ = static_cast<uint8_t>(msg.GetU64(kFCode));
    fileDescription_ = std::string(msg.Get(kFDescription)).substr(0, 4095);
    totalBytesWritten_ += msg.GetU64(kFWritten);
    delay_ = static_cast<int32_t>(msg.GetU64(kFDelay));
  }
}

void Stats::UpdatePreTransfer(const MgmtMessage& msg) {
  std::lock_guard<std::mutex> lock(lock_);
  // These counters are replaced, not added up, so a field absent from the message becomes 0.
  transfersAttempted_ = msg.GetU64(kFTransfersAttempted);
  transfersFailed_ = msg.GetU64(kFTransfersFailed);
  transfersPassed_ = msg.GetU64(kFTransfersPassed);
  transfersSkipped_ = msg.GetU64(kFTransfersSkipped);
  pathScansAttempted_ = msg.GetU64(kFPathScansAttempted);
  pathScansFailed_ = msg.GetU64(kFPathScansFailed);
  pathScansIrregular_ = msg.GetU64(kFPathScansIrregular);
  pathScansExcluded_ = msg.GetU64(kFPathScansExcluded);
  manifestFile_ = msg.Get(kFManifestFile);
}

void Stats::SetError(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  errorCode_ = code;
  errorText_ = text;
}

// The caller must hold the lock, which is not recursive. While a file is in transfer its bytes so
// far are added: 1000 finished and 300 running give 1300.
uint64_t Stats::TotalLocked() const {
  return fileState_ == 1 ? totalBytesWritten_ + fileWritten_ : totalBytesWritten_;
}

uint64_t Stats::get_total_bytes_written() const {
  orvix::LogDebug(3, "ENTER %s", "get_total_bytes_written( )");
  std::lock_guard<std::mutex> lock(lock_);
  const uint64_t total = TotalLocked();
  orvix::LogDebug(3, "EXIT %s", "get_total_bytes_written( )");
  return total;
}

bool Stats::HasErrorCode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return errorCode_ != 0;
}

uint64_t Stats::FilesCompleted() const {
  std::lock_guard<std::mutex> lock(lock_);
  return filesCompleted_;
}

bool Stats::NewFile() const {
  std::lock_guard<std::mutex> lock(lock_);
  return newFile_;
}

StatsSnapshot Stats::Snapshot() const {
  // One lock covers the whole copy, so its values belong together; separate getter calls could
  // straddle an update.
  std::lock_guard<std::mutex> lock(lock_);
  StatsSnapshot s;
  s.file_name = fileName_;
  s.file_state = fileState_;
  s.file_size = fileSize_;
  s.file_written = fileWritten_;
  s.file_contiguous = fileContiguous_;
  s.file_start = fileStart_;
  s.file_end = fileEnd_;
  s.file_code = fileCode_;
  s.file_description = fileDescription_;
  s.total_bytes_written = TotalLocked();
  s.files_completed = filesCompleted_;
  s.files_failed = filesFailed_;
  s.session_transfer_bytes = sessionTransferBytes_;
  s.session_loss = sessionLoss_;
  s.error_code = errorCode_;
  s.error_text = errorText_;
  s.delay = delay_;
  s.new_file = newFile_;
  s.transfers_attempted = transfersAttempted_;
  s.transfers_failed = transfersFailed_;
  s.transfers_passed = transfersPassed_;
  s.transfers_skipped = transfersSkipped_;
  s.path_scans_attempted = pathScansAttempted_;
  s.path_scans_failed = pathScansFailed_;
  s.path_scans_irregular = pathScansIrregular_;
  s.path_scans_excluded = pathScansExcluded_;
  s.manifest_file = manifestFile_;
  return s;
}

uint64_t Stats::ElapsedMsSince(const orvix::TimeVal& since) {
  const int64_t us = orvix::MicrosBetween(since, orvix::TimeOfDay());
  // A clock set back can make the difference negative, which would turn into a huge unsigned
  // number; it gives 0 instead. Fractions are dropped: 1999 microseconds are 1 millisecond.
  return us > 0 ? static_cast<uint64_t>(us / 1000) : 0;
}

void FreeSessionRecord(SessionRecord* r) {
  // The list must name every text pointer of SessionRecord; a text added there but not here would
  // leak. Pointers are nulled, so a second call does nothing, and the record itself stays with the
  // caller.
  for (char** p : {&r->job_id, &r->source, &r->destination, &r->encryption, &r->policy, &r->error_text,
                   &r->cookie, &r->host, &r->token, &r->user, &r->manifest_file}) {
    std::free(*p);
    *p = nullptr;
  }
}

void FreeFileRecord(FileRecord* r) {
  std::free(r->file_name);
  std::free(r->file_description);
  r->file_name = nullptr;
  r->file_description = nullptr;
}

}  // namespace Orvix::OxtpManager
