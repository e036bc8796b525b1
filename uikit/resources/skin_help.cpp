/*
 * Stores the skin loader's images by name and lends them out as plain pointers. Loading passes the
 * common set to the loader as callback context, and the callback files each image there. A
 * borrowed pointer lasts only until the next load or free, so longer-lived users need their own
 * copy.
 */
#include "uikit/resources/skin_help.h"

#include <cwctype>

#include "foundation/system/system_util.h"
#include "outside/quadrell/quadrell.h"
#include "uikit/resources/program_icon.h"

namespace {
CSkinHelp* g_skinHelp = nullptr;

// Takes the pointer by reference and nulls it, so freeing twice is harmless.
void FreeSet(CSkinImageSet*& set) {
  if (set == nullptr) return;
  for (auto& [name, image] : set->images) Vtx_FreeImageRes(image);
  set->images.clear();
  delete set;
  set = nullptr;
}
}  // namespace

void CSkinHelp::OnSkinImage(const wchar_t* name, gfx::Image* image, void* context) {
  auto* set = static_cast<CSkinImageSet*>(context);
  // An image that is not kept goes back to the loader at once instead of being lost.
  if (set == nullptr || name == nullptr || !set->images.emplace(name, image).second) Vtx_FreeImageRes(image);
}

CSkinHelp* SkinHelpInstance() { return g_skinHelp; }

void LoadSkinImages() {
  if (g_skinHelp == nullptr) g_skinHelp = new CSkinHelp();
  FreeSet(g_skinHelp->commonSet);
  g_skinHelp->commonSet = new CSkinImageSet();
  const std::wstring path = GetModuleDir(L"res/Skin/skin.vtx");
  Vtx_LoadSkinRes(path.c_str(), CSkinHelp::OnSkinImage, g_skinHelp->commonSet);
  // Must follow the load, because it looks up its picture through GetSkinImage.
  RegisterProgramIcon();
}

gfx::Image* GetSkinImage(const wchar_t* name) {
  if (g_skinHelp == nullptr) g_skinHelp = new CSkinHelp();
  if (name == nullptr) return nullptr;
  const std::wstring n = name;
  // The prefix matches in any case, the rest exactly: "Theme:a.png" looks for "a.png" in the theme
  // set. On a miss the common set is searched for the full name, prefix included.
  if (n.size() >= 6 && n[5] == L':' && g_skinHelp->themeSet != nullptr) {
    bool prefixed = true;
    for (int i = 0; i < 5 && prefixed; ++i) prefixed = static_cast<wchar_t>(std::towlower(n[i])) == L"theme"[i];
    if (prefixed) {
      auto it = g_skinHelp->themeSet->images.find(n.substr(6));
      if (it != g_skinHelp->themeSet->images.end()) return it->second;
    }
  }
  if (g_skinHelp->commonSet == nullptr) return nullptr;
  auto it = g_skinHelp->commonSet->images.find(n);
  return it == g_skinHelp->commonSet->images.end() ? nullptr : it->second;
}

void FreeSkinImages() {
  if (g_skinHelp == nullptr) return;
  FreeSet(g_skinHelp->themeSet);
  FreeSet(g_skinHelp->commonSet);
}

void DeleteSkinHelp() {
  // The store's set pointers are raw, so deleting it first would leak them.
  FreeSkinImages();
  delete g_skinHelp;
  g_skinHelp = nullptr;
}
