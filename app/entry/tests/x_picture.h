#pragma once
// The X server's picture of a window (what the screen shows there), saved as PNG; kept apart from the
// tests because the X headers' macros clash with the test framework's names.
#include <string>

bool SaveXWindowPicture(const std::string& windowId, const std::string& path);
