// A program that starts like the main program as far as crash dumps go and then crashes:
//   corvane_crash_child <site name> <user id> <user name> <segv|abort>
// The folders come from CORVANE_PROGRAM_DIR and CORVANE_DATA_DIR; the program folder holds config.dat.
// An empty user id leaves the user signed out: the naming is the one installed before a login.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/config/config_db.h"
#include "foundation/crash/crash_dump.h"
#include "platform/os/process.h"

namespace {
volatile int* volatile g_bad = reinterpret_cast<volatile int*>(16);
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  platform::InitProcess();
  CConfigDb* config = CConfigDb::Instance();
  config->BeepOn();
  config->AddOrUpdateSite(1, argv[1], "http://127.0.0.1:1", false, 0);
  config->SelectSite(argv[1]);
  if (!InstallCrashDumpFilter()) return 3;
  if (argv[2][0] != '\0') {
    config->SetLoginUserId(argv[2]);
    config->SetUserName(argv[3]);
    UpdateCrashDumpNaming();
  }
  if (strcmp(argv[4], "abort") == 0) abort();
  *g_bad = 1;
  return 0;
}
