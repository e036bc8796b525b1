/*
 * Stands in for a display by keeping window state, pictures and a manual clock in memory. The
 * input helpers turn client points into screen points, record the cursor and enter the layer
 * through the same Native calls for each kind of event; PumpPending then dispatches what was
 * queued. The mutex covers the clock and the wake flag, while the window maps, presents and
 * clipboard are used without it and so belong to one thread.
 */
#include "platform/ui/headless/headless.h"

#include <chrono>
#include <cstring>

#include "platform/ui/internal.h"

namespace platform::ui {

std::unique_ptr<Backend> MakeHeadlessBackend() { return std::make_unique<headless::HeadlessBackend>(); }

namespace headless {

// A point outside the picture gives 0, the same as a fully transparent pixel. At width 10, point
// (1, 2) starts at byte (2 * 10 + 1) * 4 = 84.
uint32_t PresentRecord::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  uint32_t v;
  std::memcpy(&v, pixels.data() + (static_cast<size_t>(y) * width + x) * 4, 4);
  return v;
}

HeadlessBackend::HeadlessBackend() = default;

void HeadlessBackend::Advance(uint32_t ms) {
  std::lock_guard<std::mutex> lock(lock_);
  tick_ += ms;
}

void HeadlessBackend::SetTick(uint32_t tick) {
  std::lock_guard<std::mutex> lock(lock_);
  tick_ = tick;
}

uint32_t HeadlessBackend::TickCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return tick_;
}

// A window starts out hidden, until ShowNative is called for it.
bool HeadlessBackend::CreateNative(const NativeWindowParams& params) {
  shown_[params.hwnd] = false;
  return true;
}

void HeadlessBackend::DestroyNative(HWND hwnd) {
  shown_.erase(hwnd);
  cursors_.erase(hwnd);
  // A destroyed window must not stay on record as the holder of the pointer.
  if (grab_ == hwnd) grab_ = nullptr;
}

void HeadlessBackend::ShowNative(HWND hwnd, bool show, bool) { shown_[hwnd] = show; }

bool HeadlessBackend::IsShown(HWND hwnd) const {
  auto it = shown_.find(hwnd);
  return it != shown_.end() && it->second;
}

bool HeadlessBackend::IsIconifiedNative(HWND hwnd) const {
  auto it = iconic_.find(hwnd);
  return it != iconic_.end() && it->second;
}

HCURSOR HeadlessBackend::CursorOf(HWND hwnd) const {
  auto it = cursors_.find(hwnd);
  return it == cursors_.end() ? 0 : it->second;
}

// Stores a copy, so the caller's buffer may change afterwards. Records pile up until
// ClearPresents.
void HeadlessBackend::Present(HWND hwnd, const uint8_t* pixels, int width, int height, int stride) {
  PresentRecord rec;
  rec.hwnd = hwnd;
  rec.width = width;
  rec.height = height;
  rec.pixels.resize(static_cast<size_t>(width) * height * 4);
  // Rows are packed on the way: at width 3 and stride 16, row 1 is read from byte 16 and stored at
  // byte 12.
  for (int y = 0; y < height; ++y)
    std::memcpy(rec.pixels.data() + static_cast<size_t>(y) * width * 4, pixels + static_cast<size_t>(y) * stride,
                static_cast<size_t>(width) * 4);
  presents_.push_back(std::move(rec));
}

int HeadlessBackend::PresentCount(HWND hwnd) const {
  int n = 0;
  for (auto& p : presents_) n += p.hwnd == hwnd;
  return n;
}

// Searches from the newest record back. The pointer leads into the vector, so the next Present or
// ClearPresents can invalidate it.
const PresentRecord* HeadlessBackend::LastPresent(HWND hwnd) const {
  for (auto it = presents_.rbegin(); it != presents_.rend(); ++it)
    if (it->hwnd == hwnd) return &*it;
  return nullptr;
}

