#include "foundation/system/system_util.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <thread>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "platform/net/socket.h"
#include "platform/os/paths.h"
#include "platform/os/private_dir.h"

extern char** environ;

namespace {

std::wstring JoinFolder(std::wstring folder, const std::wstring& name) {
  while (!folder.empty() && folder.back() == platform::kPathSepW) folder.pop_back();
  if (name.empty() || name.front() != platform::kPathSepW) folder.push_back(platform::kPathSepW);
  return folder + name;
}

std::mutex g_folderLock;
bool g_haveDataDir = false;
bool g_haveTempDir = false;
std::wstring g_dataDir;
std::wstring g_tempDir;

std::mutex g_browserLock;
std::string g_browser;  // empty: the desktop's openers, in turn

// Waits for a started child in the background so that none is left a zombie.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::vector<std::string> Narrow(const std::vector<std::wstring>& arguments) {
  std::vector<std::string> args;
  for (const auto& a : arguments) args.push_back(WideToAnsi(a));
  return args;
}

// inherited, when not -1, is given to the child as its descriptor inheritedAs (open across the exec).
bool Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
           bool searchPath, int inherited = -1, int inheritedAs = -1) {
  if (program.empty()) return false;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (inherited >= 0) posix_spawn_file_actions_adddup2(&actions, inherited, inheritedAs);
  pid_t pid = 0;
  const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  ReapLater(pid);
  return true;
}

std::wstring FormatWide(const wchar_t* format, double value) {
  wchar_t text[128];
  std::swprintf(text, 128, format, value);
  return text;
}

}  // namespace

std::wstring GetModuleDir(const std::wstring& name) {
  return JoinFolder(AnsiToWide(platform::ProgramDir()), name);
}

std::string GetOxcpPath() { return WideToAnsi(GetModuleDir(L"module/oxcp")); }

std::wstring GetAppDataDir(const std::wstring& name) {
  std::wstring folder;
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!g_haveDataDir) {
      const std::string dir = platform::UserDataDir();
      platform::CreateFolderChain(dir);
      g_dataDir = AnsiToWide(dir);
      g_haveDataDir = true;
    }
    folder = g_dataDir;
  }
  return JoinFolder(folder, name);
}

std::wstring GetTempDir(const std::wstring& name) {
  std::wstring folder;
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!g_haveTempDir) {
      const std::string dir = platform::TempDir() + "CorvaneSync";
      std::string why;
      if (platform::PrivateTempFolder("CorvaneSync", &why).empty()) LOG4("the temporary folder is refused: %s", why.c_str());
      g_tempDir = AnsiToWide(dir);
      g_haveTempDir = true;
    }
    folder = g_tempDir;
  }
  return JoinFolder(folder, name);
}

void ResetCachedFolders() {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_haveDataDir = g_haveTempDir = false;
  g_dataDir.clear();
  g_tempDir.clear();
}

void CreateDirectoryTree(const std::wstring& path) { platform::CreateFolderChain(WideToAnsi(path)); }

bool MakePrivateTempDir(const std::wstring& name, std::string* error) {
  return !platform::PrivateTempFolder("CorvaneSync/" + WideToAnsi(name), error).empty();
}

std::wstring SplitFilePath(std::wstring& path) {
  const size_t pos = path.find_last_of(L"/\\");
  if (pos == std::wstring::npos) return std::wstring();
  std::wstring folder = path.substr(0, pos);
  path = path.substr(pos + 1);
  return folder;
}

