#pragma once
// A test's own program folder beside the built one. The program finds its files relative to its folder
// and writes there (its logs, a changed config.dat), so a test gets a folder of links to the built files,
// with its own copies of what it changes and without what it writes itself; the program's, data and
// temporary folders are pointed below the test's folder so that nothing touches a real user's files.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "foundation/system/system_util.h"

namespace app_testing {

// root/program with a link to every entry of the built folder but Logger (each run writes its own) and
// those the test makes itself (own); the entries named in copied are copies instead of links.
inline std::string MakeProgramFolder(const std::string& built, const std::string& root,
                                     const std::set<std::string>& own, const std::set<std::string>& copied = {}) {
  namespace fs = std::filesystem;
  const std::string program = root + "/program";
  fs::create_directories(program);
  for (const auto& e : fs::directory_iterator(built)) {
    const std::string name = e.path().filename().string();
    if (name == "Logger" || own.count(name) > 0) continue;
    if (copied.count(name) > 0) fs::copy_file(e.path(), program + "/" + name);
    else fs::create_symlink(e.path(), program + "/" + name);
  }
  return program;
}

// The installer's first-run mark (1: the program's first run since the install) in the program
// folder's registry file.
inline void WriteFirstRunMark(const std::string& program, int firstRun) {
  std::ofstream(program + "/machine.reg")
      << "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync]\nFirstRun=" << firstRun
      << "\n";
}

// The program folder, and root/data and root/temp as the data and temporary folders, for this process
// and the programs it starts.
inline void UseProgramFolders(const std::string& program, const std::string& root) {
  setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
  setenv("CORVANE_DATA_DIR", (root + "/data").c_str(), 1);
  setenv("CORVANE_TEMP_DIR", (root + "/temp").c_str(), 1);
  ResetCachedFolders();
}

inline void LeaveProgramFolders() {
  for (const char* name : {"CORVANE_PROGRAM_DIR", "CORVANE_DATA_DIR", "CORVANE_TEMP_DIR"}) unsetenv(name);
  ResetCachedFolders();
}

}  // namespace app_testing
