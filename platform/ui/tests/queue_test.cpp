/*
 * Checks the window layer against the headless back end: creation and destruction, posting and
 * peeking, timers and painting, layered presents and modal loops. RecordingProc appends what each
 * window of the fixture's class receives to seen_ through g_seen, and the tests compare that order
 * with the expected one. Posted messages reach the procedure only when a test pumps or dispatches
 * them, and timers follow the clock that Advance moves, so no test sleeps for a timer. SetUp must
 * run before a window is made, since it installs the back end and registers the class.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/sync/thread.h"
#include "platform/ui/gdi.h"
#include "platform/ui/headless/headless.h"

using namespace platform::ui;

namespace {

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
// Points at the running test's seen_; null between tests, when the procedure records nothing.
std::vector<Seen>* g_seen = nullptr;
bool g_validate = true;

// Records before handling, so a message sent from inside the handling is listed after the one that
// caused it.
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g_seen) g_seen->push_back({hwnd, msg, wParam, lParam});
  if (msg == WM_NCCREATE) {
    // The creation parameter goes into the window's extra bytes at offset 0, which is why the
    // class asks for 8 of them: room for one 64-bit pointer.
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg == WM_PAINT && !g_validate) return 0;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &headless::Install();
    g_seen = &seen_;
    g_validate = true;
    // The class outlives the test that registered it, so later tests find it and skip the
    // registration.
    if (!GetClassInfoExW(nullptr, L"LayerTest", nullptr)) {
      WNDCLASSEXW wc;
      wc.style = CS_DBLCLKS;
      wc.lpfnWndProc = RecordingProc;
      wc.cbWndExtra = 8;
      wc.lpszClassName = L"LayerTest";
      ASSERT_NE(RegisterClassExW(&wc), 0);
    }
  }
  // g_seen is cleared last because destroying the windows still sends messages that are recorded
  // in seen_. Draining the queue keeps leftovers of one test out of the next.
  void TearDown() override {
    for (HWND h : windows_) DestroyWindow(h);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
    g_seen = nullptr;
  }
  // The window starts hidden; a test that needs painting shows it itself. It is listed in windows_
  // so that TearDown destroys it.
  HWND Make(int x = 100, int y = 100, int w = 200, int h = 100, void* param = nullptr) {
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, L"LayerTest", L"t", WS_POPUP, x, y, w, h, nullptr, nullptr,
                                nullptr, param);
    windows_.push_back(hwnd);
    return hwnd;
  }
  std::vector<UINT> Messages(HWND hwnd) {
    std::vector<UINT> out;
    for (auto& s : seen_)
      if (s.hwnd == hwnd) out.push_back(s.msg);
    return out;
  }
  headless::HeadlessBackend* backend_ = nullptr;
  std::vector<Seen> seen_;
  std::vector<HWND> windows_;
};

}  // namespace

TEST_F(LayerTest, CreationBindsParameterAndDestroySendsInOrder) {
  int object = 7;
  HWND hwnd = Make(10, 20, 30, 40, &object);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(reinterpret_cast<int*>(GetWindowLongPtrW(hwnd, 0)), &object);
  RECT r;
  GetClientRect(hwnd, &r);
  EXPECT_EQ(r.right, 30);
  EXPECT_EQ(r.bottom, 40);
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_TRUE(IsWindow(hwnd));
  DestroyWindow(hwnd);
  EXPECT_FALSE(IsWindow(hwnd));
  auto msgs = Messages(hwnd);
  // Also guards the index size() - 2 below. Other messages may come between the first two and the
  // last two, so only the ends are compared.
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], WM_NCCREATE);
  EXPECT_EQ(msgs[1], WM_CREATE);
  EXPECT_EQ(msgs[msgs.size() - 2], WM_DESTROY);
  EXPECT_EQ(msgs.back(), WM_NCDESTROY);
  // A gone window takes no posts, so the sender keeps (and frees) its payload.
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER + 1, 0, 0));
  EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 0);
}

TEST_F(LayerTest, PostFromOtherThreadsArrivesInOrderAndPeekFiltersById) {
  HWND hwnd = Make();
  auto t = platform::StartThread([hwnd] {
    for (int i = 0; i < 50; ++i) PostMessageW(hwnd, WM_USER + 1, i, 0);
    PostMessageW(hwnd, WM_APP + 5, 99, 0);
  });
  ASSERT_TRUE(t);
  // Waiting for the thread first means that all 51 messages are queued before the first peek.
  ASSERT_TRUE(t->Wait(5000));
  MSG m;
  // Peek without removing sees the head; removal by id takes the first of that id from the middle.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 1u);
  EXPECT_EQ(m.wParam, 0u);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP + 5, WM_APP + 5, PM_REMOVE));
  EXPECT_EQ(m.wParam, 99u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP + 5, WM_APP + 5, PM_REMOVE));
  // Taking the message from behind them left the fifty earlier ones in place, still numbered 0 to
  // 49.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.wParam, static_cast<WPARAM>(i));
  }
  // The quit message makes GetMessageW return false, yet m is still filled in, with the exit code
  // in wParam.
  PostQuitMessage(3);
  EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
}

TEST_F(LayerTest, TimersAndPaintComeOnlyWhenTheQueueIsEmptyOncePerTimer) {
  HWND hwnd = Make();
  ShowWindow(hwnd, SW_SHOW);
  // Delivers what creating and showing the window left pending, so that the counts below cover
  // only this test's own messages.
  headless::PumpPending();
  seen_.clear();
  EXPECT_EQ(SetTimer(hwnd, 5, 100, nullptr), 5u);
  PostMessageW(hwnd, WM_USER + 2, 0, 0);
  InvalidateRect(hwnd, nullptr, false);
  backend_->Advance(1000);  // ten periods late: still one WM_TIMER
  headless::PumpPending();
  auto msgs = Messages(hwnd);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], WM_USER + 2u);
  EXPECT_EQ(msgs[1], WM_PAINT);
  EXPECT_EQ(msgs[2], WM_TIMER);
  seen_.clear();
  // The period is 100: at 99 after the last pump nothing is due, and one more makes exactly one
  // message.
  backend_->Advance(99);
  EXPECT_EQ(headless::PumpPending(), 0);
  backend_->Advance(1);
  EXPECT_EQ(headless::PumpPending(), 1);
  EXPECT_TRUE(KillTimer(hwnd, 5));
  EXPECT_FALSE(KillTimer(hwnd, 5));
  backend_->Advance(500);
  EXPECT_EQ(headless::PumpPending(), 0);
  // Hidden windows get no WM_PAINT.
  ShowWindow(hwnd, SW_HIDE);
  InvalidateRect(hwnd, nullptr, false);
  EXPECT_EQ(headless::PumpPending(), 0);
}

TEST_F(LayerTest, LayeredPresentIsRecorded) {
  HWND hwnd = Make(0, 0, 4, 3);
  HDC screen = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = 4;
  bi.bmiHeader.biHeight = 3;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bmp, nullptr);
  SelectObject(mem, bmp);
  // Index 4 * 2 + 3 = 11 is column 3 of row 2 in rows of four pixels, the same place Pixel(3, 2)
  // reads, so a flipped picture would fail. The pixel is opaque, so its premultiplied colour is
  // the same number.
  static_cast<uint32_t*>(bits)[4 * 2 + 3] = 0xFF112233;
  POINT dst{5, 6}, src{0, 0};
  SIZE size{4, 3};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  EXPECT_TRUE(UpdateLayeredWindow(hwnd, screen, &dst, &size, mem, &src, 0, &blend, ULW_ALPHA));
  ASSERT_EQ(backend_->PresentCount(hwnd), 1);
  EXPECT_EQ(backend_->LastPresent(hwnd)->Pixel(3, 2), 0xFF112233u);
  RECT r;
  GetWindowRect(hwnd, &r);
  // The window was made at 0,0; presenting with dst 5,6 also moved it.
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.top, 6);
  DeleteDC(mem);
  DeleteObject(bmp);
  ReleaseDC(hwnd, screen);
}

namespace {
int g_nestedSeen = 0;
LRESULT ModalProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 10) {
    // A modal loop inside a window procedure: it runs until its own end message arrives.
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) {
      // The end message is consumed here and not dispatched; whatever was queued behind it stays
      // for the outer loop.
      if (m.message == WM_USER + 12) break;
      DispatchMessageW(&m);
    }
    return 1;
  }
  if (msg == WM_USER + 11) ++g_nestedSeen;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}
}  // namespace

TEST_F(LayerTest, NestedModalLoopDispatchesAndReturnsAndOtherThreadsCannotSend) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = ModalProc;
  wc.lpszClassName = L"LayerModal";
  if (!GetClassInfoExW(nullptr, L"LayerModal", nullptr)) {
    ASSERT_NE(RegisterClassExW(&wc), 0);
  }
  HWND hwnd = CreateWindowExW(0, L"LayerModal", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  windows_.push_back(hwnd);
  g_nestedSeen = 0;
  // The first message enters the modal loop, which dispatches two counted messages and stops at
  // WM_USER + 12, so the count is 2 when the outer dispatch returns 1. The last WM_USER + 11 is
  // still queued and makes it 3 on the pump.
  PostMessageW(hwnd, WM_USER + 10, 0, 0);
  PostMessageW(hwnd, WM_USER + 11, 0, 0);
  PostMessageW(hwnd, WM_USER + 11, 0, 0);
  PostMessageW(hwnd, WM_USER + 12, 0, 0);
  PostMessageW(hwnd, WM_USER + 11, 0, 0);
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(DispatchMessageW(&m), 1);
  EXPECT_EQ(g_nestedSeen, 2);
  headless::PumpPending();
  EXPECT_EQ(g_nestedSeen, 3);
  // Starts at -1 so that the 0 expected below must come from SendMessageW. Had the procedure run
  // for the other thread, its modal branch would have returned 1.
  LRESULT fromOther = -1;
  auto t = platform::StartThread([&] { fromOther = SendMessageW(hwnd, WM_USER + 10, 0, 0); });
  ASSERT_TRUE(t->Wait(5000));
  EXPECT_EQ(fromOther, 0);
}
