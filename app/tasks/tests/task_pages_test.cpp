// The task pages in a host window on the headless back end, with real task states and file packets;
// transfer messages are caught at the page's sink. Pictures of every page are saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/tasks/file_error_text.h"
#include "app/tasks/task_view_page.h"
#include "core/autodownload/auto_download_manager.h"
#include "core/history/history_item.h"
#include "core/messages/window_messages.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/watch/auto_transfer_manager.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "platform/ui/headless/headless.h"
#include "uikit/controls/message_box.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/test_window.h"

namespace hl = platform::ui::headless;

namespace {

// Gives each test its own window and configuration folder, and a log of the messages the pages
// post. Tasks and packets made through Packet are freed in TearDown; those a page creates must be
// added to tasks_ or packets_ by the test.
class TaskPages : public ::testing::Test {
 protected:
  void SetUp() override {
    hl::Install();
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    // The user's configuration, copied from the program's template into a folder of the test.
    setenv("CORVANE_DATA_DIR", (data_.path() + "/data").c_str(), 1);
    // Comes after both variables are set, so that the folders are worked out from them. TearDown
    // unsets the data folder and resets again, so that the next test does not inherit this one's.
    ResetCachedFolders();
    CConfigDb::Instance()->BeepOn();
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
    CLanuageHelp::Instance()->SelectLanguage(0);
    ASSERT_TRUE(win_.Create(0, 0, 960, 600));
    ShowWindow(win_.GetHwnd(), SW_SHOW);
    // Stands in for the transfer manager, so nothing is transferred and no answer arrives unless a
    // test dispatches it. The type and packet are copied out because the message goes back to the
    // pool at once.
    CTaskViewPage::SetTransferSink([this](CTransferMsg* m) {
      posted_.push_back({m->type, m->packet});
      // The status is read while Post is still running. Reading it after the command would not
      // show whether StopTask marked the task before or after posting.
      if (m->type == enStopTask && m->packet && m->packet->taskState.load())
        stopStatusAtPost_.push_back(m->packet->taskState.load()->status.load());
      CTransferMsgPool::Instance()->ReleaseItem(m);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is cleared before anything is torn down. The window
    // and its pending messages go next, while the tasks that rows refer to still exist.
    CTaskViewPage::SetTransferSink(nullptr);
    DestroyWindow(win_.GetHwnd());
    hl::PumpPending();
    for (CTaskState* t : tasks_) CTaskStateManager::Instance()->DeleteTaskState(t);
    for (CFilePacket* p : packets_) {
      // The automatic-download manager lets go of the packet before it is freed, the same order
      // DeleteTask keeps.
      CAutoDownloadManager::Instance()->RemoveFilePacket(p);
      CFilePacketManager::Instance()->DeleteFilePacket(p);
    }
    CConfigDb::Destroy();
    unsetenv("CORVANE_DATA_DIR");
    ResetCachedFolders();
    CLanuageHelp::Destroy();
    FreeSkinImages();
    DeleteSkinHelp();
  }
  // With this size the page covers {2, 55, 958, 570} of the 960 by 600 window. Pages made here lie
  // exactly on top of each other, so tests that paint or hover on a second one hide the first.
  CTaskViewPage* Page(int kind) {
    auto* page = new CTaskViewPage(&win_, kind);
    win_.AddChild(page);
    page->Layout(956, 515);
    return page;
  }
  // A task with a packet, as the folder view hands it over.
  CFilePacket* Packet(int kind, int status, const std::wstring& name, bool file = true, int errors = 0) {
    CTaskState* t = CTaskStateManager::Instance()->CreateTaskState();
    CFilePacket* p = CFilePacketManager::Instance()->CreateFilePacket();
    p->kind = kind;
    t->kind = kind;
    t->SetTexts(L"/home/user/scenes/", L"\\proj\\", name, name);
    t->fileFlag = file;
    // The figures agree with each other: 1 of 4 MiB and 2 of 8 files are both the 25 percent set
    // below.
    t->totalBytes = 4u << 20;
    t->doneBytes = 1u << 20;
    t->SetProgressPercent(25.0f);
    t->fileCount = 8;
    t->filesDone = 2;
    t->errorCount = errors;
    t->retryCount = status == 3 ? 2 : 0;
    t->SetSpeedText(L"1.2MB/s");
    // Written straight into the field, so a test can stage any status without passing through the
    // ones before it.
    t->status = status;
    t->packet = p;
    p->taskState = t;
    tasks_.push_back(t);
    packets_.push_back(p);
    return p;
  }
  // Fails only if the picture cannot be written; what it shows is not compared.
  void Save(const char* name) {
    win_.Redraw(nullptr);
    EXPECT_TRUE(testing_support::SavePicture(win_.surface, std::string(CORVANE_TEST_OUTPUT_DIR "/") + name));
  }
  // A click at a point in list coordinates of the page.
  void ClickList(CTaskViewPage* page, int x, int y) {
    const RECT a = page->control->list->GetAbsoluteRect();
    hl::MouseMove(win_.GetHwnd(), a.left + x, a.top + y);
    hl::MouseDown(win_.GetHwnd(), a.left + x, a.top + y);
    hl::MouseUp(win_.GetHwnd(), a.left + x, a.top + y);
    hl::PumpPending();
  }
  // Lists the rows the current sub-tab shows, in list order, after a paint. Each wide character is
  // narrowed to one char, so names checked this way must be plain ASCII.
  std::vector<std::string> Shown(CTaskListBox* list) {
    win_.Redraw(nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < list->Count(); ++i)
      if (list->items[i]->visible) {
        std::wstring n = list->RowTask(i)->GetDisplayName();
        names.emplace_back(n.begin(), n.end());
      }
    return names;
  }

  testing_support::TempDir data_;
  CTestWindow win_;
  std::vector<CTaskState*> tasks_;  // freed at the end unless a test freed them (unknown ones are skipped)
  std::vector<CFilePacket*> packets_;
  std::vector<std::pair<int, CFilePacket*>> posted_;
  std::vector<int32_t> stopStatusAtPost_;  // the task's status as each stop was posted
};

TEST_F(TaskPages, EveryStatusOnEveryPagePictured) {
  const char* files[] = {"tasks_upload.png", "tasks_download.png", "tasks_automatic.png"};
  for (int kind = 0; kind < 3; ++kind) {
    CTaskViewPage* page = Page(kind);
    for (int status = 0; status <= 13; ++status) {
      // The automatic page gets both of its kinds: odd statuses become kind 3 and even ones kind
      // 2. Status 3 is thus an automatic upload and status 4 an automatic download.
      const int taskKind = kind < 2 ? kind : (status % 2 ? 3 : 2);
      const std::wstring name = L"scene_" + std::to_wstring(status) + (status == 13 ? L"_with_errors" : L"") +
                                L"_a_rather_long_name_for_its_cell.max";
      // Statuses divisible by 3 are shown as folders, the others as files. Status 13 carries three
      // errors, so it belongs with the unfinished rows instead of on the right.
      page->AddPacket(Packet(taskKind, status, name, status % 3 != 0, status == 13 ? 3 : 0), true);
    }
    page->AddPacket(Packet(kind < 2 ? kind : 3, 13, L"done.max"), false);
    Save(files[kind]);
    // The rest of the rows (waiting, stopped, finished with errors), scrolled to the end.
    CTaskListBox* list = page->control->list;
    // The highest position is the range less one visible page: a range of 1000 with a page of 400
    // scrolls to 600.
    list->scrollbar.info.nPos = list->scrollbar.info.nMax - static_cast<int>(list->scrollbar.info.nPage);
    Save((std::string("end_") + files[kind]).c_str());
    // The next page takes the same place in the window, so this one must be hidden before it is
    // pictured.
    page->SetVisible(false);
    win_.Redraw(nullptr);
  }
}

// On page 0 the left sub-tab shows unfinished tasks and finished ones with errors, the right one
// finished tasks without errors. On page 2 the kind alone decides.
TEST_F(TaskPages, SubTabsFollowTheVisibilityRule) {
  CTaskViewPage* up = Page(0);
  up->AddPacket(Packet(0, 13, L"clean"), false);
  up->AddPacket(Packet(0, 13, L"errors", true, 2), true);
  up->AddPacket(Packet(0, 0, L"running"), true);
  // The running task was added last but is listed first, so this checks the sort as well as the
  // visibility.
  EXPECT_EQ(Shown(up->control->list), (std::vector<std::string>{"running", "errors"}));
  up->control->SelectSubTab(false);
  EXPECT_EQ(Shown(up->control->list), (std::vector<std::string>{"clean"}));
  up->SetVisible(false);
  CTaskViewPage* autoPage = Page(2);
  autoPage->AddPacket(Packet(3, 11, L"autoUp"), true);
  autoPage->AddPacket(Packet(2, 11, L"autoDown"), false);
  // Kind 0 fits neither side of the automatic page. It is added with toLeft set and still appears
  // in neither list, which shows that the argument affects only the count.
  autoPage->AddPacket(Packet(0, 11, L"plain"), true);
  EXPECT_EQ(Shown(autoPage->control->list), (std::vector<std::string>{"autoUp"}));
  autoPage->control->SelectSubTab(false);
  EXPECT_EQ(Shown(autoPage->control->list), (std::vector<std::string>{"autoDown"}));
  // The text is capped at two digits: 99 is written out, 100 becomes "(99+)", and 0 gives no text
  // at all.
  EXPECT_EQ(CTaskCtrl::CountText(99), L"(99)");
  EXPECT_EQ(CTaskCtrl::CountText(100), L"(99+)");
  EXPECT_EQ(CTaskCtrl::CountText(0), L"");
}

TEST_F(TaskPages, ButtonsRaiseTheCommandThatFitsTheStatus) {
  CTaskViewPage* page = Page(0);
  CFilePacket* waiting = Packet(0, 11, L"w");
  page->AddPacket(waiting, true);
  win_.Redraw(nullptr);
  TaskCellRects c;
  auto* row = static_cast<CTaskListBoxItem*>(page->control->list->items[0]);
  // Measured once and reused for later clicks. That holds because the first row is gone before the
  // next is added, so each row stands alone at the top of the list.
  row->GetCellRects(&c, false);
  // A waiting task's button cancels it: message 9023, and a task never restarted loses its row.
  ClickList(page, c.startStop.left + 5, c.startStop.top + 5);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].first, enCancelTask);
  EXPECT_EQ(page->control->list->Count(), 0);
  // A running task's button stops it (9019, status 7); a stopped one's restarts it with its packet (9030).
  posted_.clear();
  CFilePacket* running = Packet(0, 0, L"r");
  page->AddPacket(running, true);
  win_.Redraw(nullptr);
  ClickList(page, c.startStop.left + 5, c.startStop.top + 5);
  EXPECT_EQ(running->taskState.load()->status.load(), enTaskStopRequested);
  // Marked before the stop went: the transfer thread's answer ("stopped") may come before the click returns.
  EXPECT_EQ(stopStatusAtPost_, std::vector<int32_t>{enTaskStopRequested});
  // Finished with an error, so the row stays on the left sub-tab where the click can reach it.
  // Without the error it would move to the right one.
  running->taskState.load()->status = enTaskFinished;
  running->taskState.load()->errorCount = 1;
  win_.Redraw(nullptr);
  ClickList(page, c.startStop.left + 5, c.startStop.top + 5);
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[0], (std::pair<int, CFilePacket*>{enStopTask, running}));
  EXPECT_EQ(posted_[1], (std::pair<int, CFilePacket*>{enNewFilePacket, running}));
  EXPECT_EQ(running->taskState.load()->status.load(), enTaskWaiting);
  // The restart of a finished task resets its progress, and the error count goes back to zero with
  // it.
  EXPECT_EQ(running->taskState.load()->errorCount.load(), 0);
}

