// The menu records: building, changing, the reference rule, the layout, and the picture of one pop-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/gfx/gfx.h"
#include "uikit/menu/skin_menu.h"
#include "uikit/menu/skin_menu_paint.h"

namespace {

int TextWidth(const std::wstring& text) {
  gfx::Image scratch(1, 1);
  gfx::Graphics g(&scratch);
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  return static_cast<int>(
      g.MeasureString(text, gfx::Font(kSkinMenuFontFamily, kSkinMenuFontSize), gfx::RectF(0, 0, 10000, 0), &format)
          .Width +
      0.5f);
}

TEST(SkinMenu, AppendMakesCommandsAndSeparatorsAndGrowsByTen) {
  CSkinMenu* menu = SkinCreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->flags, kSkinMenuPopup);
  EXPECT_EQ(menu->useCount, 1);
  for (uint32_t i = 0; i < 10; ++i)
    ASSERT_TRUE(SkinAppendMenu(menu, 100 + i, i == 4 ? L"" : (L"item " + std::to_wstring(i)).c_str()));
  EXPECT_EQ(menu->capacity, 10u);
  const SkinMenuItem* before = menu->items;
  ASSERT_TRUE(SkinAppendMenu(menu, 110, L"eleventh"));
  EXPECT_EQ(menu->capacity, 20u);
  EXPECT_EQ(menu->count, 11u);
  EXPECT_NE(menu->items, before);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(menu->items[i].id, 100 + i);
    if (i != 4) {
      EXPECT_EQ(std::wstring(menu->items[i].text), L"item " + std::to_wstring(i));
    }
  }
  // An empty text gives a disabled separator, 3 pixels high.
  EXPECT_EQ(menu->items[4].type, MFT_SEPARATOR);
  EXPECT_EQ(menu->items[4].state & MFS_GRAYED, MFS_GRAYED);
  EXPECT_EQ(menu->items[4].text, nullptr);
  SkinMenuCalcSize(menu, nullptr);
  EXPECT_EQ(menu->items[4].height, 3);
  EXPECT_EQ(menu->items[5].y, menu->items[4].y + 3);
  SkinReleaseMenu(menu);
}

TEST(SkinMenu, StateBitsAreOnlyAddedAndChangesAskForANewLayout) {
  CSkinMenu* menu = SkinCreatePopupMenu();
  ASSERT_TRUE(SkinAppendMenu(menu, 1, L"Open"));
  SkinMenuItem* item = &menu->items[0];
  SkinMenuItemInfo info;
  info.mask = MIIM_STATE;
  info.state = MFS_CHECKED;
  ASSERT_TRUE(SkinMenuSetItemInfo(menu, item, info));
  info.state = MFS_DEFAULT;
  ASSERT_TRUE(SkinMenuSetItemInfo(menu, item, info));
  EXPECT_EQ(item->state, MFS_CHECKED | MFS_DEFAULT);
  info.state = 0;
  ASSERT_TRUE(SkinMenuSetItemInfo(menu, item, info));
  EXPECT_EQ(item->state, MFS_CHECKED | MFS_DEFAULT);

  SkinMenuCalcSize(menu, nullptr);
  EXPECT_GT(menu->width, 0);
  info = SkinMenuItemInfo();
  info.mask = MIIM_ID | MIIM_DATA;
  info.id = 9;
  info.itemData = 77;
  ASSERT_TRUE(SkinMenuSetItemInfo(menu, item, info));
  EXPECT_GT(menu->width, 0) << "an id or data change keeps the layout";
  info.mask = MIIM_STRING;
  info.text = L"Open again";
  ASSERT_TRUE(SkinMenuSetItemInfo(menu, item, info));
  EXPECT_EQ(menu->width, 0);
  EXPECT_EQ(menu->height, 0);
  EXPECT_EQ(item->id, 9u);
  EXPECT_EQ(item->itemData, 77u);
  EXPECT_EQ(item->textLength, 10u);
  // Taking the text of a plain item away makes it a separator.
  info.text = L"";
  ASSERT_TRUE(SkinMenuSetItemInfo(menu, item, info));
  EXPECT_EQ(item->type, MFT_SEPARATOR);
  SkinReleaseMenu(menu);
}

TEST(SkinMenu, NestedMenusAreReferencedAndFreedWithTheirLastHolder) {
  CSkinMenu* outer = SkinCreatePopupMenu();
  CSkinMenu* inner = SkinCreatePopupMenu();
  CSkinMenu* other = SkinCreatePopupMenu();
  ASSERT_TRUE(SkinAppendMenu(inner, 7, L"Inner"));
  SkinMenuItemInfo info;
  info.mask = MIIM_STRING | MIIM_SUBMENU;
  info.text = L"More";
  info.submenu = inner;
  ASSERT_TRUE(SkinMenuInsertItem(outer, info));
  EXPECT_EQ(inner->useCount, 2);
  ASSERT_NE(inner->owners, nullptr);
  EXPECT_EQ(inner->owners->owner, outer);
  // A referenced menu is not freed.
  EXPECT_FALSE(SkinDestroyMenu(inner));
  EXPECT_FALSE(SkinDestroyMenu(nullptr));
  // Replacing the nested menu gives the old one's reference back.
  info.mask = MIIM_SUBMENU;
  info.submenu = other;
  ASSERT_TRUE(SkinMenuSetItemInfo(outer, &outer->items[0], info));
  EXPECT_EQ(inner->useCount, 1);
  EXPECT_EQ(inner->owners, nullptr);
  EXPECT_EQ(other->useCount, 2);
  SkinReleaseMenu(inner);  // freed here
  SkinReleaseMenu(other);  // still held by the item
  EXPECT_EQ(other->useCount, 1);
  SkinReleaseMenu(outer);  // frees outer, and other with it (LeakSanitizer checks)
}

