/*
 * Builds and runs a skinned modal box. The static Show functions fill the fields of a box on the
 * stack and call DoModal, which creates the window, builds the controls from those fields and
 * pumps messages until closed_ is set. Button clicks and keys write the answer to result and post
 * WM_CLOSE; HandleMessage turns that message into closed_, and DoModal then restores the owner and
 * returns result. Every field that shapes the layout must therefore be set before DoModal.
 */
#include "uikit/controls/message_box.h"

#include <algorithm>

#include "foundation/system/shell_ui.h"
#include "uikit/controls/image_controls.h"
#include "uikit/resources/program_icon.h"

namespace {
void (*g_shownHook)(CMessageBox*) = nullptr;
}

void CMessageBox::SetShownHook(void (*hook)(CMessageBox*)) { g_shownHook = hook; }

CMessageBox::CMessageBox(HWND o) : owner(o) {}

CMessageBox::~CMessageBox() {
  // The default WM_CLOSE handling may already have destroyed the window, so the handle is checked
  // before use.
  if (window != nullptr && IsWindow(window)) DestroyWindow(window);
  delete iconImage;
}

int CMessageBox::Show(HWND owner, const std::wstring& text, const std::wstring& caption, int32_t flags,
                      const std::wstring& firstButtonText, int width, int height, bool* checkResult) {
  CMessageBox box(owner);
  box.text = text;
  box.caption = caption;
  box.flags = flags;
  box.firstButtonText = firstButtonText;
  if (width > 0) box.width = width;
  if (height > 0) box.height = height;
  box.checkResult = checkResult;
  return box.DoModal();
}

int CMessageBox::ShowInput(wchar_t out[kInputBufferSize], HWND owner, const std::wstring& initialText,
                           const std::wstring& prompt, const std::wstring& caption) {
  CMessageBox box(owner);
  box.flags = MBF_OKCANCEL;
  box.inputMode = true;
  box.inputText = initialText;
  box.text = prompt;
  box.caption = caption;
  const int r = box.DoModal();
  if (out != nullptr) {
    // inputEdit is created in BuildControls, so it is still null when the window could not be
    // created; the caller then gets the initial text back.
    const std::wstring typed = box.inputEdit ? box.inputEdit->GetText() : initialText;
    // One place is kept for the terminator: 300 typed characters are cut to 259 and the zero goes
    // to out[259].
    const size_t n = std::min(typed.size(), kInputBufferSize - 1);
    std::copy(typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(n), out);
    out[n] = L'\0';
  }
  return r;
}

int CMessageBox::ShowScrollText(HWND owner, const std::wstring& longText, const std::wstring& heading) {
  CMessageBox box(owner);
  box.scrollMode = true;
  // Scroll mode reuses inputText for the long body, while text becomes the heading that
  // BuildControls moves above it.
  box.inputText = longText;
  box.text = heading;
  box.width = 400;
  box.height = 300;
  return box.DoModal();
}

int CMessageBox::DoModal() {
  if (owner) EnableWindow(owner, false);
  if (!CreateBoxWindow()) {
    // Nothing could close a box without a window: give the owner back at once.
    if (owner) EnableWindow(owner, true);
    return result;
  }
  CenterWindow(window, owner);
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  if (inputMode && inputEdit) SetFocus(inputEdit);
  // A hook that closes the box leaves closed_ set, and the loop below is then never entered.
  if (g_shownHook) g_shownHook(this);
  // The box's own loop: it ends when the box is closed. A quit meant for the loops beneath ends the box
  // as well and is posted again for them.
  bool quitSeen = false;
  int quitCode = 0;
  MSG msg;
  while (!closed_) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) {
      quitSeen = true;
      quitCode = static_cast<int>(msg.wParam);
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (window && IsWindow(window)) ShowWindow(window, SW_HIDE);
  if (owner) {
    // WM_CLOSE has already enabled the owner, but a box ended by a quit or by a bare WM_DESTROY
    // did not pass through that case.
    EnableWindow(owner, true);
    SetForegroundWindow(owner);
  }
  // Written only when the check box was built; the early return above leaves the caller's flag
  // untouched when there was no window.
  if (checkResult && checkBox) *checkResult = checkBox->state == 0;
  if (window && IsWindow(window)) DestroyWindow(window);
  window = nullptr;
  if (quitSeen) PostQuitMessage(quitCode);
  return result;
}

