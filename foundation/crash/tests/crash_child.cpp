// A program that starts like the main program as far as crash dumps go and then crashes:
//   corvane_crash_child <site name> <user id> <user name> <segv|abort|secret>
// "secret" stores kChildPassword and kChildToken in the user record, copies both into locals as the
// login request does, and faults there.
// The folders come from CORVANE_PROGRAM_DIR and CORVANE_DATA_DIR; the program folder holds config.dat.
// An empty user id leaves the user signed out: the naming is the one installed before a login.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/config/config_db.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/crash/tests/crash_child.h"
#include "platform/os/process.h"

namespace {
volatile int* volatile g_bad = reinterpret_cast<volatile int*>(16);

[[noreturn]] void FaultHoldingSecrets(const CConfigDb& config) {
  char password[64] = {};
  char token[64] = {};
  const std::string storedPassword = config.GetPassword();
  const std::string storedToken = config.GetTokenKey();
  memcpy(password, storedPassword.data(), std::min(storedPassword.size(), sizeof password - 1));
  memcpy(token, storedToken.data(), std::min(storedToken.size(), sizeof token - 1));
  // Kept on the stack up to the fault.
  asm volatile("" : : "r"(password), "r"(token) : "memory");
  *g_bad = password[0] + token[0];
  abort();
}
}  // namespace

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
  if (strcmp(argv[4], "secret") == 0) {
    config->SetPassword(kChildPassword);
    config->SetTokenKey(kChildToken);
    FaultHoldingSecrets(*config);
  }
  *g_bad = 1;
  return 0;
}
