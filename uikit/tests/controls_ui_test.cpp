// The toolkit's controls in one window on a private X server, driven with real X input (xdotool),
// the clipboard shared with another program (xclip) and Chinese text committed through the input
// method path. Each look (normal, hovered, pressed, disabled; the open drop-down list; the message
// box) is saved as a PNG under the build folder for people to look at.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/config/language.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/button.h"
#include "uikit/controls/combo.h"
#include "uikit/controls/edit.h"
#include "uikit/controls/message_box.h"
#include "uikit/controls/static_scrollbar.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"
#include "uikit/window_helpers.h"
#include "uikit/window_host.h"

namespace {

// Registered while the program's globals are initialised, so the test framework starts the X
// server before the first suite and stops it after the last. The framework owns the object and
// deletes it; this pointer is only for asking its display name.
testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/controls_xvfb.log")));

// The window's place on the screen. It is created there, and every helper below adds the same
// offset to turn window points into screen points.
constexpr int kLeft = 40, kTop = 40, kWidth = 640, kHeight = 400;

using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

// Moves the pointer to a point of the window (client coordinates).
void MoveTo(int x, int y) {
  // The pointer is placed in screen coordinates. A failed assertion leaves only this helper, not
  // the test that called it. The pause lets the window's loop take in the motion.
  ASSERT_EQ(Xdo({"mousemove", std::to_string(kLeft + x), std::to_string(kTop + y)}), 0);
  Settle(120);
}
// button is the X button number: 1 is the left one, 5 a wheel step down.
void ClickAt(int x, int y, const std::string& button = "1") {
  MoveTo(x, y);
  ASSERT_EQ(Xdo({"click", button}), 0);
  Settle(GetDoubleClickTime() + 50);  // the next press is never taken for a double click
}

bool SaveScreen(const RECT& r, const std::string& name) {
  // Grabs from the root window and not from ours, so windows on top, such as an open list or the
  // message box, are in the picture too.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, r.right - r.left,
                                               r.bottom - r.top);
  if (shot == nullptr) return false;
  const bool ok = gdk_pixbuf_save(shot, (std::string(CORVANE_TEST_OUTPUT_DIR "/") + name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

// What another program reads from the clipboard. The window's loop runs meanwhile: when the window
// owns the clipboard, it is the one that answers.
// The colour the screen shows at a point of the window.
uint32_t ScreenPixel(int x, int y) {
  // A grab of a single pixel. The result is 0xRRGGBB without alpha; a failed grab gives 0, the
  // same as black.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), kLeft + x, kTop + y, 1, 1);
  if (shot == nullptr) return 0;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const uint32_t rgb = (p[0] << 16) | (p[1] << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

std::string Clipboard() {
  const std::string file = CORVANE_TEST_OUTPUT_DIR "/clip_out.txt";
  // Removed first, so that a result left by an earlier call cannot be read as the new one.
  std::remove(file.c_str());
  testing_support::ChildProcess reader;
  if (!reader.Start({"xclip", "-selection", "clipboard", "-o"}, file)) return "<no xclip>";
  // A blocking wait here would stop the loop that has to answer xclip whenever our window owns the
  // clipboard, and the reader would get nothing. On failure a marker text is returned, which
  // matches no expected content.
  if (!RunUntil([&] { return reader.Exited(); }, 5000)) return "<xclip timed out>";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void OfferClipboard(const std::string& utf8) {
  const std::string file = CORVANE_TEST_OUTPUT_DIR "/clip.txt";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before xclip reads it. xclip then stays in the background and serves the text until another
  // program takes the clipboard.
  std::ofstream(file, std::ios::binary) << utf8;
  ASSERT_EQ(testing_support::RunProgram({"xclip", "-selection", "clipboard", "-i", file}), 0);
}

// The host window of all the tests here: it lays out each control in a usable form, most with a
// disabled twin beside it for the screenshots. Only the controls that the tests drive are kept in
// members. The tests use the positions from InitUI as plain numbers, so moving a control means
// changing the tests too.
class CControlsWindow : public CWindowLessContainerImp {
 public:
  bool Create() {
    RegisterWindowClass(L"CorvaneControls");
    // A popup without a frame, so client and window coordinates start at the same corner and
    // kLeft, kTop is enough to convert between them.
    return CreateHostWindow(L"CorvaneControls", L"controls", WS_EX_APPWINDOW, WS_POPUP, kLeft, kTop, kWidth, kHeight,
                            nullptr) != nullptr;
  }
  template <class T>
  T* Add(int x, int y, int w, int h) {
    auto* e = new T(this);
    AddChild(e);
    e->SetPos(x, y, w, h);
    return e;
  }
  // Needs the window to exist already; SetUp calls it after Create.
  void InitUI() {
    auto* bg = Add<CWindowLessBitmapControlCut>(0, 0, kWidth, kHeight);
    bg->imageName = L"CommonDialog.png";
    auto* title = Add<CWindowLessStaticDrag>(16, 8, 400, 24);
    title->staticTextColor = RGB(255, 255, 255);
    title->SetText(L"控件 Controls");

    button = Add<CWindowLessButton>(20, 50, 100, 30);
    button->image = L"CommonButton.png";
    // 5 is 1 for centred and 4 for vertically centred.
    button->format = 5;
    button->text = L"确定 OK";
    button->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { ++clicks; });
    auto* off = Add<CWindowLessButton>(130, 50, 100, 30);
    off->image = L"CommonButton.png";
    off->format = 5;
    off->text = L"停用 Off";
    off->enabled = false;
    tab = Add<CWindowLessTabButton>(240, 50, 130, 30);
    tab->image = L"button.png";
    tab->threePartFace = true;
    tab->format = 5;
    tab->text = L"上传 Upload";
    tab->count = 5;
    tab->showBadge = true;
    auto* plainTab = Add<CWindowLessTabButton>(380, 50, 110, 30);
    plainTab->selected = true;
    plainTab->text = L"下载 Down";

    check = Add<CWindowLessCheckBox>(20, 100, 160, 22);
    check->text = L"记住我 Remember";
    auto* mixed = Add<CWindowLessCheckBox>(190, 100, 160, 22);
    // -1 is the mixed state, neither checked nor clear.
    mixed->state = -1;
    mixed->text = L"部分 Some";
    auto* offCheck = Add<CWindowLessCheckBox>(360, 100, 160, 22);
    offCheck->state = 1;
    offCheck->enabled = false;
    offCheck->text = L"停用 Off";

    edit = Add<CWindowLessEdit>(20, 140, 200, 26);
    edit->hintText = L"用户名 User name";
    password = Add<CWindowLessEdit>(240, 140, 150, 26);
    password->password = true;
    password->SetText(L"secret", false);
    digits = Add<CWindowLessEditNumber>(410, 140, 100, 26);
    auto* offEdit = Add<CWindowLessEdit>(530, 140, 90, 26);
    offEdit->SetText(L"停用 off", false);
    offEdit->enabled = false;
    edit->nextElement = password;

    combo = Add<CComboElementEx>(20, 190, 220, 26);
    // The second entry holds a backslash and an n as two characters; the skinned list splits the
    // row there into two lines.
    for (const wchar_t* s : {L"上海 Shanghai", L"北京\\nBeijing", L"深圳 Shenzhen", L"成都 Chengdu"}) combo->list->AddString(s);
    combo->SetCurSel(0);
    auto* offCombo = Add<CComboElementEx>(260, 190, 160, 26);
    offCombo->list->AddString(L"停用 Off");
    offCombo->SetCurSel(0);
    offCombo->enabled = false;

    notes = Add<CWindowLessStaticScrollbar>(20, 240, 320, 140);
    std::wstring text;
    // Thirty lines are far more than the 140-pixel box can show, which makes the scrollbar active
    // for the scrolling test.
    for (int i = 1; i <= 30; ++i)
      text += L"第 " + std::to_wstring(i) + L" 行：更新说明 release note line " + std::to_wstring(i) + L"\n";
    notes->SetText(text);
  }
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    // The controls get each message first. When none takes it, handled stays false and tells the
    // caller so.
    LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
    if (handled) return r;
    return 0;
  }
  // Draws into the surface kept in this object. SetUp passes null for the first drawing, when no
  // part is dirty yet.
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  RECT ScreenRect() const { return RECT{kLeft, kTop, kLeft + kWidth, kTop + kHeight}; }

  CMemoryDib surface;
  CWindowLessButton* button = nullptr;
  CWindowLessTabButton* tab = nullptr;
  CWindowLessCheckBox* check = nullptr;
  CWindowLessEdit* edit = nullptr;
  CWindowLessEdit* password = nullptr;
  CWindowLessEditNumber* digits = nullptr;
  CComboElementEx* combo = nullptr;
  CWindowLessStaticScrollbar* notes = nullptr;
  int clicks = 0;
};

class ControlsOnX : public ::testing::Test {
 protected:
  // The order matters: the back end connects to the display that the X server provides, and the
  // program directory is set before the skin images and the language pack are loaded. These are
  // shared by all tests of the suite and released once at its end.
  static void SetUpTestSuite() {
    ASSERT_FALSE(g_xvfb->Display().empty());
    ASSERT_TRUE(platform::ui::gtk::Install());
    InstallWindowHelpers();
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack(CORVANE_TEST_DIST_DIR L"languagepack.xml"));
    // Only after the pack is loaded is there a language to select.
    CLanuageHelp::Instance()->SelectLanguage(1);
  }
  static void TearDownTestSuite() {
    FreeSkinImages();
    DeleteSkinHelp();
    CLanuageHelp::Destroy();
  }
  // The framework makes a new fixture for each test, so the window, its controls and the click
  // count start afresh every time. The pause leaves time for the first drawing to reach the screen
  // before a test reads pixels.
  void SetUp() override {
    ASSERT_TRUE(win.Create());
    win.InitUI();
    ShowWindow(win.GetHwnd(), SW_SHOW);
    win.Redraw(nullptr);
    Settle(300);
  }
  void TearDown() override {
    // The window may already be gone when a test ends, hence the check.
    if (IsWindow(win.GetHwnd())) DestroyWindow(win.GetHwnd());
    Settle(50);
  }
  CControlsWindow win;
};

}  // namespace

TEST_F(ControlsOnX, ButtonsAndCheckBoxesInTheirLooks) {
  ASSERT_TRUE(SaveScreen(win.ScreenRect(), "controls_normal.png"));
  // Both points are 10 pixels in and 25 down from their button's corner, (20, 50) and (130, 50).
  // The same spot is compared in each look, low and to the left, away from the centred label.
  const uint32_t normal = ScreenPixel(30, 75), disabled = ScreenPixel(140, 75);
  MoveTo(70, 65);
  EXPECT_TRUE(RunUntil([&] { return win.button->hovered; }, testing_support::kLongWait));
  // Leaves the button for a moment, so that coming back has to set the hovered look anew before
  // the picture is taken.
  MoveTo(60, 110);  // the check box
  EXPECT_TRUE(win.check->hovered);
  MoveTo(70, 65);
  Settle();
  ASSERT_TRUE(SaveScreen(win.ScreenRect(), "controls_hovered.png"));
  const uint32_t hovered = ScreenPixel(30, 75);
  // Pressed without a release, to hold the pressed look for the screenshot.
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.button->pressed; }, testing_support::kLongWait));
  Settle();
  ASSERT_TRUE(SaveScreen(win.ScreenRect(), "controls_pressed.png"));
  const uint32_t pressed = ScreenPixel(30, 75);
  // Four looks from the four cells of the strip.
  EXPECT_NE(normal, hovered);
  EXPECT_NE(hovered, pressed);
  EXPECT_NE(normal, pressed);
  EXPECT_NE(disabled, normal);
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.clicks == 1; }, testing_support::kLongWait));
  // Pressed, dragged off and released: no click.
  Settle(GetDoubleClickTime());
  // The pointer still rests on the button at (70, 65), so no move is needed. The wait before keeps
  // this press from pairing with the last one as a double click.
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  Settle();
  MoveTo(300, 300);
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
  Settle();
  EXPECT_EQ(win.clicks, 1);
  // The disabled button takes no click; the check box toggles.
  ClickAt(180, 65);
  EXPECT_EQ(win.clicks, 1);
  // Inside the check box's 20..180 by 100..122, over the box at its left end. From clear the click
  // leads to 1.
  ClickAt(26, 111);
  EXPECT_EQ(win.check->state, 1);
}

