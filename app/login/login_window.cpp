/*
 * Builds the login window, follows its messages and turns a sign-in attempt into a result for the
 * caller. A click, the Enter key or a web request ends up in SignIn, which copies the fields into
 * the configuration and starts the job. The job's answer returns as a window message to
 * OnLoginRet, which either closes the window with loginResult set to 1 or shows an error and lets
 * the user retry. The configuration is the state shared with the job, so it must be written before
 * the job starts. Automatic sign-ins that come before the site list is answered are parked in
 * pendingSignIn_ and run from the message handler.
 */
#include "app/login/login_window.h"

#include <algorithm>

#include "app/entry/app_instance.h"
#include "app/entry/channel_host.h"
#include "app/login/refresh_texts.h"
#include "core/login/allowed_projects.h"
#include "core/login/login_result.h"
#include "core/login/remote_control_mgr.h"
#include "core/messages/window_messages.h"
#include "core/sitelist/server_file_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "platform/os/debug_output.h"
#include "uikit/controls/message_box.h"
#include "uikit/resources/skin_help.h"

namespace {

constexpr char kWebAddressSetting[] = "weburl";
constexpr char kDefaultWebAddress[] = "http://127.0.0.1:8886/";

// Removes CR and LF wherever they occur and keeps all other characters, spaces included:
// "ab\r\ncd" becomes "abcd". SignIn passes the user name and password through it before storing
// them.
std::wstring WithoutLineBreaks(std::wstring text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](wchar_t c) { return c == L'\r' || c == L'\n'; }), text.end());
  return text;
}

// Takes left, top, right and bottom edges, while SetPos wants a size: 260, 4, 290, 34 becomes
// position 260, 4 with width 30 and height 30. Returns the element with its own type so that the
// caller can go on setting it up.
template <typename T>
T* Add(CWindowLessElement* parent, T* element, int l, int t, int r, int b) {
  element->SetPos(l, t, r - l, b - t);
  parent->AddChild(element);
  return element;
}

// The text of a login result's error box, and whether the result is logged.
struct ResultText {
  int32_t text;
  bool logged;
};
// Maps codes 1 to 11 to the table by position, so the order of the entries matters: code 1 gives
// text 10014, not logged, and code 5 gives 10061, logged. A new code needs both a table entry and
// a wider range check. On false, out is left unset and must not be read.
bool TextOfResult(int32_t code, ResultText* out) {
  static constexpr ResultText kTexts[] = {{10014, false}, {10015, true}, {10050, true}, {10051, true},
                                          {10061, true},  {10062, true}, {10063, true}, {10175, true},
                                          {10176, true},  {10177, true}, {10013, true}};
  if (code < 1 || code > 11) return false;
  *out = kTexts[code - 1];
  return true;
}

}  // namespace

// The leading :: picks the free function; without it the name would resolve to this static member
// and call itself without end.
void CLogin::RefreshElementTexts(CWindowLessElement* root) { ::RefreshElementTexts(root); }

CLogin::CLogin() { RegisterWindowClass(kClassName); }

// A normal close has already set window to null in WM_DESTROY, so this destroys the window only
// when it outlived the message loop.
CLogin::~CLogin() {
  if (window != nullptr && IsWindow(window)) DestroyWindow(window);
}

// Returns false only if the window can't be made, and the caller must then not run the message
// loop. With visible false, the window stays hidden until the site list is answered or has failed.
bool CLogin::Create(bool visible) {
  const std::wstring title = GetUiText(app::kWindowTitleText);
  // Starts as the full screen, so the size is still usable if the work area query fails and leaves
  // the rectangle alone.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  window = CreateHostWindow(kClassName, title.c_str(), WS_EX_LAYERED | WS_EX_APPWINDOW,
                            WS_POPUP | WS_CLIPCHILDREN | (visible ? WS_VISIBLE : 0), (work.right - work.left - kWidth) / 2,
                            (work.bottom - work.top - kHeight) / 2, kWidth, kHeight, nullptr);
  if (window == nullptr) return false;
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // Kept hidden, even when created with WS_VISIBLE, until the controls exist and the first Redraw
  // has painted them.
  ShowWindow(window, SW_HIDE);
  ::SetFocus(window);
  CServerFileManager* sites = CServerFileManager::Instance();
  // The window is handed over before the request, because the answer is handled here as
  // WM_SITEINFO_OK or WM_SITEINFO_FAILED.
  sites->SetWindow(window);
  sites->GetSiteInfo(sites);
  // Creates siteChoice, which FillSiteList and the site list messages use without a null check, so
  // it has to come before either.
  InitUI();
  // The sites known from the last run show at once, while the site list is asked for (a server that
  // does not answer must not keep the window from the user); a sign-in from the web page waits for it.
  FillSiteList();
  Redraw(nullptr);
  if (visible) ShowWindow(window, SW_SHOW);
  ClearAllowedProjectIds();
  return true;
}

