#pragma once
// Files dropped on the program's windows as a file manager drops them: the tests' own drag source
// (drag_source.cpp) offers the URIs, and xdotool drags from it to a point of the screen with real
// pointer input while this thread pumps the windows that answer the drop through XDND. The window
// tests share it so that each drags the same way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/testing/child_process.h"
#include "uikit/tests/x_driving.h"

namespace app_testing {

// Ends once the source has ended, which it does when the drop has finished.
inline void DragFromSource(const std::vector<std::string>& uris, int tx, int ty) {
  using testing_support::Capture;
  using testing_support::RunUntil;
  std::vector<std::string> args = {"1120", "40"};
  args.insert(args.end(), uris.begin(), uris.end());
  const pid_t source = testing_support::SpawnChild(DRAG_SOURCE_PROGRAM, args);
  std::string id;
  ASSERT_TRUE(RunUntil([&] {
    id = Capture("xdotool search --onlyvisible --name '^drag-source$' 2>/dev/null");
    return !id.empty();
  }, 5000));
  testing_support::Settle(300);
  // Where the window manager placed the source.
  const std::string geometry = Capture("xdotool getwindowgeometry --shell " + id.substr(0, id.find('\n')));
  auto field = [&](const char* name) {
    const size_t at = geometry.find(std::string(name) + "=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + std::strlen(name) + 1);
  };
  const int sx = field("X") + 60, sy = field("Y") + 60;
  const pid_t x = testing_support::SpawnChild(
      "/usr/bin/xdotool",
      {"mousemove", std::to_string(sx), std::to_string(sy), "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
       "mousemove", std::to_string(sx - 20), std::to_string(sy + 10), "sleep", "0.2", "mousemove",
       std::to_string((sx + tx) / 2), std::to_string((sy + ty) / 2), "sleep", "0.2", "mousemove", std::to_string(tx),
       std::to_string(ty), "sleep", "0.3", "mousemove", std::to_string(tx + 5), std::to_string(ty + 5), "sleep", "0.3",
       "mouseup", "1"});
  int status = 0;
  if (!RunUntil([&] { return waitpid(x, &status, WNOHANG) == x; }, 10000)) testing_support::WaitChild(x, 1);
  if (!RunUntil([&] { return waitpid(source, &status, WNOHANG) == source; }, 5000))
    testing_support::WaitChild(source, 1);
}

}  // namespace app_testing