TEST_F(ControlsOnX, EditsTypeCopyPasteWithXclipAndTakeChineseFromTheInputMethod) {
  ClickAt(100, 153);
  // The click in the edit's 20..220 by 140..166 must have moved the focus, because the typed keys
  // go to the focused element.
  ASSERT_EQ(win.FocusElement(), win.edit);
  ASSERT_EQ(Xdo({"type", "--delay", "30", "hello"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.edit->GetText() == L"hello"; }, testing_support::kLongWait));
  ASSERT_EQ(Xdo({"key", "ctrl+a", "ctrl+c"}), 0);
  // The copy happens in the window's loop; it has to be done before the other program asks for the
  // clipboard.
  Settle();
  EXPECT_EQ(Clipboard(), "hello");
  // Chinese characters committed by the input method, one character each for the caret.
  ASSERT_EQ(Xdo({"key", "End"}), 0);
  // The input method's code point entry: Ctrl+Shift+U, the hexadecimal code, space.
  ASSERT_EQ(Xdo({"key", "--delay", "40", "ctrl+shift+u", "4", "e", "2", "d", "space", "ctrl+shift+u", "6", "5", "8", "7",
                 "space"}),
            0);
  EXPECT_TRUE(RunUntil([&] { return win.edit->GetText() == L"hello中文"; }, testing_support::kLongWait));
  EXPECT_EQ(win.edit->caret, 7);
  // From 7 the caret steps to 6, between the two Chinese characters, and Backspace removes the one
  // before it. Each of them goes as a whole, which leaves six characters.
  ASSERT_EQ(Xdo({"key", "Left", "BackSpace"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.edit->GetText() == L"hell中文" || win.edit->GetText() == L"hello文"; },
                       testing_support::kLongWait));
  EXPECT_EQ(win.edit->GetText(), L"hello文");
  // Text from another program, pasted up to its first line break.
  OfferClipboard("世界\nsecond line");
  // The deletion left the caret at 5, before the last character; End moves it behind, so the
  // pasted text is appended.
  ASSERT_EQ(Xdo({"key", "End", "ctrl+v"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.edit->GetText() == L"hello文世界"; }, testing_support::kLongWait))
      << win.edit->GetText().size();
  Settle();
  ASSERT_TRUE(SaveScreen(win.ScreenRect(), "controls_edits_typed.png"));
  // A mouse drag selects; copied, the selection reaches the other program.
  const int x0 = 20 + win.edit->buffer.CPtoX(0, false) + 1, x5 = 20 + win.edit->buffer.CPtoX(5, false) - 1;
  // The drag starts one pixel right of the edge before the first letter and ends one pixel left of
  // the edge after the fifth. Both still round to the nearer edge, positions 0 and 5. Asking the
  // edit's own buffer keeps the test independent of the font's widths.
  MoveTo(x0, 153);
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  Settle();
  MoveTo(x5, 153);
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
  Settle();
  // The selection runs from where the button went down to the caret, so the five letters of
  // "hello" are selected.
  EXPECT_EQ(win.edit->selStart, 0);
  EXPECT_EQ(win.edit->caret, 5);
  ASSERT_TRUE(SaveScreen(win.ScreenRect(), "controls_edit_selection.png"));
  ASSERT_EQ(Xdo({"key", "ctrl+c"}), 0);
  Settle();
  EXPECT_EQ(Clipboard(), "hello");

  // The digits edit takes digits from the keyboard and from the clipboard.
  ClickAt(460, 153);
  ASSERT_EQ(win.FocusElement(), win.digits);
  ASSERT_EQ(Xdo({"type", "--delay", "30", "a1b2"}), 0);
  // The letters are dropped one by one as they arrive; the digits around them stay.
  EXPECT_TRUE(RunUntil([&] { return win.digits->GetText() == L"12"; }, testing_support::kLongWait));
  OfferClipboard("3x4\n5");
  ASSERT_EQ(Xdo({"key", "ctrl+v"}), 0);
  // The paste follows the same two rules: it ends at the line break, so the 5 is left out, and the
  // x is filtered away. 34 is added after 12.
  EXPECT_TRUE(RunUntil([&] { return win.digits->GetText() == L"1234"; }, testing_support::kLongWait));
  // The password edit gives nothing to the clipboard.
  ClickAt(300, 153);
  ASSERT_EQ(Xdo({"key", "ctrl+a", "ctrl+c"}), 0);
  Settle();
  // The clipboard still has the text offered for the digits edit, with its second line, so the
  // copy from the password edit replaced nothing.
  EXPECT_EQ(Clipboard(), "3x4\n5");
}