TEST_F(TaskPages, CommandsOnSelectedRowsSkipRowsTheyDoNotFit) {
  CTaskViewPage* page = Page(0);
  CFilePacket* running = Packet(0, 0, L"running");
  CFilePacket* stopped = Packet(0, 12, L"stopped");
  page->AddPacket(running, true);
  page->AddPacket(stopped, true);
  CTaskListBox* list = page->control->list;
  list->ToggleSelection(0);
  list->ToggleSelection(1);
  // A restart of every selected row re-queues the stopped task only, never the running one.
  list->FireEvent(EVT_TASK_RESTART, 0, 0);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], (std::pair<int, CFilePacket*>{enNewFilePacket, stopped}));
  EXPECT_EQ(running->taskState.load()->status.load(), enTaskTransferring);
  posted_.clear();
  list->FireEvent(EVT_TASK_STOP, 0, 0);  // now both: running runs, stopped waits; stop fits the running one
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].second, running);
}

// One task for each branch of DeleteTask: status 0 posts a deletion, status 2 only a stop, and
// status 13 is freed at once. All three rows go in any case.
TEST_F(TaskPages, DeleteLeavesRunningTasksToTheTransferManagerAndStopsTheOthers) {
  CTaskViewPage* page = Page(0);
  CFilePacket* running = Packet(0, 0, L"running");
  CFilePacket* connecting = Packet(0, 2, L"connecting");
  CFilePacket* finished = Packet(0, 13, L"finished");
  for (CFilePacket* p : {running, connecting, finished}) page->AddPacket(p, true);
  // The task pointers are taken before the command, because the finished packet is freed by it and
  // can no longer be asked for its task.
  CTaskState* runningTask = running->taskState.load();
  CTaskState* connectingTask = connecting->taskState.load();
  CTaskState* finishedTask = finished->taskState.load();
  for (int i = 0; i < 3; ++i) page->control->list->ToggleSelection(i);
  page->control->list->FireEvent(EVT_TASK_DELETE, 0, 0);
  EXPECT_EQ(page->control->list->Count(), 0);
  // The running task and its packet stay until the transfer manager's deletion answer frees them.
  EXPECT_TRUE(CTaskStateManager::Instance()->IsRegistered(runningTask));
  EXPECT_EQ(running->taskState.load(), runningTask);
  EXPECT_TRUE(CTaskStateManager::Instance()->IsRegistered(connectingTask));
  // IsRegistered is given the address alone, so it can be asked about a task that has been freed.
  EXPECT_FALSE(CTaskStateManager::Instance()->IsRegistered(finishedTask));
  std::vector<std::pair<int, CFilePacket*>> expected{{enDeleteTask, running}, {enStopTask, connecting}};
  // Deletion works from the last row up, so the order of the messages depends on the sort. Both
  // lists are sorted to compare only their content.
  std::sort(posted_.begin(), posted_.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(posted_, expected);
}

// Running comes before waiting and waiting before finished. Waiting tasks keep their order of
// creation (w1, w2), while finished ones are reversed (f2, f1). The finished pair has an error
// each, so that both are shown on the left.
TEST_F(TaskPages, SortKeepsWaitingInCreationOrderAndFinishedNewestFirst) {
  CTaskViewPage* page = Page(0);
  page->AddPacket(Packet(0, 11, L"w1"), true);
  page->AddPacket(Packet(0, 11, L"w2"), true);
  page->AddPacket(Packet(0, 13, L"f1", true, 1), true);
  page->AddPacket(Packet(0, 13, L"f2", true, 1), true);
  page->AddPacket(Packet(0, 0, L"run"), true);
  EXPECT_EQ(Shown(page->control->list), (std::vector<std::string>{"run", "w1", "w2", "f2", "f1"}));
  page->control->list->SortByColumn(1, 0);  // downloads first: only kinds count, all are uploads here
  EXPECT_EQ(Shown(page->control->list).size(), 5u);
}

// The new packet brings the counts to 1 and 0, and the first completion to 0 and 1. The second
// must change nothing, as the packet's pending flag was cleared by the first.
TEST_F(TaskPages, PacketCompletionMovesTheCountsOnce) {
  CTaskViewPage* p0 = Page(0);
  CTaskViewPage* p1 = Page(1);
  CTaskViewPage* p2 = Page(2);
  CFilePacket* p = Packet(0, 0, L"x");
  DispatchTaskUpdate(p0, p1, p2, 1, reinterpret_cast<LPARAM>(p));
  EXPECT_EQ(p0->control->leftCount, 1);
  DispatchTaskUpdate(p0, p1, p2, 10, reinterpret_cast<LPARAM>(p));
  DispatchTaskUpdate(p0, p1, p2, 10, reinterpret_cast<LPARAM>(p));
  EXPECT_EQ(p0->control->leftCount, 0);
  EXPECT_EQ(p0->control->rightCount, 1);
}

}  // namespace