void CLogin::InitUI() {
  // A second call would add another full set of controls on top of the first and redirect the
  // member pointers to it.
  if (built) return;
  built = true;
  CConfigDb* config = CConfigDb::Instance();
  auto* background = Add(this, new CWindowLessBitmapControlCut(this), 0, 0, kWidth, kHeight);
  background->imageName = L"CommonDialog.png";

  closeButton = Add(background, new CWindowLessButton(this), 260, 4, 290, 34);
  closeButton->image = L"close.png";
  closeButton->SetAttribute(L"LanguageKeyTip", L"10006", 0);
  closeButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { PostMessageW(window, WM_CLOSE, 0, 0); });

  languageLink = Add(background, new CWindowLessUrlLink(this), 233, 9, 263, 31);
  languageLink->fireEvent = true;
  // The link has no language key, so refreshing the texts does not set it; its caption is set here
  // and in OnLanguageSwitch, by the same rule: 0 shows 中文, anything else EN.
  languageLink->SetText(config->GetMainInt("language") == 0 ? L"中文" : L"EN");
  languageLink->hoverColor = RGB(13, 160, 253);
  languageLink->Bind(EVT_CLICK, this, &CLogin::OnLanguageSwitch);

  auto* logo = Add(background, new CWindowLessBitmapControl(this), 50, 28, 286, 52);
  logo->imageName = L"Hestorn\\Sync_logo.png";

  auto label = [&](int top, const wchar_t* key) {
    auto* l = Add(background, new CWindowLessStatic(this), 25, top, 95, top + 22);
    l->staticTextColor = RGB(255, 255, 255);
    l->SetAttribute(L"LanguageKey", key, 0);
  };
  label(77, L"10003");
  siteChoice = Add(background, new CComboElementEx(this), 95, 75, 215, 97);
  siteChoice->Bind(EVT_SELCHANGE, this, &CLogin::OnSiteChosen);

  label(112, L"10001");
  userEdit = Add(background, new CWindowLessEdit(this), 95, 110, 215, 132);
  userEdit->SetText(Utf8ToWide(config->GetUserName()), false);
  userEdit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  userEdit->Invalidate();
  // Bound only after the saved name is set and its change event fired: OnUserChanged clears
  // passwordEdit, which is still null at this point.
  userEdit->Bind(EVT_TEXTCHANGED, this, &CLogin::OnUserChanged);

  label(147, L"10002");
  passwordEdit = Add(background, new CWindowLessEdit(this), 95, 145, 215, 167);
  passwordEdit->password = true;
  passwordEdit->SetText(Utf8ToWide(config->GetPassword()), false);
  passwordEdit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  passwordEdit->Invalidate();

  rememberBox = Add(background, new CWindowLessCheckBox(this), 25, 183, 175, 205);
  rememberBox->staticTextColor = RGB(255, 255, 255);
  rememberBox->SetAttribute(L"LanguageKey", L"10011", 0);
  rememberBox->state = config->GetMainInt("isrembered") > 0 ? 1 : 0;
  rememberBox->Bind(EVT_CHECKCHANGED, this, &CLogin::OnRememberChanged);

  loginButton = Add(background, new CWindowLessButton(this), 45, 225, 125, 255);
  loginButton->image = L"CommonButton.png";
  loginButton->SetAttribute(L"LanguageKey", L"10012", 0);
  loginButton->format = 5;
  loginButton->Bind(EVT_CLICK, this, &CLogin::OnLogin);

  webButton = Add(background, new CWindowLessButton(this), 175, 225, 255, 255);
  webButton->image = L"CommonButton2.png";
  webButton->SetAttribute(L"LanguageKey", L"10010", 0);
  webButton->format = 5;
  // A missing setting and an empty one both fall back to the default address.
  webButton->Bind(EVT_CLICK, this, [](CWindowLessEvent*) {
    bool found = false;
    const std::string address = CConfigDb::Instance()->GetMainValue(kWebAddressSetting, found);
    OpenUrlInBrowser(Utf8ToWide(found && !address.empty() ? address : kDefaultWebAddress));
  });

  waiting = Add(background, new CWindowLessGif(this), 100, 230, 122, 252);
  waiting->visible = false;
  waiting->SetImage(gfx::Image::CopyOf(GetSkinImage(L"waiting.png")));

  // The nextElement links form a ring: site, user, password, remember box, login button and back
  // to site. The web button is not part of it, and a control added to the ring must keep it
  // closed.
  siteChoice->nextElement = userEdit;
  userEdit->nextElement = passwordEdit;
  passwordEdit->nextElement = rememberBox;
  rememberBox->nextElement = loginButton;
  loginButton->nextElement = siteChoice;
  passwordEdit->defaultElement = loginButton;
  // Runs last so that the language keys set on the controls above are turned into texts in one
  // pass.
  RefreshElementTexts(this);
}

