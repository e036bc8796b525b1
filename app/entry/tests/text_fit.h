#pragma once
// The texts of a window's element tree that do not fit the boxes they are drawn in, measured with the
// fonts they are drawn with (elements never placed are passed over): a one-line text wider than its box (a button's after its indent, a combo
// box's entries beside its arrow), a wrapping text taller than its box. Each is named with its text.
#include <string>
#include <vector>

#include "foundation/base/text_convert.h"
#include "platform/gfx/gfx.h"
#include "uikit/controls/button.h"
#include "uikit/controls/combo.h"
#include "uikit/controls/image_controls.h"
#include "uikit/draw_helpers.h"
#include "uikit/element.h"

namespace app_testing {

// The size a text takes in a box of that width: on one line, or wrapped.
inline gfx::RectF TextExtent(const std::wstring& text, int32_t size, int32_t style, float width, bool wrap) {
  gfx::Image scratch(1, 1);
  gfx::Graphics g(&scratch);
  gfx::StringFormat fmt;
  if (!wrap) fmt.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  const gfx::Font font(ToolkitFontFamily(), static_cast<float>(size), style);
  return g.MeasureString(text, font, gfx::RectF(0, 0, wrap ? width : 4096.0f, 4096.0f), &fmt);
}

inline void CollectCutTexts(CWindowLessElement* e, std::vector<std::string>& cut) {
  const auto check = [&](const std::wstring& text, int32_t size, int32_t style, int width, int height, bool wrap) {
    if (text.empty()) return;
    const gfx::RectF r = TextExtent(text, size, style, static_cast<float>(width), wrap);
    if (wrap ? r.Height > static_cast<float>(height) : r.Width > static_cast<float>(width))
      cut.push_back(WideToUtf8(text) + " (" + std::to_string(static_cast<int>(wrap ? r.Height : r.Width)) + " in " +
                    std::to_string(wrap ? height : width) + ")");
  };
  const int w = e->rect.right - e->rect.left, h = e->rect.bottom - e->rect.top;
  // An element never placed (a hidden button of another layout) draws nothing.
  if (w <= 0 || h <= 0) return;
  if (auto* box = dynamic_cast<CWindowLessCheckBox*>(e)) {
    // The label stands right of the 15-pixel mark.
    check(box->text, box->fontSize, box->fontStyle, w - 15, h, false);
  } else if (auto* b = dynamic_cast<CWindowLessButton*>(e)) {
    check(b->text, b->fontSize, b->fontStyle, w - b->textIndent, h, false);
  } else if (auto* s = dynamic_cast<CWindowLessStatic*>(e)) {
    check(s->text, s->fontSize, s->fontStyle, w, h, !s->singleLine);
  }
  if (auto* c = dynamic_cast<CComboElementEx*>(e))
    for (const std::wstring& item : c->list->items) check(item, 12, 0, w - 22, h, false);
  for (CWindowLessElement* child : e->children) CollectCutTexts(child, cut);
}

inline std::vector<std::string> CutTexts(CWindowLessElement* root) {
  std::vector<std::string> cut;
  CollectCutTexts(root, cut);
  return cut;
}

}  // namespace app_testing
