#pragma once
// The program run inside a window test's own process, as the window tests start it: a program folder of
// the test's own, the logs, a signed-in user on a site of its own and the process-wide services, so that
// each test opens its windows on the same ground and the start's order stays in one place.
#include <functional>
#include <string>

#include "app/entry/global_startup.h"
#include "app/entry/logging.h"
#include "app/entry/tests/program_folder.h"
#include "core/balance/balance_checker.h"
#include "foundation/config/config_db.h"

namespace app_testing {

struct WindowProgramPlan {
  std::string site;      // site 1's name
  int firstRun = -1;     // the installer's first-run mark; -1: none
  // The test's own settings, made before the services start.
  std::function<void(CConfigDb*)> configure;
};

// Starts the program in root/program (its config.dat a copy of the built one): the user "tester" of
// site 1, the relay engine, the first language. The login host is loopback port 1, where nothing
// listens: the balance check is refused at once and nothing leaves the machine.
inline void StartWindowProgram(const std::string& built, const std::string& root, const WindowProgramPlan& plan) {
  const std::string program = MakeProgramFolder(built, root, {"machine.reg"}, {"config.dat"});
  if (plan.firstRun >= 0) WriteFirstRunMark(program, plan.firstRun);
  UseProgramFolders(program, root);
  app::StartLogging();
  CConfigDb* config = CConfigDb::Instance();
  config->BeepOn();
  config->AddOrUpdateSite(1, plan.site, "http://127.0.0.1:1/login", false, 1);
  config->SelectSite(plan.site);
  config->SetSiteId(1);
  config->SetUserName("tester");
  config->SetMainInt("defaultengine", 0);
  config->SetMainInt("language", 0);
  if (plan.configure) plan.configure(config);
  app::GlobalStartup();
  CBalanceChecker::Instance()->SetPort(1);
}

// After the test's windows have gone.
inline void StopWindowProgram() {
  app::GlobalShutdown();
  LeaveProgramFolders();
}

}  // namespace app_testing
