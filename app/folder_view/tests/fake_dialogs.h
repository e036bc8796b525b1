#pragma once
// The file and folder pickers at the dialogs' seam, answering with what the test set: the folder view's
// tests choose files and folders without a dialog on the screen.
#include <string>
#include <vector>

#include "foundation/system/shell_ui.h"

namespace app_testing {

class FakeDialogs : public IShellDialogs {
 public:
  bool ShowOpenFiles(WindowRef, std::wstring* folder, std::vector<std::wstring>* names) override {
    if (files.empty()) return false;
    *folder = filesFolder;
    *names = files;
    return true;
  }
  int32_t PickFolder(WindowRef, const std::wstring&, std::wstring* chosen) override {
    if (folder.empty()) return 1;
    *chosen = folder;
    return 0;
  }
  // No files: the file picker is cancelled; no folder: the folder picker is.
  std::wstring filesFolder;
  std::vector<std::wstring> files;
  std::wstring folder;
};

}  // namespace app_testing