bool CMessageBox::CreateBoxWindow() {
  built = false;
  closed_ = false;
  RegisterWindowClass(kClassName);
  if (iconImage == nullptr) iconImage = CopyProgramIconImage();
  // Starts as the whole screen, which stays in force if the work area query fails.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // In a work area of 1920 by 1040 a box of 350 by 150 starts at 785, 445; DoModal calls
  // CenterWindow before showing it.
  const int x = (work.right - work.left - width) / 2, y = (work.bottom - work.top - height) / 2;
  window = CreateHostWindow(kClassName, L"", WS_EX_LAYERED | WS_EX_TOOLWINDOW, WS_POPUP | WS_CHILD, x, y, width, height,
                            owner);
  if (window == nullptr) return false;
  // The controls come before the first Redraw, so that the layered window has its content by the
  // time DoModal shows it.
  BuildControls();
  Redraw(nullptr);
  return true;
}

// Takes edges and gives SetPos a size: with W at 350 the close mark's 316, 5, 346, 35 becomes a 30
// by 30 button at 316, 5.
CWindowLessButton* CMessageBox::AddButton(CWindowLessElement* parent, int l, int t, int r, int b, const wchar_t* image) {
  auto* button = new CWindowLessButton(this);
  button->SetPos(l, t, r - l, b - t);
  button->image = image;
  parent->AddChild(button);
  return button;
}

