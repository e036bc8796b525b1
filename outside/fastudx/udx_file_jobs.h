#pragma once
// A stream's file jobs: the one file it sends and the one it receives at a time.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "outside/fastudx/file_writer.h"
#include "outside/fastudx/udx_stream.h"

namespace fastudx {

struct CUdxStream::SendJob {
  enum State { kOffered, kStreaming, kAwaitDone };
  ~SendJob() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t next = 0;
  std::string name;
  State state = kOffered;
  bool zip = false;
  bool whole = false;  // sent without waiting for the accept (kFlagWhole)
  uint32_t crc = 0;
};

struct CUdxStream::RecvJob {
  enum State { kAwaitStart, kReceiving };
  // The file, which the writer holds too while blocks for it wait; fd is its descriptor.
  std::shared_ptr<WrittenFile> file;
  int fd = -1;
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t have = 0;  // length of the partial file found
  uint64_t pos = 0;
  std::string name;
  State state = kAwaitStart;
  bool zip = false;
};

}  // namespace fastudx