// Flips between 0 and 1, with any other stored value going to 0. The new language is selected
// before the message is posted, since the WM_LANGUAGE_CHANGE handler reloads the control texts and
// the window title from it.
void CLogin::OnLanguageSwitch(CWindowLessEvent*) {
  CConfigDb* config = CConfigDb::Instance();
  const int32_t was = config->GetMainInt("language");
  languageLink->SetText(was == 0 ? L"EN" : L"中文");
  const int32_t now = was == 0 ? 1 : 0;
  CLanuageHelp::Instance()->SelectLanguage(now);
  config->SetMainInt("language", now);
  PostMessageW(window, WM_LANGUAGE_CHANGE, 0, 0);
}

void CLogin::OnUserChanged(CWindowLessEvent*) {
  // A new user name never keeps the previous user's password.
  passwordEdit->SetText(L"", false);
  passwordEdit->PlaceCaret(0);
  passwordEdit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  passwordEdit->Invalidate();
}

void CLogin::OnRememberChanged(CWindowLessEvent* event) {
  // A null event counts as unchecked. SignIn stores the box's state again, so the setting matches
  // the box at that moment.
  CConfigDb::Instance()->SetMainInt("isrembered", event != nullptr && event->param1 != 0 ? 1 : 0);
}

// Stores the choice at once, so when the arriving site list refills the box, FillSiteList can find
// the same site again by its id.
void CLogin::OnSiteChosen(CWindowLessEvent*) {
  if (siteChoice->currentIndex == -1) return;
  CConfigDb* config = CConfigDb::Instance();
  const SiteInfo* site = config->FindSiteByName(WideToUtf8(siteChoice->GetText()));
  if (site == nullptr) return;
  config->SetSiteId(site->id);
  config->SetMainInt("defaultsite", site->id);
}

void CLogin::FillSiteList() {
  CConfigDb* config = CConfigDb::Instance();
  siteChoice->list->items.clear();
  // The index counts listed sites only, as unlisted ones get no row. With A unlisted, then B and
  // C, and C the configured site, current is 1, not 2. If the configured site is not listed, the
  // first row is chosen; with no rows, no selection is made.
  int count = 0, current = -1;
  for (const SiteInfo& site : config->GetSites()) {
    if (!site.listed) continue;
    siteChoice->list->AddString(Utf8ToWide(site.name));
    if (site.id == config->GetSiteId()) current = count;
    ++count;
  }
  if (count > 0) siteChoice->SetCurSel(current >= 0 ? current : 0);
}

// Enter is taken before the controls see it, so it signs in whichever control has the focus. Other
// messages go to the controls first, and the switch runs only for those they leave unhandled.
LRESULT CLogin::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg == WM_KEYDOWN && wParam == VK_RETURN) {
    OnLogin(nullptr);
    handled = true;
    return 0;
  }
  const LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
  if (handled) return r;
  switch (msg) {
    case WM_DESTROY:
      app::SetRestartFlag(false);
      PostQuitMessage(0);
      window = nullptr;
      return 0;
    case WM_CLOSE:
      // Destroying the window leads to WM_DESTROY, whose PostQuitMessage ends the message loop and
      // lets RunLogin return.
      DestroyWindow(hwnd);
      handled = true;
      return 0;
    case WM_COPYDATA: {
      // The channel between instances delivers only records of its own user and of the right size.
      const platform::CopyDataCommand* command = app::CopyDataCommandOf(lParam);
      if (command != nullptr && command->command == platform::enCmdQuit) return OnQuitCommand(handled);
      return 0;
    }
    case WM_LANGUAGE_CHANGE:
      RefreshElementTexts(this);
      SetWindowTextW(hwnd, GetUiText(app::kWindowTitleText).c_str());
      Invalidate(this);
      handled = true;
      return 0;
    case WM_LOGIN_RESULT:
      // Result 11 carries a copy of the service's text; it is not shown, only freed.
      TakeLoginErrorText(lParam);
      OnLoginRet(static_cast<int32_t>(wParam));
      handled = true;
      return 0;
    case WM_SITEINFO_OK:
    case WM_SITEINFO_FAILED: {
      // Must be set before a parked sign-in runs: ChromeLogin checks it again and would otherwise
      // park itself once more. A failed request counts as answered too, and the sites already in
      // the configuration are used.
      siteListAnswered_ = true;
      // Saved first because FillSiteList selects the configured site again and so can replace a
      // name that AutoLogin wrote into the box. It is put back only for a parked sign-in, which
      // reads that text.
      const std::wstring requested = siteChoice->GetText();
      FillSiteList();
      ShowWindow(hwnd, SW_SHOW);
      Invalidate(this);
      if (pendingSignIn_) {
        // Moved out and cleared before the call, so a later site list message does not repeat the
        // sign-in.
        auto run = std::move(pendingSignIn_);
        pendingSignIn_ = nullptr;
        if (!requested.empty()) siteChoice->SetText(requested.c_str());
        run();
      }
      handled = true;
      return 0;
    }
    default:
      return 0;
  }
}

