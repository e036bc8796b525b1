/*
 * Shows the download and hands the finished setup to the shell. Create builds the controls and
 * starts the job, whose posted messages come back through HandleMessage on the window's own
 * thread, so the controls are not touched by the workers. Progress fills the status line and bar,
 * completion swaps Cancel for Install, and failure freezes the display. Install asks the main
 * program to quit before it starts the setup. The ways of closing end in WM_DESTROY, which ends
 * the message loop.
 */
#include "updater/update_wnd.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/system/md5.h"
#include "foundation/system/system_util.h"
#include "platform/os/copy_data_command.h"
#include "platform/os/instance_channel.h"
#include "uikit/controls/message_box.h"
#include "updater/update_mgr.h"

namespace {

// Takes edges and passes on a size: 250, 86, 333, 117 becomes 83 wide and 31 high at 250, 86.
void Place(CWindowLessElement* e, int l, int t, int r, int b) { e->SetPos(l, t, r - l, b - t); }

RECT WorkArea() {
  // The whole screen is the starting value, so there is a usable rectangle if the system call does
  // not fill one in.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

void RefreshTexts(CWindowLessElement* e) {
  e->OnLanguageChanged();
  for (CWindowLessElement* child : e->children) RefreshTexts(child);
}

}  // namespace

std::wstring UpdaterSizeText(int64_t n) {
  wchar_t text[128];
  // The limits are exclusive: 1024 gives "1024B", 1536 gives "1.50KB", and exactly 1048576 still
  // gives "1024.00KB".
  if (n > 1048576) {
    std::swprintf(text, 128, L"%.2fMB", static_cast<double>(static_cast<float>(n) / 1048576.0f));
  } else if (n > 1024) {
    std::swprintf(text, 128, L"%.2fKB", static_cast<double>(static_cast<float>(n) / 1024.0f));
  } else {
    std::swprintf(text, 128, L"%dB", static_cast<int>(n));
  }
  return text;
}

CUpdateWnd::CUpdateWnd() { RegisterWindowClass(kClassName); }

CUpdateWnd::~CUpdateWnd() {
  // After a normal close, WM_DESTROY has already set window to null and this is skipped. It
  // matters when the object is deleted while its window still exists.
  if (window != nullptr && IsWindow(window)) DestroyWindow(window);
  surface.Release();
}

bool CUpdateWnd::Create(bool visible) {
  const std::wstring title = GetUiText(kMainWindowTitleText);
  const RECT work = WorkArea();
  const DWORD style = WS_POPUP | WS_CLIPCHILDREN | (visible ? WS_VISIBLE : 0);
  window = CreateHostWindow(kClassName, title.c_str(), WS_EX_LAYERED | WS_EX_APPWINDOW, style,
                            (work.right - work.left - kWidth) / 2, (work.bottom - work.top - kHeight) / 2, kWidth,
                            kHeight, nullptr);
  if (window == nullptr) return false;
  if (!visible) ShowWindow(window, SW_HIDE);
  // The controls must exist before messages from the job are handled, because the handlers use
  // statusText, progressBar and the buttons without a null check. A window that could not be
  // created starts no download.
  BuildControls();
  CUpdateMgr::Instance()->StartDownload(window);
  Redraw(nullptr);
  return true;
}

void CUpdateWnd::BuildControls() {
  if (built) return;
  auto* background = new CWindowLessBitmapControlCut(this);
  background->imageName = L"CommonDialog3.png";
  Place(background, 0, 0, kWidth, kHeight);
  AddChild(background);

  closeButton = new CWindowLessButton(this);
  closeButton->image = L"close.png";
  closeButton->SetAttribute(L"LanguageKeyTip", L"10006", 0);
  Place(closeButton, 326, 5, 356, 35);
  closeButton->Bind(EVT_CLICK, this, &CUpdateWnd::PostClose);
  background->AddChild(closeButton);

  cancelButton = new CWindowLessButton(this);
  cancelButton->image = L"CommonButton.png";
  cancelButton->SetAttribute(L"LanguageKey", L"10005", 0);
  cancelButton->format = 5;
  Place(cancelButton, 250, 86, 333, 117);
  cancelButton->Bind(EVT_CLICK, this, &CUpdateWnd::PostClose);
  background->AddChild(cancelButton);

  installButton = new CWindowLessButton(this);
  installButton->image = L"CommonButton.png";
  installButton->SetAttribute(L"LanguageKey", L"10140", 0);
  installButton->format = 5;
  installButton->visible = false;
  // Install takes the same rectangle as Cancel. The visible flags decide which of the two is
  // shown, so code that changes one must change the other.
  Place(installButton, 250, 86, 333, 117);
  installButton->Bind(EVT_CLICK, this, &CUpdateWnd::OnBtnInstall);
  background->AddChild(installButton);

  auto* title = new CWindowLessStatic(this);
  title->staticTextColor = RGB(255, 255, 255);
  title->SetAttribute(L"LanguageKey", L"10049", 0);
  Place(title, 5, 2, 135, 32);
  background->AddChild(title);

  statusText = new CWindowLessStatic(this);
  statusText->fontSize = 14;
  Place(statusText, 26, 33, 336, 55);
  background->AddChild(statusText);

  progressBar = new CWindowLessProgress(this);
  progressBar->barImage = L"WindowLessProgress\\progress.png";
  progressBar->trackImage = L"WindowLessProgress\\progressbkg.png";
  Place(progressBar, 26, 60, 336, 82);
  background->AddChild(progressBar);

  // Runs after the whole tree is joined, since RefreshTexts reaches controls only through their
  // parents' children.
  RefreshTexts(this);
  built = true;
}

void CUpdateWnd::OnProgress(int64_t total, int64_t done) {
  wchar_t status[1024];
  std::swprintf(status, 1024, L"%ls,%ls %ls ,%ls %ls.", GetUiText(10081).c_str(), GetUiText(10082).c_str(),
                UpdaterSizeText(total).c_str(), GetUiText(10083).c_str(), UpdaterSizeText(done).c_str());
  statusText->SetText(status);
  // A total of 0 gives no percentage and would divide by zero. The bar then keeps its value while
  // the status line still shows the bytes received.
  if (total != 0) {
    // Multiplying first keeps the fraction: 3145728 of 12582912 bytes gives 25. The product needs
    // 64 bits, as 32 would overflow above about 21 MB. The minimum holds the bar at its end if
    // more arrives than was announced.
    progressBar->value = static_cast<int32_t>(std::min<int64_t>(progressBar->maximum, done * 100 / total));
    progressBar->Invalidate();
  }
}

LRESULT CUpdateWnd::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // The controls see each message first, and one they handle does not reach the switch.
  const LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
  if (handled) return r;
  switch (msg) {
    case WM_DESTROY:
      // Cleared so that the destructor does not destroy the window a second time. The quit message
      // then ends CUpdateApp::MessageLoop.
      window = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      handled = true;
      return 0;
    case WM_UPDATER_CLOSE:
      if (mode == 1 || mode == 2) PostMessageW(hwnd, WM_CLOSE, 0, 0);
      handled = true;
      return 0;
    case WM_UPDATER_RESTART:
      OnRestartRequest(wParam);
      handled = true;
      return 0;
    case WM_TIMER:
      // Other timers stay unhandled, so they do not start the main program.
      if (wParam != kRestartTimer) return 0;
      RestartMainProgram();
      handled = true;
      return 0;
    case WM_UPDATER_PROGRESS:
      // Progress still queued or posted after a failure is dropped, or it would overwrite the
      // failure text and refill the bar.
      if (!failed) OnProgress(static_cast<int64_t>(wParam), static_cast<int64_t>(lParam));
      handled = true;
      return 0;
    case WM_UPDATER_DONE:
      // Only the buttons change, because OnFinish posted the last progress values just before this
      // message.
      cancelButton->visible = false;
      installButton->visible = true;
      Invalidate(this);
      handled = true;
      return 0;
    case WM_UPDATER_FAILED:
      // A full bar beside the failure would read as a file that is there.
      failed = true;
      progressBar->value = 0;
      statusText->SetText(GetUiText(kDownloadFailedText).c_str());
      Invalidate(this);
      handled = true;
      return 0;
    default:
      return 0;
  }
}

