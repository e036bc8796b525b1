#include "foundation/system/shell_ui.h"

#include <atomic>
#include <cstring>

#include "foundation/base/text_convert.h"
#include "platform/os/paths.h"

namespace {

std::atomic<IWindowPlacement*> g_placement{nullptr};
std::atomic<IShellDialogs*> g_dialogs{nullptr};

}  // namespace

IWindowPlacement* SetWindowPlacement(IWindowPlacement* placement) { return g_placement.exchange(placement); }
IShellDialogs* SetShellDialogs(IShellDialogs* dialogs) { return g_dialogs.exchange(dialogs); }

bool CenterWindow(WindowRef window, WindowRef parent) {
  IWindowPlacement* p = g_placement.load();
  if (p == nullptr) return false;
  WindowRect own;
  if (!p->GetWindowRect(window, &own)) return false;
  const int32_t width = own.Width();
  const int32_t height = own.Height();
  int32_t x = 0;
  int32_t y = 0;
  if (parent != nullptr) {
    WindowRect outer;
    if (!p->GetWindowRect(parent, &outer)) return false;
    if (outer.left >= 0 && outer.top >= 0) {
      x = outer.left + (outer.Width() - width) / 2;
      y = outer.top + (outer.Height() - height) / 2;
    } else {
      int32_t screenWidth = 0;
      int32_t screenHeight = 0;
      p->GetFullScreenSize(&screenWidth, &screenHeight);
      x = (screenWidth - width) / 2;
      y = (screenHeight - height) / 2;
    }
  } else {
    WindowRect work;
    if (!p->GetWorkArea(&work)) return false;
    // Within the work area's own rectangle: a panel on the left or top moves its origin.
    x = work.left + (work.Width() - width) / 2;
    y = work.top + (work.Height() - height) / 2;
  }
  p->MoveToTopAndShow(window, x, y);
  return true;
}

bool ShowOpenFilesDialog(WindowRef owner, std::vector<std::wstring>& paths) {
  IShellDialogs* d = g_dialogs.load();
  if (d == nullptr) return false;
  std::wstring folder;
  std::vector<std::wstring> names;
  if (!d->ShowOpenFiles(owner, &folder, &names) || names.empty()) return false;
  if (folder.empty() || folder.back() != platform::kPathSepW) folder.push_back(platform::kPathSepW);
  for (const auto& name : names) paths.push_back(folder + name);
  return true;
}

int32_t SelectFolder(WindowRef owner, std::wstring* folder) {
  IShellDialogs* d = g_dialogs.load();
  if (d == nullptr || folder == nullptr) return -1;
  std::wstring chosen;
  const int32_t rc = d->PickFolder(owner, L"Folder Select", &chosen);
  if (rc != 0) return rc < 0 ? -1 : 1;
  *folder = chosen;
  return 0;
}

int32_t SelectFolderDialog(WindowRef owner, char path[kFolderPathBufferSize]) {
  if (path == nullptr) return -1;
  std::wstring folder;
  const int32_t rc = SelectFolder(owner, &folder);
  if (rc != 0) return rc;
  const std::string text = WideToAnsi(folder);
  // The conversion must fit whole with its terminator; a cut path would name another folder.
  if (text.empty() || text.size() + 1 > kFolderPathBufferSize - 1) return 1;
  std::memcpy(path, text.c_str(), text.size() + 1);
  path[text.size() + 1] = '\0';
  return 0;
}
