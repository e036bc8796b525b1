// Scrolling the upload page with 10 000 tasks: each iteration moves the list by a wheel step (or jumps)
// and redraws the whole window into its layered surface, as a paint after a scroll does. The tasks are
// real task states in every status, the rows painted with their texts, bars and buttons. worst_ms is
// the slowest iteration; the goal is at most 16 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/tasks/task_view_page.h"
#include "bench/uikit/list_scroll_bench.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "foundation/config/language.h"
#include "platform/ui/headless/headless.h"
#include "uikit/resources/skin_help.h"
#include "uikit/window_host.h"

namespace {

void ScrollTaskPage(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool jump = state.range(1) != 0;
  platform::ui::headless::Install();
  setenv("CORVANE_PROGRAM_DIR", CORVANE_BENCH_DIST_DIR, 1);
  LoadSkinImages();
  CLanuageHelp::Instance()->LoadLanguagePack();
  std::vector<CTaskState*> tasks;
  std::vector<CFilePacket*> packets;
  {
    CBenchWindow win;
    CWindowLessContainerImp::RegisterWindowClass(L"TaskListBench");
    win.CreateHostWindow(L"TaskListBench", L"bench", WS_EX_TOOLWINDOW, WS_POPUP, 0, 0, 960, 600, nullptr);
    ShowWindow(win.GetHwnd(), SW_SHOW);
    auto* page = new CTaskViewPage(&win, 0);
    win.AddChild(page);
    page->Layout(956, 515);
    for (int i = 0; i < rows; ++i) {
      CTaskState* t = CTaskStateManager::Instance()->CreateTaskState();
      CFilePacket* p = CFilePacketManager::Instance()->CreateFilePacket();
      const std::wstring name = L"render_job_" + std::to_wstring(i) + L"_场景_final.max";
      t->SetTexts(L"/home/user/scenes/", L"\\project\\out\\", name, name);
      t->fileFlag = i % 3 != 0;
      t->totalBytes = 1u << 22;
      t->doneBytes = static_cast<uint64_t>(i % 100) << 15;
      t->SetProgressPercent(static_cast<float>(i % 100));
      t->SetSpeedText(L"2.4MB/s");
      t->errorCount = i % 13 == 0 ? 1 : 0;
      t->status = i % 13;  // every status but finished-clean, so that every row shows on the left tab
      t->packet = p;
      p->taskState = t;
      tasks.push_back(t);
      packets.push_back(p);
      page->control->list->AddRow();
      page->control->list->SetRowTask(i, t);
    }
    page->control->list->Resort(true);
    win.Redraw(nullptr);
    CTaskListBox* list = page->control->list;
    MeasureScrollRedraw(state, win, list->scrollbar, jump ? 40 : 0);
    state.counters["rows"] = rows;
    DestroyWindow(win.GetHwnd());
  }
  platform::ui::headless::PumpPending();
  for (CTaskState* t : tasks) CTaskStateManager::Instance()->DeleteTaskState(t);
  for (CFilePacket* p : packets) CFilePacketManager::Instance()->DeleteFilePacket(p);
  CLanuageHelp::Destroy();
  FreeSkinImages();
  DeleteSkinHelp();
}

BENCHMARK(ScrollTaskPage)->ArgNames({"rows", "jump"})->Args({100, 0})->Args({10000, 0})->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
