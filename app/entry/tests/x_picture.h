#pragma once
// The X server's picture of a window (what the screen shows there), saved as PNG, and single pixels of
// it; kept apart from the tests because the X headers' macros clash with the test framework's names.
#include <cstdint>
#include <string>

bool SaveXWindowPicture(const std::string& windowId, const std::string& path);
// The colour (0xRRGGBB) the screen shows at (x, y) of the window; false when it cannot be read.
bool XWindowPixel(const std::string& windowId, int x, int y, uint32_t* rgb);
