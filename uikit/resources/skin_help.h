#pragma once
// The skin image store: the images of the skin archive, loaded once through the skin loader and handed
// out by name. The store owns nothing it draws: every image goes back to the loader when it is freed.
// It lives beside the toolkit, which draws the images (the foundation knows no image type).
#include <map>
#include <string>

#include "platform/gfx/gfx.h"

class CSkinImageSet {
 public:
  std::map<std::wstring, gfx::Image*> images;  // by name, case-sensitive
};

class CSkinHelp {
 public:
  CSkinImageSet* themeSet = nullptr;   // names with the prefix "theme:"; nothing fills it
  CSkinImageSet* commonSet = nullptr;  // the archive's images

  // The loader's callback: the first image of a name stays.
  static void OnSkinImage(const wchar_t* name, gfx::Image* image, void* context);
};

// The process-wide store (null until first use).
CSkinHelp* SkinHelpInstance();
// Creates the store when needed and loads <program folder>/res/Skin/skin.vtx into a new common set.
void LoadSkinImages();
// The image of that name, or null. Creates an empty store when there is none.
gfx::Image* GetSkinImage(const wchar_t* name);
// Gives every image back to the loader and drops both sets.
void FreeSkinImages();
// Deletes the store (after FreeSkinImages, at shutdown).
void DeleteSkinHelp();
