/*
 * Implements the foundation's file and folder dialogs on top of the current UI backend. Paths
 * cross the boundary as narrow strings and are converted to wide ones only after the user's choice
 * succeeds.
 */
#include "uikit/shell_dialogs.h"

#include <glib.h>

#include "foundation/base/text_convert.h"
#include "foundation/system/shell_ui.h"
#include "platform/ui/backend.h"

namespace {

class BackendShellDialogs : public IShellDialogs {
 public:
  // On false, neither output has been touched; on true, earlier contents of both are replaced.
  bool ShowOpenFiles(WindowRef owner, std::wstring* folder, std::vector<std::wstring>* names) override {
    std::string nativeFolder;
    std::vector<std::string> nativeNames;
    // No title and no starting folder of its own: the picker's defaults.
    if (!platform::ui::CurrentBackend().ChooseFiles(static_cast<HWND>(owner), std::string(), std::string(),
                                                    &nativeFolder, &nativeNames)) {
      return false;
    }
    *folder = AnsiToWide(nativeFolder);
    names->clear();
    for (const auto& n : nativeNames) names->push_back(AnsiToWide(n));
    return true;
  }

  int32_t PickFolder(WindowRef owner, const std::wstring& title, std::wstring* folder) override {
    // The desktop, as the system's folder picker starts; the home folder when there is none.
    const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    std::string start = desktop != nullptr ? desktop : g_get_home_dir();
    // A desktop folder can be configured yet missing on disk, so the path is tested as well as the
    // null pointer.
    if (!g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) start = g_get_home_dir();
    std::string chosen;
    const int rc = platform::ui::CurrentBackend().ChooseFolder(static_cast<HWND>(owner), WideToUtf8(title), start,
                                                               &chosen);
    // Only 0 writes the folder; any other code goes back unchanged for the caller to interpret.
    if (rc == 0) *folder = AnsiToWide(chosen);
    return rc;
  }
};

}  // namespace

IShellDialogs* InstallShellDialogs() {
  // Static, because the registered pointer must outlive this call; repeated calls install the same
  // object.
  static BackendShellDialogs dialogs;
  return SetShellDialogs(&dialogs);
}
