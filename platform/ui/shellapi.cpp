// Icons, registered messages and the notification area's bookkeeping; the showing is the back end's.
#include "platform/ui/shellapi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/internal.h"

namespace {

// Keeps icon pixels behind numbered handles, gives out numbers for registered messages and tracks
// the icons programs show in the notification area. Shell_NotifyIconW checks each request against
// the icons recorded in ShellState and passes it to the current NotifyArea; when none is
// installed, RecordingArea just remembers icons and balloons. After a tray restart the records are
// dropped and top-level windows are told, so that they can add their icons again. ShellState is
// one shared instance, and only message registration takes its lock.
struct IconRec {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  bool shared = false;  // stock icons and resources outlive DestroyIcon
};

struct ShellState {
  std::map<HICON, std::unique_ptr<IconRec>> icons;
  uintptr_t nextIcon = 0x5000;
  std::map<intptr_t, HICON> resources;
  std::map<std::wstring, UINT> registered;
  // Win32 keeps 0xC000 to 0xFFFF for registered messages, clear of WM_USER and WM_APP numbers.
  UINT nextRegistered = 0xC000;
  // The icons shown, by window and id.
  std::map<std::pair<HWND, UINT>, platform::ui::NotifyIconState> shown;
  // Not owned: whoever installs an area must keep it alive until another or null takes its place.
  // Null selects the recording area.
  platform::ui::NotifyArea* area = nullptr;
  // Guards registered and nextRegistered only.
  std::mutex registeredLock;
};

ShellState& Shell() {
  static ShellState* s = new ShellState();
  return *s;
}

HICON NewIcon(std::unique_ptr<IconRec> rec) {
  ShellState& s = Shell();
  // Handles come from a counter and are not reused, so the handle of a destroyed icon is simply
  // not found.
  HICON h = reinterpret_cast<HICON>(s.nextIcon++);
  s.icons[h] = std::move(rec);
  return h;
}

// A plain stock picture: a framed window for the application icon, four panes for the other.
HICON StockIcon(intptr_t id) {
  // One icon per id is made and kept. It is marked shared, so a caller's DestroyIcon cannot leave
  // a dead handle in this map.
  static std::map<intptr_t, HICON> made;
  auto it = made.find(id);
  if (it != made.end()) return it->second;
  auto rec = std::make_unique<IconRec>();
  rec->width = rec->height = 32;
  rec->shared = true;
  rec->pixels.assign(32 * 32 * 4, 0);
  auto put = [&](int x, int y, uint32_t argb) {
    // On a little-endian machine the bytes land as blue, green, red, alpha, the order the pixel
    // functions use: 0xFF2F6FB5 is stored as B5 6F 2F FF.
    std::memcpy(&rec->pixels[(static_cast<size_t>(y) * 32 + x) * 4], &argb, 4);
  };
  for (int y = 3; y < 29; ++y)
    for (int x = 2; x < 30; ++x) {
      const bool edge = x == 2 || x == 29 || y == 3 || y == 28;
      uint32_t c = edge ? 0xFF30404Fu : y < 9 ? 0xFF2F6FB5u : 0xFFF4F6F8u;
      // Equal halves take the first colour: top left and bottom right match, the other two panes
      // take the second.
      if (id == IDI_WINLOGO && !edge) c = ((x < 16) == (y < 16)) ? 0xFF2F6FB5u : 0xFF3FA34Du;
      put(x, y, c);
    }
  HICON h = NewIcon(std::move(rec));
  made[id] = h;
  return h;
}

// Stands in when no area is installed. It reports success so that callers carry on as usual, but
// has no place on screen, so IconRect fails.
class RecordingArea : public platform::ui::NotifyArea {
 public:
  bool Add(const platform::ui::NotifyIconState& icon) override {
    icons.push_back(icon);
    return true;
  }
  bool Modify(const platform::ui::NotifyIconState& icon) override {
    for (auto& i : icons)
      if (i.hwnd == icon.hwnd && i.id == icon.id) i = icon;
    return true;
  }
  bool Remove(HWND hwnd, UINT id) override {
    icons.erase(std::remove_if(icons.begin(), icons.end(),
                               [&](const platform::ui::NotifyIconState& i) { return i.hwnd == hwnd && i.id == id; }),
                icons.end());
    return true;
  }
  bool ShowBalloon(const platform::ui::NotifyIconState& icon, const platform::ui::BalloonRecord& balloon) override {
    balloons.push_back(balloon);
    // Tells the owner that the balloon is showing through the icon's own callback message, with
    // the icon id in wParam.
    PostMessageW(icon.hwnd, icon.callbackMessage, icon.id, NIN_BALLOONSHOW);
    return true;
  }
  bool IconRect(HWND, UINT, RECT*) override { return false; }
  std::vector<platform::ui::NotifyIconState> icons;
  std::vector<platform::ui::BalloonRecord> balloons;
};

RecordingArea& Recording() {
  static RecordingArea* area = new RecordingArea();
  return *area;
}

// Stops one short of the capacity even without a terminator, so a full fixed-size field is never
// read past its end: a capacity of 64 gives at most 63 characters.
std::wstring Bounded(const wchar_t* text, size_t capacity) {
  size_t n = 0;
  while (n + 1 < capacity && text[n] != 0) ++n;
  return std::wstring(text, n);
}

}  // namespace