void CLogin::StartWaiting() {
  SetTimer(waiting, CWindowLessGif::kTimerId, 100);
  waiting->visible = true;
  waiting->Invalidate();
  loginButton->enabled = false;
  loginButton->Invalidate();
}

void CLogin::StopWaiting() {
  waiting->Stop();
  loginButton->enabled = true;
  loginButton->Invalidate();
}

void CLogin::ShowSiteMissing(const std::string& site) {
  std::string text = "找不到服务器(" + site + ")配置信息.";
  // Limits the message to 99 bytes without splitting a UTF-8 character. The fixed text takes 19
  // bytes before the name and 14 after it, so a name of up to 66 bytes fits whole; a longer one
  // costs the end of the message.
  if (text.size() > 99) text.resize(Utf8BoundaryAtOrBefore(text.c_str(), 99));
  CMessageBox::Show(nullptr, Utf8ToWide(text), L"Login Error", 0);
}

// The event is not used, which is why the Enter key can pass null.
void CLogin::OnLogin(CWindowLessEvent*) {
  // The job reads the credentials from the configuration: they stay as they are until it has answered.
  if (waitingForAnswer_) return;
  if (siteChoice->currentIndex == -1) return;
  SignIn();
}

// Goes by the text of the site box, not its index, because automatic sign-ins write a name there
// without selecting a row. An unknown name stops it before the configuration or the controls are
// changed.
void CLogin::SignIn() {
  CConfigDb* config = CConfigDb::Instance();
  const std::string name = WideToUtf8(siteChoice->GetText());
  const SiteInfo* site = config->FindSiteByName(name);
  if (site == nullptr) {
    ShowSiteMissing(name);
    return;
  }
  config->SetSiteId(site->id);
  config->SetMainInt("defaultsite", site->id);
  config->SelectSite(name);
  // The fields overwrite the stored credentials, so a caller must fill them before calling SignIn.
  config->SetUserName(WideToUtf8(WithoutLineBreaks(userEdit->GetText())));
  config->SetPassword(WideToUtf8(WithoutLineBreaks(passwordEdit->GetText())));
  config->SetMainInt("isrembered", rememberBox->state != 0 ? 1 : 0);
  StartWaiting();
  LOG4("siteId=%d", config->GetSiteId());
  // The answer reaches OnLoginRet through this window's messages, so the flag is set here before
  // it can be cleared there. On false no answer will come, and the controls are restored at once.
  waitingForAnswer_ = CRemoteControlMgr::Instance()->StartLogin(window);
  if (!waitingForAnswer_) {
    // No job could start (none may run yet): the user can try again.
    LOG4("the sign-in could not be started");
    StopWaiting();
  }
  config->LoadHostIni();
}

