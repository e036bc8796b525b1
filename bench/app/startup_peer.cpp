// The peer of the start-up benchmark: the least a program of this layer does to show a window: open the
// display and map one layered window of the login window's size.
#include "platform/os/process.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/winuser.h"

namespace {
LRESULT PeerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}
}  // namespace

int main() {
  platform::InitProcess();
  if (!platform::ui::gtk::Install()) return 1;
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &PeerProc;
  wc.lpszClassName = L"StartupPeer";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_APPWINDOW, L"StartupPeer", L"startup-peer", WS_POPUP | WS_VISIBLE,
                              490, 260, 300, 280, nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 1;
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  return 0;
}
