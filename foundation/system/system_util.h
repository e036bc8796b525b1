#pragma once
// Small helpers over the operating system: where the program's files are, starting programs and the
// browser, the texts for speeds and sizes, and the machine facts the framed login reports.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/interfaces.h"

// Folders. Local paths are native ("/"); each result is folder + "/" + name, the separator not doubled.
std::wstring GetModuleDir(const std::wstring& name = std::wstring());
std::string GetOxcpPath();  // program folder + "module/oxcp"
// The per-user data folder and the per-user temporary folder + "CorvaneSync". Each is asked for once
// per process and created at that first call only.
std::wstring GetAppDataDir(const std::wstring& name = std::wstring());
std::wstring GetTempDir(const std::wstring& name = std::wstring());
// Test seam: forget the folders held, so the next call asks (and creates) again.
void ResetCachedFolders();
void CreateDirectoryTree(const std::wstring& path);
// GetTempDir(name) for files that only this user may touch (a download that will be run): every level
// made and checked as private to the user (platform/os/private_dir.h), never taken over. False with the
// reason in *error.
bool MakePrivateTempDir(const std::wstring& name, std::string* error);
// Splits at the last "/" or "\": returns the folder part, leaves the file name in path.
std::wstring SplitFilePath(std::wstring& path);

// Starts a program without a shell, each argument passed as it stands; the child is reaped when it ends.
// An empty folder keeps the current one. False when the program could not be started.
bool RunHidden(const std::wstring& file, const std::vector<std::wstring>& arguments, const std::wstring& folder);
// RunHidden in the current folder, with fd open in the child as its descriptor childFd (so that the
// child reads exactly the file this process holds, through /dev/fd/childFd).
bool RunHiddenWithFile(const std::wstring& file, const std::vector<std::wstring>& arguments, int fd, int childFd);
// The same with a parameter text split at blanks ("..." keeps blanks inside one argument).
bool RunHidden(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder);
std::vector<std::wstring> SplitParameters(const std::wstring& parameters);

// Opens the address with the desktop's opener: "xdg-open", else "x-www-browser", else "sensible-browser"
// (the first that starts), or only the program set with SetBrowserProgram; the address is its one
// argument. An empty address does nothing; failures are silent.
void OpenUrlInBrowser(const std::wstring& address);
void SetBrowserProgram(const std::string& program);  // empty: the openers above

// No message filter exists between processes here: nothing to do, and false as when the filter is missing.
bool AllowWindowMessage(uint32_t message);
bool IsVistaOrLater();

// Texts for speeds (buffer of 20 characters) and sizes.
void FormatSpeed(uint32_t bytesPerSecond, wchar_t out[20]);
std::wstring FormatSpeed(uint32_t bytesPerSecond);
std::wstring FormatSize(uint64_t bytes);

// Machine facts of the framed login.
std::string GetCurrentUserName();
std::string GetMacAddress();
std::string GetLocalIpAddress();
std::string GetOsName();
// The pickers behind the last two, over a given interface list.
std::string PickMacAddress(const std::vector<platform::InterfaceFact>& interfaces);
std::string PickLocalIpAddress(const std::vector<platform::InterfaceFact>& interfaces);

// The version record GetOsName formats: filled from the system version on Windows, from uname and
// /etc/os-release here.
struct OsVersionRecord {
  enum Platform : uint32_t { kWin32s = 0, kWindows = 1, kWindowsNt = 2, kLinux = 100 };
  enum ProductType : uint8_t { kWorkstation = 1, kDomainController = 2, kServer = 3 };
  enum Architecture : uint16_t { kIntel = 0, kItanium = 6, kAmd64 = 9, kUnknown = 0xffff };
  enum Suite : uint16_t {
    kSuiteEnterprise = 0x0002,
    kSuiteDatacenter = 0x0080,
    kSuitePersonal = 0x0200,
    kSuiteBlade = 0x0400,
    kSuiteStorageServer = 0x2000,
    kSuiteComputeServer = 0x4000,
    kSuiteHomeServer = 0x8000,
  };
  uint32_t platform = kWindowsNt;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  std::string servicePack;
  uint8_t productType = kWorkstation;
  uint16_t suiteMask = 0;
  uint16_t architecture = kUnknown;
  bool hasProductInfo = false;
  uint32_t productInfo = 0;
  bool serverR2 = false;
  std::string distribution;   // Linux: PRETTY_NAME of os-release
  std::string kernelRelease;  // Linux: uname release
};
std::string FormatOsName(const OsVersionRecord& record);
OsVersionRecord ReadOsVersionRecord(const std::string& osReleaseFile = "/etc/os-release");
