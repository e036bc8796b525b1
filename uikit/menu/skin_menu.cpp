/*
 * Builds popup menus from plain zeroed structures and works out the place and size of their items.
 * A menu lives by its use count: creation gives one reference, each item that nests it adds
 * another, and the last release destroys it with its items. Each nesting also puts a link in the
 * nested menu's owners list, which Unnest takes out again. A failed allocation shows as null or
 * false. SkinMenuCalcSize has to run after the items are in place.
 */
#include "uikit/menu/skin_menu.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/gfx/gfx.h"
#include "uikit/menu/skin_menu_paint.h"

namespace {

bool (*g_gate)() = nullptr;

// Zeroing overwrites whatever constructors set, so T has to be plain data for which all zeros is a
// valid start. Even a single object is allocated as an array and must go with delete[]. A gate
// that returns false acts like exhausted memory.
template <class T>
T* Allocate(size_t count) {
  if (g_gate != nullptr && !g_gate()) return nullptr;
  T* p = new (std::nothrow) T[count];
  if (p != nullptr) std::memset(static_cast<void*>(p), 0, sizeof(T) * count);
  return p;
}

bool IsSeparator(const SkinMenuItem& item) { return (item.type & MFT_SEPARATOR) != 0; }

// Takes this menu's link out of the nested menu's owners list and drops the nested menu's reference.
void Unnest(CSkinMenu* menu, CSkinMenu* nested) {
  // Takes out one link only, since a menu may nest the same submenu in several items, with a link
  // for each. This comes before the release, which may free the nested menu.
  for (SkinMenuOwnerLink** link = &nested->owners; *link != nullptr; link = &(*link)->next) {
    if ((*link)->owner == menu) {
      SkinMenuOwnerLink* gone = *link;
      *link = gone->next;
      delete[] gone;
      break;
    }
  }
  SkinReleaseMenu(nested);
}

// Width of a text up to its end or a TAB, measured in the menu's font.
int TextWidth(gfx::Graphics& g, const gfx::Font& font, const wchar_t* text, size_t length) {
  if (length == 0) return 0;
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  const gfx::RectF box = g.MeasureString(std::wstring(text, length), font, gfx::RectF(0, 0, 10000, 0), &format);
  return static_cast<int>(box.Width + 0.5f);
}

}  // namespace

void SetSkinMenuAllocationGate(bool (*gate)()) { g_gate = gate; }

CSkinMenu* SkinCreatePopupMenu() {
  CSkinMenu* menu = Allocate<CSkinMenu>(1);
  if (menu == nullptr) return nullptr;
  menu->flags = kSkinMenuPopup;
  menu->useCount = 1;
  return menu;
}

bool SkinAppendMenu(CSkinMenu* menu, uint32_t id, const wchar_t* text) {
  SkinMenuItemInfo info;
  info.mask = MIIM_STATE | MIIM_ID | MIIM_STRING | MIIM_FTYPE;
  info.id = id;
  info.text = text;
  return SkinMenuInsertItem(menu, info);
}

bool SkinMenuInsertItem(CSkinMenu* menu, const SkinMenuItemInfo& info) {
  if (menu == nullptr) return false;
  if (menu->count == menu->capacity) {
    // Growing moves the items, so pointers to them do not survive it. The byte copy hands texts
    // and submenus to the new array, and only the old storage is freed.
    SkinMenuItem* grown = Allocate<SkinMenuItem>(menu->capacity + kSkinMenuGrowBy);
    if (grown == nullptr) return false;
    if (menu->items != nullptr) std::memcpy(grown, menu->items, sizeof(SkinMenuItem) * menu->count);
    delete[] menu->items;
    menu->items = grown;
    menu->capacity += kSkinMenuGrowBy;
  }
  SkinMenuItem* item = &menu->items[menu->count++];
  std::memset(item, 0, sizeof(*item));
  if (!SkinMenuSetItemInfo(menu, item, info)) {
    // Drops what the failed call had already stored, such as a text copied before the submenu link
    // failed.
    SkinMenuFreeItem(menu, item);
    --menu->count;
    return false;
  }
  return true;
}

