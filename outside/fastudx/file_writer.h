#pragma once
// Writes a received file's data on a thread of its own, so that the thread that reads the stream
// goes on draining the transport while the kernel finds pages for the file (on a fast link that is
// a third of the reading thread's time). Blocks are written in the order they were queued, and each
// file's sum is taken over them in that order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fastudx {

// A file open for writing; closed when the last block for it and its owner are done with it.
struct WrittenFile {
  explicit WrittenFile(int descriptor) : fd(descriptor) {}
  ~WrittenFile();
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

  const int fd;
  // The sum of what was written, in order; read it after Drain.
  uint32_t crc = 0;
  // A write failed: later blocks for the file are dropped.
  std::atomic<bool> failed{false};
};

class FileWriter {
 public:
  // limitBytes: at most this much waits; Write blocks beyond it, as a slow disk would block a write.
  explicit FileWriter(size_t limitBytes = 16u << 20);
  ~FileWriter();  // writes what waits, then ends its thread
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Copies length bytes, to be written at offset of the file.
  void Write(const std::shared_ptr<WrittenFile>& file, uint64_t offset, const uint8_t* data, size_t length);
  // Returns once everything queued is written and the writer holds no file any more.
  void Drain();

 private:
  struct Block {
    std::shared_ptr<WrittenFile> file;
    uint64_t offset = 0;
    std::vector<uint8_t> data;
  };
  void Run();

  const size_t limit_;
  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Block> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of written blocks, used again
  size_t queued_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // started with the first block
};

}  // namespace fastudx
