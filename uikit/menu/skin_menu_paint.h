#pragma once
// The look of the skinned menu's pop-ups: a frame from the skin, a light strip down the left side and
// the items at the rectangles of the layout. Every paint draws the whole pop-up into a fresh 32-bit
// bitmap that becomes the layered window's picture; nothing is drawn through WM_PAINT.
#include "platform/gfx/gfx.h"

class CSkinMenuWindow;

// The face the items are measured and painted in, and its size in pixels.
inline constexpr const wchar_t* kSkinMenuFontFamily = L"宋体";
constexpr float kSkinMenuFontSize = 12.0f;

constexpr gfx::ARGB kSkinMenuSeparatorColor = 0xFFB7C3CC;
constexpr gfx::ARGB kSkinMenuTextColor = 0xFE000000;
constexpr gfx::ARGB kSkinMenuDisabledTextColor = 0xFEACA899;
constexpr gfx::ARGB kSkinMenuStripColor = 0xFFE9EEF0;
constexpr gfx::ARGB kSkinMenuHighlightColor = 0xFF3A92D2;

// Paints the pop-up of the window object (nothing when its window is gone).
void SkinMenuPaint(CSkinMenuWindow* window);
// Draws the image as a frame over dst: corners of 10 pixels unscaled, edges tiled, the centre stretched;
// splitX and splitY are where the right and bottom borders start in the image.
void DrawSkinMenuFrame(gfx::Image* image, gfx::Graphics* graphics, const gfx::Rect& dst, int splitX, int splitY);
