#pragma once
// The program's crash dumps: the name each dump gets from the signed-in user, the current site and the
// configuration, the folder they go to, and the list of dumps the handler wrote.
//
// The dump itself is written by the platform's signal handler (platform/os/crash_handler.h), which can
// read neither the configuration nor the history: so the name's parts and the facts that the history
// row needs (user and site) are published to it beforehand, again whenever they change, and a dump
// carries them inside. The history manager records the dumps it finds at the next start.
#include <cstdint>
#include <string>
#include <vector>

// The dump folder: the subfolder "dump" of the per-user data folder.
std::wstring CrashDumpFolder();

// A text that becomes part of a file name: separators, the characters that Windows file systems refuse
// and control characters turn into "_".
std::string SafeFileNamePart(const std::string& text);

// The parts of "core_<user id>_<site>_<yyyymmdd>_<hhmmss>__<version>_<exe size>.dmp" around the local
// date and time, with the site made safe. The whole name is kept within 99 characters by shortening the
// site (then the version), so that it keeps its ".dmp".
struct CrashDumpNameParts {
  std::string prefix;
  std::string suffix;
};
CrashDumpNameParts MakeCrashDumpNameParts(int32_t userId, const std::string& siteName, const std::string& version,
                                          uint64_t exeSize);
constexpr size_t kCrashDumpNameMax = 99;  // characters

// Installs the crash handler with the naming of the current configuration (user id 0 and the chosen
// site before a login); the start-up calls it once the configuration is loaded. False when the handler
// could not be installed.
bool InstallCrashDumpFilter();
// Publishes the naming again after a login or a change of site; nothing when no handler is installed.
void UpdateCrashDumpNaming();

// A dump the handler finished, with the user and site it was written under.
struct WrittenCrashDump {
  std::string path;  // UTF-8 full path
  std::string userName;
  std::string siteName;
};
// Every whole dump in the folder, oldest name first; temporary and foreign files are passed over, and so
// are dumps of earlier versions that hold raw memory (they are never uploaded).
std::vector<WrittenCrashDump> FindWrittenCrashDumps(const std::wstring& folder);
