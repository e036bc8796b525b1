/*
 * Builds the settings window and its controls on construction, then steers it from HandleMessage.
 * A tab click marks the button in the strip and fires an event carrying the tab number, which
 * ShowPage turns into the visibility of the page with that number. OK, Cancel, Esc and a language
 * change end in Close, which posts WM_DESTROY_SELF; the resulting WM_DESTROY clears the handle,
 * and the destructor uses that to tell whether a window is still left to destroy.
 */
#include "app/settings/config_set_wnd.h"

#include "app/entry/app_instance.h"
#include "app/login/login_window.h"
#include "app/main_window/main_window.h"
#include "core/messages/window_messages.h"
#include "core/speedtest/test_speed_manager.h"
#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"

namespace {

constexpr COLORREF kLightText = RGB(248, 248, 248);
constexpr gfx::ARGB kStripColor = 0xFF2C2C2C;
// The plain tab's dark grey barely differs from the strip; the selected tab takes the blue of the main
// window's selected tab instead.
constexpr gfx::ARGB kSelectedTabColor = 0xFF3B7BC1;

// Takes edges, while SetPos takes a size: 137, 47, 627, 377 becomes a 490 x 330 element at (137,
// 47).
template <typename T>
T* Add(CWindowLessElement* parent, T* element, int l, int t, int r, int b) {
  element->SetPos(l, t, r - l, b - t);
  parent->AddChild(element);
  return element;
}

// The buttons share one row and a width of 83, so the caller's left edges must leave room: 427
// ends at 510 and the next begins at 527.
CWindowLessButton* DialogButton(CConfigSetWnd* w, CWindowLessElement* parent, int left, const wchar_t* key) {
  auto* b = Add(parent, new CWindowLessButton(w), left, 378, left + 83, 409);
  b->image = L"CommonButton.png";
  b->SetAttribute(L"LanguageKey", key, 0);
  b->format = kFormatCenter | kFormatVCenter;
  b->Invalidate();
  return b;
}

}  // namespace

// ---- tab strip --------------------------------------------------------------------------------------

CConfigSetTableControl::CConfigSetTableControl(CWindowLessContainer* c) : CWindowLessElement(c) {
  // n is captured by value, so each button keeps reporting its own number after the loop; the
  // array index is one less.
  for (int n = 1; n <= 3; ++n) {
    auto* tab = new CWindowLessTabButton(c);
    tab->staticTextColor = kLightText;
    tab->selectedFill = kSelectedTabColor;
    tab->Bind(EVT_CLICK, this, [this, n](CWindowLessEvent*) { SelectTab(n); });
    tabs[n - 1] = tab;
    AddChild(tab);
  }
}

void CConfigSetTableControl::Layout(int height) {
  SetPos(2, 47, 136, std::max(height, 0));
  // The tabs keep their height of 40 whatever the strip gets, with tops at 0, 40 and 80.
  for (int i = 0; i < 3; ++i) tabs[i]->SetPos(0, 40 * i, 136, 40);
}

void CConfigSetTableControl::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  g->FillRectangle(gfx::SolidBrush(kStripColor), gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
}

void CConfigSetTableControl::OnLanguageChanged() {
  const int32_t texts[3] = {10151, 10074, 10301};
  for (int i = 0; i < 3; ++i) {
    tabs[i]->SetText(GetUiText(texts[i]).c_str());
    // Copied after SetText, so that baseText follows the new language too.
    tabs[i]->baseText = tabs[i]->text;
  }
  if (container) container->Invalidate(this);
}

// Fires even when the tab is already selected, which lets InitUI bring up the first page through
// the same path as a click. A number outside 1 to 3 leaves no tab marked, and ShowPage then keeps
// the current page.
void CConfigSetTableControl::SelectTab(int n) {
  for (int i = 0; i < 3; ++i) {
    tabs[i]->selected = i + 1 == n;
    tabs[i]->Invalidate();
  }
  FireEvent(EVT_CONFIG_TAB_SELECTED, n, 0);
}

// ---- window -----------------------------------------------------------------------------------------