// Lays out everything for the current width, height, flags and mode. The order matters: the check
// box and the edit are made before the buttons, because the two-button branch moves the one and
// links the other to firstButton.
void CMessageBox::BuildControls() {
  if (built) return;
  built = true;
  const int W = width, H = height;
  auto* background = new CWindowLessBitmapControlCut(this);
  background->imageName = L"CommonDialog.png";
  background->SetPos(0, 0, W, H);
  AddChild(background);

  auto* icon = new CWindowLessBitmapControl(this);
  icon->SetPos(10, 10, 16, 16);
  icon->fillType = 3;
  // The control gets a copy because the box deletes iconImage in its own destructor.
  icon->ownImage = iconImage ? gfx::Image::CopyOf(iconImage) : nullptr;
  background->AddChild(icon);

  closeButton = AddButton(background, W - 34, 5, W - 4, 35, L"close.png");
  closeButton->SetAttribute(L"LanguageKeyTip", L"10006", 0);
  // Posted rather than sent, so that the click is finished before the window goes. result is not
  // touched, so closing this way returns 0.
  closeButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { PostMessageW(window, WM_CLOSE, 0, 0); });

  auto* captionText = new CWindowLessStaticDrag(this);
  captionText->SetPos(30, 5, std::max(W - 20, 0), 26);
  captionText->staticTextColor = 0xFEFEFE;
  captionText->SetText(caption.c_str());
  background->AddChild(captionText);

  // Left edge shared by the message, the check box and the input. With a warning sign, which ends
  // at 17 + 40 = 57, it moves to 67.
  int x = 17;
  const bool warning = (flags & MBF_WARNING) != 0;
  if (warning) {
    auto* sign = new CWindowLessBitmapControl(this);
    sign->SetPos(17, 45, 40, 40);
    sign->fillType = 3;
    sign->imageName = L"mbicon\\warning.png";
    background->AddChild(sign);
    x = 67;
  }

  messageText = new CWindowLessStaticDrag(this);
  messageText->staticTextColor = 0xFFFFFF;
  messageText->format = 0;
  messageText->singleLine = false;
  messageText->SetText(text.c_str());
  // A short message without a sign sits lower, beside where a sign would be centred.
  const bool shortText = !warning && !inputMode && messageText->MeasureText().cx < W;
  messageText->SetPos(x, shortText ? 59 : 49, std::max(W - x, 0), 60);
  background->AddChild(messageText);

  if (checkResult != nullptr) {
    checkBox = new CWindowLessCheckBox(this);
    checkBox->SetPos(x, H - 72, 150, 22);
    checkBox->SetAttribute(L"LanguageKey", L"10192", 0);
    background->AddChild(checkBox);
  }

  if (inputMode) {
    inputEdit = new CWindowLessEdit(this);
    background->AddChild(inputEdit);
    inputEdit->SetPos(x, 70, std::max(W - x - 10, 0), 22);
    inputEdit->SetText(inputText, false);
    // The name part of a path is selected.
    const size_t slash = inputText.rfind(L'\\');
    // In C:\dir\a.txt the last backslash has index 6, so the selection starts at 7; without a
    // backslash it starts at 0.
    inputEdit->selStart = slash == std::wstring::npos ? 0 : static_cast<int32_t>(slash + 1);
  }

  // Either flag gives two buttons, and the alternative one only changes their language keys. The
  // warning bit is independent: 0x11 means two buttons and the sign.
  const bool okCancel = (flags & (MBF_OKCANCEL | MBF_OKCANCEL_ALT)) != 0;
  const bool alt = (flags & MBF_OKCANCEL_ALT) != 0;
  // This branch makes no buttons, so firstButton stays null and the box can only return 0.
  if (scrollMode) {
    scrollText = new CWindowLessStaticScrollbar(this);
    background->AddChild(scrollText);
    scrollText->SetPos(20, 50, std::max(W - 40, 0), H - 70);
    scrollText->SetText(inputText);
    messageText->SetPos(20, 30, std::max(W - 40, 0), 22);
  } else if (!okCancel) {
    // Centred, 80 by 30: in a box of 350 by 150 it spans 135 to 215 across and 108 to 138 down.
    firstButton = AddButton(background, (W - 80) / 2, H - 42, (W - 80) / 2 + 80, H - 12, L"CommonButton.png");
    if (firstButtonText.empty()) firstButton->SetAttribute(L"LanguageKey", L"10004", 0);
    else firstButton->text = firstButtonText;
    firstButton->format = 5;
    firstButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) {
      result = 1;
      PostMessageW(window, WM_CLOSE, 0, 0);
    });
  } else {
    firstButton = AddButton(background, W - 140, H - 34, W - 80, H - 10, L"CommonButton.png");
    if (firstButtonText.empty()) firstButton->SetAttribute(L"LanguageKey", alt ? L"100041" : L"10004", 0);
    else firstButton->text = firstButtonText;
    firstButton->format = 5;
    firstButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) {
      result = 1;
      PostMessageW(window, WM_CLOSE, 0, 0);
    });
    secondButton = AddButton(background, W - 70, H - 34, W - 10, H - 10, L"CommonButton.png");
    secondButton->SetAttribute(L"LanguageKey", alt ? L"100051" : L"10005", 0);
    secondButton->format = 5;
    secondButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) {
      result = 0;
      PostMessageW(window, WM_CLOSE, 0, 0);
    });
    // Moves from above the buttons into their row, at the free left side.
    if (checkBox) checkBox->SetPos(20, H - 34, 150, 22);
    // Enter in the box's edit answers as OK does.
    if (inputEdit) inputEdit->defaultElement = firstButton;
  }

  // A local struct lets the walk call itself. It notifies each element before that element's
  // children, and skips the box it starts from.
  struct Walk {
    static void Run(CWindowLessElement* e) {
      for (CWindowLessElement* c : e->children) {
        c->OnLanguageChanged();
        Run(c);
      }
    }
  };
  // Enter in the input's edit is the OK button's.
  if (inputEdit != nullptr) inputEdit->defaultElement = firstButton;
  Walk::Run(this);
  // The language pass must not lose a text given directly.
  if (!firstButtonText.empty() && firstButton) firstButton->text = firstButtonText;
}

LRESULT CMessageBox::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // The child controls see each message first, and one they handle never reaches the switch. The
  // switch itself leaves handled as it is.
  LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
  if (handled) return r;
  switch (msg) {
    case WM_DESTROY:
      // Covers a window destroyed without WM_CLOSE, for example together with its owner; the loop
      // in DoModal would otherwise keep waiting.
      closed_ = true;
      return 0;
    case WM_CLOSE:
      // Left unhandled: the default handling destroys the window.
      if (owner) EnableWindow(owner, true);
      closed_ = true;
      return 0;
    case WM_KEYDOWN:
      // Enter answers with the first button, Escape as the close mark does.
      if (wParam == VK_RETURN && firstButton != nullptr) result = 1;
      if (wParam == VK_RETURN || wParam == VK_ESCAPE) PostMessageW(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_ACTIVATE:
      SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
      return 0;
    default: return 0;
  }
}
