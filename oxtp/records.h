#pragma once
// The snapshots a caller gets back: SessionRecord (GetJobStats and every callback) and FileRecord (the
// current file, callbacks only). Their texts are allocated with malloc; whoever received the record frees
// them (FreeSessionRecord, FreeFileRecord).
#include <cstdint>

namespace Orvix::OxtpManager {

struct SessionRecord {
  char* job_id = nullptr;
  int32_t state = 0;
  char* source = nullptr;
  char* destination = nullptr;
  uint16_t port = 0;
  uint64_t rate = 0;
  uint64_t min_rate = 0;
  char* encryption = nullptr;
  char* policy = nullptr;
  uint64_t elapsed = 0;  // milliseconds
  uint64_t total_bytes_written = 0;
  uint64_t files_completed = 0;
  uint64_t files_failed = 0;
  int32_t error_code = 0;
  char* error_text = nullptr;
  uint64_t bandwidth_measurement = 0;
  char* cookie = nullptr;
  int32_t protocol_version = 2;
  char* host = nullptr;
  int64_t start_time = 0;  // milliseconds
  char* token = nullptr;
  uint64_t pre_transfer_bytes = 0;
  uint64_t pre_transfer_files = 0;
  uint64_t session_loss = 0;
  uint64_t session_transfer_bytes = 0;
  char* user = nullptr;
  bool remote = false;
  int32_t direction = 1;  // 1 send, 2 receive
  int32_t delay = 0;
  bool external_session = false;
  uint64_t transfers_attempted = 0;
  uint64_t transfers_failed = 0;
  uint64_t transfers_passed = 0;
  uint64_t transfers_skipped = 0;
  uint64_t path_scans_attempted = 0;
  uint64_t path_scans_failed = 0;
  uint64_t path_scans_irregular = 0;
  uint64_t path_scans_excluded = 0;
  char* manifest_file = nullptr;
};

struct FileRecord {
  char* file_name = nullptr;
  int32_t file_state = 0;  // 0 none, 1 transferring, 2 failed, 3 finished
  uint64_t size = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_contiguous = 0;
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint64_t rate_cap = 0;
  int32_t file_code = 0;
  char* file_description = nullptr;
};

void FreeSessionRecord(SessionRecord* r);
void FreeFileRecord(FileRecord* r);

}  // namespace Orvix::OxtpManager
