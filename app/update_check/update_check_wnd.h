#pragma once
// The window that offers a new version and starts the updater when the user accepts. At start-up (no
// owner) it starts the process's one update check and stays invisible until the check has ended: with
// nothing newer it closes unseen, a forced update is accepted at once, otherwise the offer shows; the
// entry then reads the result and starts the updater. A check that has not ended after a moment (a
// server that does not answer) shows the window saying so, and its Cancel goes on without the check. From the main window's tray menu (owned by the main
// window) it only shows what the update manager knows so far and starts the updater itself.
#include <cstdint>

#include "uikit/controls/button.h"
#include "uikit/controls/image_controls.h"
#include "uikit/controls/static_scrollbar.h"
#include "uikit/draw_helpers.h"
#include "uikit/window_host.h"

class CUpdateCheckWnd : public CWindowLessContainerImp {
 public:
  static constexpr const wchar_t* kClassName = L"CorvaneSyncUpdateCheckWnd";
  static constexpr int32_t kAccepted = 2;
  // How long a start-up check runs unseen before the window says what the program waits for.
  static constexpr UINT kShowCheckingAfterMs = 200;
  static constexpr UINT_PTR kShowCheckingTimer = 1;

  CUpdateCheckWnd(HWND owner, HINSTANCE instance);
  ~CUpdateCheckWnd() override;

  bool Create();
  void InitUI();
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  void Layout(int width, int height);
  void ShowUpdateInfo();
  // The start-up check still runs: "Checking for updates..." with Cancel.
  void ShowChecking();
  void OnUpdate(CWindowLessEvent* event);

  // The process's first start-up window starts the update check; later ones only show its state.
  static bool IsFirstCheckPending();
  static void ResetFirstCheckForTesting();
  // Seam for tests: how long a start-up check runs unseen (kShowCheckingAfterMs unless set).
  static void SetShowCheckingAfterForTesting(UINT ms);

  HWND window = nullptr;
  HWND owner = nullptr;
  CMemoryDib surface;
  bool built = false;
  CWindowLessBitmapControlCut* background = nullptr;
  CWindowLessStatic* title = nullptr;
  CWindowLessButton* closeButton = nullptr;
  CWindowLessButton* updateButton = nullptr;
  CWindowLessButton* cancelButton = nullptr;
  CWindowLessStatic* status = nullptr;
  CWindowLessStaticScrollbar* changeLog = nullptr;
  int32_t result = 0;
  bool checkEnded = false;

 private:
  void Close(CWindowLessEvent* event);
};

// True when the update manager knows a version newer than the running one (a known version may be
// the running one itself).
bool NewerVersionKnown();

// The start-up window of one life: created without owner, served by the instance's loop; its result.
namespace app {
class CAppInstance;
int32_t RunStartupUpdateCheck(CAppInstance& instance);
}  // namespace app