HICON CreateIconFromPixels(int width, int height, const uint8_t* bgra, int stride) {
  if (width <= 0 || height <= 0 || bgra == nullptr || stride < width * 4) return nullptr;
  auto rec = std::make_unique<IconRec>();
  rec->width = width;
  rec->height = height;
  rec->pixels.resize(static_cast<size_t>(width) * height * 4);
  // Rows are packed as they are copied: with width 3 and stride 16, 12 bytes are taken and 4
  // skipped. The caller's buffer is not needed afterwards.
  for (int y = 0; y < height; ++y)
    std::memcpy(&rec->pixels[static_cast<size_t>(y) * width * 4], bgra + static_cast<size_t>(y) * stride,
                static_cast<size_t>(width) * 4);
  return NewIcon(std::move(rec));
}

bool DestroyIcon(HICON icon) {
  ShellState& s = Shell();
  auto it = s.icons.find(icon);
  if (it == s.icons.end()) return false;
  // Reported as success although the icon stays, since others still hold the same handle.
  if (it->second->shared) return true;
  s.icons.erase(it);
  return true;
}

// Hands out a pointer into the icon's own record, not a copy: it is valid only until the icon is
// destroyed. On failure the outputs are untouched.
bool GetIconPixels(HICON icon, int* width, int* height, const std::vector<uint8_t>** bgra) {
  ShellState& s = Shell();
  auto it = s.icons.find(icon);
  if (it == s.icons.end()) return false;
  *width = it->second->width;
  *height = it->second->height;
  *bgra = &it->second->pixels;
  return true;
}

HICON LoadIconW(HINSTANCE, intptr_t id) {
  if (id == IDI_APPLICATION || id == IDI_WINLOGO) return StockIcon(id);
  ShellState& s = Shell();
  auto it = s.resources.find(id);
  return it == s.resources.end() ? nullptr : it->second;
}

void SetIconResource(intptr_t id, HICON icon) {
  ShellState& s = Shell();
  auto it = s.icons.find(icon);
  if (it == s.icons.end()) return;
  // LoadIconW gives this same handle to every caller, so one caller's DestroyIcon must not free
  // it.
  it->second->shared = true;
  s.resources[id] = icon;
}

UINT RegisterWindowMessageW(const wchar_t* name) {
  if (name == nullptr || *name == 0) return 0;
  ShellState& s = Shell();
  std::lock_guard<std::mutex> lock(s.registeredLock);
  // An existing name is left as it is and returns its first number; the counter moves on only for
  // a new one.
  auto [it, added] = s.registered.emplace(name, s.nextRegistered);
  if (added) ++s.nextRegistered;
  return it->second;
}

