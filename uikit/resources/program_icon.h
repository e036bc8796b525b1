#pragma once
// The program's icon: its icon resource 107, made from the skin's "app_icon.png" when the skin is
// loaded. Windows, the message box and the tray icon take it from the window layer by that number.
#include "platform/gfx/gfx.h"
#include "platform/ui/shellapi.h"

constexpr intptr_t kProgramIconId = 107;

// Makes the icon resource from the skin picture (once; nothing without the picture).
void RegisterProgramIcon();
// Null when no icon resource was made.
HICON LoadProgramIcon();
// A new picture of the program's icon (the caller owns it), or null.
gfx::Image* CopyProgramIconImage();
// An icon of the layer made from a picture (the caller destroys it with DestroyIcon).
HICON IconFromImage(gfx::Image* image);
