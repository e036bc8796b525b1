/*
 * Loads the whole dump into memory, checks its magic and walks the records, sorting each body by
 * tag into a CrashDump. Text bodies go through ForEachLine, whose callbacks fill the maps and
 * lists. Only an end record yields a result; a wrong magic, an oversized length or running out of
 * data gives null.
 */
#include "platform/os/crash_dump.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Calls line(text) for every "\n"-ended or final non-empty line.
template <typename F>
void ForEachLine(const std::string& text, F line) {
  std::istringstream in(text);
  std::string one;
  while (std::getline(in, one)) {
    if (!one.empty()) line(one);
  }
}

}  // namespace

std::optional<CrashDump> ReadCrashDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream all;
  all << in.rdbuf();
  const std::string data = all.str();
  // Leaves out the terminating NUL, so 15 bytes are compared and skipped.
  const size_t magic = sizeof kCrashDumpMagic - 1;
  if (data.compare(0, magic, kCrashDumpMagic) != 0) return std::nullopt;
  CrashDump dump;
  size_t at = magic;
  while (at + 8 <= data.size()) {
    uint32_t head[2];
    memcpy(head, data.data() + at, sizeof head);
    at += 8;
    // at never passes data.size() here, so the subtraction cannot wrap; a body longer than what
    // remains means a cut file.
    if (head[1] > data.size() - at) return std::nullopt;
    const std::string body = data.substr(at, head[1]);
    at += head[1];
    switch (head[0]) {
      case kCrashFacts:
        ForEachLine(body, [&](const std::string& l) {
          const size_t eq = l.find('=');
          // Splits at the first '=', so a value may contain more of them; lines without one are
          // dropped.
          if (eq != std::string::npos) dump.facts[l.substr(0, eq)] = l.substr(eq + 1);
        });
        break;
      case kCrashRegisters:
        ForEachLine(body, [&](const std::string& l) {
          const size_t eq = l.find('=');
          // Base 16 accepts the "0x" prefix: "rip=0x1f" stores 31.
          if (eq != std::string::npos) dump.registers[l.substr(0, eq)] = strtoull(l.c_str() + eq + 1, nullptr, 16);
        });
        break;
      case kCrashBacktrace:
        ForEachLine(body, [&](const std::string& l) { dump.backtrace.push_back(strtoull(l.c_str(), nullptr, 16)); });
        break;
      case kCrashMaps:
        dump.maps = body;
        break;
      case kCrashRawStack:
        dump.holdsMemory = true;
        break;
      case kCrashSymbols:
        ForEachLine(body, [&](const std::string& l) { dump.symbols.push_back(l); });
        break;
      case kCrashEnd:
        return dump;
      default:
        break;  // a record of a later writer
    }
  }
  return std::nullopt;
}

}  // namespace platform
