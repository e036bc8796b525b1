#pragma once
// The settings window: a borderless layered window of 627 x 420 that the main window opens from its
// settings button, with a vertical tab strip on the left and three pages sharing the area on the
// right (transfer line with the speed test, tasks, transfer path). OK saves the pages in a fixed order,
// writes what they stored to the configuration file and closes the window; a confirmed change of engine or line also ends the main window and sets the
// restart flag, so that the program starts again on the new line in the same process. Cancel, the
// close button and Esc close it without saving. While it is open it relays the speed test's progress
// to the transfer-line page.
//
// The window never goes away inside one of its own handlers: closing hides it at once and posts the
// destruction to itself, and the object is deleted only by its owner outside the window's handlers. A
// speed test started from the page is cancelled on every way of closing, and the speed test's target is
// cleared, so nothing is posted to a window that is gone.
#include <cstdint>

#include "app/settings/agent_set_page.h"
#include "app/settings/transfer_pages.h"
#include "uikit/controls/button.h"
#include "uikit/controls/image_controls.h"
#include "uikit/draw_helpers.h"
#include "uikit/window_host.h"

class CMainWindow;

constexpr UINT WM_CONFIG_QUIT = WM_USER + 1116;
constexpr UINT WM_DESTROY_SELF = WM_APP + 0x69;
// The tab strip's tab-selected event: param1 the tab, 1 to 3.
constexpr int32_t EVT_CONFIG_TAB_SELECTED = 0x17;

class CConfigSetTableControl : public CWindowLessElement {
 public:
  explicit CConfigSetTableControl(CWindowLessContainer* container);
  void Draw(gfx::Graphics* graphics) override;
  void OnLanguageChanged() override;

  // Negative heights count as 0.
  void Layout(int height);
  void SelectTab(int n);

  CWindowLessTabButton* tabs[3] = {};
};

class CConfigSetWnd : public CWindowLessContainerImp {
 public:
  static constexpr const wchar_t* kClassName = L"Hestorn_ConfigSetWnd";
  static constexpr int kWidth = 627;
  static constexpr int kHeight = 420;

  // Creates the window, hidden; the main window shows it.
  explicit CConfigSetWnd(CMainWindow* owner);
  ~CConfigSetWnd() override;

  static bool RegisterWndClass();
  bool Create();
  void InitUI();
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }

  void OnOK(CWindowLessEvent* event);
  void OnCancel(CWindowLessEvent* event);
  void OnLanguageChange();
  void OnTabSelected(CWindowLessEvent* event);
  void ShowPage(int n);
  void RefreshElementTexts(CWindowLessElement* element);

  // The window exists and is not on its way out: the main window shows this one again.
  bool IsOpen() const;

  HWND window = nullptr;
  HWND mainWindowHandle = nullptr;
  CMemoryDib surface;
  CMainWindow* owner = nullptr;
  CAgentSetPage* agentPage = nullptr;
  CTransferTaskSetPage* taskPage = nullptr;
  CTransferPathSetPage* pathPage = nullptr;
  CConfigSetTableControl* tabStrip = nullptr;
  CWindowLessBitmapControlCut* background = nullptr;
  CWindowLessButton* closeButton = nullptr;
  CWindowLessStatic* title = nullptr;
  CWindowLessButton* okButton = nullptr;
  CWindowLessButton* cancelButton = nullptr;

 private:
  // Stops the page's speed test, hides the window and posts its destruction.
  void Close();
  bool closing_ = false;
};
