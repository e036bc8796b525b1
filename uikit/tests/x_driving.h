#pragma once
// Driving windows under a test X server from the test's own thread: run the message loop until a
// condition holds, run a command and keep its output, and run xdotool. The window tests share these so
// that each pumps and waits the same way.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/winuser.h"
#include "uikit/tests/xvfb_environment.h"

namespace testing_support {

inline bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 500 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (msg.message == WM_QUIT) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    platform::ui::CurrentBackend().Pump(20);
  }
  return done();
}

inline void Settle(int ms = 200) { RunUntil([] { return false; }, ms); }

inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

inline int Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return RunProgram(args);
}

}  // namespace testing_support
