#pragma once
// Test helpers shared by the foundation's tests: a temporary folder removed at the end and a capture of
// the debugger output.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "platform/os/debug_output.h"

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// size bytes drawn from seed: the same seed, the same bytes.
inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

// A file of RandomBytes(size, seed), its folders made as needed.
inline void WriteRandomFile(const std::string& path, size_t size, uint32_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, RandomBytes(size, seed));
}

// Collects everything written to the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    previous_ = platform::SetDebugSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(text);
    });
  }
  ~DebugCapture() { platform::SetDebugSink(std::move(previous_)); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  platform::DebugSink previous_;
};

}  // namespace testing_support