void CUpdateWnd::OnRestartRequest(WPARAM result) {
  // The pause is a timer and not a sleep, so the window goes on handling messages. A second
  // request during the pause replaces the timer and starts the 3000 ms again.
  if (result == 1) {
    ::SetTimer(window, kRestartTimer, kRestartDelayMs, nullptr);
    return;
  }
  CMessageBox::Show(window, GetUiText(kRestartFailedText), GetUiText(kMainWindowTitleText), MBF_WARNING);
  PostMessageW(window, WM_CLOSE, 0, 0);
}

// The timer is killed first because a window timer repeats until then and could start the program
// twice. The updater closes even when the start fails, which is only logged.
void CUpdateWnd::RestartMainProgram() {
  ::KillTimer(window, kRestartTimer);
  if (!RunHidden(GetModuleDir(kMainProgramName), std::vector<std::wstring>{}, GetModuleDir()))
    LOG4("the main program could not be started again");
  PostMessageW(window, WM_CLOSE, 0, 0);
}

void CUpdateWnd::AskMainProgramToQuit() {
  platform::ChannelRequest request;
  request.op = platform::ChannelRequest::kCommand;
  request.windowClass = WideToUtf8(kMainWindowClass);
  request.windowTitle = WideToUtf8(GetUiText(kMainWindowTitleText));
  platform::MakeCopyDataCommand(platform::enCmdQuit, L"", L"", &request.command);
  platform::ChannelReply reply;
  // The wait is bounded by quitTimeoutMs, 5000 ms by default. The result is only logged, so the
  // installation goes on when the main program is not running or does not answer.
  const auto result =
      platform::SendChannelRequest(platform::ChannelPath(kMainChannelName), request, &reply, quitTimeoutMs);
  LOG4("quit request to the main program: %d, window %s", static_cast<int>(result), reply.found ? "found" : "not found");
}