TEST_F(ControlsOnX, ScrollingTextByWheelAndThumb) {
  ASSERT_TRUE(win.notes->scrollbar.IsActive());
  MoveTo(150, 300);
  // Two wheel steps down at 40 pixels each give the position 80.
  ASSERT_EQ(Xdo({"click", "5", "click", "5"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.notes->scrollbar.info.nPos == 80; }, testing_support::kLongWait))
      << win.notes->scrollbar.info.nPos;
  const RECT t = win.notes->scrollbar.GetThumbRect();
  // The thumb rectangle counts from the control's corner, so (20, 240) is added. 8 across and 3
  // down is a point just inside the thumb.
  MoveTo(20 + t.left + 8, 240 + t.top + 3);
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  Settle();
  // 395 is below the control's bottom at 380 but still inside the window. The thumb stops at its
  // end and the position with it, whatever the overshoot.
  MoveTo(20 + t.left + 8, 395);
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
  // The last position at which a full page is still shown.
  const int end = win.notes->scrollbar.info.nMax - static_cast<int>(win.notes->scrollbar.info.nPage);
  EXPECT_TRUE(RunUntil([&] { return win.notes->scrollbar.info.nPos == end; }, testing_support::kLongWait));
  Settle();
  ASSERT_TRUE(SaveScreen(win.ScreenRect(), "controls_scrolled_to_end.png"));
}

