// The main program's entry with stand-in windows of the classes other instances look for: what a life
// of it does is written, one line per event, to the file PEER_RECORD.
//   PEER_MODE=login    the login window shows until it is closed or told to quit
//   PEER_MODE=main     the sign-in succeeds at once (user PEER_USER) and the main window shows; with
//                      PEER_USER_ID the sign-in is the service's: the site "Local HTTP" chosen, the
//                      user id the service gave and the settings saved, as the login window does
//   PEER_MODE=restart  the first life's main window asks for a restart; the second life's login ends it
//   PEER_SLOW_MS       the windows take this long to answer a command record
//   PEER_MARKER        written to the settings while the main window quits, just before the shutdown
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/entry/app_instance.h"
#include "app/entry/channel_host.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "platform/os/process.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Record(const std::string& line) {
  const int fd = open(Env("PEER_RECORD").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + " pid=" + std::to_string(getpid()) + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

bool g_isLogin = false;
int g_life = 0;

LRESULT PeerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COPYDATA: {
      const std::string slow = Env("PEER_SLOW_MS");
      if (!slow.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(slow.c_str())));
      const platform::CopyDataCommand* cmd = app::CopyDataCommandOf(lParam);
      if (cmd == nullptr) return 0;
      if (cmd->command == platform::enCmdQuit) {
        Record(g_isLogin ? "login-quit" : "main-quit");
        app::CAppInstance::Get().CloseInstance();
        const std::string marker = Env("PEER_MARKER");
        if (!marker.empty()) {
          CConfigDb::Instance()->SetMainValue("projectdir", marker);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow shutdown
        }
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return 1;
      }
      Record("command " + std::to_string(cmd->command) + " " + WideToUtf8(platform::CopyDataPath(cmd->firstPath)) +
             " " + WideToUtf8(platform::CopyDataPath(cmd->secondPath)));
      return 1;
    }
    case WM_SYSCOMMAND:
      if (wParam == app::SC_RESTORE) Record("restore");
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (g_isLogin) app::SetRestartFlag(false);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

void RunWindow(const wchar_t* cls) {
  WNDCLASSEXW wc;
  if (!GetClassInfoExW(nullptr, cls, &wc)) {
    wc.lpfnWndProc = &PeerProc;
    wc.lpszClassName = cls;
    RegisterClassExW(&wc);
  }
  const std::wstring title = CLanuageHelp::Instance()->GetText(app::kWindowTitleText);
  HWND hwnd = CreateWindowExW(0, cls, title.c_str(), WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  Record(std::string(g_isLogin ? "login-shown" : "main-shown") + " life=" + std::to_string(g_life) +
         " request=" + (app::CAppInstance::Get().IsWebRequest() ? "1" : "0") +
         " projectdir=" + CConfigDb::Instance()->GetMainValue("projectdir") +
         " lock=" + (app::CAppInstance::Get().HoldsInstanceLock() ? "1" : "0") + " title=" + WideToUtf8(title));
  if (hwnd) app::CAppInstance::Get().RunMessageLoop();
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  app::RegisterArgumentMemory(argc, argv);
  std::wstring joined = app::JoinArguments(argc, argv);
  std::vector<wchar_t> commandLine(joined.begin(), joined.end());
  commandLine.push_back(L'\0');
  const std::string mode = Env("PEER_MODE");
  app::AppWindows windows;
  windows.login = [&](app::CAppInstance&) -> int32_t {
    ++g_life;
    if (mode == "main" || (mode == "restart" && g_life == 1)) {
      CConfigDb* config = CConfigDb::Instance();
      config->SetUserName(Env("PEER_USER"));
      if (!Env("PEER_USER_ID").empty()) {
        config->AddOrUpdateSite(1, "Local HTTP", "http://127.0.0.1:8886/", false, 0);
        config->SetSiteId(1);
        config->SetLoginUserId(Env("PEER_USER_ID"));
        config->SaveConfig();
      }
      app::SetRestartFlag(false);  // the login window's end clears it, also after a sign-in
      return 1;
    }
    g_isLogin = true;
    RunWindow(app::kLoginWindowClass);
    g_isLogin = false;
    return 0;
  };
  windows.mainWindow = [&](app::CAppInstance&) {
    if (mode == "restart") {
      Record("main-shown life=" + std::to_string(g_life) +
             " request=" + (app::CAppInstance::Get().IsWebRequest() ? "1" : "0"));
      app::SetRestartFlag(true);  // as a platform switch does
      return;
    }
    RunWindow(app::kMainWindowClass);
  };
  app::SetAppWindows(windows);
  const int code = app::wWinMain(nullptr, nullptr, commandLine.data(), 0);
  Record("exit");
  return code;
}
