#pragma once
// What the list benchmarks share: a layered bench window on the headless back end, and the scrolling
// measure. Each iteration moves a list's scrollbar by a wheel step of 120 (or jumps by a stride, to reach
// rows far apart) and redraws the whole window into its surface, as a paint after a scroll does; worst_ms
// is the slowest iteration. The headless back end keeps a copy of every picture for the tests; a bench
// has no use for them, so they are dropped outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/ui/headless/headless.h"
#include "uikit/controls/scrollbar.h"
#include "uikit/window_host.h"

class CBenchWindow : public CWindowLessContainerImp {
 public:
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    return DispatchMessage(hwnd, msg, wParam, lParam, handled);
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  CMemoryDib surface;
};

// jumpStride 0 scrolls by wheel steps; otherwise each iteration jumps stride × a prime rows on.
inline void MeasureScrollRedraw(benchmark::State& state, CBenchWindow& win, CWindowLessScrollbar& bar,
                                int jumpStride = 0) {
  const int last = std::max(bar.info.nMax - static_cast<int>(bar.info.nPage), 1);
  int pos = 0;
  int64_t k = 0;
  double worstMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pos = jumpStride != 0 ? static_cast<int>((++k * 7919 * jumpStride) % last) : (pos + 120) % last;
    bar.SetPos(pos);
    win.Redraw(nullptr);
    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(win.surface.bits[0]);
    state.PauseTiming();
    platform::ui::headless::Current()->ClearPresents();
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = worstMs;
}
