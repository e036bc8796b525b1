#pragma once
// The updater's progress bar: a 10-pixel track of a left cap, a tiled middle and a right cap from one
// skin image, and over it the bar from another, as long as value / maximum of the middle.
#include <string>

#include "uikit/element.h"

class CWindowLessProgress : public CWindowLessElement {
 public:
  explicit CWindowLessProgress(CWindowLessContainer* container) : CWindowLessElement(container) {}
  void Draw(gfx::Graphics* graphics) override;

  std::wstring barImage;
  std::wstring trackImage;
  int32_t value = 0;
  int32_t minimum = 0;
  int32_t maximum = 100;
};
