// The task pages on a real X server with openbox as the window manager, driven with real X input
// (xdotool): the tooltip window of a row button, the hover label of a cut name, the error box opened
// by a click on the error mark and closed by a click on its close button, and precedence chosen from
// the row's context menu. Screenshots of the display are saved under the build folder.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/tasks/task_view_page.h"
#include "core/messages/window_messages.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/temp_dir.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/message_box.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/tasks_xvfb.log")));

using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

bool Screenshot(const std::string& name) {
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return false;
  const bool ok = gdk_pixbuf_save(shot, (std::string(CORVANE_TEST_OUTPUT_DIR "/") + name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

// The window the pages live in, as the main window hosts them; menu idle notices go to a hook.
class CTasksWindow : public CWindowLessContainerImp {
 public:
  bool Create() {
    RegisterWindowClass(L"CorvaneTasksTest");
    return CreateHostWindow(L"CorvaneTasksTest", L"tasks", WS_EX_APPWINDOW, WS_POPUP, 60, 60, 960, 600, nullptr) !=
           nullptr;
  }
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (msg == WM_ENTERIDLE && menuIdle) {
      menuIdle();
      PostMessageW(hwnd, WM_NULL, 0, 0);  // the menu loop reports idle again after it
    }
    LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
    if (handled) return r;
    return 0;
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  CMemoryDib surface;
  std::function<void()> menuIdle;
};

class TaskPagesOnX : public testing_support::WindowManagerSuite {
 protected:
  void SetUp() override {
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    setenv("CORVANE_DATA_DIR", (data_.path() + "/data").c_str(), 1);
    ResetCachedFolders();
    CConfigDb::Instance()->BeepOn();
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
    CLanuageHelp::Instance()->SelectLanguage(0);
    ASSERT_TRUE(win_.Create());
    page_ = new CTaskViewPage(&win_, 0);
    win_.AddChild(page_);
    page_->Layout(956, 515);
    ShowWindow(win_.GetHwnd(), SW_SHOW);
    CTaskViewPage::SetTransferSink([this](CTransferMsg* m) {
      posted_.push_back({m->type, m->packet});
      CTransferMsgPool::Instance()->ReleaseItem(m);
    });
    ASSERT_TRUE(RunUntil([&] { return IsWindowVisible(win_.GetHwnd()); }, testing_support::kLongWait));
    Settle(300);
  }
  void TearDown() override {
    CTaskViewPage::SetTransferSink(nullptr);
    CMessageBox::SetShownHook(nullptr);
    DestroyWindow(win_.GetHwnd());
    Settle(100);
    for (CTaskState* t : tasks_) CTaskStateManager::Instance()->DeleteTaskState(t);
    for (CFilePacket* p : packets_) CFilePacketManager::Instance()->DeleteFilePacket(p);
    CConfigDb::Destroy();
    CLanuageHelp::Destroy();
    FreeSkinImages();
    DeleteSkinHelp();
    unsetenv("CORVANE_DATA_DIR");
    ResetCachedFolders();
  }
  CFilePacket* Add(int status, const std::wstring& name, int errors = 0) {
    CTaskState* t = CTaskStateManager::Instance()->CreateTaskState();
    CFilePacket* p = CFilePacketManager::Instance()->CreateFilePacket();
    t->SetTexts(L"/home/user/scenes/", L"\\proj\\", name, name);
    t->fileFlag = true;
    t->totalBytes = 4u << 20;
    t->doneBytes = 1u << 20;
    t->SetProgressPercent(25.0f);
    t->SetSpeedText(L"1.2MB/s");
    for (int i = 0; i < errors; ++i) t->AddFileError(L"/scenes/shot" + std::to_wstring(i) + L".exr", L"refused");
    t->status = status;
    t->packet = p;
    p->taskState = t;
    tasks_.push_back(t);
    packets_.push_back(p);
    page_->AddPacket(p, true);
    return p;
  }
  CTaskListBox* List() { return page_->control->list; }
  // A cell of a task's row in screen coordinates.
  RECT ScreenCell(CTaskState* task, RECT TaskCellRects::*cell) {
    win_.Redraw(nullptr);
    TaskCellRects c{};
    for (int i = 0; i < List()->Count(); ++i)
      if (List()->RowTask(i) == task)
        static_cast<CTaskListBoxItem*>(List()->items[i])->GetCellRects(&c, List()->ScrollbarActive());
    RECT r = c.*cell;
    const RECT list = List()->GetAbsoluteRect();
    OffsetRect(&r, list.left, list.top);
    POINT origin{0, 0};
    ClientToScreen(win_.GetHwnd(), &origin);
    OffsetRect(&r, origin.x, origin.y);
    return r;
  }
  static void MoveTo(const RECT& r, int dx = -1) {
    const int x = dx < 0 ? (r.left + r.right) / 2 : r.left + dx;
    ASSERT_EQ(Xdo({"mousemove", std::to_string(x), std::to_string((r.top + r.bottom) / 2)}), 0);
  }

  testing_support::TempDir data_;
  CTasksWindow win_;
  CTaskViewPage* page_ = nullptr;
  std::vector<CTaskState*> tasks_;
  std::vector<CFilePacket*> packets_;
  std::vector<std::pair<int, CFilePacket*>> posted_;
};

}  // namespace

TEST_F(TaskPagesOnX, ButtonTooltipAndHoverLabelFollowThePointer) {
  CFilePacket* running = Add(0, L"a_scene_whose_name_is_far_too_long_for_the_name_cell_of_its_row_v0042.max");
  Add(11, L"waiting.max");
  CTaskState* task = running->taskState.load();
  MoveTo(ScreenCell(task, &TaskCellRects::startStop));
  // The tooltip window shows the command after its delay, for the button under the pointer.
  ASSERT_TRUE(RunUntil([&] { return List()->buttonTip.Window() && IsWindowVisible(List()->buttonTip.Window()); },
                       testing_support::kLongWait));
  EXPECT_EQ(List()->buttonTip.GetText(), GetUiText(10096));
  EXPECT_TRUE(Screenshot("tasks_x_button_tooltip.png"));
  // On the cut name: the tooltip goes, the hover label shows the whole name.
  MoveTo(ScreenCell(task, &TaskCellRects::name), 40);
  ASSERT_TRUE(RunUntil([&] { return List()->hoverLabel->visible; }, testing_support::kLongWait));
  EXPECT_EQ(List()->hoverLabel->text, task->GetDisplayName());
  EXPECT_TRUE(RunUntil([&] { return !IsWindowVisible(List()->buttonTip.Window()); }, testing_support::kLongWait));
  Settle(100);
  EXPECT_TRUE(Screenshot("tasks_x_hover_label.png"));
  // Off the window, the label goes.
  ASSERT_EQ(Xdo({"mousemove", "1200", "750"}), 0);
  EXPECT_TRUE(RunUntil([&] { return !List()->hoverLabel->visible; }, testing_support::kLongWait));
}

TEST_F(TaskPagesOnX, ErrorMarkClickOpensTheErrorBoxAndItsCloseButtonEndsIt) {
  CFilePacket* failed = Add(13, L"failed.max", 3);
  static bool shown;
  static std::wstring caption;
  shown = false;
  CMessageBox::SetShownHook([](CMessageBox* box) {
    shown = true;
    caption = box->text;
    RunUntil([&] { return IsWindowVisible(box->GetHwnd()); }, 2000);
    Settle(300);
    Screenshot("tasks_x_error_box.png");
    // The close button, clicked by the user while the box's own loop runs.
    const RECT r = box->closeButton->GetAbsoluteRect();
    POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(box->GetHwnd(), &at);
    testing_support::SpawnChild("/usr/bin/xdotool", {"mousemove", std::to_string(at.x), std::to_string(at.y), "sleep",
                                                     "0.3", "click", "1"});
  });
  MoveTo(ScreenCell(failed->taskState.load(), &TaskCellRects::errorMark));
  Settle(150);
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  ASSERT_TRUE(RunUntil([&] { return shown; }, testing_support::kLongWait));
  EXPECT_EQ(caption, L"3 files failed");
  // The box ended on the click and gave the window back.
  Settle(300);
  EXPECT_TRUE(IsWindowEnabled(win_.GetHwnd()));
}

TEST_F(TaskPagesOnX, PrecedenceChosenFromTheRowMenuMovesTheTaskToTheHead) {
  Add(11, L"first.max");
  CFilePacket* second = Add(11, L"second.max");
  ASSERT_EQ(List()->RowTask(1), second->taskState.load());
  bool pictured = false;
  win_.menuIdle = [&] {
    SkinPopupState* top = CurrentSkinMenuTracking() ? CurrentSkinMenuTracking()->top : nullptr;
    if (top == nullptr || top->window == nullptr || pictured) return;
    pictured = true;
    ASSERT_EQ(top->menu->count, 2u);  // open the folder, transfer first
    EXPECT_EQ(top->menu->items[1].id, CTaskListBox::kMenuPrecedence);
    Screenshot("tasks_x_row_menu.png");
    RECT r{};
    GetWindowRect(top->window, &r);
    const SkinMenuItem& item = top->menu->items[1];
    Xdo({"mousemove", std::to_string(r.left + item.x + item.width / 2), std::to_string(r.top + item.y + item.height / 2)});
    Xdo({"click", "1"});
  };
  MoveTo(ScreenCell(second->taskState.load(), &TaskCellRects::name));
  Settle(150);
  ASSERT_EQ(Xdo({"click", "3"}), 0);
  ASSERT_TRUE(RunUntil([&] { return !posted_.empty(); }, testing_support::kLongWait));
  win_.menuIdle = nullptr;
  EXPECT_TRUE(pictured);
  EXPECT_EQ(posted_[0], (std::pair<int, CFilePacket*>{enSetPrecedence, second}));
  // The scheduler's answer comes back as WM_TASK_UPDATE 7 and the task heads the waiting rows.
  DispatchTaskUpdate(page_, page_, page_, enTaskPrecedence, reinterpret_cast<LPARAM>(second));
  EXPECT_EQ(List()->RowTask(0), second->taskState.load());
}
