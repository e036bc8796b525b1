#include "service/relay/archive_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace relay_service {
namespace {

struct Entry {
  zip_uint64_t index = 0;
  std::vector<std::string> parts;  // the plain names of its path below the target
  bool folder = false;
};

// The entry's path as plain names, or false when it would leave the target.
bool SplitEntryName(const std::string& name, std::vector<std::string>* parts) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (!part.empty()) {
      if (part == "." || part == "..") return false;
      for (unsigned char c : part)
        if (c < 0x20 || c == 0x7f || c == ':') return false;
      parts->push_back(part);
    }
    start = end + 1;
  }
  return !parts->empty();
}

bool IsLinkEntry(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Creates the folders of parts[0, count) below target; false when one of them is a link or not a folder.
bool MakeFolders(const fs::path& target, const std::vector<std::string>& parts, size_t count) {
  fs::path path = target;
  for (size_t i = 0; i < count; ++i) {
    path /= parts[i];
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) return false;
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) return false;
      continue;
    }
    if (!fs::create_directory(path, ec) || ec) return false;
  }
  return true;
}

// What the unpacking may still write.
struct Budget {
  uint64_t left = 0;
  bool exceeded = false;
};

// Writes the entry to a temporary name beside out and renames it there once whole; on any failure the
// temporary file goes and out is as it was.
bool WriteEntry(zip_t* zip, const Entry& entry, const fs::path& out, Budget* budget, const std::function<void()>& tick) {
  static std::atomic<uint64_t> serial{0};
  const fs::path part = out.parent_path() / ("." + out.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                             std::to_string(serial.fetch_add(1)) + ".part");
  zip_file_t* file = zip_fopen_index(zip, entry.index, 0);
  if (file == nullptr) return false;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  char buffer[65536];
  zip_int64_t got = 0;
  while (ok && (got = zip_fread(file, buffer, sizeof buffer)) > 0) {
    if (static_cast<uint64_t>(got) > budget->left) {
      budget->exceeded = true;
      ok = false;
      break;
    }
    budget->left -= static_cast<uint64_t>(got);
    for (zip_int64_t done = 0; ok && done < got;) {
      const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(got - done));
      if (n <= 0) ok = false;
      else done += n;
    }
    tick();
  }
  if (got < 0) ok = false;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  zip_fclose(file);
  if (ok && ::rename(part.c_str(), out.c_str()) != 0) ok = false;
  if (!ok && fd >= 0) ::unlink(part.c_str());
  return ok;
}

uint64_t AllowedBytes(const std::string& archive, const UnpackLimits& limits) {
  std::error_code ec;
  const uint64_t size = fs::file_size(archive, ec);
  const uint64_t byRatio = ec ? 0 : (size > UINT64_MAX / limits.maxRatio ? UINT64_MAX : size * limits.maxRatio);
  return std::min(limits.maxBytes, std::max(limits.ratioFloorBytes, byRatio));
}

}  // namespace

bool UnpackArchive(const std::string& archive, const std::string& target, const std::function<void(int)>& progress,
                   const std::atomic<bool>& stop, uint32_t periodMs, std::string* error,
                   const UnpackLimits& limits) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  int code = 0;
  // Opening converts the entries' times through the C library's time zone state, which is not safe from
  // two threads at once as the race detector sees it; unzips of several clients may run together.
  static std::mutex openLock;
  std::unique_lock<std::mutex> opening(openLock);
  std::unique_ptr<zip_t, int (*)(zip_t*)> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code), zip_close);
  opening.unlock();
  if (!zip) return fail("not a readable zip archive");

  // Every entry is looked at before anything is written.
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<Entry> entries;
  Budget budget{AllowedBytes(archive, limits)};
  const std::string tooLarge = "the archive unpacks to more than " + std::to_string(budget.left) + " bytes";
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return fail("an entry without a name");
    Entry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    const std::string text = name;
    if (!SplitEntryName(text, &entry.parts)) return fail("entry \"" + text + "\" leaves the target folder");
    if (IsLinkEntry(zip.get(), entry.index)) return fail("entry \"" + text + "\" is a link");
    entry.folder = text.back() == '/' || text.back() == '\\';
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), entry.index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      declared += std::min<uint64_t>(st.size, UINT64_MAX - declared);
      if (declared > budget.left) return fail(tooLarge);
    }
    entries.push_back(std::move(entry));
  }

  const fs::path root(target);
  const auto period = std::chrono::milliseconds(periodMs);
  auto last = std::chrono::steady_clock::now();
  const size_t total = std::max<size_t>(entries.size(), 1);
  progress(0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (stop.load()) return fail("stopped");
    const Entry& entry = entries[i];
    const size_t folders = entry.folder ? entry.parts.size() : entry.parts.size() - 1;
    if (!MakeFolders(root, entry.parts, folders)) return fail("a folder of \"" + entry.parts.back() + "\" is a link or a file");
    if (entry.folder) continue;
    fs::path out = root;
    for (const auto& part : entry.parts) out /= part;
    // The rename would replace a link in the entry's place, not write through it; still the archive is
    // refused, as for a link on the way.
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(out, ec);
    if (fs::exists(there) && !fs::is_regular_file(there)) return fail("\"" + entry.parts.back() + "\" is a link or a folder");
    auto tick = [&] {
      if (std::chrono::steady_clock::now() - last < period) return;
      progress(static_cast<int>(i * 100 / total));
      last = std::chrono::steady_clock::now();
    };
    if (!WriteEntry(zip.get(), entry, out, &budget, tick)) {
      return fail(budget.exceeded ? tooLarge : "cannot write \"" + entry.parts.back() + "\"");
    }
    progress(static_cast<int>((i + 1) * 100 / total));
    last = std::chrono::steady_clock::now();
  }
  progress(100);
  return true;
}

}  // namespace relay_service