std::vector<std::wstring> SplitParameters(const std::wstring& parameters) {
  std::vector<std::wstring> args;
  std::wstring current;
  bool inQuotes = false;
  bool have = false;
  for (wchar_t c : parameters) {
    if (c == L'"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == L' ' || c == L'\t') && !inQuotes) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) args.push_back(current);
  return args;
}

bool RunHidden(const std::wstring& file, const std::vector<std::wstring>& arguments, const std::wstring& folder) {
  return Spawn(WideToAnsi(file), Narrow(arguments), WideToAnsi(folder), false);
}

bool RunHiddenWithFile(const std::wstring& file, const std::vector<std::wstring>& arguments, int fd, int childFd) {
  return Spawn(WideToAnsi(file), Narrow(arguments), std::string(), false, fd, childFd);
}

bool RunHidden(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder) {
  return RunHidden(file, SplitParameters(parameters), folder);
}

void SetBrowserProgram(const std::string& program) {
  std::lock_guard<std::mutex> lock(g_browserLock);
  g_browser = program;
}

namespace {

// Only web addresses reach the opener: a file address, a program path or an option would make it open
// or run something else. The scheme is matched without regard to case, as addresses allow.
bool IsWebAddress(const std::wstring& address) {
  for (const std::wstring scheme : {L"http://", L"https://"}) {
    if (address.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = std::towlower(address[i]) == static_cast<wint_t>(scheme[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace

void OpenUrlInBrowser(const std::wstring& address) {
  if (address.empty()) return;
  if (!IsWebAddress(address)) {
    LOG4("OpenUrlInBrowser refused an address that is not http or https: %s", WideToUtf8(address).c_str());
    return;
  }
  std::vector<std::string> openers;
  {
    std::lock_guard<std::mutex> lock(g_browserLock);
    if (!g_browser.empty()) openers.push_back(g_browser);
  }
  // The desktop's opener first, then the system's registered browsers, as one is found.
  if (openers.empty()) openers = {"xdg-open", "x-www-browser", "sensible-browser"};
  const std::string url = WideToAnsi(address);
  for (const auto& opener : openers) {
    // One argument, no shell: nothing in the address can add a command of its own.
    if (Spawn(opener, {url}, std::string(), opener.find('/') == std::string::npos)) return;
  }
}

bool AllowWindowMessage(uint32_t) { return false; }

bool IsVistaOrLater() { return true; }

void FormatSpeed(uint32_t bytesPerSecond, wchar_t out[20]) {
  const std::wstring text = FormatSpeed(bytesPerSecond);
  std::wcsncpy(out, text.c_str(), 19);
  out[19] = L'\0';
}

std::wstring FormatSpeed(uint32_t bytesPerSecond) {
  if (bytesPerSecond > 1048576u)
    return FormatWide(L"%.2fMB/s", static_cast<float>(bytesPerSecond / 1048576.0));
  if (bytesPerSecond > 1024u) return FormatWide(L"%.2fKB/s", static_cast<float>(bytesPerSecond / 1024.0));
  wchar_t text[20];
  std::swprintf(text, 20, L"%dB/s", static_cast<int>(bytesPerSecond));
  return text;
}

std::wstring FormatSize(uint64_t bytes) {
  constexpr uint64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10, kTB = kGB << 10;
  if (bytes >= kTB) return FormatWide(L"%.2fTB", static_cast<float>(static_cast<double>(bytes) / kTB));
  if (bytes >= kGB) return FormatWide(L"%.2fGB", static_cast<float>(static_cast<double>(bytes) / kGB));
  if (bytes >= kMB) return FormatWide(L"%.2fMB", static_cast<float>(static_cast<double>(bytes) / kMB));
  if (bytes >= kKB) return FormatWide(L"%.2fKB", static_cast<float>(static_cast<double>(bytes) / kKB));
  wchar_t text[32];
  std::swprintf(text, 32, L"%dB", static_cast<int>(bytes));
  return text;
}

std::string GetCurrentUserName() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return std::string();
  std::string name = found->pw_name;
  if (name.size() > 127) name.resize(127);
  return name;
}

std::string PickMacAddress(const std::vector<platform::InterfaceFact>& interfaces) {
  for (const auto& f : interfaces) {
    if (f.loopback || !f.hasMac) continue;
    char text[24];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", f.mac[0], f.mac[1], f.mac[2], f.mac[3],
                  f.mac[4], f.mac[5]);
    return text;
  }
  return "00-00-00-00-00-00";
}

std::string PickLocalIpAddress(const std::vector<platform::InterfaceFact>& interfaces) {
  for (int pass = 0; pass < 2; ++pass) {  // a non-loopback address first, the loopback one otherwise
    for (const auto& f : interfaces) {
      if (!f.up || f.ipv4.empty() || f.loopback != (pass == 1)) continue;
      return platform::IPv4ToText(f.ipv4.front());
    }
  }
  return std::string();
}

std::string GetMacAddress() { return PickMacAddress(platform::ListInterfaces()); }

std::string GetLocalIpAddress() { return PickLocalIpAddress(platform::ListInterfaces()); }

std::string GetOsName() { return FormatOsName(ReadOsVersionRecord()); }

namespace {

const char* EditionText(uint32_t type) {
  switch (type) {
    case 1: return "Ultimate Edition";
    case 2: return "Home Basic Edition";
    case 3: return "Home Premium Edition";
    case 4: case 10: return "Enterprise Edition";
    case 6: return "Business Edition";
    case 7: return "Standard Edition";
    case 8: return "Datacenter Edition";
    case 9: return "Small Business Server";
    case 11: return "Starter Edition";
    case 12: return "Datacenter Edition (core installation)";
    case 13: return "Standard Edition (core installation)";
    case 14: return "Enterprise Edition (core installation)";
    case 15: return "Enterprise Edition for Itanium-based Systems";
    case 17: return "Web Server Edition";
    case 18: return "Cluster Server Edition";
    case 25: return "Small Business Server Premium Edition";
    case 48: return "Professional";
    default: return "";
  }
}

void AppendBitness(const OsVersionRecord& r, std::string& text) {
  if (r.architecture == OsVersionRecord::kAmd64) text += ", 64-bit";
  else if (r.architecture == OsVersionRecord::kIntel) text += ", 32-bit";
}

}  // namespace

std::string FormatOsName(const OsVersionRecord& r) {
  using R = OsVersionRecord;
  if (r.platform == R::kLinux) {
    std::string text = r.distribution.empty() ? std::string("Linux") : r.distribution;
    if (!r.kernelRelease.empty()) text += " (build " + r.kernelRelease + ")";
    AppendBitness(r, text);
    return text;
  }
  if (r.platform != R::kWindowsNt || r.major <= 4) return std::string();
  const bool workstation = r.productType == R::kWorkstation;
  const auto suite = [&r](uint16_t s) { return (r.suiteMask & s) != 0; };
  std::string text = "Microsoft ";
  if (r.major == 6) {
    if (r.minor == 0) text += workstation ? "Windows Vista " : "Windows Server 2008 ";
    else if (r.minor == 1) text += workstation ? "Windows 7 " : "Windows Server 2008 R2 ";
  }
  if (r.major >= 6 && r.hasProductInfo) text += EditionText(r.productInfo);
  if (r.major == 5) {
    if (r.minor == 2) {
      if (r.serverR2) text += "Windows Server 2003 R2, ";
      else if (suite(R::kSuiteStorageServer)) text += "Windows Storage Server 2003";
      else if (suite(R::kSuiteHomeServer)) text += "Windows Home Server";
      else if (workstation && r.architecture == R::kAmd64) text += "Windows XP Professional x64 Edition";
      else text += "Windows Server 2003, ";
      if (!workstation) {
        if (r.architecture == R::kItanium) {
          if (suite(R::kSuiteDatacenter)) text += "Datacenter Edition for Itanium-based Systems";
          else if (suite(R::kSuiteEnterprise)) text += "Enterprise Edition for Itanium-based Systems";
        } else if (r.architecture == R::kAmd64) {
          if (suite(R::kSuiteDatacenter)) text += "Datacenter x64 Edition";
          else if (suite(R::kSuiteEnterprise)) text += "Enterprise x64 Edition";
          else text += "Standard x64 Edition";
        } else {
          if (suite(R::kSuiteComputeServer)) text += "Compute Cluster Edition";
          else if (suite(R::kSuiteDatacenter)) text += "Datacenter Edition";
          else if (suite(R::kSuiteEnterprise)) text += "Enterprise Edition";
          else if (suite(R::kSuiteBlade)) text += "Web Edition";
          else text += "Standard Edition";
        }
      }
    } else if (r.minor == 1) {
      text += "Windows XP ";
      text += suite(R::kSuitePersonal) ? "Home Edition" : "Professional";
    } else if (r.minor == 0) {
      text += "Windows 2000 ";
      if (workstation) text += "Professional";
      else if (suite(R::kSuiteDatacenter)) text += "Datacenter Server";
      else if (suite(R::kSuiteEnterprise)) text += "Advanced Server";
      else text += "Server";
    }
  }
  if (!r.servicePack.empty()) text += " " + r.servicePack;
  text += " (build " + std::to_string(r.build) + ")";
  if (r.major > 5) AppendBitness(r, text);
  return text;
}

OsVersionRecord ReadOsVersionRecord(const std::string& osReleaseFile) {
  OsVersionRecord r;
  r.platform = OsVersionRecord::kLinux;
  utsname u{};
  if (uname(&u) == 0) {
    r.kernelRelease = u.release;
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    r.major = major;
    r.minor = minor;
    r.build = patch;
    const std::string machine = u.machine;
    if (machine == "x86_64") r.architecture = OsVersionRecord::kAmd64;
    else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") r.architecture = OsVersionRecord::kIntel;
  }
  FILE* in = std::fopen(osReleaseFile.c_str(), "re");
  if (in == nullptr) return r;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    r.distribution = value;
    break;
  }
  std::fclose(in);
  return r;
}