CConfigSetWnd::CConfigSetWnd(CMainWindow* o) : owner(o) {
  // The class must be registered before Create asks for a window of it. If creation fails, window
  // stays null and IsOpen answers false.
  RegisterWndClass();
  Create();
}

CConfigSetWnd::~CConfigSetWnd() {
  if (agentPage != nullptr && agentPage->testing && CTestSpeedManager::Exists()) {
    CTestSpeedManager::Instance()->CancelTestSpeed();
    CTestSpeedManager::Instance()->SetTargetWindow(nullptr);
  }
  // Covers an owner that deletes the object before the posted destruction has been handled.
  // DestroyWindow sends WM_DESTROY before it returns, so the handler still runs on live members.
  if (window != nullptr && IsWindow(window)) DestroyWindow(window);
}

bool CConfigSetWnd::RegisterWndClass() { return RegisterWindowClass(kClassName); }

bool CConfigSetWnd::Create() {
  window = CreateHostWindow(kClassName, L"", WS_EX_LAYERED | WS_EX_TOOLWINDOW, WS_POPUP, 100, 100, kWidth, kHeight,
                            nullptr);
  // Without a window no controls are built and the page pointers stay null, which is the case the
  // null tests in the handlers cover.
  if (window == nullptr) {
    LOG4("CreateWindow failed.");
    return false;
  }
  InitUI();
  Invalidate(nullptr);
  return true;
}

void CConfigSetWnd::InitUI() {
  background = Add(this, new CWindowLessBitmapControlCut(this), 0, 0, kWidth, kHeight);
  background->imageName = L"CommonDialog3.png";
  background->hitTestable = false;

  closeButton = Add(background, new CWindowLessButton(this), 592, 4, 622, 34);
  closeButton->image = L"close.png";
  closeButton->SetAttribute(L"LanguageKeyTip", L"10006", 0);
  closeButton->Bind(EVT_CLICK, this, &CConfigSetWnd::OnCancel);

  title = Add(background, new CWindowLessStatic(this), 7, 7, 137, 47);
  title->staticTextColor = kLightText;
  title->SetAttribute(L"LanguageKey", L"10124", 0);
  title->fontSize = 12;
  title->hitTestable = false;

  tabStrip = new CConfigSetTableControl(this);
  background->AddChild(tabStrip);
  // From its top at 47 the strip reaches down to 418, two pixels short of the window's height.
  tabStrip->Layout(371);
  tabStrip->Bind(EVT_CONFIG_TAB_SELECTED, this, &CConfigSetWnd::OnTabSelected);

  agentPage = new CAgentSetPage(this);
  background->AddChild(agentPage);
  // 490 x 330 is the size the other two pages get from their edges, so the three cover the same
  // area.
  agentPage->Layout(490, 330);
  taskPage = Add(background, new CTransferTaskSetPage(this), 137, 47, 627, 377);
  pathPage = Add(background, new CTransferPathSetPage(this), 137, 47, 627, 377);

  okButton = DialogButton(this, background, 427, L"10004");
  okButton->Bind(EVT_CLICK, this, &CConfigSetWnd::OnOK);
  cancelButton = DialogButton(this, background, 527, L"10005");
  cancelButton->Bind(EVT_CLICK, this, &CConfigSetWnd::OnCancel);

  agentPage->SetVisible(true);
  taskPage->SetVisible(false);
  pathPage->SetVisible(false);
  // Needs the event bound and the pages created, since it runs through to ShowPage at once. The
  // texts are refreshed last because the walk reaches just the controls already in the tree.
  tabStrip->SelectTab(1);
  RefreshElementTexts(this);
}

// Walks the tree depth first, a parent before its children; the element passed in is not notified
// itself.
void CConfigSetWnd::RefreshElementTexts(CWindowLessElement* element) {
  if (element == nullptr) return;
  for (CWindowLessElement* child : element->children) {
    child->OnLanguageChanged();
    RefreshElementTexts(child);
  }
}