void HeadlessBackend::Pump(uint32_t timeoutMs) {
  // Only posting threads can bring anything new; the manual clock never moves by itself, so a wait is
  // bounded by real time as well.
  std::unique_lock<std::mutex> lock(lock_);
  // The flag keeps a Wake that came before the wait from being lost. One wait lasts about 50 ms at
  // most, even for a larger timeout, and a timeout of 0 does not wait.
  if (timeoutMs > 0 && !woken_) wake_.wait_for(lock, std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 50)));
  woken_ = false;
}

void HeadlessBackend::Wake() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    woken_ = true;
  }
  wake_.notify_all();
}

bool HeadlessBackend::SetClipboard(const std::wstring& text) {
  clipboard_ = text;
  return true;
}

bool HeadlessBackend::GetClipboard(std::wstring* text) {
  *text = clipboard_;
  return true;
}

std::vector<TimerRecord> Timers() {
  std::vector<TimerRecord> out;
  for (const auto& t : detail::S().timers) out.push_back(TimerRecord{t.hwnd, t.id, t.period});
  return out;
}

HeadlessBackend& Install() {
  auto backend = std::make_unique<HeadlessBackend>();
  // Taken before the move; the object stays at its heap address when ownership passes on.
  HeadlessBackend& ref = *backend;
  InstallBackend(std::move(backend));
  return ref;
}

HeadlessBackend* Current() { return dynamic_cast<HeadlessBackend*>(&CurrentBackend()); }

namespace {
// Also moves the recorded cursor, before the event is delivered, so a handler that asks for the
// position sees the event's own point.
POINT ToScreen(HWND hwnd, int x, int y) {
  POINT pt{x, y};
  ClientToScreen(hwnd, &pt);
  if (auto* b = Current()) b->SetCursorPosition(pt);
  return pt;
}
}  // namespace

void MouseMove(HWND hwnd, int x, int y) {
  NativeMouse(hwnd, MouseAction::kMove, MouseButton::kNone, ToScreen(hwnd, x, y));
}
void MouseDown(HWND hwnd, int x, int y, MouseButton button) {
  NativeMouse(hwnd, MouseAction::kDown, button, ToScreen(hwnd, x, y));
}
void MouseUp(HWND hwnd, int x, int y, MouseButton button) {
  NativeMouse(hwnd, MouseAction::kUp, button, ToScreen(hwnd, x, y));
}
void Click(HWND hwnd, int x, int y) {
  MouseDown(hwnd, x, y);
  MouseUp(hwnd, x, y);
}
void Wheel(HWND hwnd, int x, int y, int notches) {
  // Two notches give 2 * 120 = 240, and a negative count turns the wheel the other way.
  NativeMouse(hwnd, MouseAction::kWheel, MouseButton::kNone, ToScreen(hwnd, x, y), notches * WHEEL_DELTA);
}
void MouseLeave(HWND hwnd) {
  // Puts the cursor back at its off-screen starting point.
  if (auto* b = Current()) b->SetCursorPosition(POINT{-1000, -1000});
  NativeMouseLeave(hwnd);
}
void Key(HWND hwnd, WPARAM vk, bool down) { NativeKey(hwnd, down, vk, 0, false); }
void Char(HWND hwnd, wchar_t ch) { NativeChar(hwnd, ch); }

// Converts the point without ToScreen, so a drop leaves the recorded cursor where it was.
bool DropFiles(HWND hwnd, int x, int y, std::vector<std::wstring> paths) {
  POINT pt{x, y};
  ClientToScreen(hwnd, &pt);
  return NativeDropFiles(hwnd, pt, std::move(paths));
}

int PumpPending(int maxMessages) {
  int n = 0;
  MSG msg;
  // The count is tested first, so no message is taken off the queue beyond the limit.
  while (n < maxMessages && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // WM_QUIT has been removed from the queue by now, but is neither dispatched nor counted.
    if (msg.message == WM_QUIT) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    ++n;
  }
  return n;
}

}  // namespace headless
}  // namespace platform::ui