// Fields outside the mask are not read from info. On false, fields handled before the failure keep
// their new values.
bool SkinMenuSetItemInfo(CSkinMenu* menu, SkinMenuItem* item, const SkinMenuItemInfo& info) {
  if (menu == nullptr || item == nullptr) return false;
  bool changed = false;
  if (info.mask & MIIM_FTYPE) {
    item->type = (item->type & ~0x80u) | info.type;
    if (IsSeparator(*item)) item->state |= MFS_GRAYED;
    changed = true;
  }
  if (info.mask & MIIM_STRING) {
    const size_t length = info.text != nullptr ? std::wcslen(info.text) : 0;
    wchar_t* copy = nullptr;
    if (length > 0) {
      // Made before the old text goes, so a failure keeps the old one and info.text may even point
      // to it. Allocate's zeroing supplies the terminator.
      copy = Allocate<wchar_t>(length + 1);
      if (copy == nullptr) return false;
      std::memcpy(copy, info.text, sizeof(wchar_t) * length);
    }
    delete[] item->text;
    item->text = copy;
    item->textLength = static_cast<uint32_t>(length);
    changed = true;
  }
  if (info.mask & MIIM_ID) item->id = info.id;
  if (info.mask & MIIM_DATA) item->itemData = info.itemData;
  if (info.mask & MIIM_STATE) {
    item->state |= info.state;
    if (IsSeparator(*item)) item->state |= MFS_GRAYED;
  }
  if ((info.mask & MIIM_SUBMENU) && info.submenu != item->submenu) {
    SkinMenuOwnerLink* link = nullptr;
    if (info.submenu != nullptr) {
      // Obtained before anything is relinked, so a failure leaves the old nesting whole.
      link = Allocate<SkinMenuOwnerLink>(1);
      if (link == nullptr) return false;
    }
    CSkinMenu* old = item->submenu;
    item->submenu = info.submenu;
    if (info.submenu != nullptr) {
      ++info.submenu->useCount;
      info.submenu->flags |= kSkinMenuPopup;
      link->owner = menu;
      link->next = info.submenu->owners;
      info.submenu->owners = link;
    }
    // Comes last because it may destroy the old menu; if that one nests the new submenu, the
    // reference taken above keeps the submenu alive.
    if (old != nullptr) Unnest(menu, old);
  }
  // An item whose text is null or empty becomes a separator unless it is owner-drawn.
  if (!(item->type & (MFT_SEPARATOR | MFT_OWNERDRAW)) && item->text == nullptr) {
    item->type = MFT_SEPARATOR;
    item->state |= MFS_GRAYED;
  }
  if (changed) menu->width = menu->height = 0;
  return true;
}

void SkinMenuFreeItem(CSkinMenu* menu, SkinMenuItem* item) {
  if (item == nullptr) return;
  delete[] item->text;
  item->text = nullptr;
  item->textLength = 0;
  CSkinMenu* nested = item->submenu;
  item->submenu = nullptr;
  if (nested != nullptr) Unnest(menu, nested);
}

bool SkinDestroyMenu(CSkinMenu* menu) {
  if (menu == nullptr || menu->useCount != 0) return false;
  for (uint32_t i = 0; i < menu->count; ++i) SkinMenuFreeItem(menu, &menu->items[i]);
  // Links of owners that still name this menu go with it (an owner never outlives its reference).
  while (menu->owners != nullptr) {
    SkinMenuOwnerLink* next = menu->owners->next;
    delete[] menu->owners;
    menu->owners = next;
  }
  delete[] menu->items;
  delete[] menu;
  return true;
}

void SkinReleaseMenu(CSkinMenu* menu) {
  if (menu == nullptr) return;
  // A menu counts 1 when created, 2 once nested and 1 after its creator releases it; it then goes
  // with its parent.
  if (--menu->useCount == 0) SkinDestroyMenu(menu);
}

void SkinMenuCalcSize(CSkinMenu* menu, HWND owner) {
  if (menu == nullptr) return;
  menu->ownerWindow = owner;
  if (menu->count == 0) return;
  // Text is measured in the face and size the items are painted with (the system's GUI font there).
  gfx::Image scratch(1, 1);
  gfx::Graphics g(&scratch);
  const gfx::Font font(kSkinMenuFontFamily, kSkinMenuFontSize);
  int y = 6, widest = 0, widestTail = 0;
  for (uint32_t i = 0; i < menu->count; ++i) {
    SkinMenuItem& item = menu->items[i];
    if (IsSeparator(item)) {
      item.width = 0;
      item.height = 3;
    } else {
      const wchar_t* text = item.text;
      size_t head = 0;
      while (text != nullptr && head < item.textLength && text[head] != L'\t') ++head;
      int w = TextWidth(g, font, text, head) + 47;
      if (item.type & 0x10) w += 20;
      item.width = std::max(w + 2, 100);
      item.height = text != nullptr ? 24 : 4;
      if (text != nullptr && head < item.textLength)
        widestTail = std::max(widestTail, TextWidth(g, font, text + head + 1, item.textLength - head - 1));
    }
    item.x = 6;
    // Two texts around a separator lie at 6, 30 and 33; y ends at 57 and the menu is 63 high.
    item.y = y;
    y += item.height;
    widest = std::max(widest, static_cast<int>(item.width));
  }
  // The widest head and the widest part after a TAB may come from different items, so each row
  // gets room for both: 100 and 40 make rows 140 wide and a menu 152 wide.
  for (uint32_t i = 0; i < menu->count; ++i) menu->items[i].width = widest + widestTail;
  menu->width = widest + widestTail + 12;
  menu->height = y + 6;
}
