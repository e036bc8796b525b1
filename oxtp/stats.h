/*
 * Keeps the running figures and the last error of one job and hands them out as values. Parsed
 * oxcp messages come in through the three Update methods and a failure can be set directly through
 * SetError. The readers are const and return copies, so a caller keeps nothing that a later
 * message could change under it. The Update methods are virtual, so a derived class can take the
 * messages in its own way.
 */
#pragma once
// The statistics of one job, fed by oxcp's STATS, STOP, ERROR and FILEERROR messages.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "outside/orvixutil/orvix_util.h"

namespace Orvix::OxtpManager {

// Declared and not included: this header takes the message by reference, which needs no full type.
struct MgmtMessage;

// A consistent copy of every field, taken under the lock.
struct StatsSnapshot {
  std::string file_name;
  int32_t file_state = 0;
  uint64_t file_size = 0, file_written = 0, file_contiguous = 0, file_start = 0, file_end = 0;
  uint8_t file_code = 0;
  std::string file_description;
  uint64_t total_bytes_written = 0;  // with the current file's bytes while one is transferring
  uint64_t files_completed = 0, files_failed = 0;
  uint64_t session_transfer_bytes = 0, session_loss = 0;
  int32_t error_code = 0;
  std::string error_text;
  int32_t delay = 0;
  bool new_file = false;
  uint64_t transfers_attempted = 0, transfers_failed = 0, transfers_passed = 0, transfers_skipped = 0;
  uint64_t path_scans_attempted = 0, path_scans_failed = 0, path_scans_irregular = 0, path_scans_excluded = 0;
  std::string manifest_file;
};

class Stats {
 public:
  virtual ~Stats() = default;
  virtual void UpdateFromStats(const MgmtMessage& msg);
  virtual void UpdateFromError(const MgmtMessage& msg);
  virtual void UpdatePreTransfer(const MgmtMessage& msg);

  void SetError(int32_t code, const std::string& text);
  uint64_t get_total_bytes_written() const;
  bool HasErrorCode() const;
  uint64_t FilesCompleted() const;
  bool NewFile() const;
  StatsSnapshot Snapshot() const;
  // Static, because the time since a given moment needs neither a Stats object nor its lock.
  static uint64_t ElapsedMsSince(const orvix::TimeVal& since);

 private:
  // std::mutex is not recursive, so code that already holds lock_ must not call a method that
  // locks it again.
  uint64_t TotalLocked() const;
  // Mutable so that the const readers can lock it.
  mutable std::mutex lock_;
  std::string fileName_;
  int32_t fileState_ = 0;
  uint64_t fileSize_ = 0, fileWritten_ = 0, fileContiguous_ = 0, fileStart_ = 0, fileEnd_ = 0;
  uint8_t fileCode_ = 0;
  std::string fileDescription_;
  uint64_t totalBytesWritten_ = 0;
  uint64_t filesCompleted_ = 0, filesFailed_ = 0;
  uint64_t transferBytesAtFileEnd_ = 0, sessionTransferBytes_ = 0;
  uint64_t lossAtFileEnd_ = 0, sessionLoss_ = 0;
  int32_t errorCode_ = 0;
  std::string errorText_;
  int32_t delay_ = 0;
  bool newFile_ = false;
  std::vector<std::string> filesInProgress_;
  uint64_t transfersAttempted_ = 0, transfersFailed_ = 0, transfersPassed_ = 0, transfersSkipped_ = 0;
  uint64_t pathScansAttempted_ = 0, pathScansFailed_ = 0, pathScansIrregular_ = 0, pathScansExcluded_ = 0;
  std::string manifestFile_;
};

}  // namespace Orvix::OxtpManager
