#pragma once
// The window layer's side of the foundation's window helpers (CenterWindow): window and work-area
// rectangles and the move to the top. The programs install it once at start-up; the file dialogs
// come with the layer's dialogs.
#include "foundation/system/shell_ui.h"

class CWindowPlacementBridge : public IWindowPlacement {
 public:
  bool GetWindowRect(WindowRef window, WindowRect* rect) override;
  bool GetWorkArea(WindowRect* rect) override;
  void GetFullScreenSize(int32_t* width, int32_t* height) override;
  bool MoveToTopAndShow(WindowRef window, int32_t x, int32_t y) override;
};

// Installs the bridge (once per process; later calls keep the first).
void InstallWindowHelpers();