namespace {

// A small script takes the place of the file manager and writes down how many arguments it got and
// the first of them. One argument holding the whole folder means that nothing split or interpreted
// the name on the way.
TEST_F(TaskPages, FileManagerGetsTheFolderAsOneArgumentWithoutAShell) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tasks_fm_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/fm.sh", out = std::string(dir) + "/args";
  {
    FILE* f = fopen(script.c_str(), "w");
    // The script's first output line is the argument count and the second the argument itself. The
    // doubled percent sign leaves a single one for the shell's own printf.
    fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$#\" \"$1\" > '%s'\n", out.c_str());
    fclose(f);
    chmod(script.c_str(), 0700);
  }
  CTaskListBox::fileManagerProgram = std::wstring(script.begin(), script.end());
  CTaskState* t = CTaskStateManager::Instance()->CreateTaskState();
  tasks_.push_back(t);
  t->kind = 1;
  // A name made to break out of a quoted command line: it reaches the file manager whole, and runs nothing.
  const std::wstring local = L"/tmp/x\" ; touch " + std::wstring(dir, dir + strlen(dir)) + L"/pwned ; \"/";
  t->SetTexts(local, L"\\p\\", L"scene.max", L"scene.max");
  ASSERT_TRUE(CTaskListBox::OpenContainingFolder(t));
  std::string args;
  // The program runs on its own after the call returns, so its output is polled for: up to 200
  // waits of 10 ms, about two seconds.
  for (int i = 0; i < 200 && args.empty(); ++i) {
    usleep(10000);
    if (FILE* f = fopen(out.c_str(), "r")) {
      char buf[512] = {};
      args.assign(buf, fread(buf, 1, sizeof buf - 1, f));
      fclose(f);
    }
  }
  // The folder arrives without its trailing slash, with quotes, spaces and semicolons intact.
  EXPECT_EQ(args, "1\n/tmp/x\" ; touch " + std::string(dir) + "/pwned ; \"\n");
  EXPECT_NE(access((std::string(dir) + "/pwned").c_str(), F_OK), 0);
  // The program name is static and would otherwise carry over into later tests.
  CTaskListBox::fileManagerProgram = L"xdg-open";
  std::system(("rm -rf " + std::string(dir)).c_str());
}

