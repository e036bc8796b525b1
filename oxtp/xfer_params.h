#pragma once
// The transfer parameters of a job. Text fields are held as copies, so a job never depends on the
// caller's texts outliving it.
#include <cstdint>
#include <string>
#include <vector>

namespace Orvix::OxtpManager {

struct XferParams {
  uint16_t tcp_port = 22;
  uint16_t udp_port = 33001;
  uint64_t target_rate = 10000;  // kilobits per second
  uint64_t min_rate = 0;
  bool bandwidth_measurement = false;
  int32_t encryption = 1;
  int32_t policy = 2;  // 0 fixed, 1 high, 2 fair, 3 low
  bool create_destination = false;
  int32_t resume_level = 2;
  std::string token;
  std::string cookie;
  std::string file_passphrase;
  bool precalculate_job_size = false;
  std::string oxtp_log_path;
  std::string remote_log_path;
  uint32_t datagram_size = 0;
  uint32_t retransmission_request_size = 0;  // at most 1440
  uint32_t write_block_size = 0;
  uint32_t read_block_size = 0;
  bool preserve_times = false;
  bool persistent = false;
  bool preserve_owner_uid = false;
  bool preserve_owner_gid = false;
  bool skip_special_files = false;
  bool remove_empty_directories = false;
  bool remove_after_transfer = false;
  int32_t overwrite = 3;  // 1 never, 2 always, 3 diff, 4 older, 5 diff or older
  int32_t manifest = 2;   // 1 text, 2 none
  std::string manifest_path;
  uint32_t retry_timeout = 0;
  std::vector<std::string> exclude_patterns;
  std::string source_base;
  std::string destination_path;
};

}  // namespace Orvix::OxtpManager