// Turns false as soon as Close has run, although the handle lives on until the posted message
// arrives. A created window that has not been shown yet counts as open.
bool CConfigSetWnd::IsOpen() const { return window != nullptr && IsWindow(window) && !closing_; }

LRESULT CConfigSetWnd::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // The controls get the message first and may call Close from a click; the window still exists
  // afterwards because its destruction is merely posted.
  DispatchMessage(hwnd, msg, wParam, lParam, handled);
  switch (msg) {
    case WM_SIZE:
      if (LOWORD(lParam) != 0 && HIWORD(lParam) != 0) Invalidate(nullptr);
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) Close();
      return 0;
    case WM_LANGUAGE_CHANGE:
      OnLanguageChange();
      handled = true;
      return 0;
    // lParam carries a record that must be freed exactly once: the page does it when there is one,
    // otherwise it is deleted here. Don't touch item after handing it over.
    case WM_TESTSPEED_PROGRESS: {
      auto* item = reinterpret_cast<_UIMsgItem*>(lParam);
      handled = true;
      if (agentPage != nullptr) return agentPage->OnTestSpeedProgress(wParam, item);
      delete item;
      return 0;
    }
    case WM_CONFIG_QUIT:
      PostMessageW(mainWindowHandle, WM_APP_QUIT, 0, 0);
      handled = true;
      return 0;
    // DestroyWindow re-enters this function with WM_DESTROY, which clears window. The object
    // itself stays until its owner deletes it.
    case WM_DESTROY_SELF:
      handled = true;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      window = nullptr;
      return 0;
    default: return 0;
  }
}

void CConfigSetWnd::Close() {
  if (agentPage != nullptr && agentPage->testing && CTestSpeedManager::Exists()) {
    CTestSpeedManager::Instance()->CancelTestSpeed();
    agentPage->testing = false;
  }
  // What the test still posts goes nowhere instead of to a window that is gone.
  if (CTestSpeedManager::Exists()) CTestSpeedManager::Instance()->SetTargetWindow(nullptr);
  visible = false;
  // A second call stops here, so the destruction is posted once.
  if (window == nullptr || closing_) return;
  closing_ = true;
  ShowWindow(window, SW_HIDE);
  PostMessageW(window, WM_DESTROY_SELF, 0, 0);
}

void CConfigSetWnd::OnCancel(CWindowLessEvent*) { Close(); }

void CConfigSetWnd::OnLanguageChange() {
  if (owner != nullptr) PostMessageW(owner->GetHwnd(), WM_LANGUAGE_CHANGE, 0, 0);
  Close();
}

void CConfigSetWnd::OnTabSelected(CWindowLessEvent* event) { ShowPage(static_cast<int>(event->param1)); }

void CConfigSetWnd::ShowPage(int n) {
  if (n < 1 || n > 3) return;
  CWindowLessElement* pages[3] = {agentPage, taskPage, pathPage};
  // Exactly one page ends up visible: for n = 2 the task page is shown and the other two are
  // hidden.
  for (int i = 0; i < 3; ++i)
    if (pages[i] != nullptr) pages[i]->SetVisible(i + 1 == n);
}

void CConfigSetWnd::OnOK(CWindowLessEvent*) {
  if (taskPage != nullptr) taskPage->Save();
  // Just the path page's answer and a declined line change can keep the window open; the task page
  // is stored by then in either case. SaveConfig has to follow all three, or it would miss what a
  // later page stores.
  const bool ok = pathPage != nullptr && pathPage->Save();
  const int32_t r = agentPage != nullptr ? agentPage->Save() : CAgentSetPage::kUnchanged;
  // What the pages stored is written now: a program killed later in this session keeps it.
  if (!CConfigDb::Instance()->SaveConfig()) LOG4("settings could not be written to the configuration file");
  if (ok && r != CAgentSetPage::kDeclined) Close();
  CMainWindow* main = CMainWindow::Current();
  if (r == CAgentSetPage::kRestart && main != nullptr && main->window != nullptr && IsWindow(main->window)) {
    LOG4("transfer line changed: restarting");
    main->Destroy();
    app::SetRestartFlag(true);
  }
}