void CUpdateWnd::OnBtnInstall(CWindowLessEvent*) {
  CClientUpdateThreadJob* job = CUpdateMgr::Exists() ? CUpdateMgr::Instance()->Job() : nullptr;
  // Covers a missing job, a missing digest and a copy that is not open. Nothing has been sent to
  // the main program yet, so it keeps running when the setup is refused.
  if (job == nullptr || job->verifiedMd5.empty() || !job->verifiedSetup.IsOpen()) {
    CORVANE_LOG(4, "the setup program is not the one downloaded; not started");
    failed = true;
    statusText->SetText(GetUiText(kDownloadFailedText).c_str());
    installButton->visible = false;
    cancelButton->visible = true;
    Invalidate(this);
    return;
  }
  AskMainProgramToQuit();
  // The sealed bytes whose digest was checked are what the shell reads; the setup installs into the
  // folder it is given: the one this program runs from.
  constexpr int kSetupFd = 3;
  // The child gets the sealed copy as descriptor 3, so the command amounts to "/bin/sh /dev/fd/3
  // folder" and the setup sees the folder as its first argument. The file in the temporary folder
  // is not read again.
  if (!RunHiddenWithFile(L"/bin/sh", {L"/dev/fd/" + std::to_wstring(kSetupFd), GetModuleDir()},
                         job->verifiedSetup.Fd(), kSetupFd)) {
    // The window stays open with Install visible and the job still holds its copy, so the user can
    // press the button again.
    CORVANE_LOG(4, "启动新安装进程失败.");
    return;
  }
  // Destroying the window leads through WM_DESTROY to the end of the message loop, so the updater
  // exits while the setup runs.
  DestroyWindow(window);
}
