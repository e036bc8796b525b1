// Scrolling an owner-drawn list: each iteration moves the scrollbar by a wheel step (or jumps) and
// redraws the whole window into its layered surface, as a paint after a scroll does. The rows draw a
// text and a line each, like the program's lists. The peer in the same run is the same list with 100
// rows: the long list should cost about what the short one does. worst_ms is the slowest iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/uikit/list_scroll_bench.h"
#include "platform/ui/headless/headless.h"
#include "uikit/listbox/listbox_base.h"
#include "uikit/resources/skin_help.h"
#include "uikit/window_host.h"

namespace {

class CBenchList : public CWindowLessListboxBase {
 public:
  using CWindowLessListboxBase::CWindowLessListboxBase;
  ~CBenchList() override { DeleteAllItems(); }
  void DrawContent(gfx::Graphics* g, const RECT* r, int index) override {
    if (!drawRows) return;
    const gfx::SolidBrush text(0xFF202020), line(0xFFD0D8E0);
    g->DrawString(L"Row " + std::to_wstring(index) + L"  渲染任务 render_job_" + std::to_wstring(index * 7) + L".max",
                  font_, gfx::RectF(10.0f, static_cast<float>(r->top), static_cast<float>(r->right - 20), 52.0f),
                  &format_, text);
    g->FillRectangle(line, gfx::Rect(0, r->bottom - 1, r->right, 1));
  }
  bool drawRows = true;

 private:
  gfx::Font font_{L"微软雅黑", 14};
  gfx::StringFormat format_{gfx::StringFormatFlagsNoWrap};
};

// The skin and the headless back end for one benchmark, taken down after it.
struct BenchSkin {
  BenchSkin() {
    platform::ui::headless::Install();
    setenv("CORVANE_PROGRAM_DIR", CORVANE_BENCH_DIST_DIR, 1);
    LoadSkinImages();
  }
  ~BenchSkin() {
    platform::ui::headless::PumpPending();
    FreeSkinImages();
    DeleteSkinHelp();
  }
};

// A shown 600 x 800 bench window holding one list of its size.
CBenchList* OpenList(CBenchWindow& win) {
  CWindowLessContainerImp::RegisterWindowClass(L"ListboxBench");
  win.CreateHostWindow(L"ListboxBench", L"bench", WS_EX_TOOLWINDOW, WS_POPUP, 0, 0, 600, 800, nullptr);
  ShowWindow(win.GetHwnd(), SW_SHOW);
  auto* list = new CBenchList(&win);
  list->SetPos(0, 0, 600, 800);
  list->scrollbar.rect = RECT{600 - 16, 0, 600, 800};
  win.AddChild(list);
  return list;
}

void ScrollAndRedraw(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool jump = state.range(1) != 0;
  const bool drawRows = state.range(2) != 0;
  BenchSkin skin;
  CBenchWindow win;
  CBenchList* list = OpenList(win);
  list->drawRows = drawRows;
  for (int i = 0; i < rows; ++i) list->items.push_back(new CListBoxitemBase());
  for (CListBoxitemBase* row : list->items) row->height = list->itemHeight;
  list->UpdateScrollInfo();
  win.Redraw(nullptr);
  MeasureScrollRedraw(state, win, list->scrollbar, jump ? 52 : 0);
  state.counters["rows"] = rows;
  DestroyWindow(win.GetHwnd());
}

BENCHMARK(ScrollAndRedraw)
    ->ArgNames({"rows", "jump", "draw"})
    ->Args({100, 0, 1})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Args({100000, 1, 0})  // the walk over the rows and the window's present, without the rows' drawing
    ->Unit(benchmark::kMillisecond);

// Filling a list row by row through AddItem, as the program's lists are filled: the time per row stays
// flat from 1 000 to 100 000 rows when filling costs O(n).
void FillByAddItem(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  BenchSkin skin;
  CBenchWindow win;
  CBenchList* list = OpenList(win);
  for (auto _ : state) {
    for (int i = 0; i < rows; ++i) list->AddItem(new CListBoxitemBase());
    state.PauseTiming();
    list->DeleteAllItems();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
  DestroyWindow(win.GetHwnd());
}

BENCHMARK(FillByAddItem)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
