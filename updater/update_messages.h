#pragma once
// The updater window's messages. WM_UPDATER_FAILED is the updater's own addition: a download that
// failed (or a setup whose digest was wrong) is told to the user instead of leaving a silent bar.
#include "platform/ui/winuser.h"

constexpr UINT WM_UPDATER_CLOSE = WM_USER + 1101;
constexpr UINT WM_UPDATER_RESTART = WM_USER + 1102;
constexpr UINT WM_UPDATER_PROGRESS = WM_USER + 1103;  // wParam content length, lParam bytes downloaded
constexpr UINT WM_UPDATER_DONE = WM_USER + 1104;
constexpr UINT WM_UPDATER_FAILED = WM_USER + 1105;
constexpr UINT WM_UPDATER_ACTIVATE = WM_APP + 102;
