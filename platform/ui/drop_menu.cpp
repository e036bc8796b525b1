// Files dropped on windows, the system pop-up menu and iconified windows: the parts of the layer that a
// back end reports (a drop, the window manager's iconify) or carries out (the menu) and the layer keeps.
#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/internal.h"
#include "platform/ui/winuser.h"

// One drop, allocated by NativeDropFiles and carried as the WPARAM of WM_DROPFILES; the receiver
// frees it with DragFinish. The point is in client coordinates.
struct HDROP__ {
  POINT point{0, 0};
  std::vector<std::wstring> paths;
};

namespace {

// Parallel lists: the same index in both is one item. The back end sees only the texts and answers
// with an index, which leads back to the id.
struct Menu {
  std::vector<UINT_PTR> ids;
  std::vector<std::wstring> texts;
};

}  // namespace

using namespace platform::ui;
using namespace platform::ui::detail;

void DragAcceptFiles(HWND hwnd, bool accept) {
  if (WindowRec* w = Find(hwnd)) w->acceptFiles = accept;
}

bool AcceptsFiles(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  return w != nullptr && w->acceptFiles;
}

// Index 0xFFFFFFFF asks for the number of paths; a null buffer or zero size asks for a path's
// length without the terminator.
UINT DragQueryFileW(HDROP drop, UINT index, wchar_t* buffer, UINT size) {
  if (drop == nullptr) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(drop->paths.size());
  if (index >= drop->paths.size()) return 0;
  const std::wstring& path = drop->paths[index];
  if (buffer == nullptr || size == 0) return static_cast<UINT>(path.size());
  // One place is kept for the terminator: a path of 10 characters with size 4 copies 3 and returns
  // 3.
  const size_t n = std::min<size_t>(path.size(), size - 1);
  std::wmemcpy(buffer, path.data(), n);
  buffer[n] = L'\0';
  return static_cast<UINT>(n);
}

bool DragQueryPoint(HDROP drop, POINT* pt) {
  if (drop == nullptr || pt == nullptr) return false;
  *pt = drop->point;
  return true;
}

void DragFinish(HDROP drop) { delete drop; }

bool IsIconic(HWND hwnd) {
  WindowRec* w = Find(hwnd);
  return w != nullptr && w->iconic;
}

HMENU CreatePopupMenu() { return new Menu(); }

bool AppendMenuW(HMENU menu, UINT, UINT_PTR id, const wchar_t* text) {
  if (menu == nullptr) return false;
  auto* m = static_cast<Menu*>(menu);
  m->ids.push_back(id);
  m->texts.emplace_back(text ? text : L"");
  return true;
}

bool DestroyMenu(HMENU menu) {
  delete static_cast<Menu*>(menu);
  return menu != nullptr;
}

// Returns 0 when nothing was chosen. Otherwise TPM_RETURNCMD yields the item's id directly, and
// without it the owner gets WM_COMMAND and the result is just 1.
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (menu == nullptr) return 0;
  auto* m = static_cast<Menu*>(menu);
  const int index = CurrentBackend().TrackMenuNative(owner, m->texts, POINT{x, y});
  if (index < 0 || static_cast<size_t>(index) >= m->ids.size()) return 0;
  const UINT_PTR id = m->ids[index];
  if (flags & TPM_RETURNCMD) return static_cast<int>(id);
  // Posted rather than sent, so the command is handled from the queue and not inside this call.
  if (owner != nullptr) PostMessageW(owner, WM_COMMAND, id, 0);
  return 1;
}

namespace platform::ui {

// True means the drop object now belongs to the queued message; every refusal leaves nothing
// allocated.
bool NativeDropFiles(HWND window, POINT screenPt, std::vector<std::wstring> paths) {
  if (!AcceptsFiles(window) || paths.empty()) return false;
  auto* drop = new HDROP__();
  drop->point = screenPt;
  ScreenToClient(window, &drop->point);
  drop->paths = std::move(paths);
  // A message that was not queued has no receiver to call DragFinish, so the object is freed here.
  if (!PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0)) {
    delete drop;
    return false;
  }
  return true;
}

void NativeIconified(HWND window, bool iconic) {
  WindowRec* w = Find(window);
  if (w == nullptr || w->iconic == iconic) return;
  // Set before WM_SIZE goes out, so a handler that calls IsIconic sees the new state; a repeated
  // report has already returned above.
  w->iconic = iconic;
  RECT r = w->rect;
  SendMessageW(window, WM_SIZE, iconic ? SIZE_MINIMIZED : SIZE_RESTORED,
               iconic ? 0 : MAKELPARAM(r.right - r.left, r.bottom - r.top));
}

}  // namespace platform::ui
