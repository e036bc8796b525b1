/*
 * Checks window centring and the file and folder dialogs without a desktop. The fakes are
 * registered by pointer through SetWindowPlacement and SetShellDialogs, and the functions under
 * test then reach them through that registration. Each test unregisters its fake before it ends,
 * since the fake is a local object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "foundation/system/shell_ui.h"

namespace {

class FakePlacement : public IWindowPlacement {
 public:
  bool GetWindowRect(WindowRef w, WindowRect* r) override {
    auto it = rects.find(w);
    if (it == rects.end()) return false;
    *r = it->second;
    return true;
  }
  bool GetWorkArea(WindowRect* r) override {
    if (!haveWork) return false;
    *r = work;
    return true;
  }
  void GetFullScreenSize(int32_t* w, int32_t* h) override {
    *w = 1920;
    *h = 1040;
  }
  bool MoveToTopAndShow(WindowRef w, int32_t x, int32_t y) override {
    moved = w;
    mx = x;
    my = y;
    return true;
  }
  // A window without an entry here is one whose rectangle cannot be read.
  std::map<WindowRef, WindowRect> rects;
  WindowRect work{100, 0, 1380, 1000};
  bool haveWork = true;
  WindowRef moved = nullptr;
  int32_t mx = -1, my = -1;
};

class FakeDialogs : public IShellDialogs {
 public:
  bool ShowOpenFiles(WindowRef, std::wstring* f, std::vector<std::wstring>* n) override {
    if (cancel) return false;
    *f = folder;
    *n = names;
    return true;
  }
  int32_t PickFolder(WindowRef, const std::wstring& t, std::wstring* f) override {
    title = t;
    *f = picked;
    return pickResult;
  }
  bool cancel = false;
  std::wstring folder = L"/home/u/renders";
  std::vector<std::wstring> names{L"a.max", L"b.max", L"c.png"};
  std::wstring title;
  std::wstring picked = L"/home/u/\u4e2d";
  int32_t pickResult = 0;
};

// Only the addresses matter, as two distinct window handles.
int kWindow, kParent;

}  // namespace

TEST(ShellUi, CenterWindowTable) {
  FakePlacement p;
  SetWindowPlacement(&p);
  // The odd size shows that halves are cut: x is 100 + 499 / 2 = 349 and y is 50 + 399 / 2 = 249.
  p.rects[&kWindow] = {0, 0, 301, 201};
  p.rects[&kParent] = {100, 50, 900, 650};
  ASSERT_TRUE(CenterWindow(&kWindow, &kParent));
  EXPECT_EQ(p.moved, &kWindow);
  EXPECT_EQ(p.mx, 100 + (800 - 301) / 2);
  EXPECT_EQ(p.my, 50 + (600 - 201) / 2);
  // One negative edge is enough to drop the parent. The full screen size is used then, not the
  // work area: x is 1619 / 2 = 809, without the 100 of the left panel.
  p.rects[&kParent] = {-5, 50, 900, 650};  // a parent off the screen's left: centre on the screen
  ASSERT_TRUE(CenterWindow(&kWindow, &kParent));
  EXPECT_EQ(p.mx, (1920 - 301) / 2);
  EXPECT_EQ(p.my, (1040 - 201) / 2);
  ASSERT_TRUE(CenterWindow(&kWindow, nullptr));  // a panel on the left: the work area starts at 100
  EXPECT_EQ(p.mx, 100 + (1280 - 301) / 2);
  EXPECT_EQ(p.my, (1000 - 201) / 2);
  p.work = {0, 40, 1920, 1080};  // a panel on top
  ASSERT_TRUE(CenterWindow(&kWindow, nullptr));
  EXPECT_EQ(p.mx, (1920 - 301) / 2);
  EXPECT_EQ(p.my, 40 + (1040 - 201) / 2);
  p.haveWork = false;
  EXPECT_FALSE(CenterWindow(&kWindow, nullptr));
  // With a parent given, it is the window's own missing rectangle that makes this fail.
  p.rects.erase(&kWindow);
  EXPECT_FALSE(CenterWindow(&kWindow, &kParent));
  SetWindowPlacement(nullptr);
  EXPECT_FALSE(CenterWindow(&kWindow, nullptr));
}

TEST(ShellUi, OpenFilesGivesFullPathsOrLeavesTheListAlone) {
  FakeDialogs d;
  SetShellDialogs(&d);
  std::vector<std::wstring> paths;
  ASSERT_TRUE(ShowOpenFilesDialog(nullptr, paths));
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"/home/u/renders/a.max", L"/home/u/renders/b.max",
                                               L"/home/u/renders/c.png"}));
  d.cancel = true;
  // The entry already present shows that a cancelled dialog neither clears the list nor adds to
  // it.
  std::vector<std::wstring> untouched{L"keep"};
  EXPECT_FALSE(ShowOpenFilesDialog(nullptr, untouched));
  EXPECT_EQ(untouched, std::vector<std::wstring>{L"keep"});
  SetShellDialogs(nullptr);
}

TEST(ShellUi, SelectFolderResults) {
  FakeDialogs d;
  SetShellDialogs(&d);
  char path[kFolderPathBufferSize];
  // Filled with 'x' so that a zero found later must have been written by the call.
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(SelectFolderDialog(nullptr, path), 0);
  EXPECT_EQ(d.title, L"Folder Select");
  EXPECT_STREQ(path, "/home/u/\xe4\xb8\xad");
  // A second zero follows the terminator.
  EXPECT_EQ(path[std::strlen(path) + 1], '\0');

  d.pickResult = 1;  // cancelled: the buffer stays as it was
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(SelectFolderDialog(nullptr, path), 1);
  EXPECT_EQ(path[0], 'x');
  d.pickResult = -1;
  EXPECT_EQ(SelectFolderDialog(nullptr, path), -1);
  d.pickResult = 0;
  // The picker reports success here, yet the result is 1, as for a cancel. The 'x' filled in
  // before the cancelled call is still there, so neither of the two calls since then wrote to the
  // start of the buffer.
  d.picked = L"/" + std::wstring(300, L'a');  // does not fit: no cut path
  EXPECT_EQ(SelectFolderDialog(nullptr, path), 1);
  EXPECT_EQ(path[0], 'x');
  SetShellDialogs(nullptr);
  // Without registered dialogs the result is the same -1 as for a failed picker.
  EXPECT_EQ(SelectFolderDialog(nullptr, path), -1);
}
