#pragma once
// The updater's window: a small layered window that shows the setup download with a status line and a
// progress bar, offers Cancel while it runs and Install once the setup is whole and verified, and tells
// a failed download in the status line. Install asks the running main program to quit through the
// channel between instances (the command record with command 4), then starts the setup program on the
// program folder. A restart request from another program (WM_UPDATER_RESTART, wParam 1) starts the
// main program after a pause and closes the window; any other wParam shows an error box and closes.
#include <cstdint>
#include <string>

#include "uikit/controls/button.h"
#include "uikit/controls/image_controls.h"
#include "uikit/draw_helpers.h"
#include "uikit/window_host.h"
#include "updater/progress.h"
#include "updater/update_messages.h"

// A byte count as the status line shows it: "%.2fMB" above 1048576, "%.2fKB" above 1024, else "%dB".
std::wstring UpdaterSizeText(int64_t bytes);

// The main program's names that the quit request looks for.
constexpr wchar_t kMainWindowClass[] = L"CorvaneSync";
constexpr int32_t kMainWindowTitleText = 10016;
constexpr char kMainChannelName[] = "CorvaneSync-{A46FCC95-3662-4BD8-98A6-6AB5CB0C6892}";
// The status line's text after a failed download.
constexpr int32_t kDownloadFailedText = 10141;
// The program that a restart request starts, from the program folder, and the error box's text when
// the request says the update did not succeed.
constexpr wchar_t kMainProgramName[] = L"CorvaneSync";
constexpr int32_t kRestartFailedText = 10146;

class CUpdateWnd : public CWindowLessContainerImp {
 public:
  static constexpr const wchar_t* kClassName = L"UpdateClient";
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 130;

  CUpdateWnd();
  ~CUpdateWnd() override;

  bool Create(bool visible);
  void OnBtnInstall(CWindowLessEvent* event);
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }

  // Seam for tests: how long the quit request may wait for the main program.
  uint32_t quitTimeoutMs = 5000;
  // The pause between a restart request and the start of the main program (a window timer, so a test's
  // clock decides it).
  static constexpr UINT_PTR kRestartTimer = 1;
  static constexpr uint32_t kRestartDelayMs = 3000;

  HWND window = nullptr;
  CMemoryDib surface;
  bool built = false;
  CWindowLessButton* cancelButton = nullptr;
  CWindowLessButton* installButton = nullptr;
  CWindowLessButton* closeButton = nullptr;
  CWindowLessStatic* statusText = nullptr;
  CWindowLessProgress* progressBar = nullptr;
  int32_t mode = 0;
  bool failed = false;

 private:
  void BuildControls();
  void OnProgress(int64_t total, int64_t done);
  void AskMainProgramToQuit();
  void OnRestartRequest(WPARAM result);
  void RestartMainProgram();
  void PostClose(CWindowLessEvent*) { PostMessageW(window, WM_CLOSE, 0, 0); }
};
