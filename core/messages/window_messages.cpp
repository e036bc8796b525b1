/*
 * Carries heap records through the window queue as LPARAM pointers and shares one window handle
 * atomically.
 */
#include "core/messages/window_messages.h"

#include <atomic>

namespace {
std::atomic<HWND> g_mainWindow{nullptr};
}

// The caller must not touch item afterwards: the receiver may already have destroyed it.
bool PostUIMsgItem(HWND hwnd, UINT msg, WPARAM wParam, _UIMsgItem* item) {
  if (PostMessageW(hwnd, msg, wParam, reinterpret_cast<LPARAM>(item))) return true;
  delete item;
  return false;
}

void FreeQueuedUIMsgItems(HWND hwnd, UINT msg) {
  MSG queued;
  while (PeekMessageW(&queued, hwnd, msg, msg, PM_REMOVE)) delete reinterpret_cast<_UIMsgItem*>(queued.lParam);
}

void SetMainWindowHandle(HWND hwnd) { g_mainWindow.store(hwnd); }
HWND GetMainWindowHandle() { return g_mainWindow.load(); }
