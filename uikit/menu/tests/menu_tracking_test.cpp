// The menu's tracking on the headless back end: input is given by a script that the owner window runs
// each time the menu's loop reports itself idle (WM_ENTERIDLE), so every step happens inside the loop,
// as a user's input does.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/headless/headless.h"
#include "uikit/menu/skin_menu_paint.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/skin_help.h"

namespace hl = platform::ui::headless;

namespace {

struct Note {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

class MenuTracking : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kOwnerClass = L"MenuTrackingOwner";

  void SetUp() override {
    backend_ = &hl::Install();
    backend_->SetScreen(RECT{0, 0, 1280, 800}, RECT{0, 0, 1280, 760});
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    LoadSkinImages();
    ASSERT_NE(GetSkinImage(L"FeastMenu.png"), nullptr);
    current_ = this;
    WNDCLASSEXW wc;
    if (!GetClassInfoExW(nullptr, kOwnerClass, &wc)) {
      wc = WNDCLASSEXW();
      wc.style = CS_DBLCLKS;  // as the program's host windows
      wc.lpfnWndProc = OwnerProc;
      wc.lpszClassName = kOwnerClass;
      ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    owner_ = CreateWindowExW(0, kOwnerClass, L"owner", WS_POPUP, 0, 0, 1280, 800, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner_, nullptr);
    ShowWindow(owner_, SW_SHOW);
    menu_ = SkinCreatePopupMenu();
    SkinAppendMenu(menu_, 101, L"Open");
    SkinAppendMenu(menu_, 102, L"Delete");
    SkinAppendMenu(menu_, 0, L"");
    SkinAppendMenu(menu_, 103, L"Stop");
    SkinAppendMenu(menu_, 104, L"Disabled");
    SkinMenuItemInfo gray;
    gray.mask = MIIM_STATE;
    gray.state = MFS_GRAYED;
    SkinMenuSetItemInfo(menu_, &menu_->items[4], gray);
  }

  void TearDown() override {
    SkinReleaseMenu(menu_);
    DestroyWindow(owner_);
    hl::PumpPending();
    FreeSkinImages();
    DeleteSkinHelp();
    current_ = nullptr;
  }

  static LRESULT OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    MenuTracking* self = current_;
    if (self != nullptr && hwnd == self->owner_) {
      if (msg == WM_ENTERMENULOOP || msg == WM_EXITMENULOOP || msg == WM_MENUSELECT || msg == WM_RBUTTONDOWN ||
          msg == WM_LBUTTONDOWN)
        self->notes_.push_back(Note{msg, wParam, lParam});
      if (msg == WM_ENTERIDLE) self->OnIdle();
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  // Runs the next step of the script; a script that ran out (or a menu that did not end) is ended, so a
  // broken test fails instead of hanging.
  void OnIdle() {
    ++idles_;
    SkinMenuTrackState* t = CurrentSkinMenuTracking();
    if (t != nullptr && t->top != nullptr && tops_.empty()) tops_.push_back(t->top->window);
    if (!script_.empty()) {
      auto step = std::move(script_.front());
      script_.pop_front();
      step();
      PostMessageW(owner_, WM_NULL, 0, 0);  // the next idle comes after it
      return;
    }
    if (++overrun_ > 3 && t != nullptr && t->top != nullptr && t->top->window != nullptr) {
      ADD_FAILURE() << "the menu did not end with its script";
      SendMessageW(t->top->window, MN_ENDMENU, 0, 0);
    }
    PostMessageW(owner_, WM_NULL, 0, 0);
  }

  uint32_t Run(std::vector<std::function<void()>> steps, int x = 300, int y = 400) {
    script_.assign(steps.begin(), steps.end());
    return ShowSkinContextMenu(menu_, owner_, x, y);
  }

  SkinPopupState* Top() {
    SkinMenuTrackState* t = CurrentSkinMenuTracking();
    return t != nullptr ? t->top : nullptr;
  }
  RECT TopRect() {
    RECT r{};
    GetWindowRect(Top()->window, &r);
    return r;
  }
  // The centre of item i of the top pop-up, in owner (= screen) coordinates.
  POINT ItemPoint(int i) {
    const RECT r = TopRect();
    const SkinMenuItem& it = menu_->items[i];
    return POINT{r.left + it.x + it.width / 2, r.top + it.y + it.height / 2};
  }
  std::function<void()> MoveTo(int i) {
    return [this, i] {
      const POINT p = ItemPoint(i);
      hl::MouseMove(owner_, p.x, p.y);
    };
  }
  std::function<void()> Key(WPARAM vk) {
    return [this, vk] {
      hl::Key(owner_, vk, true);
      hl::Key(owner_, vk, false);
    };
  }

  hl::HeadlessBackend* backend_ = nullptr;
  HWND owner_ = nullptr;
  CSkinMenu* menu_ = nullptr;
  std::deque<std::function<void()>> script_;
  std::vector<Note> notes_;
  std::vector<HWND> tops_;
  int idles_ = 0;
  int overrun_ = 0;
  static MenuTracking* current_;
};
MenuTracking* MenuTracking::current_ = nullptr;

TEST_F(MenuTracking, KeysMoveTheFocusAndEnterReturnsTheCommand) {
  struct Case {
    std::vector<WPARAM> keys;
    uint32_t result;
  };
  // From no focus Down takes the first item; the separator is skipped; Up wraps; Enter with no focus or
  // on a disabled item ends without a command.
  const std::vector<Case> cases = {
      {{VK_DOWN, VK_RETURN}, 101},
      {{VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, 103},
      {{VK_UP, VK_UP, VK_RETURN}, 103},
      {{VK_DOWN, VK_UP, VK_RETURN}, 0},  // Up from the first wraps to the disabled last
      {{VK_RETURN}, 0},
      {{VK_DOWN, VK_ESCAPE}, 0},
      {{VK_DOWN, VK_F10}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::function<void()>> steps;
    for (WPARAM k : c.keys) steps.push_back(Key(k));
    notes_.clear();
    EXPECT_EQ(Run(steps), c.result) << "keys " << c.keys.size() << " first " << c.keys[0];
    EXPECT_EQ(CurrentSkinMenuTracking(), nullptr);
  }
}

TEST_F(MenuTracking, OwnerHearsTheLoopAndTheCaptureAndGrabAreHeldOnlyWhileItTracks) {
  HWND capture = nullptr, keyboard = nullptr;
  const uint32_t r = Run({[&] {
                            capture = GetCapture();
                            keyboard = backend_->KeyboardGrab();
                          },
                          Key(VK_ESCAPE)});
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(capture, owner_);
  EXPECT_EQ(keyboard, owner_);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(backend_->KeyboardGrab(), nullptr);
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_EQ(notes_[0].msg, WM_ENTERMENULOOP);
  EXPECT_EQ(notes_[0].wParam, 1u);
  EXPECT_EQ(notes_[1].msg, WM_MENUSELECT);
  EXPECT_EQ(notes_[1].wParam, 0xFFFF0000u);
  EXPECT_EQ(notes_[2].msg, WM_EXITMENULOOP);
  // The pop-up is gone and its menu reference given back.
  ASSERT_EQ(tops_.size(), 1u);
  EXPECT_FALSE(IsWindow(tops_[0]));
  EXPECT_EQ(menu_->useCount, 1);
  EXPECT_EQ(menu_->ownerWindow, nullptr);
}

TEST_F(MenuTracking, MouseHighlightsAndAClickChoosesOnlyEnabledItems) {
  bool disabledLit = false;
  const uint32_t r = Run({MoveTo(4),
                          [&] { disabledLit = (menu_->items[4].state & MFS_HILITE) != 0; },
                          [&] {
                            const POINT p = ItemPoint(4);
                            hl::Click(owner_, p.x, p.y);  // a disabled item: nothing, the menu stays
                          },
                          MoveTo(1),
                          [&] {
                            const POINT p = ItemPoint(1);
                            hl::Click(owner_, p.x, p.y);
                          }});
  EXPECT_TRUE(disabledLit);
  EXPECT_EQ(r, 102u);
  EXPECT_EQ(menu_->items[1].state & MFS_HILITE, 0u);
}

TEST_F(MenuTracking, PressInsideAndReleaseOutsideEndsWithoutACommand) {
  const uint32_t r = Run({MoveTo(0),
                          [&] {
                            const POINT p = ItemPoint(0);
                            hl::MouseDown(owner_, p.x, p.y);
                          },
                          [&] { hl::MouseMove(owner_, 900, 700); },
                          [&] { hl::MouseUp(owner_, 900, 700); }});
  EXPECT_EQ(r, 0u);
}

TEST_F(MenuTracking, ClicksOutsideEndTheMenuAndReachTheWindowUnderThePointer) {
  for (auto button : {platform::ui::MouseButton::kLeft, platform::ui::MouseButton::kRight}) {
    notes_.clear();
    const uint32_t r = Run({[&] { hl::MouseDown(owner_, 1000, 100, button); }});
    EXPECT_EQ(r, 0u);
    hl::MouseUp(owner_, 1000, 100, button);
    hl::PumpPending();
    const UINT down = button == platform::ui::MouseButton::kLeft ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
    ASSERT_FALSE(notes_.empty());
    EXPECT_EQ(notes_.back().msg, down);
    EXPECT_EQ(GET_X_LPARAM(notes_.back().lParam), 1000);
  }
  // A right click inside does nothing.
  const uint32_t r = Run({MoveTo(0),
                          [&] {
                            const POINT p = ItemPoint(0);
                            hl::MouseDown(owner_, p.x, p.y, platform::ui::MouseButton::kRight);
                            hl::MouseUp(owner_, p.x, p.y, platform::ui::MouseButton::kRight);
                          },
                          Key(VK_RETURN)});
  EXPECT_EQ(r, 101u);
}

TEST_F(MenuTracking, CharactersFocusAndChooseByTheItemsTexts) {
  // 'O' is only in "Open": chosen at once. 'e' is in "Open" and "Delete" (and disabled "Disabled"):
  // the first press focuses Open, the second Delete.
  EXPECT_EQ(Run({[&] { hl::Char(owner_, L'O'); }}), 101u);
  std::vector<int> focus;
  EXPECT_EQ(Run({[&] { hl::Char(owner_, L'e'); },
                 [&] { focus.push_back(Top()->focusIndex); },
                 [&] { hl::Char(owner_, L'e'); },
                 [&] { focus.push_back(Top()->focusIndex); },
                 Key(VK_RETURN)}),
            102u);
  EXPECT_EQ(focus, (std::vector<int>{0, 1}));
  // Only a disabled item matches: the menu ends.
  EXPECT_EQ(Run({[&] { hl::Char(owner_, L'b'); }}), 0u);
  // No match: nothing happens.
  EXPECT_EQ(Run({[&] { hl::Char(owner_, L'z'); }, Key(VK_DOWN), Key(VK_RETURN)}), 101u);
}

TEST_F(MenuTracking, OneItemMenuUpAndDown) {
  CSkinMenu* one = SkinCreatePopupMenu();
  SkinAppendMenu(one, 5, L"Only");
  std::swap(one, menu_);
  std::vector<int> focus;
  auto note = [&] { focus.push_back(Top()->focusIndex); };
  EXPECT_EQ(Run({Key(VK_UP), note, Key(VK_DOWN), note, Key(VK_UP), note, Key(VK_ESCAPE)}), 0u);
  EXPECT_EQ(focus, (std::vector<int>{0, 0, -1}));
  std::swap(one, menu_);
  SkinReleaseMenu(one);
}

TEST_F(MenuTracking, PlacementKeepsTheMenuOnTheScreen) {
  SkinMenuCalcSize(menu_, nullptr);
  const int cx = menu_->width, cy = menu_->height;
  struct Case {
    int x, y;
    RECT expected;
  };
  const std::vector<Case> cases = {
      {300, 400, {300, 400 - cy, 300 + cx, 400}},            // bottom-left corner at the point
      {1279, 799, {1279 - cx, 799 - cy, 1279, 799}},         // bottom-right: up and to the left
      {300, 10, {300, 10, 300 + cx, 10 + cy}},               // top edge: downwards from the point
  };
  for (const Case& c : cases) {
    RECT r{};
    uint32_t flags = 0;
    Run({[&] {
           r = TopRect();
           flags = Top()->flags;
         },
         Key(VK_ESCAPE)},
        c.x, c.y);
    EXPECT_EQ(r.left, c.expected.left) << c.x << "," << c.y;
    EXPECT_EQ(r.top, c.expected.top) << c.x << "," << c.y;
    EXPECT_EQ(r.right, c.expected.right) << c.x << "," << c.y;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.x << "," << c.y;
    EXPECT_TRUE(flags & kPopupDirectionValid);
  }
}

TEST_F(MenuTracking, NestedMenusOpenByKeyByHoverAndByClickAndCloseByEscape) {
  CSkinMenu* inner = SkinCreatePopupMenu();
  SkinAppendMenu(inner, 201, L"First inner");
  SkinAppendMenu(inner, 202, L"Second inner");
  SkinMenuItemInfo info;
  info.mask = MIIM_STRING | MIIM_SUBMENU;
  info.text = L"More";
  info.submenu = inner;
  SkinMenuInsertItem(menu_, info);  // item 5
  SkinReleaseMenu(inner);           // the item holds it now

  // Keys: Down to "More", Right opens it with its first item focused, Down, Enter.
  HWND child = nullptr;
  int childFocus = -2;
  EXPECT_EQ(Run({Key(VK_UP), Key(VK_RIGHT),
                 [&] {
                   child = Top()->childWindow;
                   childFocus = SkinPopupOf(child) ? SkinPopupOf(child)->focusIndex : -2;
                 },
                 Key(VK_DOWN), Key(VK_RETURN)}),
            202u);
  EXPECT_NE(child, nullptr);
  EXPECT_EQ(childFocus, 0);
  EXPECT_FALSE(IsWindow(child));

  // Escape in the nested pop-up closes only that level.
  bool closed = false;
  notes_.clear();
  EXPECT_EQ(Run({Key(VK_UP), Key(VK_RIGHT), Key(VK_ESCAPE),
                 [&] { closed = Top()->childWindow == nullptr && !(Top()->flags & kPopupChildOpen); },
                 Key(VK_UP), Key(VK_RETURN)}),
            0u);  // Up from "More" is the disabled item
  EXPECT_TRUE(closed);
  // Closing the level told the owner which item of the top menu is selected again: an item with a nested
  // menu is named by its index, with the nested-menu bit and no mouse bit (keys were used).
  bool selectNoted = false;
  for (const Note& n : notes_)
    if (n.msg == WM_MENUSELECT && LOWORD(n.wParam) == 5 && (HIWORD(n.wParam) & 0x10) && !(HIWORD(n.wParam) & 0x8000) &&
        n.lParam == reinterpret_cast<LPARAM>(menu_))
      selectNoted = true;
  EXPECT_TRUE(selectNoted);

  // Hover: the open timer opens it after 100 ms; the pointer goes in and clicks the second item.
  bool openedByTimer = false;
  RECT childRect{};
  EXPECT_EQ(Run({MoveTo(5), [&] { backend_->Advance(150); },
                 [&] {
                   openedByTimer = Top()->childWindow != nullptr;
                   GetWindowRect(Top()->childWindow, &childRect);
                 },
                 [&] { hl::MouseMove(owner_, childRect.left + 40, childRect.top + 6 + 24 + 12); },
                 [&] { hl::Click(owner_, childRect.left + 40, childRect.top + 6 + 24 + 12); }}),
            202u);
  EXPECT_TRUE(openedByTimer);
  // The nested pop-up opens at the top-right corner of its item.
  const SkinMenuItem& more = menu_->items[5];
  EXPECT_EQ(childRect.left, 300 + more.x + more.width);

  // A click on the item opens it at once; a click in the nested pop-up chooses.
  EXPECT_EQ(Run({MoveTo(5),
                 [&] {
                   const POINT p = ItemPoint(5);
                   hl::Click(owner_, p.x, p.y);
                 },
                 [&] { GetWindowRect(Top()->childWindow, &childRect); },
                 [&] { hl::MouseMove(owner_, childRect.left + 40, childRect.top + 6 + 12); },
                 [&] { hl::Click(owner_, childRect.left + 40, childRect.top + 6 + 12); }}),
            201u);
  EXPECT_EQ(inner->useCount, 1);  // only the item holds it again
}

TEST_F(MenuTracking, AnEmptyMenuIsNotShownAndAnotherForegroundWindowEndsTracking) {
  CSkinMenu* empty = SkinCreatePopupMenu();
  std::swap(empty, menu_);
  notes_.clear();
  EXPECT_EQ(Run({}), 0u);
  EXPECT_EQ(idles_, 0);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0].msg, WM_ENTERMENULOOP);
  EXPECT_EQ(notes_[1].msg, WM_EXITMENULOOP);
  EXPECT_EQ(GetCapture(), nullptr);
  std::swap(empty, menu_);
  SkinReleaseMenu(empty);

  // Another window comes to the foreground while the menu tracks.
  HWND other = CreateWindowExW(0, kOwnerClass, L"other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(other, SW_SHOW);
  EXPECT_EQ(Run({Key(VK_DOWN), [&] { SetForegroundWindow(other); }, Key(VK_RETURN)}), 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  DestroyWindow(other);
}

TEST_F(MenuTracking, DoubleClickChoosesAndFollowsDefaultItemsOfNestedMenus) {
  auto doubleClick = [this](int i) {
    return [this, i] {
      const POINT p = ItemPoint(i);
      hl::Click(owner_, p.x, p.y);
      hl::MouseDown(owner_, p.x, p.y);  // the second press inside the double-click time
      hl::MouseUp(owner_, p.x, p.y);
    };
  };
  EXPECT_EQ(Run({MoveTo(3), doubleClick(3)}), 103u);
  CSkinMenu* inner = SkinCreatePopupMenu();
  SkinAppendMenu(inner, 301, L"Plain");
  SkinAppendMenu(inner, 302, L"Default");
  SkinMenuItemInfo info;
  info.mask = MIIM_STATE;
  info.state = MFS_DEFAULT;
  SkinMenuSetItemInfo(inner, &inner->items[1], info);
  info = SkinMenuItemInfo();
  info.mask = MIIM_STRING | MIIM_SUBMENU;
  info.text = L"More";
  info.submenu = inner;
  SkinMenuInsertItem(menu_, info);
  SkinReleaseMenu(inner);
  EXPECT_EQ(Run({MoveTo(5), doubleClick(5)}), 302u);
}

TEST_F(MenuTracking, PictureShowsFrameStripHighlightAndGreyText) {
  const hl::PresentRecord* shot = nullptr;
  HWND top = nullptr;
  std::vector<uint8_t> pixels;
  int w = 0, h = 0;
  Run({MoveTo(4), [&] {
         top = Top()->window;
         shot = backend_->LastPresent(top);
         if (shot != nullptr) pixels = shot->pixels, w = shot->width, h = shot->height;
       },
       Key(VK_ESCAPE)});
  ASSERT_FALSE(pixels.empty());
  auto px = [&](int x, int y) {
    uint32_t v;
    std::memcpy(&v, &pixels[(static_cast<size_t>(y) * w + x) * 4], 4);
    return v;
  };
  const SkinMenuItem& lit = menu_->items[4];
  EXPECT_EQ(px(lit.x + lit.width - 3, lit.y + 2), 0xFF3A92D2u);   // highlight fill
  EXPECT_EQ(px(8, h / 2), kSkinMenuStripColor);                     // left strip
  const SkinMenuItem& sep = menu_->items[2];
  EXPECT_EQ(px(sep.x + 31, sep.y + 1), kSkinMenuSeparatorColor);   // separator line
  EXPECT_NE(px(sep.x + 31, sep.y), kSkinMenuSeparatorColor);
  cairo_surface_t* s = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  EXPECT_EQ(cairo_surface_write_to_png(s, CORVANE_TEST_OUTPUT_DIR "/menu_headless.png"), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

}  // namespace
