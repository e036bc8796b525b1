/*
 * Tests the tray icon against the headless platform, which records icons and balloons instead of
 * showing them. Notifications are posted to the shared message window with the icon's id in wParam
 * and the event in lParam, and come out at that icon's callback and listener once messages are
 * pumped. The second test follows the life of the icon handles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/headless/headless.h"
#include "uikit/controls/tray_icon.h"

using namespace platform::ui;

namespace {

class Listener : public ITrayIconListener {
 public:
  void OnTrayIconLButtonUp(CTrayIcon* i) override { log.push_back(L"lup" + std::to_wstring(i->id)); }
  void OnTrayIconLButtonDblClk(CTrayIcon*) override { log.push_back(L"ldbl"); }
  void OnTrayIconRButtonUp(CTrayIcon*) override { log.push_back(L"rup"); }
  void OnTrayIconBalloonShow(CTrayIcon*) override { log.push_back(L"shown"); }
  std::vector<std::wstring> log;
};

// Points into the recorded list, so look the icon up again after each change; null means it is not
// shown.
const NotifyIconState* Shown(UINT id) {
  for (const auto& i : RecordedNotifyIcons())
    if (i.id == id) return &i;
  return nullptr;
}

}  // namespace

TEST(TrayIcon, IdsNotificationsTooltipAndRestart) {
  headless::Install();
  CTrayIcon a, b;
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_STREQ(a.tooltip, L"tray_icon");
  Listener la, lb;
  a.listener = &la;
  b.listener = &lb;
  std::vector<LPARAM> calls;
  // The lambda captures nothing and reaches the local vector through this static pointer.
  static std::vector<LPARAM>* seen = &calls;
  a.callback = [](CTrayIcon*, LPARAM n) { seen->push_back(n); };
  EXPECT_TRUE(a.SetVisible(true));
  EXPECT_TRUE(a.SetVisible(true));  // once
  EXPECT_TRUE(b.SetVisible(true));
  size_t count = 0;
  // Showing an icon twice succeeds both times but must leave a single entry.
  for (const auto& i : RecordedNotifyIcons()) count += i.id == a.id;
  EXPECT_EQ(count, 1u);
  ASSERT_NE(Shown(a.id), nullptr);
  EXPECT_EQ(Shown(a.id)->icon, LoadIconW(nullptr, IDI_APPLICATION));  // no icon of its own
  EXPECT_EQ(Shown(a.id)->callbackMessage, WM_TRAY_ICON_NOTIFY);

  // Notifications reach the icon by id.
  HWND w = CTrayIcon::GetMessageWindow();
  ASSERT_NE(w, nullptr);
  PostMessageW(w, WM_TRAY_ICON_NOTIFY, b.id, WM_LBUTTONUP);
  PostMessageW(w, WM_TRAY_ICON_NOTIFY, a.id, WM_LBUTTONDBLCLK);
  PostMessageW(w, WM_TRAY_ICON_NOTIFY, a.id, 0x401);  // reaches no handler
  PostMessageW(w, WM_TRAY_ICON_NOTIFY, a.id, WM_RBUTTONUP);
  headless::PumpPending();
  EXPECT_EQ(lb.log, (std::vector<std::wstring>{L"lup" + std::to_wstring(b.id)}));
  EXPECT_EQ(la.log, (std::vector<std::wstring>{L"ldbl", L"rup"}));
  // The callback gets each of the icon's notifications in order, including 0x401, which the
  // listener's log lacks.
  EXPECT_EQ(calls, (std::vector<LPARAM>{WM_LBUTTONDBLCLK, 0x401, WM_RBUTTONUP}));

  a.SetTooltip(std::wstring(200, L'x').c_str());
  // The shell's tip field holds 128 characters with its terminator, so 200 are cut to 127.
  EXPECT_EQ(std::wstring(a.tooltip).size(), 127u);
  EXPECT_EQ(Shown(a.id)->tip.size(), 127u);

  // A balloon without an icon of its own shows the application icon.
  a.ShowBalloon(L"Version 2 is out", L"Update");
  ASSERT_FALSE(RecordedBalloons().empty());
  EXPECT_EQ(RecordedBalloons().back().title, L"Update");
  EXPECT_EQ(RecordedBalloons().back().text, L"Version 2 is out");
  EXPECT_EQ(RecordedBalloons().back().icon, LoadIconW(nullptr, IDI_APPLICATION));
  headless::PumpPending();
  EXPECT_EQ(la.log.back(), L"shown");

  // After the tray restarts, a shown icon comes back and a hidden one does not.
  EXPECT_TRUE(b.SetVisible(false));
  EXPECT_EQ(Shown(b.id), nullptr);
  SimulateTrayRestart();
  // The restart empties the tray at once; the icon is added again only when the pending messages
  // are pumped.
  EXPECT_EQ(Shown(a.id), nullptr);
  headless::PumpPending();
  EXPECT_NE(Shown(a.id), nullptr);
  EXPECT_EQ(Shown(b.id), nullptr);
  // The tooltip is restored too, still at its cut length.
  EXPECT_EQ(Shown(a.id)->tip.size(), 127u);
}

TEST(TrayIcon, IconsAreReplacedAndDestroyedOnRequest) {
  headless::Install();
  const uint8_t px[16] = {};
  // Each icon is 2 x 2 pixels of 4 bytes, 8 bytes a row, which makes the 16 bytes of px.
  HICON first = CreateIconFromPixels(2, 2, px, 8), second = CreateIconFromPixels(2, 2, px, 8);
  {
    CTrayIcon icon;
    icon.SetIcon(first, false);
    icon.SetVisible(true);
    EXPECT_EQ(Shown(icon.id)->icon, first);
    // The flag is about the icon being replaced: first is destroyed and can no longer be read.
    icon.SetIcon(second, true);  // the old one goes
    EXPECT_EQ(Shown(icon.id)->icon, second);
    int w = 0, h = 0;
    const std::vector<uint8_t>* p = nullptr;
    EXPECT_FALSE(GetIconPixels(first, &w, &h, &p));
    // Makes the destructor at the end of this block destroy second, which the check after it
    // relies on.
    icon.destroyIcon = true;
  }
  int w = 0, h = 0;
  const std::vector<uint8_t>* p = nullptr;
  EXPECT_FALSE(GetIconPixels(second, &w, &h, &p));
}
