/*
 * Paints the progress bar from its current fields on each Draw call, and paints nothing unless
 * both skin images are found.
 */
#include "updater/progress.h"

#include "platform/gfx/gfx.h"
#include "uikit/resources/skin_help.h"

namespace {

constexpr int kHeight = 10;
constexpr int kCap = 5;

void FillTiled(gfx::Graphics* g, gfx::Image* image, int left, int top, int width) {
  if (width <= 0) return;
  gfx::TextureBrush brush(image, gfx::WrapMode::Tile, gfx::Rect(kCap, 0, 10, kHeight));
  // Shifts the pattern so that tiling starts at the fill's own left edge.
  brush.TranslateTransform(static_cast<float>(left), static_cast<float>(top));
  g->FillRectangle(brush, gfx::Rect(left, top, width, kHeight));
}

}  // namespace

void CWindowLessProgress::Draw(gfx::Graphics* g) {
  gfx::Image* bar = GetSkinImage(barImage.c_str());
  gfx::Image* track = GetSkinImage(trackImage.c_str());
  if (bar == nullptr || track == nullptr) return;
  const RECT r = GetAbsoluteRect();
  const int w = r.right - r.left;
  if (w > kCap) g->DrawImage(track, r.left, r.top, 0, 0, kCap, kHeight);
  if (w > 2 * kCap) {
    FillTiled(g, track, r.left + kCap, r.top, w - 2 * kCap);
    g->DrawImage(track, r.right - kCap, r.top, track->GetWidth() - kCap, 0, kCap, kHeight);
  }
  if (minimum < value) g->DrawImage(bar, r.left, r.top, 0, 0, kCap, kHeight);
  // At a width of 110 the middle is 100 pixels, so value 25 of 100 fills 25. The 64-bit product
  // cannot overflow for large values, and the test on maximum prevents a division by zero.
  if (minimum < value && value <= maximum && w > 2 * kCap && maximum > 0)
    FillTiled(g, bar, r.left + kCap, r.top, static_cast<int>(int64_t{value} * (w - 2 * kCap) / maximum));
  if (value >= maximum && w > 2 * kCap) g->DrawImage(bar, r.right - kCap, r.top, bar->GetWidth() - kCap, 0, kCap, kHeight);
}
