/*
 * Converts pictures into window-layer icons and back, and keeps the program's icon registered
 * under one id. Registration needs the skin images loaded first; the loading and copying functions
 * then find the icon by that id alone.
 */
#include "uikit/resources/program_icon.h"

#include <cstring>
#include <vector>

#include "uikit/resources/skin_help.h"

HICON IconFromImage(gfx::Image* image) {
  if (image == nullptr || !image->Ok()) return nullptr;
  const int w = image->GetWidth(), h = image->GetHeight();
  // Rows are packed without padding, so the stride passed below is w * 4. With w = 16, pixel (3,
  // 2) starts at byte (2 * 16 + 3) * 4 = 140.
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t p = image->GetPixel(x, y);  // premultiplied 0xAARRGGBB, stored as B, G, R, A
      std::memcpy(&pixels[(static_cast<size_t>(y) * w + x) * 4], &p, 4);
    }
  return CreateIconFromPixels(w, h, pixels.data(), w * 4);
}

void RegisterProgramIcon() {
  // Every skin load calls this, so an icon already registered stays and no second one is made.
  if (LoadIconW(nullptr, kProgramIconId) != nullptr) return;
  if (HICON icon = IconFromImage(GetSkinImage(L"app_icon.png"))) SetIconResource(kProgramIconId, icon);
}

HICON LoadProgramIcon() { return LoadIconW(nullptr, kProgramIconId); }

gfx::Image* CopyProgramIconImage() {
  int w = 0, h = 0;
  const std::vector<uint8_t>* pixels = nullptr;
  if (!GetIconPixels(LoadProgramIcon(), &w, &h, &pixels)) return nullptr;
  auto* image = new gfx::Image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t p = 0;
      std::memcpy(&p, &(*pixels)[(static_cast<size_t>(y) * w + x) * 4], 4);
      image->SetPixel(x, y, p);
    }
  return image;
}