TEST_F(ControlsOnX, ComboOpensChoosesAndClosesOnAPressElsewhere) {
  ClickAt(100, 203);
  ASSERT_TRUE(RunUntil([&] { return win.combo->list->IsShown(); }, testing_support::kLongWait));
  EXPECT_TRUE(win.combo->pushed);
  // The combo ends at 190 + 26 = 216; then come a pixel of gap, the list's margin of 5, the first
  // row of 20 and half of the second. The list is a window of its own, but the pointer is placed
  // on the screen, so host coordinates serve as well.
  MoveTo(100, 216 + 1 + 5 + 20 + 10);  // hover the second row
  Settle();
  RECT list;
  GetWindowRect(win.combo->list->window, &list);
  EXPECT_EQ(list.top, kTop + 216 + 1);
  ASSERT_TRUE(SaveScreen(RECT{kLeft, kTop, kLeft + kWidth, list.bottom + 10}, "controls_combo_open.png"));
  // Clicks where the pointer already rests, on the hovered row.
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.combo->currentIndex == 1; }, testing_support::kLongWait));
  EXPECT_FALSE(win.combo->list->IsShown());
  // Without this pause the press that opens the list again could count as the second half of a
  // double click.
  Settle(GetDoubleClickTime());
  ClickAt(100, 203);
  ASSERT_TRUE(win.combo->list->IsShown());
  ClickAt(500, 300);  // the hook sees the press elsewhere
  EXPECT_FALSE(win.combo->list->IsShown());
  EXPECT_EQ(win.combo->currentIndex, 1);
}

