#pragma once
// The handler of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS): it
// writes a crash-dump file (crash_dump.h) and then lets the signal end the process as it would have.
//
// A signal handler may use only async-signal-safe calls: no allocation, no locks, no stdio, no
// localtime, no SQLite. So everything the handler needs is prepared beforehand by the caller and
// published into a fixed slot (the folder, the parts of the file name around the local date and time,
// the caller's facts and the local time offset); the handler only formats numbers, reads the clock and
// copies memory with write(2). The file is written under a hidden temporary name and renamed when
// complete, so a dump that is seen under its own name is whole. Recording it anywhere else (the
// history's dump table) is left to the next start of the program.
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct CrashDumpNaming {
  std::string folder;  // created at the crash when missing
  std::string prefix;  // the file name before "yyyymmdd_hhmmss" (local time of the crash)
  std::string suffix;  // the file name after it
  std::vector<std::pair<std::string, std::string>> facts;  // written as "key=value" lines
};

// Installs the handler once per process (a later call only publishes the naming). False when a
// signal's handler could not be set.
bool InstallCrashHandler(const CrashDumpNaming& naming);
// Publishes new naming for the next crash; safe while another thread is crashing. Texts too long for
// the handler's slot are cut.
void SetCrashDumpNaming(const CrashDumpNaming& naming);
bool IsCrashHandlerInstalled();
// Gives the calling thread an alternate signal stack (released when the thread ends), so that a
// thread whose own stack overflowed is dumped as well. The platform's thread start calls it.
void PrepareThreadForCrash();

}  // namespace platform
