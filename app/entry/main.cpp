// The main program: the windows come up on the X display when one can be opened, else headless.
#include <string>
#include <vector>

#include "app/entry/app_instance.h"
#include "app/entry/command_line.h"
#include "app/login/login_window.h"
#include "app/main_window/main_window.h"
#include "app/update_check/update_check_wnd.h"
#include "platform/os/process.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/shell_dialogs.h"
#include "uikit/window_helpers.h"

int main(int argc, char** argv) {
  platform::InitProcess();
  platform::ui::gtk::Install();
  InstallShellDialogs();
  InstallWindowHelpers();  // CenterWindow places windows within the work area
  app::RegisterArgumentMemory(argc, argv);
  std::wstring joined = app::JoinArguments(argc, argv);
  // The entry gets a writable command line, which it empties between lives.
  std::vector<wchar_t> commandLine(joined.begin(), joined.end());
  commandLine.push_back(L'\0');
  joined.assign(joined.size(), L'\0');
  app::AppWindows windows;
  windows.updateCheck = &app::RunStartupUpdateCheck;
  windows.login = &app::RunLogin;
  windows.mainWindow = &app::RunMainWindow;
  app::SetAppWindows(windows);
  return app::wWinMain(nullptr, nullptr, commandLine.data(), SW_SHOW);
}