int g_allowed = 0;
bool Gate() { return g_allowed-- > 0; }

TEST(SkinMenu, AllocationFailuresLeaveTheMenuAsItWas) {
  CSkinMenu* menu = SkinCreatePopupMenu();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SkinAppendMenu(menu, i, L"x"));
  struct Case {
    int allowed;  // allocations that succeed before the failing one
    const char* what;
  };
  // Growing the array fails; copying the text fails (the new item is taken out again).
  for (const Case& c : {Case{0, "array"}, Case{1, "text"}}) {
    g_allowed = c.allowed;
    SetSkinMenuAllocationGate(Gate);
    EXPECT_FALSE(SkinAppendMenu(menu, 99, L"new")) << c.what;
    SetSkinMenuAllocationGate(nullptr);
    EXPECT_EQ(menu->count, 10u) << c.what;
    EXPECT_EQ(menu->items[9].id, 9u) << c.what;
  }
  // An owner link that cannot be made leaves the item without the nested menu.
  CSkinMenu* inner = SkinCreatePopupMenu();
  SkinMenuItemInfo info;
  info.mask = MIIM_SUBMENU;
  info.submenu = inner;
  g_allowed = 0;
  SetSkinMenuAllocationGate(Gate);
  EXPECT_FALSE(SkinMenuSetItemInfo(menu, &menu->items[0], info));
  SetSkinMenuAllocationGate(nullptr);
  EXPECT_EQ(menu->items[0].submenu, nullptr);
  EXPECT_EQ(inner->useCount, 1);
  SkinReleaseMenu(inner);
  SkinReleaseMenu(menu);
}

TEST(SkinMenu, LayoutStacksItemsAndGivesEveryItemTheWidestWidth) {
  CSkinMenu* menu = SkinCreatePopupMenu();
  ASSERT_TRUE(SkinAppendMenu(menu, 1, L"Open"));
  ASSERT_TRUE(SkinAppendMenu(menu, 2, L"Delete"));
  SkinMenuCalcSize(menu, reinterpret_cast<HWND>(0x1234));
  EXPECT_EQ(menu->ownerWindow, reinterpret_cast<HWND>(0x1234));
  const int w = std::max(TextWidth(L"Delete") + 49, 100);
  EXPECT_EQ(menu->width, w + 12);
  EXPECT_EQ(menu->height, 60);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(menu->items[k].x, 6);
    EXPECT_EQ(menu->items[k].y, 6 + 24 * k);
    EXPECT_EQ(menu->items[k].width, w);
    EXPECT_EQ(menu->items[k].height, 24);
  }
  // A long item and a TAB column: the column's widest tail is added to every item.
  const std::wstring head = L"A rather long command name here";
  ASSERT_TRUE(SkinAppendMenu(menu, 3, (head + L"\tCtrl+Shift+D").c_str()));
  SkinMenuCalcSize(menu, nullptr);
  const int w2 = std::max(TextWidth(head) + 49, 100) + TextWidth(L"Ctrl+Shift+D");
  EXPECT_EQ(menu->items[0].width, w2);
  EXPECT_EQ(menu->width, w2 + 12);
  EXPECT_EQ(menu->height, 84);
  // No items: no layout.
  CSkinMenu* empty = SkinCreatePopupMenu();
  SkinMenuCalcSize(empty, nullptr);
  EXPECT_EQ(empty->width, 0);
  EXPECT_EQ(empty->height, 0);
  SkinReleaseMenu(empty);
  SkinReleaseMenu(menu);
}

TEST(SkinMenu, FrameDrawsCornersEdgesAndCentreFromTheirParts) {
  // A 30x30 frame image: corners red, edges green, centre blue.
  gfx::Image image(30, 30);
  for (int x = 0; x < 30; ++x)
    for (int y = 0; y < 30; ++y) {
      const bool edgeX = x < 10 || x >= 20, edgeY = y < 10 || y >= 20;
      image.SetPixel(x, y, edgeX && edgeY ? 0xFFFF0000u : (edgeX || edgeY) ? 0xFF00FF00u : 0xFF0000FFu);
    }
  gfx::Image target(100, 60);
  gfx::Graphics g(&target);
  DrawSkinMenuFrame(&image, &g, gfx::Rect(0, 0, 100, 60), 20, 20);
  EXPECT_EQ(target.GetPixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(target.GetPixel(99, 59), 0xFFFF0000u);
  EXPECT_EQ(target.GetPixel(50, 3), 0xFF00FF00u);   // top edge, tiled
  EXPECT_EQ(target.GetPixel(3, 30), 0xFF00FF00u);   // left edge
  EXPECT_EQ(target.GetPixel(95, 30), 0xFF00FF00u);  // right edge
  EXPECT_EQ(target.GetPixel(50, 55), 0xFF00FF00u);  // bottom edge
  EXPECT_EQ(target.GetPixel(50, 30), 0xFF0000FFu);  // centre, stretched
}

}  // namespace