TEST_F(ControlsOnX, MessageBoxAnsweredWithTheMouse) {
  // The hook below captures nothing, so it reaches the test's window through a static variable.
  static CControlsWindow* owner = &win;
  // Show does not return until the box is answered, so the answer has to come from this hook,
  // which runs while the box is up.
  CMessageBox::SetShownHook([](CMessageBox* box) {
    // The condition is never true, so this simply runs the message loop for 300 ms and gives the
    // box time to appear.
    RunUntil([] { return false; }, 300);
    RECT r;
    GetWindowRect(box->GetHwnd(), &r);
    SaveScreen(r, "message_box.png");
    // The owner is disabled while the box is open and must be enabled again once Show has
    // returned.
    EXPECT_FALSE(IsWindowEnabled(owner->GetHwnd()));
    // The button's rectangle counts from the box's corner; adding the box's screen position and
    // taking the middle of each side gives the point to click.
    const RECT ok = box->firstButton->GetAbsoluteRect();
    Xdo({"mousemove", std::to_string(r.left + (ok.left + ok.right) / 2), std::to_string(r.top + (ok.top + ok.bottom) / 2)});
    RunUntil([] { return false; }, 150);
    Xdo({"click", "1"});
  });
  // Starts as false, so the true expected below shows that Show wrote it.
  bool keepAsking = false;
  const int answer = CMessageBox::Show(win.GetHwnd(), L"确定要删除这些任务吗？ Delete these tasks?", L"Corvane",
                                       MBF_OKCANCEL | MBF_WARNING, L"", 0, 0, &keepAsking);
  // The hook is shared by all message boxes; left in place it would also answer one opened later.
  CMessageBox::SetShownHook(nullptr);
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(keepAsking);
  EXPECT_TRUE(IsWindowEnabled(win.GetHwnd()));
  // The owner's loop goes on: no quit was left behind.
  MSG m;
  // Empties the queue and remembers whether a quit message was among the rest. One left over from
  // the box's own loop would end the owner's loop as well.
  bool quit = false;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) quit |= m.message == WM_QUIT;
  EXPECT_FALSE(quit);
}
