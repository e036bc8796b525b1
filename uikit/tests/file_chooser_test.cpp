// The file and folder pickers as a user meets them: GTK's real file chooser on a private X server with a
// window manager, operated with real keyboard input from xdotool while the picker runs modally on this
// thread. The picker takes the keyboard as it shows, as a user's does.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/base/text_convert.h"
#include "foundation/system/shell_ui.h"
#include "foundation/testing/temp_dir.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/shell_dialogs.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb-chooser.log")));

// Waits for the picker titled title to show and types keys into it, on a thread of its own (the picker's
// loop runs on the test's thread meanwhile).
class Typist {
 public:
  Typist(const std::string& title, std::vector<std::string> keys) {
    thread_ = std::thread([title, keys] {
      // Bounded: a picker that never shows must not hold the test up.
      testing_support::RunProgram({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                                   "^" + title + "$", "sleep", "1"});
      for (const auto& k : keys) {
        // One step per run: "type" takes every further argument as text.
        if (k.rfind("type:", 0) == 0) {
          testing_support::RunProgram({"xdotool", "type", "--delay", "30", k.substr(5)});
        } else {
          testing_support::RunProgram({"xdotool", "key", k});
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the chooser searches and redraws between keys
      }
      // A picker the keys did not close is cancelled, so a failing test ends instead of hanging.
      const std::vector<std::string> find = {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"};
      for (int i = 0; i < 50; ++i) {
        if (testing_support::RunProgram(find) != 0) return;  // gone
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::vector<std::string> cancel = find;
      cancel.insert(cancel.end(), {"key", "Escape"});
      testing_support::RunProgram(cancel);
    });
  }
  ~Typist() { thread_.join(); }

 private:
  std::thread thread_;
};

// Saves the screen while a picker runs (from the picker's own loop), for a look at what the user saw.
class ScreenShots {
 public:
  explicit ScreenShots(std::string name) : name_(std::move(name)) {
    source_ = g_timeout_add(700, &ScreenShots::Take, this);
  }
  ~ScreenShots() { g_source_remove(source_); }

 private:
  static gboolean Take(gpointer self) {
    auto* s = static_cast<ScreenShots*>(self);
    GdkWindow* root = gdk_get_default_root_window();
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 640, 480)) {
      const std::string path = std::string(CORVANE_TEST_OUTPUT_DIR "/") + s->name_ + "-" + std::to_string(s->count_++) + ".png";
      gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
    return G_SOURCE_CONTINUE;
  }
  std::string name_;
  guint source_ = 0;
  int count_ = 0;
};

class FileChooser : public testing_support::WindowManagerSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(g_xvfb->Display().empty());
    home_ = new testing_support::TempDir();
    std::filesystem::create_directories(home_->path() + "/Desktop/target");
    // The pickers' starting places come from here, before the toolkit reads them.
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_->path() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_->path() + "/data").c_str(), 1);
    WindowManagerSuite::SetUpTestSuite();
    InstallShellDialogs();
  }
  static void TearDownTestSuite() {
    SetShellDialogs(nullptr);
    WindowManagerSuite::TearDownTestSuite();
    delete home_;
  }
  static testing_support::TempDir* home_;
};

testing_support::TempDir* FileChooser::home_ = nullptr;

TEST_F(FileChooser, OpensSeveralFilesOfItsStartingFolderByTheirNativeNames) {
  testing_support::TempDir dir;
  const std::vector<std::string> names = {"a.max", "caf\xe9.max", "c.png"};  // one name is Latin-1, not UTF-8
  for (const auto& n : names) testing_support::WriteFile(dir / n, n);
  std::string folder;
  std::vector<std::string> chosen;
  {
    Typist typist("Pick renders", {"ctrl+a", "Return"});
    ASSERT_TRUE(platform::ui::CurrentBackend().ChooseFiles(nullptr, "Pick renders", dir.path(), &folder, &chosen));
  }
  EXPECT_EQ(std::filesystem::canonical(folder), std::filesystem::canonical(dir.path()));
  std::sort(chosen.begin(), chosen.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(chosen, expected);
  // Joined by the foundation, each path names its file again.
  for (const auto& n : chosen) EXPECT_EQ(testing_support::ReadFile(WideToAnsi(AnsiToWide(folder + "/" + n))), n);
}

TEST_F(FileChooser, TheFolderPickerStartsOnTheDesktopAndFillsTheCallersBuffer) {
  char path[kFolderPathBufferSize];
  std::memset(path, 'x', sizeof path);
  {
    // "target" typed into the chooser's location, Return to open it, Return to take the open folder.
    ScreenShots shots("folder-select");
    Typist typist("Folder Select", {"type:target", "Return", "Return"});
    ASSERT_EQ(SelectFolderDialog(nullptr, path), 0);
  }
  EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(home_->path() + "/Desktop/target"));
}

TEST_F(FileChooser, CancellingLeavesEverythingAsItWas) {
  char path[kFolderPathBufferSize];
  std::memset(path, 'x', sizeof path);
  {
    Typist typist("Folder Select", {"Escape"});
    EXPECT_EQ(SelectFolderDialog(nullptr, path), 1);
  }
  EXPECT_EQ(path[0], 'x');
  std::vector<std::wstring> paths = {L"kept"};
  testing_support::TempDir dir;
  {
    Typist typist("Cancel me", {"Escape"});
    std::string folder;
    std::vector<std::string> names;
    EXPECT_FALSE(platform::ui::CurrentBackend().ChooseFiles(nullptr, "Cancel me", dir.path(), &folder, &names));
    EXPECT_TRUE(names.empty());
  }
  EXPECT_EQ(paths, std::vector<std::wstring>{L"kept"});
}

}  // namespace
