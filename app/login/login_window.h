#pragma once
// The login window: the user picks one of the service's sites, enters user name and password and signs
// in. It shows at once with the sites known from the last run while the site list is asked for, and
// takes the list's sites when it is answered (or has failed); a successful sign-in sets its login
// result to 1 and closes it, and the entry then opens the main window.
//
// The sign-in runs as a login job on the worker pool, which reads the user name and password from the
// configuration: while one waits for its answer, another sign-in (Enter is not blocked by the disabled
// button) is ignored, so the job never reads credentials that change under it. A request from the web
// page signs in through the service as well: the browser form only names a user id, so it is taken only
// for the user whose stored credentials belong to that id.
#include <cstdint>
#include <functional>
#include <string>

#include "uikit/controls/button.h"
#include "uikit/controls/combo.h"
#include "uikit/controls/edit.h"
#include "uikit/controls/image_controls.h"
#include "uikit/draw_helpers.h"
#include "uikit/window_host.h"

constexpr UINT WM_LANGUAGE_CHANGE = WM_USER + 1100;

class CLogin : public CWindowLessContainerImp {
 public:
  static constexpr const wchar_t* kClassName = L"CorvaneSyncLogin";
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 280;

  CLogin();
  ~CLogin() override;

  bool Create(bool visible);
  void InitUI();
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  void FillSiteList();
  static void RefreshElementTexts(CWindowLessElement* root);

  // ---- the sign-in ----
  void OnLogin(CWindowLessEvent* event);
  void OnLoginRet(int32_t code);
  void AutoLogin(const std::wstring& platform, const std::wstring& user, const std::wstring& password,
                 const std::wstring& loginType, const std::wstring& openId);
  void ChromeLogin(const std::string& platform, const std::string& userId);
  LRESULT OnQuitCommand(bool& handled);
  bool IsSignInWaiting() const { return waitingForAnswer_; }

  HWND window = nullptr;
  CMemoryDib surface;
  bool built = false;
  CWindowLessGif* waiting = nullptr;
  CComboElementEx* siteChoice = nullptr;
  CWindowLessEdit* userEdit = nullptr;
  CWindowLessEdit* passwordEdit = nullptr;
  CWindowLessCheckBox* rememberBox = nullptr;
  CWindowLessButton* loginButton = nullptr;
  CWindowLessButton* webButton = nullptr;
  CWindowLessUrlLink* languageLink = nullptr;
  CWindowLessButton* closeButton = nullptr;
  int32_t loginResult = 0;
  bool SiteListAnswered() const { return siteListAnswered_; }

 private:
  // The sign-in of OnLogin from step 3 on, for the site named by the choice's text.
  void SignIn();
  void OnLanguageSwitch(CWindowLessEvent* event);
  void OnUserChanged(CWindowLessEvent* event);
  void OnRememberChanged(CWindowLessEvent* event);
  void OnSiteChosen(CWindowLessEvent* event);
  void StartWaiting();
  void StopWaiting();
  static void ShowSiteMissing(const std::string& site);

  bool waitingForAnswer_ = false;
  // The automatic sign-ins need the site list: one asked for before it arrived runs when it does.
  bool siteListAnswered_ = false;
  std::function<void()> pendingSignIn_;
};

// The login of one life: created and served by the instance's loop, by the kind of request; its result.
namespace app {
class CAppInstance;
int32_t RunLogin(CAppInstance& instance);
}  // namespace app
