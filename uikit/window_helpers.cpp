/*
 * Answers the foundation's questions about window placement with Win32 calls, turning native RECT
 * values into its WindowRect.
 */
#include "uikit/window_helpers.h"

#include "platform/ui/winuser.h"

bool CWindowPlacementBridge::GetWindowRect(WindowRef window, WindowRect* rect) {
  RECT r;
  // The result is written only once the call has succeeded, so on false the caller's rectangle is
  // untouched.
  if (rect == nullptr || !::GetWindowRect(static_cast<HWND>(window), &r)) return false;
  *rect = WindowRect{r.left, r.top, r.right, r.bottom};
  return true;
}

bool CWindowPlacementBridge::GetWorkArea(WindowRect* rect) {
  RECT r;
  if (rect == nullptr || !SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return false;
  *rect = WindowRect{r.left, r.top, r.right, r.bottom};
  return true;
}

void CWindowPlacementBridge::GetFullScreenSize(int32_t* width, int32_t* height) {
  if (width) *width = GetSystemMetrics(SM_CXFULLSCREEN);
  if (height) *height = GetSystemMetrics(SM_CYFULLSCREEN);
}

bool CWindowPlacementBridge::MoveToTopAndShow(WindowRef window, int32_t x, int32_t y) {
  // SWP_NOSIZE makes the call ignore the two zero sizes.
  return SetWindowPos(static_cast<HWND>(window), HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
}

void InstallWindowHelpers() {
  // The bridge is not deleted here, so the pointer handed over stays valid until the process ends.
  static CWindowPlacementBridge* bridge = new CWindowPlacementBridge();
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetWindowPlacement(bridge);
}
