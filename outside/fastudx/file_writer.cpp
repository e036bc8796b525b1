/*
 * Moves file writes to a background thread. Write copies a block into a queue, and Run takes
 * blocks off one by one, writes them and extends the file's checksum with the lock released. Two
 * conditions link them: work_ wakes the thread, done_ wakes callers waiting for room or for Drain.
 */
#include "outside/fastudx/file_writer.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "outside/fastudx/file_crc.h"

namespace fastudx {

WrittenFile::~WrittenFile() {
  if (fd >= 0) ::close(fd);
}

FileWriter::FileWriter(size_t limitBytes) : limit_(limitBytes) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FileWriter::Write(const std::shared_ptr<WrittenFile>& file, uint64_t offset, const uint8_t* data, size_t length) {
  if (length == 0) return;
  std::vector<uint8_t> buf;
  {
    std::unique_lock<std::mutex> lock(m_);
    // Tested before this block is added, so one block may carry queued_ past limit_: with a limit
    // of 100 and 99 queued, 50 more still enter.
    done_.wait(lock, [this] { return queued_ < limit_; });
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  buf.resize(length);
  std::memcpy(buf.data(), data, length);
  {
    std::lock_guard<std::mutex> lock(m_);
    queued_ += length;
    queue_.push_back({file, offset, std::move(buf)});
    if (!thread_.joinable()) thread_ = std::thread(&FileWriter::Run, this);
  }
  work_.notify_one();
}

void FileWriter::Drain() {
  std::unique_lock<std::mutex> lock(m_);
  done_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void FileWriter::Run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left
    Block b = std::move(queue_.front());
    queue_.pop_front();
    // The block has left queue_ but is not yet written; without busy_, Drain would see an empty
    // queue and return early.
    busy_ = true;
    lock.unlock();
    WrittenFile& f = *b.file;
    if (!f.failed.load(std::memory_order_relaxed)) {
      size_t done = 0;
      while (done < b.data.size()) {
        ssize_t n = pwrite(f.fd, b.data.data() + done, b.data.size() - done, static_cast<off_t>(b.offset + done));
        if (n <= 0) {
          f.failed.store(true);
          break;
        }
        done += static_cast<size_t>(n);
      }
      // A block cut short by a failure is left out of the sum.
      if (done == b.data.size()) f.crc = FileCrc(f.crc, b.data.data(), b.data.size());
    }
    const size_t length = b.data.size();
    b.file.reset();  // before Drain can return: the owner closes the file after it
    lock.lock();
    queued_ -= length;
    busy_ = false;
    if (spare_.size() < 8) spare_.push_back(std::move(b.data));
    done_.notify_all();
  }
}

}  // namespace fastudx
