// The tooltip window class "tooltips_class32": tools are rectangles of an owner window; with
// TTF_SUBCLASS the tooltip watches the owner's mouse messages, shows the tool's text after the initial
// delay while the pointer rests in its rectangle, hides it on a click, on leaving or after the
// auto-pop delay, and wraps the text at the maximum tip width.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/gfx.h"
#include "platform/ui/backend.h"
#include "platform/ui/gdi.h"

namespace {

constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kPopTimer = 2;
constexpr UINT kInitialDelay = 500;  // the double-click time, as the system has it
constexpr UINT kAutoPopDelay = 5000;
// Used instead of the initial delay when the pointer goes straight from one tool to another while
// a tip is on screen.
constexpr UINT kReshowDelay = 100;
constexpr int kPadX = 4;
constexpr int kPadY = 2;

// One registered rectangle, in client coordinates of its owner; owner and id together name it when
// it is deleted.
struct Tool {
  HWND owner = nullptr;
  UINT_PTR id = 0;
  UINT flags = 0;
  RECT rect;
  std::wstring text;
};

// The state of one tooltip window. current is an index into tools, so removing a tool has to
// adjust it. A maxWidth of zero or less means that the text is not wrapped. dc and bitmap hold the
// last picture shown and are replaced at the next showing.
struct Tip {
  std::vector<Tool> tools;
  int maxWidth = -1;
  int current = -1;  // the tool under the pointer
  bool shown = false;
  bool suppressed = false;  // after a click, until the pointer leaves the tool
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
};

// Tooltip state by window, from WM_NCCREATE to WM_NCDESTROY. The map is allocated once and never
// deleted, so it stays usable while static objects are destroyed at exit.
std::map<HWND, std::unique_ptr<Tip>>& Tips() {
  static auto* tips = new std::map<HWND, std::unique_ptr<Tip>>();
  return *tips;
}

// Stops both timers even when nothing is on screen, which also cancels a tip still waiting for its
// delay. current is left alone, so after the auto-pop the same tool does not show its tip again
// until the pointer has left it.
void Hide(HWND hwnd, Tip& tip) {
  KillTimer(hwnd, kShowTimer);
  KillTimer(hwnd, kPopTimer);
  if (tip.shown) ShowWindow(hwnd, SW_HIDE);
  tip.shown = false;
}

// The device context goes first because the bitmap is still selected into it.
void FreeSurface(Tip& tip) {
  if (tip.dc) DeleteDC(tip.dc), tip.dc = nullptr;
  if (tip.bitmap) DeleteObject(tip.bitmap), tip.bitmap = nullptr;
}

// Measures the text, places the window near the pointer, draws into a fresh bitmap and presents
// it, then starts the auto-pop timer. Does nothing without a current tool or with an empty text.
void Show(HWND hwnd, Tip& tip) {
  if (tip.current < 0 || tip.current >= static_cast<int>(tip.tools.size())) return;
  const std::wstring& text = tip.tools[tip.current].text;
  if (text.empty()) return;
  gfx::Font font(L"微软雅黑", 12);
  gfx::StringFormat format;
  gfx::Image scratch(1, 1);
  gfx::Graphics measure(&scratch);
  const float wrap = tip.maxWidth > 0 ? static_cast<float>(tip.maxWidth) : 0.0f;
  if (wrap <= 0) format.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  const gfx::RectF size = measure.MeasureString(text, font, gfx::RectF(0, 0, wrap, 0), &format);
  // The padding on both sides plus a one-pixel border each: a text 57.6 wide gives 57 + 8 + 2 =
  // 67.
  const int w = static_cast<int>(size.Width) + 2 * kPadX + 2;
  const int h = static_cast<int>(size.Height) + 2 * kPadY + 2;

  POINT at;
  GetCursorPos(&at);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Keeps the tip inside the work area: with a right edge of 1920 and w = 200, a pointer at 1800
  // gives x = 1720. The inner max keeps the upper bound from falling below the lower one when the
  // tip is wider than the area, as std::clamp requires.
  int x = std::clamp<int>(at.x, work.left, std::max<int>(work.left, work.right - w));
  int y = at.y + 20;
  // No room below, so it goes above the pointer: with a bottom of 1080, h = 20 and the pointer at
  // 1070, 1090 + 20 is too low and y becomes 1070 - 20 - 4 = 1046.
  if (y + h > work.bottom) y = at.y - h - 4;

  FreeSurface(tip);
  HDC screen = GetDC(hwnd);
  tip.dc = CreateCompatibleDC(screen);
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  void* bits = nullptr;
  tip.bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (tip.bitmap == nullptr) {
    ReleaseDC(hwnd, screen);
    FreeSurface(tip);
    return;
  }
  SelectObject(tip.dc, tip.bitmap);
  {
    // Draws straight into the bitmap's memory, four bytes a pixel; g ends with this block, before
    // the pixels are presented.
    gfx::Graphics g(static_cast<uint8_t*>(bits), w, h, w * 4);
    g.Clear(0xFFFFFFE1);
    g.DrawRectangle(gfx::Pen(0xFF767676), gfx::Rect(0, 0, w - 1, h - 1));
    gfx::SolidBrush ink(0xFF000000);
    // Uses the same wrap width as the measuring, so that the lines break where they were measured.
    g.DrawString(text, font, gfx::RectF(kPadX + 1, kPadY + 1, wrap > 0 ? wrap : size.Width + 1, size.Height + 1),
                 &format, ink);
  }
  POINT dst{x, y}, src{0, 0};
  SIZE sz{w, h};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  UpdateLayeredWindow(hwnd, screen, &dst, &sz, tip.dc, &src, 0, &blend, ULW_ALPHA);
  ReleaseDC(hwnd, screen);
  // Shows the window above the others without activating it, so the keyboard focus stays where it
  // is.
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  tip.shown = true;
  SetTimer(hwnd, kPopTimer, kAutoPopDelay, nullptr);
}

// Where rectangles of one owner overlap, the tool added first wins; -1 when none is hit.
int ToolAt(const Tip& tip, HWND owner, POINT pt) {
  for (size_t i = 0; i < tip.tools.size(); ++i)
    if (tip.tools[i].owner == owner && PtInRect(&tip.tools[i].rect, pt)) return static_cast<int>(i);
  return -1;
}

void OnOwnerMouse(HWND hwnd, Tip& tip, HWND owner, UINT msg, LPARAM lParam) {
  if (msg == WM_MOUSELEAVE) {
    tip.current = -1;
    tip.suppressed = false;
    Hide(hwnd, tip);
    return;
  }
  if (msg == WM_MOUSEMOVE) {
    const int tool = ToolAt(tip, owner, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    // Moves within one tool change nothing: the delay is not restarted, and a tip hidden by a
    // click stays hidden.
    if (tool == tip.current) return;
    // Read before Hide, which clears shown; it decides between the short and the full delay.
    const bool wasShown = tip.shown;
    tip.current = tool;
    tip.suppressed = false;
    Hide(hwnd, tip);
    if (tool >= 0) SetTimer(hwnd, kShowTimer, wasShown ? kReshowDelay : kInitialDelay, nullptr);
    return;
  }
  if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN || msg == WM_MOUSEWHEEL ||
      msg == WM_LBUTTONDBLCLK) {
    tip.suppressed = true;
    Hide(hwnd, tip);
  }
}

LRESULT TooltipProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto& tips = Tips();
  if (msg == WM_NCCREATE) {
    tips[hwnd] = std::make_unique<Tip>();
    return TRUE;
  }
  auto it = tips.find(hwnd);
  // Messages before WM_NCCREATE or after the state is erased have no Tip and get the default
  // handling.
  if (it == tips.end()) return DefWindowProcW(hwnd, msg, wParam, lParam);
  Tip& tip = *it->second;
  switch (msg) {
    case TTM_ADDTOOLW: {
      auto* ti = reinterpret_cast<const TOOLINFOW*>(lParam);
      if (ti == nullptr || !IsWindow(ti->hwnd)) return FALSE;
      Tool tool;
      tool.owner = ti->hwnd;
      tool.id = ti->uId;
      tool.flags = ti->uFlags;
      tool.rect = ti->rect;
      tool.text = ti->lpszText ? ti->lpszText : L"";
      tip.tools.push_back(tool);
      if (tool.flags & TTF_SUBCLASS) platform::ui::AddMouseRelay(tool.owner, hwnd);
      // The pointer may already rest in the new tool.
      POINT pt;
      GetCursorPos(&pt);
      ScreenToClient(tool.owner, &pt);
      // Without a mouse move no relayed message would start the delay, so it is started here. The
      // new tool was just appended, so its index is the last one.
      if (tip.current < 0 && PtInRect(&tool.rect, pt) && !tip.suppressed) {
        tip.current = static_cast<int>(tip.tools.size()) - 1;
        SetTimer(hwnd, kShowTimer, kInitialDelay, nullptr);
      }
      return TRUE;
    }
    case TTM_DELTOOLW: {
      auto* ti = reinterpret_cast<const TOOLINFOW*>(lParam);
      if (ti == nullptr) return 0;
      for (size_t i = 0; i < tip.tools.size(); ++i) {
        if (tip.tools[i].owner != ti->hwnd || tip.tools[i].id != ti->uId) continue;
        if (tip.current == static_cast<int>(i)) {
          Hide(hwnd, tip);
          tip.current = -1;
        } else if (tip.current > static_cast<int>(i)) {
          // Tools behind the removed one shift down: with current 2 and tool 0 removed, the same
          // tool is now at index 1.
          --tip.current;
        }
        tip.tools.erase(tip.tools.begin() + i);
        break;
      }
      const bool ownerLeft = std::none_of(tip.tools.begin(), tip.tools.end(),
                                          [&](const Tool& t) { return t.owner == ti->hwnd; });
      // The relay serves all tools of an owner, so it goes only with the owner's last one.
      if (ownerLeft) platform::ui::RemoveMouseRelay(ti->hwnd, hwnd);
      return 0;
    }
    case TTM_SETMAXTIPWIDTH: {
      const int old = tip.maxWidth;
      tip.maxWidth = static_cast<int>(lParam);
      return old;
    }
    case TTM_POP:
      Hide(hwnd, tip);
      return 0;
    case WM_TIMER:
      if (wParam == kShowTimer) {
        // Timers repeat, so this one is stopped after its first tick.
        KillTimer(hwnd, kShowTimer);
        if (!tip.suppressed) Show(hwnd, tip);
      } else if (wParam == kPopTimer) {
        Hide(hwnd, tip);
      }
      return 0;
    case WM_NCDESTROY:
      for (const Tool& t : tip.tools) platform::ui::RemoveMouseRelay(t.owner, hwnd);
      FreeSurface(tip);
      // Destroys the Tip that tip refers to, so nothing may use it after this line.
      tips.erase(it);
      return 0;
    default:
      break;
  }
  if ((msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || msg == WM_MOUSELEAVE) {
    // A relayed message: it came from the owner whose window holds the pointer.
    HWND owner = nullptr;
    for (const Tool& t : tip.tools)
      if (t.flags & TTF_SUBCLASS) owner = owner ? owner : t.owner;
    if (owner != nullptr) OnOwnerMouse(hwnd, tip, owner, msg, lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

bool InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  if (icc == nullptr) return false;
  // Registers the class once; later calls find it and succeed.
  if (GetClassInfoExW(nullptr, TOOLTIPS_CLASSW, nullptr)) return true;
  WNDCLASSEXW wc;
  wc.lpfnWndProc = TooltipProc;
  wc.lpszClassName = TOOLTIPS_CLASSW;
  return RegisterClassExW(&wc) != 0;
}