bool Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  if (data == nullptr) return false;
  ShellState& s = Shell();
  platform::ui::NotifyArea& area = platform::ui::CurrentNotifyArea();
  const auto key = std::make_pair(data->hWnd, data->uID);
  auto it = s.shown.find(key);
  switch (message) {
    case NIM_ADD: {
      // Adding the same window and id twice fails, as does adding for a window that no longer
      // exists.
      if (it != s.shown.end() || !IsWindow(data->hWnd)) return false;
      platform::ui::NotifyIconState icon;
      icon.hwnd = data->hWnd;
      icon.id = data->uID;
      if (data->uFlags & NIF_MESSAGE) icon.callbackMessage = data->uCallbackMessage;
      if (data->uFlags & NIF_ICON) icon.icon = data->hIcon;
      if (data->uFlags & NIF_TIP) icon.tip = Bounded(data->szTip, 128);
      // Recorded only once the area has accepted it, so a refused icon can be added again.
      if (!area.Add(icon)) return false;
      s.shown[key] = icon;
      return true;
    }
    case NIM_MODIFY: {
      if (it == s.shown.end()) return false;
      // Changed in place: fields without their flag keep their values, and the area gets the
      // complete state.
      platform::ui::NotifyIconState& icon = it->second;
      if (data->uFlags & NIF_MESSAGE) icon.callbackMessage = data->uCallbackMessage;
      if (data->uFlags & NIF_ICON) icon.icon = data->hIcon;
      if (data->uFlags & NIF_TIP) icon.tip = Bounded(data->szTip, 128);
      if (!area.Modify(icon)) return false;
      if (data->uFlags & NIF_INFO) {
        platform::ui::BalloonRecord balloon;
        balloon.hwnd = icon.hwnd;
        balloon.id = icon.id;
        balloon.text = Bounded(data->szInfo, 256);
        balloon.title = Bounded(data->szInfoTitle, 64);
        balloon.icon = icon.icon;
        return area.ShowBalloon(icon, balloon);
      }
      return true;
    }
    case NIM_DELETE: {
      if (it == s.shown.end()) return false;
      s.shown.erase(it);
      // The key is a copy, so it is still good after the entry has been erased.
      return area.Remove(key.first, key.second);
    }
    default: return false;
  }
}

bool Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect) {
  if (identifier == nullptr || rect == nullptr) return false;
  if (Shell().shown.count(std::make_pair(identifier->hWnd, identifier->uID)) == 0) return false;
  return platform::ui::CurrentNotifyArea().IconRect(identifier->hWnd, identifier->uID, rect);
}

namespace platform::ui {

NotifyArea& CurrentNotifyArea() {
  NotifyArea* a = Shell().area;
  return a ? *a : Recording();
}

void InstallNotifyArea(NotifyArea* area) { Shell().area = area; }

const std::vector<NotifyIconState>& RecordedNotifyIcons() { return Recording().icons; }
const std::vector<BalloonRecord>& RecordedBalloons() { return Recording().balloons; }

void NotifyTrayRestarted() {
  ShellState& s = Shell();
  NotifyArea& area = CurrentNotifyArea();
  for (auto& [key, icon] : s.shown) area.Remove(key.first, key.second);
  // Emptied before the windows are told; otherwise their NIM_ADD would be refused as a duplicate.
  s.shown.clear();
  const UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  std::vector<HWND> tops;
  for (auto& [h, w] : detail::S().windows)
    if (w->owner == nullptr && !w->destroying) tops.push_back(h);
  // Posted rather than sent, so the handlers run later from the message loop and not in the middle
  // of this work.
  for (HWND h : tops) PostMessageW(h, created, 0, 0);
}

void SimulateTrayRestart() { NotifyTrayRestarted(); }

}  // namespace platform::ui
