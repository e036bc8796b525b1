/*
 * Runs message boxes over a headless owner window and checks their buttons, layout, results and
 * the state they leave the owner in. Showing a box blocks in a message loop, so a test puts its
 * checks and clicks into g_onShown beforehand, and the shown hook calls it with the box. That
 * callback has to bring about the end of the box, by a click, a close message or a quit, or the
 * call does not return. Interface texts are replaced by T plus their number, so a caption tells
 * which text was asked for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "uikit/controls/message_box.h"
#include "uikit/tests/test_window.h"
#include "uikit/window_helpers.h"

using namespace platform::ui;

namespace {

// Tests swap this callback while the hook stays the same. It often captures a test's local
// variables by reference, so TearDown empties it.
std::function<void(CMessageBox*)> g_onShown;
void OnShown(CMessageBox* box) {
  if (g_onShown) g_onShown(box);
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::Install();
    InstallWindowHelpers();
    SetUiTextSource([](int32_t n) { return L"T" + std::to_wstring(n); });
    owner_ = std::make_unique<CTestWindow>();
    ASSERT_TRUE(owner_->Create(200, 200, 600, 400));
    ShowWindow(owner_->GetHwnd(), SW_SHOW);
    CMessageBox::SetShownHook(OnShown);
    headless::PumpPending();
  }
  void TearDown() override {
    g_onShown = nullptr;
    CMessageBox::SetShownHook(nullptr);
    SetUiTextSource(nullptr);
    HWND h = owner_->GetHwnd();
    owner_.reset();
    if (IsWindow(h)) DestroyWindow(h);
    // Empties the queue, a quit request included, so nothing left over reaches the next test.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
  }
  // Clicks the middle of an element of the shown box.
  static void ClickOn(CMessageBox* box, CWindowLessElement* e) {
    const RECT r = e->GetAbsoluteRect();
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    headless::MouseMove(box->GetHwnd(), x, y);
    headless::Click(box->GetHwnd(), x, y);
  }
  // No quit request is left for the owner's loop.
  static bool QuitPending(int* code = nullptr) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
      if (m.message == WM_QUIT) {
        if (code) *code = static_cast<int>(m.wParam);
        return true;
      }
    return false;
  }
  HWND owner() { return owner_->GetHwnd(); }
  std::unique_ptr<CTestWindow> owner_;
};

}  // namespace

TEST_F(MessageBoxTest, ButtonsByFlagsAndWhatClosingReturns) {
  // A null second caption means the box has a single button.
  struct Case {
    int32_t flags;
    const wchar_t* first;
    const wchar_t* second;
  } cases[] = {{0, L"T10004", nullptr}, {MBF_OKCANCEL, L"T10004", L"T10005"}, {MBF_OKCANCEL_ALT, L"T100041", L"T100051"}};
  for (const Case& c : cases) {
    g_onShown = [&](CMessageBox* box) {
      EXPECT_FALSE(IsWindowEnabled(owner()));
      ASSERT_NE(box->firstButton, nullptr);
      EXPECT_EQ(box->firstButton->text, c.first);
      if (c.second) {
        ASSERT_NE(box->secondButton, nullptr);
        EXPECT_EQ(box->secondButton->text, c.second);
        EXPECT_EQ(box->firstButton->rect.left, 350 - 140);
      } else {
        EXPECT_EQ(box->secondButton, nullptr);
        // A single 80 pixel button is centred in the 350 pixel box, at 135; with two buttons the
        // first one starts at 210.
        EXPECT_EQ(box->firstButton->rect.left, (350 - 80) / 2);
      }
      // Centred over the owner.
      RECT r;
      GetWindowRect(box->GetHwnd(), &r);
      // The owner starts at 200 and is 600 wide, so the box starts at 200 + 125 = 325.
      EXPECT_EQ(r.left, 200 + (600 - 350) / 2);
      ClickOn(box, box->firstButton);
    };
    EXPECT_EQ(CMessageBox::Show(owner(), L"Sure?", L"Caption", c.flags), 1);
    EXPECT_TRUE(IsWindowEnabled(owner()));
    EXPECT_FALSE(QuitPending()) << "one close must not end the owner's loop";
  }
  // Cancel and the close button give 0.
  g_onShown = [](CMessageBox* box) { ClickOn(box, box->secondButton); };
  EXPECT_EQ(CMessageBox::Show(owner(), L"Sure?", L"Caption", MBF_OKCANCEL), 0);
  g_onShown = [](CMessageBox* box) {
    EXPECT_EQ(box->closeButton->tipText, L"T10006");
    ClickOn(box, box->closeButton);
  };
  EXPECT_EQ(CMessageBox::Show(owner(), L"Sure?", L"Caption", 0), 0);
  EXPECT_FALSE(QuitPending());
}

TEST_F(MessageBoxTest, AQuitFromElsewhereEndsTheBoxAndIsPassedOn) {
  g_onShown = [](CMessageBox*) { PostQuitMessage(7); };
  // The box takes the quit out of the queue to end itself, so it has to post it again with the
  // same code for the owner's loop.
  EXPECT_EQ(CMessageBox::Show(owner(), L"Busy", L"Caption", MBF_OKCANCEL), 0);
  EXPECT_TRUE(IsWindowEnabled(owner()));
  int code = 0;
  EXPECT_TRUE(QuitPending(&code));
  EXPECT_EQ(code, 7);
}

namespace {
// A box whose window cannot be made.
class CUnmadeBox : public CMessageBox {
 public:
  using CMessageBox::CMessageBox;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (msg == WM_CREATE) {
      // Answering WM_CREATE with -1 makes window creation fail. Setting handled makes this answer
      // count.
      handled = true;
      return -1;
    }
    return CMessageBox::HandleMessage(hwnd, msg, wParam, lParam, handled);
  }
};
}  // namespace

TEST_F(MessageBoxTest, AWindowThatCannotBeMadeGivesTheOwnerBack) {
  CUnmadeBox box(owner());
  box.text = L"x";
  EXPECT_EQ(box.DoModal(), 0);  // returns at once instead of waiting for ever
  EXPECT_TRUE(IsWindowEnabled(owner()));
}

TEST_F(MessageBoxTest, LayoutOfTextSignCheckBoxAndSize) {
  int textTop = 0, textLeft = 0, checkTop = 0;
  // Positions are copied out here because the box exists only while Show runs. A checkTop of -1
  // stands for no check box.
  g_onShown = [&](CMessageBox* box) {
    textTop = box->messageText->rect.top;
    textLeft = box->messageText->rect.left;
    checkTop = box->checkBox ? box->checkBox->rect.top : -1;
    RECT r;
    GetWindowRect(box->GetHwnd(), &r);
    EXPECT_EQ(r.right - r.left, 350);
    EXPECT_EQ(r.bottom - r.top, 150);
    PostMessageW(box->GetHwnd(), WM_CLOSE, 0, 0);
  };
  // Starts as false, so the true expected below must have been written by the box. Passing its
  // address is what adds the check box.
  bool keepAsking = false;
  // The sizes 0 and -5 are not usable, and the box keeps 350 by 150.
  CMessageBox::Show(owner(), L"Short", L"C", 0, L"", 0, -5, &keepAsking);
  EXPECT_EQ(textTop, 59);
  EXPECT_EQ(checkTop, 150 - 72);
  EXPECT_TRUE(keepAsking);  // left unchecked: keep asking
  // The long text starts 10 pixels higher than the short one, at 49 instead of 59.
  CMessageBox::Show(owner(), std::wstring(200, L'W'), L"C", 0);
  EXPECT_EQ(textTop, 49);
  CMessageBox::Show(owner(), L"Short", L"C", MBF_WARNING | MBF_OKCANCEL, L"", 0, 0, &keepAsking);
  EXPECT_EQ(textTop, 49);
  EXPECT_EQ(textLeft, 67);
  // With two buttons the check box sits lower, at 116 instead of 78.
  EXPECT_EQ(checkTop, 150 - 34);
  // A ticked box stores false.
  g_onShown = [](CMessageBox* box) {
    box->checkBox->Click();
    ClickOn(box, box->firstButton);
  };
  EXPECT_EQ(CMessageBox::Show(owner(), L"Short", L"C", MBF_OKCANCEL, L"Go", 0, 0, &keepAsking), 1);
  EXPECT_FALSE(keepAsking);
}

TEST_F(MessageBoxTest, InputSelectsTheNameAndReturnsTheTextAndScrollTextHasNoOk) {
  g_onShown = [](CMessageBox* box) {
    ASSERT_NE(box->inputEdit, nullptr);
    EXPECT_EQ(box->FocusElement(), box->inputEdit);
    EXPECT_EQ(box->inputEdit->selStart, 8);
    EXPECT_EQ(box->inputEdit->caret, 17);
    headless::Char(box->GetHwnd(), L'2');  // replaces the selected name
    ClickOn(box, box->secondButton);
  };
  wchar_t out[CMessageBox::kInputBufferSize];
  // The second button gives 0, yet the edited text is still copied to out.
  EXPECT_EQ(CMessageBox::ShowInput(out, owner(), L"C:\\data\\scene.max", L"Name", L"Rename"), 0);
  EXPECT_STREQ(out, L"C:\\data\\2");

  g_onShown = [](CMessageBox* box) {
    EXPECT_EQ(box->firstButton, nullptr);
    EXPECT_EQ(box->secondButton, nullptr);
    ASSERT_NE(box->scrollText, nullptr);
    EXPECT_EQ(box->scrollText->rect.right - box->scrollText->rect.left, 360);
    RECT r;
    GetWindowRect(box->GetHwnd(), &r);
    EXPECT_EQ(r.right - r.left, 400);
    EXPECT_EQ(r.bottom - r.top, 300);
    // With no buttons in this box, the test leaves through the close button, which gives 0.
    ClickOn(box, box->closeButton);
  };
  EXPECT_EQ(CMessageBox::ShowScrollText(owner(), L"notes", L"Release notes"), 0);
}