// A folder task is tried in three statuses; only the finished one is accepted. It then leaves the
// upload list, changes from kind 0 to 3 and reaches the automatic page by a posted message.
TEST_F(TaskPages, OnlyFinishedOrStoppedTasksBecomeAutomatic) {
  CTaskViewPage* up = Page(0);
  CTaskViewPage* p1 = Page(1);
  CTaskViewPage* p2 = Page(2);
  CFilePacket* running = Packet(0, 0, L"running", false);
  CFilePacket* waiting = Packet(0, 11, L"waiting", false);
  CFilePacket* finished = Packet(0, 13, L"finished", false, 1);
  for (CFilePacket* p : {running, waiting, finished}) up->AddPacket(p, true);
  CTaskListBox* list = up->control->list;
  for (int i = 0; i < list->Count(); ++i) {
    // The task is read before the call, since success removes its row. The finished task sorts
    // last, so its removal does not make the loop skip another.
    CTaskState* t = list->RowTask(i);
    EXPECT_EQ(list->MakeAutomatic(win_.GetHwnd(), i), t == finished->taskState.load()) << i;
  }
  EXPECT_EQ(running->kind.load(), 0);
  EXPECT_EQ(waiting->kind.load(), 0);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(finished->taskState.load()->kind.load(), 3);
  // The posted update hands the task to the automatic page, which queues its packet again.
  MSG m;
  bool seen = false;
  // The filter takes only task updates from the queue, and only the hand-over among them is
  // dispatched; other update codes are dropped.
  while (PeekMessageW(&m, win_.GetHwnd(), WM_TASK_UPDATE, WM_TASK_UPDATE, PM_REMOVE)) {
    if (m.wParam != enTaskMadeAutomatic) continue;
    seen = true;
    DispatchTaskUpdate(up, p1, p2, m.wParam, m.lParam);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(p2->control->list->Count(), 1);
  EXPECT_EQ(p2->control->leftCount, 1);
  // The automatic-download manager queues it when it falls due; the page posts nothing itself.
  const std::vector<CFilePacket*> queued = CAutoDownloadManager::Instance()->Packets();
  // The task kept its original packet, so AddAutoTask queues that one and does not build another.
  EXPECT_NE(std::find(queued.begin(), queued.end(), finished), queued.end());
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(finished->kind.load(), 3);
  // With this flag set, cancelling the waiting task later keeps its row on the automatic page.
  EXPECT_TRUE(finished->restarted.load());
}

}  // namespace

namespace {

// Two stored uploads take the two ways through AddHistoryItem. At 100 percent without errors the
// item goes right and raises no count event; at 37.5 percent it goes left as stopped and raises
// one.
TEST_F(TaskPages, HistoryItemsLandInTheSubTabOfTheirState) {
  CTaskViewPage* p0 = Page(0);
  CTaskViewPage* p1 = Page(1);
  CTaskViewPage* p2 = Page(2);
  int countEvents = 0;
  p0->Bind(EVT_TASK_COUNT, this, [&](CWindowLessEvent*) { ++countEvents; });
  _HistoryItem done, half;
  done.type = half.type = 0;
  done.progress = 100;
  done.request = "done.max";
  half.progress = 37.5f;
  half.request = "half.max";
  half.currentFile = "shot3.exr";
  half.errors = 1;
  half.errorFiles = "shot2.exr [refused]";
  DispatchTaskUpdate(p0, p1, p2, enTaskHistoryItem, reinterpret_cast<LPARAM>(&done));
  EXPECT_EQ(countEvents, 0);
  EXPECT_EQ(p0->control->rightCount, 1);
  DispatchTaskUpdate(p0, p1, p2, enTaskHistoryItem, reinterpret_cast<LPARAM>(&half));
  EXPECT_EQ(countEvents, 1);
  EXPECT_EQ(p0->control->leftCount, 1);
  // A zero lParam says that no further batch follows, so the lists are sorted and nothing is
  // posted.
  DispatchTaskUpdate(p0, p1, p2, enTaskHistoryBatchEnd, 0);
  CTaskListBox* list = p0->control->list;
  ASSERT_EQ(list->Count(), 2);
  for (int i = 0; i < 2; ++i) {
    CTaskState* t = list->RowTask(i);
    // These task states were created by the page, not by Packet, so they are handed to the fixture
    // to be freed.
    tasks_.push_back(t);
    EXPECT_TRUE(t->fromHistory.load());
    EXPECT_EQ(t->status.load(), t->GetRequestName() == L"done.max" ? enTaskFinished : enTaskStopped);
  }
  // A restart of the stopped one gives it a packet of its own, queued as a new packet.
  CTaskState* stopped = list->RowTask(0)->status.load() == enTaskStopped ? list->RowTask(0) : list->RowTask(1);
  // Its stored error list is what the error box shows, and its last file is kept.
  EXPECT_EQ(stopped->GetErrorFiles(), "shot2.exr [refused]");
  EXPECT_EQ(stopped->GetCurrentFile(), L"shot3.exr");
  p0->RestartTask(stopped);
  ASSERT_NE(stopped->packet.load(), nullptr);
  // The restart created this packet, and the fixture has to free it like the others.
  packets_.push_back(stopped->packet.load());
  EXPECT_EQ(stopped->packet.load()->GetFirstFileName(), L"half.max");
  EXPECT_EQ(posted_.back(), (std::pair<int, CFilePacket*>{enNewFilePacket, stopped->packet.load()}));
}

}  // namespace

namespace {

// The transfer threads rewrite a task's texts while the list paints them: the paint reads copies.
TEST_F(TaskPages, PaintWhileATransferThreadRewritesTheTexts) {
  CTaskViewPage* page = Page(0);
  CFilePacket* p = Packet(0, 0, L"x");
  page->AddPacket(p, true);
  CTaskState* t = p->taskState.load();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Lengths run from 1 to 97 and letters from a to z, so the size of the text keeps changing
    // under the painter: step 100 writes four letters w. The name is never empty, which the last
    // check relies on.
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      const std::wstring name(static_cast<size_t>(i % 97 + 1), L'a' + i % 26);
      t->SetTexts(L"/l/" + name, L"\\r\\" + name, name, name);
      t->SetSpeedText(name);
    }
  });
  // A hundred paints run against the writer, which ends after its own 20000 rounds or when told to
  // stop, whichever comes first.
  for (int i = 0; i < 100; ++i) win_.Redraw(nullptr);
  stop = true;
  // The thread must end before the test does, because TearDown frees the task it writes to.
  writer.join();
  EXPECT_FALSE(page->control->list->RowTask(0)->GetDisplayName().empty());
}

}  // namespace

