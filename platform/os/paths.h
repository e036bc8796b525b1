#pragma once
// Folders the system locates its files from. Each can be redirected by an environment variable so that
// tests and the local run never touch a real user's files:
//   CORVANE_PROGRAM_DIR  the program folder (default: the folder of the executable or shared library)
//   CORVANE_DATA_DIR     the per-user data folder (default: $XDG_DATA_HOME/CorvaneSync, ~/.local/share/CorvaneSync)
//   CORVANE_TEMP_DIR     the per-user temporary folder (default: $XDG_RUNTIME_DIR/corvane, else
//                        corvane/tmp in $XDG_CACHE_HOME or ~/.cache); private_dir.h checks it before use
//   CORVANE_MOUNTS_FILE  the table of mounted file systems (default: /proc/self/mounts), so that a test
//                        can place a network share on a folder of its own
// Every folder returned ends with "/".
#include <string>

namespace platform {

constexpr char kPathSep = '/';
constexpr wchar_t kPathSepW = L'/';

// Full path of the running executable.
std::string ExecutablePath();
// Full path of the module (executable or shared library) that holds the given code address.
std::string ModulePathOf(const void* address);
// The program folder: CORVANE_PROGRAM_DIR, else the folder of the module holding this code (for a shared
// library that statically holds this layer, the library's own folder).
std::string ProgramDir();
std::string UserDataDir();
std::string TempDir();
// The file that lists the mounted file systems in the kernel's format.
std::string MountsFile();

// Creates every missing folder along path; false when one could not be created.
bool CreateFolderChain(const std::string& path);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

std::string WithTrailingSep(std::string path);

// Copies src over dst through a temporary file beside dst that is then renamed, so that dst is never
// seen half written; the copy is readable by its owner only. False when anything failed (dst is then
// as it was).
bool ReplaceWithCopy(const std::string& src, const std::string& dst);

}  // namespace platform
