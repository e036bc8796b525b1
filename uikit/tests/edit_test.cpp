/*
 * Exercises the edit controls on a headless backend, without a display. The fixture opens a window
 * with one edit. Tests send keys straight to a control's OnKeyMessage, while mouse input is queued
 * in the backend and takes effect at PumpPending. They then read the control's public state, where
 * the selection is the range between selStart and caret and is empty when the two are equal.
 * Events are logged as words in log_, so a test can check their order after clearing it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/gfx.h"
#include "uikit/controls/edit.h"
#include "uikit/tests/test_window.h"

using namespace platform::ui;

namespace {

class EditTest : public ::testing::Test {
 protected:
  // The backend must be installed before the window is created on it. The final pump delivers the
  // start-up messages, so they cannot mix with a test's own.
  void SetUp() override {
    backend_ = &headless::Install();
    win_ = std::make_unique<CTestWindow>();
    ASSERT_TRUE(win_->Create(100, 100, 400, 200));
    ShowWindow(win_->GetHwnd(), SW_SHOW);
    edit_ = Make<CWindowLessEdit>(20, 20, 200, 26);
    headless::PumpPending();
  }
  void TearDown() override {
    // The handle is saved first because win_ is gone after the reset. IsWindow then guards against
    // destroying a window that no longer exists.
    HWND h = win_->GetHwnd();
    win_.reset();
    if (IsWindow(h)) DestroyWindow(h);
    headless::PumpPending();
  }
  template <class T>
  T* Make(int x, int y, int w, int h) {
    auto* e = new T(win_.get());
    win_->AddChild(e);
    e->SetPos(x, y, w, h);
    // edit_ is compared when the event fires, by which time SetUp has stored it. Text changes of
    // all further controls are logged as "other", while "killfocus" does not tell which control
    // lost the focus.
    e->Bind(EVT_TEXTCHANGED, this, [this, e](CWindowLessEvent*) { log_.push_back(e == edit_ ? "changed" : "other"); });
    e->Bind(EVT_KILLFOCUS, this, [this](CWindowLessEvent*) { log_.push_back("killfocus"); });
    return e;
  }
  // Sends characters without key presses, as Key sends key presses without characters: nothing
  // translates one into the other here. Neither needs the focus.
  void Type(const std::wstring& s) {
    for (wchar_t c : s) edit_->OnKeyMessage(WM_CHAR, c, 0);
  }
  void Key(WPARAM vk) { edit_->OnKeyMessage(WM_KEYDOWN, vk, 0); }
  headless::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<CTestWindow> win_;
  CWindowLessEdit* edit_ = nullptr;
  std::vector<std::string> log_;
};

}  // namespace

TEST_F(EditTest, MaxLengthRefusesSetTextAndTypingButStillNotifies) {
  edit_->maxLength = 10;
  // Eleven characters against a limit of ten: SetText refuses the whole text and does not shorten
  // it.
  edit_->SetText(L"0123456789A", false);
  EXPECT_EQ(edit_->GetText(), L"");
  edit_->SetText(L"0123456789", false);
  EXPECT_EQ(edit_->GetText(), L"0123456789");
  EXPECT_EQ(edit_->caret, 10);
  log_.clear();
  Type(L"x");
  EXPECT_EQ(edit_->GetText(), L"0123456789");
  EXPECT_EQ(log_, (std::vector<std::string>{"changed"}));
  // Pasting twenty characters into five with room for ten takes the first five.
  edit_->SetText(L"abcde", false);
  SetClipboardText(L"ABCDEFGHIJKLMNOPQRST");
  // 0x16 is the character that Ctrl+V produces. Unlike SetText, pasting cuts the text to the room
  // left, 10 - 5 = 5.
  Type(L"\x16");
  EXPECT_EQ(edit_->GetText(), L"abcdeABCDE");
}

TEST_F(EditTest, PastedTextStopsAtALineBreakAndDigitsEditsTakeDigitsOnly) {
  edit_->SetText(L"name", false);
  SetClipboardText(L"first\r\nsecond");
  Type(L"\x16");
  EXPECT_EQ(edit_->GetText(), L"namefirst");
  // A break at the very start leaves nothing to insert.
  SetClipboardText(L"\nx");
  Type(L"\x16");
  EXPECT_EQ(edit_->GetText(), L"namefirst");

  auto* digits = Make<CWindowLessEditNumber>(20, 60, 100, 26);
  SetClipboardText(L"1a2 3-4\n5");
  digits->OnKeyMessage(WM_CHAR, 22, 0);
  // The letter, space and dash are skipped, but the line break ends the paste, so the 5 is not
  // taken.
  EXPECT_EQ(digits->GetText(), L"1234");
  for (wchar_t c : std::wstring(L"x9.")) digits->OnKeyMessage(WM_CHAR, c, 0);
  EXPECT_EQ(digits->GetText(), L"12349");
  // Tab and Enter move nothing in a digits edit.
  auto* target = Make<CWindowLessEdit>(20, 100, 100, 26);
  digits->nextElement = target;
  // The key is reported as handled although the focus does not go to nextElement.
  EXPECT_TRUE(digits->OnKeyMessage(WM_KEYDOWN, VK_TAB, 0));
  EXPECT_EQ(win_->FocusElement(), nullptr);
}

TEST_F(EditTest, SelectionKeysAndClipboard) {
  edit_->SetText(L"hello", false);
  Type(L"\x01");  // select all
  EXPECT_EQ(edit_->selStart, 0);
  EXPECT_EQ(edit_->caret, 5);
  // Starts from the caret at 5 and not from the start of the selection, hence 4.
  Key(VK_LEFT);  // collapses, one to the left
  EXPECT_EQ(edit_->caret, 4);
  EXPECT_EQ(edit_->selStart, 4);
  // With the caret at 4 this selects positions 1 to 4, "ell".
  edit_->selStart = 1;
  Type(L"\x01");  // with a selection: nothing
  EXPECT_EQ(edit_->selStart, 1);
  Type(L"\x03");
  std::wstring clip;
  ASSERT_TRUE(GetClipboardText(&clip));
  EXPECT_EQ(clip, L"ell");
  Type(L"\x18");  // cut
  EXPECT_EQ(edit_->GetText(), L"ho");
  // After a cut the caret stands where the removed text began.
  EXPECT_EQ(edit_->caret, 1);
  Key(VK_HOME);
  // At either end of the text the arrow keys leave the caret where it is.
  Key(VK_LEFT);
  EXPECT_EQ(edit_->caret, 0);
  Key(VK_END);
  Key(VK_RIGHT);
  EXPECT_EQ(edit_->caret, 2);
  // Characters 30 and 31 are stored as text; Tab (9) and Enter (13) are not.
  Type(std::wstring{wchar_t(30), wchar_t(31), wchar_t(9), wchar_t(13)});
  EXPECT_EQ(edit_->GetText(), std::wstring(L"ho") + wchar_t(30) + wchar_t(31));
  Type(L"\b\b");
  Key(VK_HOME);
  Key(VK_DELETE);
  EXPECT_EQ(edit_->GetText(), L"o");
  // Password: stars are measured, nothing goes to the clipboard.
  SetClipboardText(L"kept");
  edit_->password = true;
  // The true leaves the whole text selected, so the cut below still empties the edit while the
  // clipboard stays as it was.
  edit_->SetText(L"secret", true);
  Type(L"\x03");
  Type(L"\x18");
  ASSERT_TRUE(GetClipboardText(&clip));
  EXPECT_EQ(clip, L"kept");
  EXPECT_EQ(edit_->GetText(), L"");
}

TEST_F(EditTest, GraphemesEditAsOneCharacter) {
  // e with a combining acute, then two Chinese characters.
  edit_->SetText(L"e\u0301\u4e2d\u6587", false);
  // The caret counts wchar_t units, four here, but moves by whole graphemes: 4, 3, 2, 0.
  EXPECT_EQ(edit_->caret, 4);
  Key(VK_LEFT);
  EXPECT_EQ(edit_->caret, 3);
  Key(VK_LEFT);
  EXPECT_EQ(edit_->caret, 2);
  Key(VK_LEFT);  // over e and its mark at once
  EXPECT_EQ(edit_->caret, 0);
  Key(VK_RIGHT);
  EXPECT_EQ(edit_->caret, 2);
  // With the caret at 2, one backspace removes the letter and its accent together.
  Type(L"\b");
  EXPECT_EQ(edit_->GetText(), L"\u4e2d\u6587");
  // Each Chinese character takes its own width; the caret stands after the one typed.
  const int one = edit_->buffer.CPtoX(1, false);
  EXPECT_GT(one, 8);
  EXPECT_EQ(edit_->buffer.CPtoX(2, false), 2 * one);
  // The true asks for the trailing edge of a character, which for character 0 is the leading edge
  // of character 1.
  EXPECT_EQ(edit_->buffer.CPtoX(0, true), one);
}

TEST_F(EditTest, FocusRestoresTheDefaultTextAndStripsZeros) {
  auto* other = Make<CWindowLessEdit>(20, 100, 100, 26);
  edit_->defaultText = L"0";
  edit_->SetText(L"0", false);
  log_.clear();
  win_->SetFocus(edit_);  // shows exactly the default text: emptied
  EXPECT_EQ(edit_->GetText(), L"");
  EXPECT_EQ(log_, (std::vector<std::string>{"changed"}));
  EXPECT_NE(win_->WindowTimerId(edit_, CWindowLessEdit::kCaretTimer), 0u);
  log_.clear();
  win_->SetFocus(other);
  EXPECT_EQ(edit_->GetText(), L"0");
  // The edit losing the focus puts its default text back and reports that before its killfocus;
  // the edit gaining the focus reports last.
  EXPECT_EQ(log_, (std::vector<std::string>{"changed", "killfocus", "other"}));
  EXPECT_EQ(win_->WindowTimerId(edit_, CWindowLessEdit::kCaretTimer), 0u);

  auto* digits = Make<CWindowLessEditNumber>(20, 60, 100, 26);
  digits->stripLeadingZeros = true;
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {{L"0070", L"70"}, {L"000", L"0"}, {L"0", L"0"}, {L"5", L"5"}};
  for (const Case& c : cases) {
    digits->SetText(c.in, false);
    win_->SetFocus(digits);
    win_->SetFocus(other);
    EXPECT_EQ(digits->GetText(), c.out) << c.in;
  }
}

TEST_F(EditTest, MouseCaretDragSelectionDoubleClickAndScrolling) {
  edit_->SetText(L"abcdefghij", false);
  const int xOfC = edit_->buffer.CPtoX(2, false);
  // The edit starts at x = 20 and its text one pixel further in, so this is the left edge of the c
  // and the caret lands before it.
  headless::MouseMove(win_->GetHwnd(), 20 + xOfC + 1, 30);
  headless::MouseDown(win_->GetHwnd(), 20 + xOfC + 1, 30);
  headless::PumpPending();
  EXPECT_EQ(win_->FocusElement(), edit_);
  EXPECT_EQ(edit_->caret, 2);
  const int xOfF = edit_->buffer.CPtoX(5, false);
  headless::MouseMove(win_->GetHwnd(), 20 + xOfF + 1, 30);
  headless::MouseUp(win_->GetHwnd(), 20 + xOfF + 1, 30);
  headless::PumpPending();
  EXPECT_EQ(edit_->selStart, 2);
  EXPECT_EQ(edit_->caret, 5);
  EXPECT_FALSE(edit_->dragging);

  // A text wider than the edit scrolls to keep the caret in view; a double click selects all in place.
  edit_->SetText(std::wstring(80, L'w'), false);
  // SetText leaves the caret at the end, and 80 wide letters do not fit into 200 pixels.
  EXPECT_GT(edit_->firstVisible, 0);
  Key(VK_HOME);
  EXPECT_EQ(edit_->firstVisible, 0);
  // Moves the clock on so that the first press below is not paired with the earlier one as a
  // double click.
  backend_->Advance(2000);
  headless::MouseDown(win_->GetHwnd(), 30, 30);
  headless::MouseUp(win_->GetHwnd(), 30, 30);
  headless::MouseDown(win_->GetHwnd(), 30, 30);
  headless::MouseUp(win_->GetHwnd(), 30, 30);
  headless::PumpPending();
  EXPECT_EQ(edit_->selStart, 0);
  EXPECT_EQ(edit_->caret, 80);
  // Selecting all puts the caret at 80, yet the view does not follow it until the End key.
  EXPECT_EQ(edit_->firstVisible, 0);
  Key(VK_END);
  EXPECT_GT(edit_->firstVisible, 0);
}

TEST_F(EditTest, DrawsStarsSelectionHintAndCaret) {
  gfx::Image target(400, 200);
  gfx::Graphics g(&target);
  edit_->hintText = L"Name";
  edit_->Draw(&g);
  EXPECT_EQ(target.GetPixel(21, 21), 0xFFFFFFFFu);  // the inner face, opaque white
  EXPECT_NE(target.GetPixel(20, 20), 0u);           // the frame
  // Counts pixels that are not white instead of comparing exact ones, since the glyph shapes
  // depend on the font.
  int grey = 0;
  for (int x = 22; x < 60; ++x)
    for (int y = 22; y < 44; ++y) grey += (target.GetPixel(x, y) & 0xFFFFFF) != 0xFFFFFF;
  EXPECT_GT(grey, 20);  // the hint shows while empty
  edit_->password = true;
  edit_->SetText(L"abc", true);
  win_->SetFocus(edit_);
  edit_->Draw(&g);
  // All three stars are selected: the selection colour spans them.
  const int end = edit_->maskBuffer.CPtoX(3, false);
  EXPECT_GT(end, 6);
  EXPECT_EQ(target.GetPixel(21 + 1, 23) & 0xFFFFFF, 0x316AC5u);  // above the stars
  EXPECT_EQ(target.GetPixel(21 + end + 3, 33), 0xFFFFFFFFu);
  // The caret sits after the last star and tells the input method where it is.
  EXPECT_EQ(backend_->ImeWindow(), win_->GetHwnd());
  // The text starts at x = 21, so the caret is at 21 plus the width of three stars.
  EXPECT_EQ(backend_->ImeCaret().left, 21 + end);
}