namespace {

// Searches hidden rows as well as shown ones and returns null for a task without a row. Tests look
// rows up this way because sorting may place a task anywhere.
CTaskListBoxItem* RowOf(CTaskListBox* list, CTaskState* task) {
  for (int i = 0; i < list->Count(); ++i)
    if (list->RowTask(i) == task) return static_cast<CTaskListBoxItem*>(list->items[i]);
  return nullptr;
}

// Measured afresh on each call, because a row's place and the scrollbar both affect the cells. A
// task without a row gives zeroed rects.
TaskCellRects CellsOf(CTaskListBox* list, CTaskState* task) {
  TaskCellRects c{};
  if (CTaskListBoxItem* row = RowOf(list, task)) row->GetCellRects(&c, list->ScrollbarActive());
  return c;
}

// The middle of a rect, well away from its edges: left 10 and right 30 give x 20.
POINT Inside(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

class TaskPagesHover : public TaskPages {
 protected:
  // The pointer to a point in list coordinates, and the paint that follows it.
  void Hover(CTaskViewPage* page, POINT at) {
    const RECT a = page->control->list->GetAbsoluteRect();
    hl::MouseMove(win_.GetHwnd(), a.left + at.x, a.top + at.y);
    hl::PumpPending();
    // The label and tooltips are checked only after this paint, because it also refreshes them
    // when the pointer has stayed where it was.
    win_.Redraw(nullptr);
  }
};

TEST_F(TaskPagesHover, LabelShowsCutTextsErrorHintAndAutomaticMark) {
  CTaskViewPage* page = Page(0);
  const std::wstring longName = L"a_scene_whose_name_is_far_too_long_for_the_name_cell_of_its_row_v0042.max";
  CFilePacket* cut = Packet(0, 0, longName);
  CFilePacket* fits = Packet(0, 13, L"short.max", true, 2);
  page->AddPacket(cut, true);
  page->AddPacket(fits, true);
  CTaskListBox* list = page->control->list;
  win_.Redraw(nullptr);
  CWindowLessStatic* label = list->hoverLabel;
  // Above zero for the name that is cut. Checked after the paint and before any hovering, so that
  // a row too wide to cut the name fails here and not later.
  ASSERT_GT(RowOf(list, cut->taskState.load())->nameShown, 0u);

  const POINT onCutName = Inside(CellsOf(list, cut->taskState.load()).name);
  Hover(page, onCutName);
  EXPECT_TRUE(label->visible);
  EXPECT_EQ(label->text, longName);
  // The label for a cut name starts at the pointer's x.
  EXPECT_EQ(label->rect.left, onCutName.x);
  EXPECT_FALSE(label->singleLine);
  Save("tasks_hover_label.png");

  Hover(page, Inside(CellsOf(list, fits->taskState.load()).name));
  EXPECT_FALSE(label->visible);

  Hover(page, Inside(CellsOf(list, fits->taskState.load()).errorMark));
  EXPECT_TRUE(label->visible);
  EXPECT_EQ(label->text, GetUiText(100942));
  // The error hint is aligned to the right edge of the list instead: with a list 900 wide and a
  // text of 200 it starts at 700.
  EXPECT_EQ(label->rect.left, (list->rect.right - list->rect.left) - label->MeasureText().cx);
  EXPECT_TRUE(RowOf(list, fits->taskState.load())->hoverError);
  Save("tasks_hover_error_hint.png");

  // Leaving the list for the sub-tab band hides the label.
  const RECT band = page->control->GetAbsoluteRect();
  hl::MouseMove(win_.GetHwnd(), band.left + 300, band.top + 20);
  hl::PumpPending();
  EXPECT_FALSE(label->visible);
  page->SetVisible(false);

  // A history row of an automatic download says so over its icon.
  CTaskViewPage* autoPage = Page(2);
  // A kind 2 row is shown only on the right sub-tab, so that one is selected before hovering.
  autoPage->control->SelectSubTab(false);
  _HistoryItem item;
  item.type = 2;
  item.progress = 100;
  item.request = "result.exr";
  item.bFile = true;
  autoPage->AddHistoryItem(&item, false);
  CTaskState* fromHistory = autoPage->control->list->RowTask(0);
  tasks_.push_back(fromHistory);
  win_.Redraw(nullptr);
  const RECT rowRect = RowOf(autoPage->control->list, fromHistory)->rect;
  // A fixed point near the row's left edge, over the icon, computed from the row's own rect.
  Hover(autoPage, POINT{rowRect.left + 12, rowRect.top + 20});
  EXPECT_TRUE(autoPage->control->list->hoverLabel->visible);
  EXPECT_EQ(autoPage->control->list->hoverLabel->text, L"自动下载");
  Save("tasks_hover_automatic_mark.png");
}

// Walks over one row for each kind of button and compares the text by its language id. It then
// counts how often the tool is registered, since repeated paints must not register the same
// tooltip again.
TEST_F(TaskPagesHover, ButtonTooltipsNameTheCommandAndAreShownOncePerTaskAndText) {
  CTaskViewPage* page = Page(0);
  struct Case {
    int status;
    int32_t text;
  } cases[] = {{0, 10096}, {3, 10096}, {11, 10150}, {12, 10095}, {13, 10095}};
  std::vector<CFilePacket*> packets;
  for (const Case& c : cases) {
    packets.push_back(Packet(0, c.status, L"task" + std::to_wstring(c.status), true, c.status == 13 ? 1 : 0));
    page->AddPacket(packets.back(), true);
  }
  CTaskListBox* list = page->control->list;
  win_.Redraw(nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    CTaskState* task = packets[i]->taskState.load();
    Hover(page, Inside(CellsOf(list, task).startStop));
    EXPECT_EQ(list->buttonTip.GetText(), GetUiText(cases[i].text)) << cases[i].status;
    EXPECT_EQ(CTaskListBox::startStopTipOwner, task);
  }
  // Paints over the same button with the same text register the tool no more.
  const int registrations = list->buttonTip.Registrations();
  win_.Redraw(nullptr);
  win_.Redraw(nullptr);
  EXPECT_EQ(list->buttonTip.Registrations(), registrations);
  ASSERT_NE(list->buttonTip.Window(), nullptr);
  // The same task's button in another place (a row above it went) is registered there.
  CTaskState* last = packets.back()->taskState.load();
  // Removing the top row moves the others up. Same task, same text, but a new place: exactly one
  // more registration is expected.
  list->RemoveRow(0);
  win_.Redraw(nullptr);
  Hover(page, Inside(CellsOf(list, last).startStop));
  EXPECT_EQ(list->buttonTip.Registrations(), registrations + 1);
  EXPECT_EQ(list->buttonTip.GetText(), GetUiText(10095));

  CTaskState* first = packets[1]->taskState.load();
  Hover(page, Inside(CellsOf(list, first).remove));
  EXPECT_EQ(list->buttonTip.GetText(), GetUiText(10097));
  EXPECT_EQ(CTaskListBox::deleteTipOwner, first);
  // A change of sub-tab and hiding the page each take the tooltip away.
  page->control->SelectSubTab(false);
  EXPECT_EQ(list->buttonTip.GetText(), L"");
  page->control->SelectSubTab(true);
  win_.Redraw(nullptr);
  Hover(page, Inside(CellsOf(list, first).startStop));
  EXPECT_EQ(list->buttonTip.GetText(), GetUiText(10096));
  page->SetVisible(false);
  EXPECT_EQ(list->buttonTip.GetText(), L"");
}

// The tooltip depends on both the engine setting and the task's status, so each is varied while
// the other stays as it was.
TEST_F(TaskPagesHover, StatusTooltipShowsOxtpLossAndDelayOnlyWithTheOxtpEngine) {
  CConfigDb::Instance()->SetMainInt("defaultengine", 1);
  CTaskViewPage* page = Page(0);
  CFilePacket* running = Packet(0, 0, L"running.max");
  CFilePacket* stopped = Packet(0, 12, L"stopped.max");
  // Shown with two decimals, so 1.5 becomes "1.50%"; the delay is written as whole milliseconds.
  running->taskState.load()->oxtpPercent = 1.5f;
  running->taskState.load()->oxtpMilliseconds = 42;
  page->AddPacket(running, true);
  page->AddPacket(stopped, true);
  CTaskListBox* list = page->control->list;
  win_.Redraw(nullptr);
  Hover(page, Inside(CellsOf(list, running->taskState.load()).status));
  EXPECT_EQ(list->statusTip.GetText(), L"Loss: 1.50%  Delay: 42ms");
  running->taskState.load()->oxtpMilliseconds = 7;
  // The pointer does not move here: a paint alone must bring the new delay into a tooltip that is
  // already open.
  win_.Redraw(nullptr);
  EXPECT_EQ(list->statusTip.GetText(), L"Loss: 1.50%  Delay: 7ms");
  // A stopped task has no statistics to show; the running one's tooltip goes when the pointer leaves it.
  Hover(page, Inside(CellsOf(list, stopped->taskState.load()).status));
  EXPECT_EQ(list->statusTip.GetText(), L"");
  Hover(page, POINT{100, 480});  // below the rows
  EXPECT_EQ(list->buttonTip.GetText(), L"");

  // With the UDP engine the cell shows none.
  CConfigDb::Instance()->SetMainInt("defaultengine", 0);
  page->AddPacket(Packet(0, 5, L"udp.max"), true);
  win_.Redraw(nullptr);
  Hover(page, Inside(CellsOf(list, running->taskState.load()).status));
  EXPECT_EQ(list->statusTip.GetText(), L"");
}

// What the hook copies from a message box while it is open, since the box is closed before the
// test can look at it. A picture name must be set before the box appears.
struct ShownBox {
  std::wstring caption, body;
  int shown = 0;
  std::string picture;
};
// Global because the hook captures nothing; the test resets it before each case.
ShownBox g_box;

// A click on the error mark should open one box listing the failed files. The two counts lie on
// both sides of the list's limit: 150 errors mention that only the first 100 are listed, exactly
// 100 do not.
TEST_F(TaskPages, ErrorMarkOpensTheErrorBoxWithTheFailedFiles) {
  // Runs while the box is open. It copies the texts, saves one picture and then clicks the close
  // button, because nothing else in the test would close the box.
  CMessageBox::SetShownHook([](CMessageBox* box) {
    ++g_box.shown;
    g_box.caption = box->text;
    g_box.body = box->inputText;
    box->Redraw(nullptr);
    if (g_box.shown == 1) {
      testing_support::SavePicture(box->surface, CORVANE_TEST_OUTPUT_DIR "/" + g_box.picture);
    }
    const RECT r = box->closeButton->GetAbsoluteRect();
    hl::MouseMove(box->GetHwnd(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    hl::Click(box->GetHwnd(), (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  });
  struct Case {
    int errors;
    std::wstring caption;
  } cases[] = {{150, L"150 files failed (the first 100 are listed)"}, {100, L"100 files failed"}};
  CTaskViewPage* page = Page(0);
  for (const Case& c : cases) {
    g_box = ShownBox{};
    g_box.picture = "tasks_error_box_" + std::to_string(c.errors) + ".png";
    CFilePacket* p = Packet(0, 13, L"errors" + std::to_wstring(c.errors));
    CTaskState* t = p->taskState.load();
    // Errors are added one at a time, so the count and the stored list grow together, unlike in
    // Packet, which sets only the count.
    for (int i = 0; i < c.errors; ++i) t->AddFileError(L"/scenes/shot" + std::to_wstring(i) + L".exr", L"Errcode:2");
    page->AddPacket(p, true);
    win_.Redraw(nullptr);
    const RECT mark = CellsOf(page->control->list, t).errorMark;
    ClickList(page, mark.left + 10, mark.top + 10);
    EXPECT_EQ(g_box.shown, 1) << c.errors;
    EXPECT_EQ(g_box.caption, c.caption);
    // Each file with its cause in the user's words.
    EXPECT_EQ(g_box.body.substr(0, g_box.body.find(L'\n')), GetUiText(10321) + L" /scenes/shot0.exr");
    const std::string stored = t->GetErrorFiles();
    // The box has as many line breaks as the stored list, so each stored line gives one line in
    // the box.
    EXPECT_EQ(std::count(g_box.body.begin(), g_box.body.end(), L'\n'), std::count(stored.begin(), stored.end(), '\n'));
    // Clears the list for the next case. The task itself stays and is freed by the fixture.
    page->control->list->RemoveRow(0);
  }
  // A mark without errors opens nothing: the click selects the row.
  g_box = ShownBox{};
  CFilePacket* clean = Packet(0, 0, L"clean");
  page->AddPacket(clean, true);
  win_.Redraw(nullptr);
  const RECT mark = CellsOf(page->control->list, clean->taskState.load()).errorMark;
  ClickList(page, mark.left + 10, mark.top + 10);
  EXPECT_EQ(g_box.shown, 0);
  EXPECT_EQ(page->control->list->selection, std::vector<int32_t>{0});
  // The hook is static, so it is removed before other tests can open a box.
  CMessageBox::SetShownHook(nullptr);
}

// The command by itself only posts a message; the row moves when the answer is dispatched.
// Precedence is offered to a waiting upload, but not to a running one nor to a waiting task on the
// automatic page.
TEST_F(TaskPages, PrecedencePostsItsMessageAndTheAnswerMovesTheTaskToTheHead) {
  CTaskViewPage* p0 = Page(0);
  CTaskViewPage* p1 = Page(1);
  CTaskViewPage* p2 = Page(2);
  CFilePacket* w1 = Packet(0, 11, L"w1");
  CFilePacket* w2 = Packet(0, 11, L"w2");
  CFilePacket* w3 = Packet(0, 11, L"w3");
  CFilePacket* running = Packet(0, 0, L"run");
  for (CFilePacket* p : {w1, w2, w3, running}) p0->AddPacket(p, true);
  CTaskListBox* list = p0->control->list;
  EXPECT_EQ(Shown(list), (std::vector<std::string>{"run", "w1", "w2", "w3"}));
  EXPECT_TRUE(list->CanTakePrecedence(w3->taskState.load()));
  EXPECT_FALSE(list->CanTakePrecedence(running->taskState.load()));
  CFilePacket* autoWaiting = Packet(3, 11, L"auto");
  p2->AddPacket(autoWaiting, true);
  EXPECT_FALSE(p2->control->list->CanTakePrecedence(autoWaiting->taskState.load()));

  list->FireEvent(EVT_TASK_PRECEDENCE, reinterpret_cast<intptr_t>(w3->taskState.load()), reinterpret_cast<intptr_t>(w3));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], (std::pair<int, CFilePacket*>{enSetPrecedence, w3}));
  DispatchTaskUpdate(p0, p1, p2, enTaskPrecedence, reinterpret_cast<LPARAM>(w3));
  // The new order key puts w3 ahead of the other waiting tasks but not ahead of the running one,
  // as status is compared before the key.
  EXPECT_EQ(Shown(list), (std::vector<std::string>{"run", "w3", "w1", "w2"}));
}

// A restart on page 2 must post nothing and only queue the packet. A delete must take the packet
// out of that queue first, whether it is freed at once or left to the transfer manager.
TEST_F(TaskPages, AutomaticPageGoesThroughTheAutoDownloadManagerAndDeleteEndsAFolderWatch) {
  CTaskViewPage* page = Page(2);
  CFilePacket* stopped = Packet(2, 12, L"result");
  CFilePacket* finished = Packet(3, 13, L"shots", false);
  page->AddPacket(stopped, false);
  page->AddPacket(finished, true);
  CAutoDownloadManager* autos = CAutoDownloadManager::Instance();
  // Asks for the list again on each call, so one lambda serves both before and after a command.
  // The packet is compared by address only and may already have been freed.
  auto queued = [&](CFilePacket* p) {
    const std::vector<CFilePacket*> all = autos->Packets();
    return std::find(all.begin(), all.end(), p) != all.end();
  };
  page->RestartTask(stopped->taskState.load());
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(queued(stopped));
  EXPECT_EQ(stopped->taskState.load()->status.load(), enTaskWaiting);

  // A finished watched upload: deleting it ends its folder watch and frees it, the manager first.
  autos->AddFilePacket(finished);
  finished->fileList.clear();
  // The folder has to be the packet's first file name, because DeleteTask looks the watch up by
  // it.
  finished->AddFileName(L"/home/user/scenes/shots/", true);
  finished->watchAfterUpload = true;
  finished->completed = true;
  CAutoTransferManager* watches = CAutoTransferManager::Instance();
  // Must equal what DeleteTask works out from the task: remote path "\proj\" and folder "shots"
  // give "\proj\shots\". The count dropping to zero below shows that they match.
  watches->WatchFolder(L"/home/user/scenes/shots/", L"\\proj\\shots\\");
  ASSERT_EQ(watches->WatchCount(), 1u);
  page->control->list->FireEvent(EVT_TASK_DELETE, reinterpret_cast<intptr_t>(finished->taskState.load()), 0);
  EXPECT_EQ(watches->WatchCount(), 0u);
  EXPECT_FALSE(queued(finished));
  // Finished, so the task and packet are freed within the command and no message is needed.
  EXPECT_FALSE(CFilePacketManager::Instance()->IsRegistered(finished));
  // A waiting one leaves the manager before the transfer manager is asked to delete it.
  page->control->list->FireEvent(EVT_TASK_DELETE, reinterpret_cast<intptr_t>(stopped->taskState.load()), 0);
  EXPECT_FALSE(queued(stopped));
  EXPECT_EQ(posted_.back(), (std::pair<int, CFilePacket*>{enDeleteTask, stopped}));
}

// Both tasks are waiting and both cancels reach the transfer manager; only the restarted flag
// differs. It decides whether the row stays to be used again.
TEST_F(TaskPages, CancelRemovesTheRowOnlyOfATaskNeverRestarted) {
  CTaskViewPage* page = Page(0);
  CFilePacket* fresh = Packet(0, 11, L"fresh");
  CFilePacket* again = Packet(0, 11, L"again");
  again->restarted = true;
  page->AddPacket(fresh, true);
  page->AddPacket(again, true);
  CTaskListBox* list = page->control->list;
  for (CFilePacket* p : {fresh, again})
    list->FireEvent(EVT_TASK_CANCEL, reinterpret_cast<intptr_t>(p->taskState.load()), 0);
  EXPECT_EQ(posted_, (std::vector<std::pair<int, CFilePacket*>>{{enCancelTask, fresh}, {enCancelTask, again}}));
  EXPECT_EQ(Shown(list), std::vector<std::string>{"again"});
}

}  // namespace

// The scroll range is that of the rows the sub-tab shows from the moment they are added or the sub-tab
// changes, before any paint: 30 finished uploads on the right take no room on the left.
TEST_F(TaskPages, TheScrollRangeCountsOnlyTheRowsTheSubTabShows) {
  CTaskViewPage* page = Page(0);
  CTaskListBox* list = page->control->list;
  for (int i = 0; i < 30; ++i) page->AddPacket(Packet(0, enTaskFinished, L"done" + std::to_wstring(i)), false);
  page->AddPacket(Packet(0, 0, L"running"), true);
  const int row = CTaskListBox::kRowHeight;
  // One row's height, from the running task alone. The scrollbar stays inactive although the list
  // holds 31 rows.
  EXPECT_EQ(list->scrollbar.info.nMax, row);
  EXPECT_FALSE(list->scrollbar.IsActive());
  page->control->SelectSubTab(false);
  EXPECT_EQ(list->scrollbar.info.nMax, 30 * row);
  EXPECT_TRUE(list->scrollbar.IsActive());
  page->control->SelectSubTab(true);
  EXPECT_EQ(list->scrollbar.info.nMax, row);
  // This check comes last because Shown paints, and the ranges above are to be right before any
  // paint.
  EXPECT_EQ(Shown(list), (std::vector<std::string>{"running"}));
}

// A burst of new packets, as the main window routes them, lands each row where a full sort puts it,
// and a selected row stays selected as rows are placed above it.
TEST_F(TaskPages, NewPacketsTakeTheirSortedPlaceAndTheSelectionFollows) {
  CTaskViewPage* pages[3] = {Page(0), Page(1), Page(2)};
  CTaskListBox* list = pages[0]->control->list;
  CFilePacket* first = Packet(0, 0, L"first");
  DispatchTaskUpdate(pages[0], pages[1], pages[2], enTaskNewPacket, reinterpret_cast<LPARAM>(first));
  // Selected while it is the only row. Later rows are placed above it, so its index has to change
  // for the selection to stay on the same task.
  list->SetItemSelected(0, true);
  const int statuses[] = {0, 1, 3, 0, 11, 1, 0, 3, 11, 0};
  for (int i = 0; i < 40; ++i) {
    CFilePacket* p = Packet(0, statuses[i % 10], L"t" + std::to_wstring(i));
    // Spreads 40 packets over 13 keys in a scrambled order, so equal keys occur too. For i = 2 it
    // is 1000 - 14 % 13 = 999.
    p->taskState.load()->orderKey = 1000 - i * 7 % 13;
    DispatchTaskUpdate(pages[0], pages[1], pages[2], enTaskNewPacket, reinterpret_cast<LPARAM>(p));
  }
  ASSERT_EQ(list->selection.size(), 1u);
  EXPECT_EQ(list->RowTask(list->selection[0]), first->taskState.load());
  // Read before the pump, while the sort requested by ResortSoon has not run yet.
  std::vector<CTaskState*> placed;
  for (int i = 0; i < list->Count(); ++i) placed.push_back(list->RowTask(i));
  hl::PumpPending();  // the sort after the burst
  std::vector<CTaskState*> sorted;
  for (int i = 0; i < list->Count(); ++i) sorted.push_back(list->RowTask(i));
  EXPECT_EQ(placed, sorted);
  EXPECT_EQ(list->Count(), 41);
  // No row may sort before the one above it. Equal rows pass, since the comparison is then false
  // both ways.
  for (int i = 1; i < list->Count(); ++i)
    EXPECT_FALSE(CompareTaskItems(static_cast<CTaskListBoxItem*>(list->items[i]),
                                  static_cast<CTaskListBoxItem*>(list->items[i - 1]), 0, 0))
        << i;
}

namespace {

// Checks the translation for a single cause, for a stored list and for the first entry alone, then
// that the cause is really painted on a row.
TEST_F(TaskPages, FailedFilesAreNamedByTheirCauseInTheUsersWords) {
  const std::string present = data_.path() + "/present.bin";
  std::ofstream(present) << "x";
  // The same report, "SendFile Error.", gets a different text depending on whether the file still
  // exists, so one path is present and the other is not.
  const std::wstring here = Utf8ToWide(present), gone = Utf8ToWide(data_.path() + "/gone.bin");
  struct Case {
    std::wstring reported, path, shown;
  } cases[] = {
      {L"Errcode:2", L"/ro/out/a.bin", GetUiText(10321)},  // a download folder that takes no file
      {L"Errcode:3", L"/full/a.bin", GetUiText(10322)},
      {L"SendFile Error.", gone, GetUiText(10327)},       // deleted before its upload
      {L"SendFile Error.", here, GetUiText(10323)},
      {L"unknown project", L"nosuch\\deep", GetUiText(10328)},
      {L"Errcode:99", L"/a.bin", L"Errcode:99"},          // no text of its own: the words reported
      {L"Errcode:2x", L"/a.bin", L"Errcode:2x"},
      {L"quota exceeded", L"/a.bin", L"quota exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileErrorCauseText(c.reported, c.path), c.shown) << WideToUtf8(c.reported);
  // The last bracket on a line holds the cause, so "[x]" stays part of the path. The cause moves
  // to the front, and a line without a bracket is left as it is.
  EXPECT_EQ(DescribeErrorFiles(L"/ro/a [x] y [Errcode:2]\nplain line\n/b [quota exceeded]"),
            GetUiText(10321) + L" /ro/a [x] y\nplain line\nquota exceeded /b");
  // Only the first line counts; the second entry is ignored and an empty list gives an empty text.
  EXPECT_EQ(FirstErrorCause(L"nosuch [unknown project]\n/b [Errcode:3]"), GetUiText(10328) + L" nosuch");
  EXPECT_EQ(FirstErrorCause(L""), L"");

  // A task the core refused before it counted anything shows the cause on its row, in the warning's red.
  CTaskViewPage* page = Page(0);
  CFilePacket* refused = Packet(0, enTaskStopped, L"web.max");
  CTaskState* t = refused->taskState.load();
  // With nothing counted there is no progress to draw, which leaves the progress cell to the
  // cause.
  t->totalBytes = 0;
  t->doneBytes = 0;
  t->fileCount = 0;
  t->filesDone = 0;
  t->AddFileError(L"nosuch\\deep", L"unknown project");
  page->AddPacket(refused, true);
  Save("tasks_refused_row.png");
  const RECT list = page->control->list->GetAbsoluteRect();
  const RECT cell = CellsOf(page->control->list, t).progress;
  int red = 0;
  // The cell is in list coordinates and the surface in window coordinates, so the list's origin is
  // added to both axes.
  for (int y = list.top + cell.top; y < list.top + cell.bottom; ++y)
    for (int x = list.left + cell.left; x < list.left + cell.right; ++x) {
      const uint32_t p = reinterpret_cast<const uint32_t*>(win_.surface.bits)[y * win_.surface.width + x];
      // Counts pixels near the warning's red with some room for smoothed edges: 0xF04020 counts,
      // while white fails on green and blue. More than 20 of them are taken as drawn text.
      red += ((p >> 16) & 0xFF) > 0xE0 && ((p >> 8) & 0xFF) > 0x30 && ((p >> 8) & 0xFF) < 0x70 && (p & 0xFF) < 0x40;
    }
  EXPECT_GT(red, 20) << "the cause is drawn in the progress cell";
}

}  // namespace
