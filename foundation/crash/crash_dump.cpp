/*
 * Turns the current configuration into the naming and facts for crash dumps, hands them to the
 * platform's handler, and lists the finished dumps of a folder. Installing and updating both go
 * through CurrentNaming, so a dump shows the state at the last publication, not at the crash. The
 * finder reads the user and site back under the same fact keys.
 */
#include "foundation/crash/crash_dump.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "platform/os/crash_dump.h"
#include "platform/os/crash_handler.h"
#include "platform/os/paths.h"

namespace {

// These keys are stored inside dumps; after a change, dumps written before it would be listed
// without user or site.
constexpr char kFactUser[] = "user";
constexpr char kFactSite[] = "site";
constexpr size_t kDateTimeChars = 15;  // yyyymmdd_hhmmss

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character.
size_t CodePoints(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Cuts just before the lead byte of character count + 1, so no character is split: with count 2,
// three characters of three bytes keep six bytes. Shorter text comes back whole.
std::string CutToCodePoints(const std::string& utf8, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if ((utf8[i] & 0xC0) != 0x80 && seen++ == count) return utf8.substr(0, i);
  }
  return utf8;
}

uint64_t ExecutableSize() {
  struct stat st{};
  if (stat(platform::ExecutablePath().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

platform::CrashDumpNaming CurrentNaming() {
  CConfigDb* config = CConfigDb::Instance();
  SiteInfo site;
  const bool haveSite = config->GetCurrentSite(site);
  const std::string siteName = haveSite ? site.name : std::string();
  const CrashDumpNameParts parts =
      MakeCrashDumpNameParts(config->GetLoginUserId(), siteName, config->GetVersion(), ExecutableSize());
  platform::CrashDumpNaming naming;
  naming.folder = WideToUtf8(CrashDumpFolder());
  naming.prefix = parts.prefix;
  naming.suffix = parts.suffix;
  // The facts carry the site name as configured, such as "Main/Site", while the file name shows
  // "Main_Site".
  naming.facts = {{kFactUser, config->GetUserName()}, {kFactSite, siteName}};
  return naming;
}

}  // namespace

std::wstring CrashDumpFolder() { return GetAppDataDir(L"dump"); }

std::string SafeFileNamePart(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Compared as unsigned, the bytes of multi-byte characters lie above the control range and
    // pass unchanged. Each replacement is one for one, so the length stays.
    if (u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

CrashDumpNameParts MakeCrashDumpNameParts(int32_t userId, const std::string& siteName, const std::string& version,
                                          uint64_t exeSize) {
  std::string site = SafeFileNamePart(siteName);
  std::string safeVersion = SafeFileNamePart(version);
  const std::string head = "core_" + std::to_string(userId) + "_";
  const std::string tail = "_" + std::to_string(exeSize) + ".dmp";
  // Captures by reference, so each call measures the site and version as they are after any cut.
  const auto total = [&] {
    // The empty field between the time and the version leaves two underscores in a row.
    return CodePoints(head) + CodePoints(site) + 1 + kDateTimeChars + 2 + CodePoints(safeVersion) + CodePoints(tail);
  };
  if (total() > kCrashDumpNameMax) site = CutToCodePoints(site, CodePoints(site) - std::min(CodePoints(site), total() - kCrashDumpNameMax));
  // Still true only when the site has already been cut to nothing.
  if (total() > kCrashDumpNameMax) {
    safeVersion = CutToCodePoints(safeVersion,
                                  CodePoints(safeVersion) - std::min(CodePoints(safeVersion), total() - kCrashDumpNameMax));
  }
  return CrashDumpNameParts{head + site + "_", "__" + safeVersion + tail};
}

bool InstallCrashDumpFilter() {
  const platform::CrashDumpNaming naming = CurrentNaming();
  // Created ahead of the handler, so that a crash straight after installation finds its folder.
  CreateDirectoryTree(CrashDumpFolder());
  const bool ok = platform::InstallCrashHandler(naming);
  if (!ok) LOG4("Install crash handler failed.");
  return ok;
}

void UpdateCrashDumpNaming() {
  if (platform::IsCrashHandlerInstalled()) platform::SetCrashDumpNaming(CurrentNaming());
}

std::vector<WrittenCrashDump> FindWrittenCrashDumps(const std::wstring& folder) {
  std::vector<WrittenCrashDump> found;
  const std::string dir = platform::WithTrailingSep(WideToUtf8(folder));
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // A hidden name is a dump still being written (or one that never finished).
    if (name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  closedir(d);
  // readdir gives no fixed order; sorting by name makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + name;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is skipped just as a folder is.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto dump = platform::ReadCrashDump(path);
    if (!dump) continue;
    WrittenCrashDump one;
    one.path = path;
    // A dump without one of the facts is still listed, with that field empty.
    if (auto it = dump->facts.find(kFactUser); it != dump->facts.end()) one.userName = it->second;
    if (auto it = dump->facts.find(kFactSite); it != dump->facts.end()) one.siteName = it->second;
    found.push_back(std::move(one));
  }
  return found;
}