void CLogin::OnLoginRet(int32_t code) {
  waitingForAnswer_ = false;
  loginButton->enabled = true;
  loginButton->Invalidate();
  // The job has posted its one answer; it is taken back from the pool and kept by its holder for the
  // next attempt.
  CRemoteControlMgr* remote = CRemoteControlMgr::Instance();
  // The result code does not tell which of the two jobs ran, so both are taken back; either
  // pointer may be null.
  for (CThreadJob* job : {static_cast<CThreadJob*>(remote->FramedJob()), static_cast<CThreadJob*>(remote->HttpJob())}) {
    if (job != nullptr && CThreadPoolHelp::Exists()) CThreadPoolHelp::Instance()->RemoveJob(job);
  }
  if (code == 0) {
    waiting->Stop();
    // Set before the close is posted, as RunLogin returns this value once the loop has ended. It
    // stays 0 when the user closes the window without signing in.
    loginResult = 1;
    CConfigDb::Instance()->SaveConfig();
    PostMessageW(window, WM_CLOSE, 0, 0);
    return;
  }
  ResultText result;
  if (!TextOfResult(code, &result)) return;
  waiting->Stop();
  const std::wstring text = GetUiText(result.text);
  CMessageBox::Show(window, text, GetUiText(10013), MBF_WARNING);
  if (code == 2) platform::OutputDebugString(text);
  if (result.logged) CORVANE_LOGW(4, L"loginError:%ls", text.c_str());
}

void CLogin::AutoLogin(const std::wstring& platform, const std::wstring& user, const std::wstring& password,
                       const std::wstring& loginType, const std::wstring& openId) {
  // The user name must come before the password: its change event runs OnUserChanged, which
  // empties the password field.
  userEdit->SetText(user, false);
  userEdit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  userEdit->Invalidate();
  passwordEdit->SetText(password, false);
  passwordEdit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  passwordEdit->Invalidate();
  siteChoice->SetText(platform.c_str());
  CConfigDb* config = CConfigDb::Instance();
  config->SetLoginType(WideToUtf8(loginType));
  config->SetOpenId(WideToUtf8(openId));
  if (!siteListAnswered_) {
    // Only the last step is parked, because the fields and the login type are already filled in. A
    // later request replaces the parked one, so at most one runs.
    pendingSignIn_ = [this] { SignIn(); };
    return;
  }
  if (waitingForAnswer_) return;
  SignIn();
}

void CLogin::ChromeLogin(const std::string& platform, const std::string& userId) {
  if (!siteListAnswered_) {
    // Captures the strings by value: RunLogin passes temporaries that are gone by the time the
    // site list arrives. The whole method is repeated, so the site is looked up in the answered
    // list.
    pendingSignIn_ = [this, platform, userId] { ChromeLogin(platform, userId); };
    return;
  }
  CConfigDb* config = CConfigDb::Instance();
  const SiteInfo* site = config->FindSiteByName(platform);
  if (site == nullptr) {
    ShowSiteMissing(platform);
    return;
  }
  config->SetSiteId(site->id);
  config->SetMainInt("defaultsite", site->id);
  config->SelectSite(platform);
  // The page names only a user id: it signs in only the user whose stored credentials are that id's,
  // and through the service like any sign-in.
  const std::string user = config->GetUserName();
  const std::string password = config->GetPassword();
  // The id of the stored user: this process's last sign-in, else the saved one.
  std::string storedId = config->GetLoginUserIdText();
  if (storedId.empty()) storedId = config->GetSavedUserId();
  // An empty userId is refused explicitly, since it would otherwise equal an empty storedId when
  // no id is known.
  if (userId.empty() || userId != storedId || user.empty() || password.empty()) {
    LOG4("a browser request for a user without stored credentials was refused");
    return;
  }
  // SignIn writes the fields back to the configuration, so they must hold the stored credentials;
  // whatever else they held would replace them.
  userEdit->SetText(Utf8ToWide(user), false);
  passwordEdit->SetText(Utf8ToWide(password), false);
  siteChoice->SetText(Utf8ToWide(platform).c_str());
  if (waitingForAnswer_) return;
  SignIn();
}

// Closes by a posted WM_CLOSE, so this handler returns before the window is destroyed.
LRESULT CLogin::OnQuitCommand(bool& handled) {
  app::CAppInstance::Get().CloseInstance();
  PostMessageW(window, WM_CLOSE, 0, 0);
  handled = true;
  return 0;
}

namespace app {

// The browser request is tested first and is the one case that starts with a hidden window. If
// Create fails, the loop is skipped and the result is 0.
int32_t RunLogin(CAppInstance& instance) {
  CLogin login;
  const WebRequest& request = instance.Request();
  if (instance.IsBrowserRequest()) {
    if (login.Create(false)) {
      login.ChromeLogin(WideToUtf8(request.platform), WideToUtf8(request.userId));
      instance.RunMessageLoop();
    }
  } else if (instance.IsWebRequest()) {
    if (login.Create(true)) {
      login.AutoLogin(request.platform, request.user, request.password, request.loginType, request.openId);
      instance.RunMessageLoop();
    }
  } else if (login.Create(true)) {
    instance.RunMessageLoop();
  }
  return login.loginResult;
}

}  // namespace app
