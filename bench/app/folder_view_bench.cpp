// The folder view with a remote folder of 10 000 entries, on the headless back end. ShowListing: from
// the listing's answer (the document as the main window hands it over) to the list drawn into the
// window's layered surface; the goal is at most 200 ms in a release build. ScrollListing: each iteration
// moves the list by a wheel step and redraws the window; worst_ms is the slowest, the goal 16 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/folder_view/folder_view_page.h"
#include "bench/uikit/list_scroll_bench.h"
#include "foundation/config/language.h"
#include "platform/ui/headless/headless.h"
#include "uikit/resources/skin_help.h"
#include "uikit/window_host.h"

namespace {

// A folder of entries: a tenth folders, the rest files of a few types.
std::wstring Listing(int entries) {
  static const wchar_t* const kTypes[] = {L"MAX", L"JPG", L"ZIP", L"EXR", L"TXT"};
  std::wstring doc = L"<packetall>";
  for (int i = 0; i < entries; ++i) {
    const std::wstring n = std::to_wstring(i);
    if (i % 10 == 0) {
      doc += L"<folder foldername=\"shot_" + n + L"_场景\" preview=\"\"/>";
    } else {
      const wchar_t* type = kTypes[i % 5];
      doc += L"<file filename=\"frame_" + n + L"_render_final." + type + L"\" info=\"" + std::to_wstring(i % 900) +
             L".5 KB\" date=\"2026-12-" + std::to_wstring(10 + i % 18) + L" 10:00\" type=\"" + type + L"\"/>";
    }
  }
  return doc + L"</packetall>";
}

template <typename Body>
void WithPage(Body body) {
  platform::ui::headless::Install();
  setenv("CORVANE_PROGRAM_DIR", CORVANE_BENCH_DIST_DIR, 1);
  LoadSkinImages();
  CLanuageHelp::Instance()->LoadLanguagePack();
  {
    CBenchWindow win;
    CWindowLessContainerImp::RegisterWindowClass(L"FolderViewBench");
    win.CreateHostWindow(L"FolderViewBench", L"bench", WS_EX_TOOLWINDOW, WS_POPUP, 0, 0, 960, 600, nullptr);
    ShowWindow(win.GetHwnd(), SW_SHOW);
    auto* page = new CFolderViewPage(&win);
    win.AddChild(page);
    page->SetSize(956, 515);
    page->sendPacket = [](CFilePacket*) {};
    body(win, *page);
    DestroyWindow(win.GetHwnd());
  }
  platform::ui::headless::PumpPending();
  CLanuageHelp::Destroy();
  FreeSkinImages();
  DeleteSkinHelp();
}

void ShowListing(benchmark::State& state) {
  const std::wstring doc = Listing(static_cast<int>(state.range(0)));
  WithPage([&](CBenchWindow& win, CFolderViewPage& page) {
    double worstMs = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      page.ShowFileList(L"proj\\renders\\", 5, L"proj", doc);
      win.Redraw(nullptr);
      worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(win.surface.bits[0]);
    }
    state.counters["rows"] = page.folderCtrl->list->Count();
    state.counters["worst_ms"] = worstMs;
  });
}

void ScrollListing(benchmark::State& state) {
  const std::wstring doc = Listing(static_cast<int>(state.range(0)));
  WithPage([&](CBenchWindow& win, CFolderViewPage& page) {
    page.ShowFileList(L"proj\\renders\\", 5, L"proj", doc);
    win.Redraw(nullptr);
    CFolderListbox* list = page.folderCtrl->list;
    MeasureScrollRedraw(state, win, list->scrollbar);
  });
}

BENCHMARK(ShowListing)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ScrollListing)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
