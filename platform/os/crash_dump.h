#pragma once
// The crash-dump file: what the crash handler leaves behind when a fatal signal ends the program, and
// its reader. The format is our own and simple enough to write with nothing but write(2) from a signal
// handler: a fixed magic line, then records of (tag, length, bytes), then an end record. Every record is
// text, so a dump can be read with a pager as well as with ReadCrashDump. A dump holds no copy of the
// process's memory (no stack, no heap): it is uploaded, and memory holds passwords and tokens.
//
//   "CORVANE-DUMP 1\n"
//   record: uint32 tag, uint32 length (little-endian, as the machine writes them), length bytes
//   kFacts      "key=value\n" lines: signal, code, address, pid, tid, time, and the caller's own facts
//   kRegisters  "name=0x...\n" lines of the crashing thread's registers
//   kBacktrace  one "0x...\n" line per return address, innermost first
//   kMaps       the text of /proc/self/maps at the crash
//   kSymbols    the same frames as "module(symbol+offset) [0x...]\n" lines
//   kEnd        length 0: the handler finished; a file without it is not a dump
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr char kCrashDumpMagic[] = "CORVANE-DUMP 1\n";

enum CrashDumpTag : uint32_t {
  kCrashFacts = 1,
  kCrashRegisters = 2,
  kCrashBacktrace = 3,
  kCrashMaps = 4,
  kCrashRawStack = 5,  // early dumps only: a raw copy of the stack (see CrashDump::holdsMemory)
  kCrashSymbols = 6,
  kCrashEnd = 0xFFFF,
};

struct CrashDump {
  std::map<std::string, std::string> facts;
  std::map<std::string, uint64_t> registers;
  std::vector<uint64_t> backtrace;
  std::string maps;
  std::vector<std::string> symbols;
  // An early dump that holds a raw copy of the process's memory (and so maybe its secrets).
  bool holdsMemory = false;
};

// Null when the file is missing, not a dump or cut short (no end record).
std::optional<CrashDump> ReadCrashDump(const std::string& path);

}  // namespace platform
