#pragma once
// Puts a picture of the test's own into the skin store under a name (replacing one of that name), so a
// control's drawing can be checked cell by cell.
#include "uikit/resources/skin_help.h"

inline void PutSkinImage(const wchar_t* name, gfx::Image* image) {
  GetSkinImage(L"");  // creates the store
  CSkinHelp* store = SkinHelpInstance();
  if (store->commonSet == nullptr) store->commonSet = new CSkinImageSet();
  auto& slot = store->commonSet->images[name];
  delete slot;
  slot = image;
}

// A strip of cells whose cell n is filled with blue = 10 * (n + 1).
inline void PutSkinStrip(const wchar_t* name, int cells, int cellWidth, int height) {
  auto* img = new gfx::Image(cells * cellWidth, height);
  for (int x = 0; x < cells * cellWidth; ++x)
    for (int y = 0; y < height; ++y) img->SetPixel(x, y, 0xFF000000u | static_cast<uint32_t>(10 * (x / cellWidth + 1)));
  PutSkinImage(name, img);
}
