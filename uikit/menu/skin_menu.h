#pragma once
// The skinned menu in memory: a menu record with its item records, built by the list boxes that show a
// context menu in the toolkit's look instead of the system's. A menu is reference counted because it
// can be held at once by its creator, by the items that nest it and by the pop-up windows that show it;
// whoever drops the last reference frees it. The layout computed here (item rectangles relative to the
// menu window, the menu's size) is what the pop-up windows paint and hit-test.
#include <cstdint>

#include "platform/ui/winuser.h"

// Menu item types and states, as the Win32 menu records have them.
constexpr uint32_t MFT_OWNERDRAW = 0x100;
constexpr uint32_t MFT_SEPARATOR = 0x800;
constexpr uint32_t MFS_GRAYED = 0x3;  // either bit disables the item
constexpr uint32_t MFS_CHECKED = 0x8;
constexpr uint32_t MFS_HILITE = 0x80;
constexpr uint32_t MFS_DEFAULT = 0x1000;

// Fields of SkinMenuItemInfo that an insertion or a change applies.
constexpr uint32_t MIIM_STATE = 0x1;
constexpr uint32_t MIIM_ID = 0x2;
constexpr uint32_t MIIM_SUBMENU = 0x4;
constexpr uint32_t MIIM_DATA = 0x20;
constexpr uint32_t MIIM_STRING = 0x40;
constexpr uint32_t MIIM_FTYPE = 0x100;

constexpr uint32_t kSkinMenuPopup = 0x1;  // CSkinMenu::flags
constexpr uint32_t kSkinMenuGrowBy = 10;  // item records added when the array is full

struct CSkinMenu;

struct SkinMenuItem {
  uint32_t type;
  uint32_t state;
  uint32_t id;
  CSkinMenu* submenu;  // counted in its useCount
  wchar_t* text;       // owned, NUL-terminated; null for none
  uint32_t textLength;
  uint32_t itemData;
  int32_t x, y, width, height;  // relative to the menu window, from the layout
};

struct SkinMenuOwnerLink {
  SkinMenuOwnerLink* next;
  CSkinMenu* owner;
};

struct CSkinMenu {
  uint32_t flags;
  uint32_t capacity;
  uint32_t count;
  int32_t width;   // 0: lay out again
  int32_t height;  // 0: lay out again
  HWND ownerWindow;
  SkinMenuItem* items;
  SkinMenuOwnerLink* owners;  // the menus whose items nest this one
  int32_t useCount;
};

struct SkinMenuItemInfo {
  uint32_t mask = 0;
  uint32_t type = 0;
  uint32_t state = 0;
  uint32_t id = 0;
  CSkinMenu* submenu = nullptr;
  uint32_t itemData = 0;
  const wchar_t* text = nullptr;  // null or empty: no text
};

// A new empty menu with one reference (the caller's); null when it cannot be allocated.
CSkinMenu* SkinCreatePopupMenu();
// Appends an enabled command item; an empty text makes a disabled separator.
bool SkinAppendMenu(CSkinMenu* menu, uint32_t id, const wchar_t* text);
// Appends an item with the masked fields; false (menu unchanged) when memory runs out.
bool SkinMenuInsertItem(CSkinMenu* menu, const SkinMenuItemInfo& info);
// Applies the masked fields to the item; state bits are only ever added.
bool SkinMenuSetItemInfo(CSkinMenu* menu, SkinMenuItem* item, const SkinMenuItemInfo& info);
// Frees the item's text and gives up its nested menu.
void SkinMenuFreeItem(CSkinMenu* menu, SkinMenuItem* item);
// Frees a menu nobody references; false (and nothing done) for null or a referenced menu.
bool SkinDestroyMenu(CSkinMenu* menu);
// Gives up one reference and frees the menu when it was the last.
void SkinReleaseMenu(CSkinMenu* menu);
// Lays the menu out for the window: item rectangles, width and height.
void SkinMenuCalcSize(CSkinMenu* menu, HWND owner);

// For tests that make allocation fail: while set, the function decides whether an allocation of the
// menu code succeeds.
void SetSkinMenuAllocationGate(bool (*gate)());
