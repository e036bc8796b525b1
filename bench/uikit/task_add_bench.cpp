// Adding 10 000 upload tasks to the task pages as the main window does (one new-packet update each,
// routed by DispatchTaskUpdate), then one paint of the window; the peer in the same run is the same
// with 1 000 tasks. The goal is the 10 000 tasks on screen within 200 ms, and a cost per task that
// stays flat as the page fills.
#include <benchmark/benchmark.h>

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

void AddTasksAndPaint(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  platform::ui::headless::Install();
  setenv("CORVANE_PROGRAM_DIR", CORVANE_BENCH_DIST_DIR, 1);
  LoadSkinImages();
  CLanuageHelp::Instance()->LoadLanguagePack();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CFilePacket*> packets;
    for (int i = 0; i < count; ++i) {
      CTaskState* t = CTaskStateManager::Instance()->CreateTaskState();
      CFilePacket* p = CFilePacketManager::Instance()->CreateFilePacket();
      const std::wstring name = L"render_job_" + std::to_wstring(i) + L"_场景_final.max";
      t->SetTexts(L"/home/user/scenes/", L"\\project\\out\\", name, name);
      t->kind = 0;
      t->status = i % 5 == 0 ? 1 : 0;  // waiting and a few under way, as a large drop starts
      t->packet = p;
      p->kind = 0;
      p->taskState = t;
      packets.push_back(p);
    }
    CBenchWindow win;
    CWindowLessContainerImp::RegisterWindowClass(L"TaskAddBench");
    win.CreateHostWindow(L"TaskAddBench", L"bench", WS_EX_TOOLWINDOW, WS_POPUP, 0, 0, 960, 600, nullptr);
    ShowWindow(win.GetHwnd(), SW_SHOW);
    CTaskViewPage* pages[3];
    for (int kind = 0; kind < 3; ++kind) {
      pages[kind] = new CTaskViewPage(&win, kind);
      win.AddChild(pages[kind]);
      pages[kind]->Layout(956, 515);
      pages[kind]->visible = kind == 0;
    }
    state.ResumeTiming();
    for (CFilePacket* p : packets)
      DispatchTaskUpdate(pages[0], pages[1], pages[2], enTaskNewPacket, reinterpret_cast<LPARAM>(p));
    // What the updates left queued (the page's sort after the burst) runs before the paint, as in the
    // program's loop.
    platform::ui::headless::PumpPending();
    win.Redraw(nullptr);
    benchmark::DoNotOptimize(win.surface.bits[0]);
    state.PauseTiming();
    state.counters["rows"] = pages[0]->control->list->Count();
    DestroyWindow(win.GetHwnd());
    platform::ui::headless::PumpPending();
    for (CFilePacket* p : packets) {
      CTaskStateManager::Instance()->DeleteTaskState(p->taskState.load());
      CFilePacketManager::Instance()->DeleteFilePacket(p);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  CLanuageHelp::Destroy();
  FreeSkinImages();
  DeleteSkinHelp();
}

BENCHMARK(AddTasksAndPaint)->ArgName("tasks")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
