// The receiving side's file writer: what the stream handed over reaches the file in order and whole,
// its sum is zlib's over the data in that order, a failed write is reported and not hidden by later
// blocks, and a file is closed once neither the writer nor its owner holds it.
#include "outside/fastudx/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using fastudx::FileWriter;
using fastudx::WrittenFile;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fastudx-writer-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> ReadBack(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t buf[65536];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  if (fd >= 0) close(fd);
  return out;
}

TEST(FastUdxFileWriter, TwoFilesInterleavedArriveWholeWithTheirSums) {
  TempDir dir;
  // A limit below one file's size, so that the producer waits for the writer again and again.
  FileWriter writer(300 * 1024);
  struct Case {
    std::string path;
    std::vector<uint8_t> data;
    std::shared_ptr<WrittenFile> file;
  };
  std::vector<Case> cases = {{dir.File("a"), Random(3 << 20, 1), nullptr},
                             {dir.File("b"), Random(2500001, 2), nullptr}};
  for (auto& c : cases) {
    c.file = std::make_shared<WrittenFile>(open(c.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(c.file->fd, 0);
  }
  // Blocks of uneven sizes, the two files taking turns.
  const size_t sizes[] = {1, 131072, 4095, 70000, 131072, 17};
  std::vector<size_t> at(cases.size(), 0);
  for (int turn = 0; at[0] < cases[0].data.size() || at[1] < cases[1].data.size(); ++turn) {
    for (size_t i = 0; i < cases.size(); ++i) {
      size_t n = std::min(sizes[turn % 6], cases[i].data.size() - at[i]);
      writer.Write(cases[i].file, at[i], cases[i].data.data() + at[i], n);
      at[i] += n;
    }
  }
  writer.Drain();
  for (auto& c : cases) {
    EXPECT_FALSE(c.file->failed.load());
    EXPECT_EQ(c.file->crc, static_cast<uint32_t>(crc32(0, c.data.data(), static_cast<uInt>(c.data.size()))));
    EXPECT_EQ(ReadBack(c.path), c.data);
    // After Drain the owner's reference is the last: letting it go closes the file.
    const int fd = c.file->fd;
    c.file.reset();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  }
}

TEST(FastUdxFileWriter, AFailedWriteIsReportedAndLaterBlocksAreDropped) {
  TempDir dir;
  const std::string path = dir.File("ro");
  close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // A descriptor open for reading only: every write to it fails.
  auto file = std::make_shared<WrittenFile>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file->fd, 0);
  const uint32_t before = file->crc;
  FileWriter writer;
  auto data = Random(200000, 3);
  writer.Write(file, 0, data.data(), 100000);
  writer.Write(file, 100000, data.data() + 100000, 100000);
  writer.Drain();
  EXPECT_TRUE(file->failed.load());
  EXPECT_EQ(file->crc, before) << "nothing written, nothing summed";
  EXPECT_TRUE(ReadBack(path).empty());
}

TEST(FastUdxFileWriter, WhatWaitsIsWrittenWhenTheWriterEnds) {
  TempDir dir;
  const std::string path = dir.File("end");
  auto data = Random(1 << 20, 4);
  {
    auto file = std::make_shared<WrittenFile>(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    FileWriter writer;
    for (size_t at = 0; at < data.size(); at += 65536) writer.Write(file, at, data.data() + at, 65536);
    // The owner lets go first (a cancelled transfer): the writer still holds the file.
  }
  EXPECT_EQ(ReadBack(path), data);
}

}  // namespace
