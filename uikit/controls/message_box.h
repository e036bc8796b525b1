#pragma once
// The skinned message box: a small layered window with a framed background, the program icon, a
// caption, the message, an optional warning sign and check box, and one or two buttons; two variants
// show an input field or a scrolling text instead. It runs its own modal loop with the owner disabled
// and returns which button closed it.
//
// The box's loop ends on a flag of its own that closing the box sets, not on a quit message: a quit
// would also end the owner's loop. A quit that reaches the box's loop from elsewhere ends the box and
// is passed on to the loop beneath it.
#include <string>

#include "uikit/controls/button.h"
#include "uikit/controls/edit.h"
#include "uikit/controls/static_scrollbar.h"
#include "uikit/draw_helpers.h"
#include "uikit/window_host.h"

constexpr int32_t MBF_OKCANCEL = 1;
constexpr int32_t MBF_OKCANCEL_ALT = 4;
constexpr int32_t MBF_WARNING = 0x10;

class CMessageBox : public CWindowLessContainerImp {
 public:
  static constexpr const wchar_t* kClassName = L"MessageBoxEx";
  static constexpr size_t kInputBufferSize = 260;

  explicit CMessageBox(HWND owner);
  ~CMessageBox() override;

  // 1 when closed with the OK button, 0 otherwise. Width and height count only when above 0.
  static int Show(HWND owner, const std::wstring& text, const std::wstring& caption, int32_t flags,
                  const std::wstring& firstButtonText = L"", int width = 0, int height = 0, bool* checkResult = nullptr);
  // The edit's text is copied into result (at most 259 characters) however the box was closed.
  static int ShowInput(wchar_t result[kInputBufferSize], HWND owner, const std::wstring& initialText,
                       const std::wstring& prompt, const std::wstring& caption);
  static int ShowScrollText(HWND owner, const std::wstring& text, const std::wstring& heading);

  int DoModal();

  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  // Runs while the box is shown, before its loop (tests drive the box from here).
  static void SetShownHook(void (*hook)(CMessageBox* box));

  CWindowLessButton* firstButton = nullptr;
  CWindowLessButton* secondButton = nullptr;
  CWindowLessEdit* inputEdit = nullptr;
  HWND window = nullptr;
  CMemoryDib surface;
  bool built = false;
  HWND owner = nullptr;
  int32_t width = 350;
  int32_t height = 150;
  std::wstring text;
  std::wstring caption;
  int32_t flags = 0;
  gfx::Image* iconImage = nullptr;  // owned
  std::wstring inputText;
  bool inputMode = false;
  bool scrollMode = false;
  std::wstring firstButtonText;
  bool* checkResult = nullptr;
  CWindowLessCheckBox* checkBox = nullptr;
  CWindowLessStaticScrollbar* scrollText = nullptr;
  CWindowLessStatic* messageText = nullptr;
  CWindowLessButton* closeButton = nullptr;
  int32_t result = 0;

 private:
  bool CreateBoxWindow();
  void BuildControls();
  CWindowLessButton* AddButton(CWindowLessElement* parent, int l, int t, int r, int b, const wchar_t* image);

  bool closed_ = false;
};
