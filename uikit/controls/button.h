#pragma once
// The clickable controls: a push button drawn from a skin strip of four states (normal, hover, pressed,
// disabled) with an optional centred text, a tab button that can carry a count and a badge, and a
// three-state check box with a label. They take their text, font and language handling from the static
// text, hold the mouse capture between press and release (so a release outside is no click) and tell
// their owners through events.
#include <string>
#include <vector>

#include "platform/gfx/gfx.h"
#include "uikit/controls/image_controls.h"

class CWindowLessButton : public CWindowLessStatic {
 public:
  explicit CWindowLessButton(CWindowLessContainer* container);
  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void SetHover(bool hover) override;
  void CancelCapture() override;
  void SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) override;
  void Click() override;
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  // 0 normal, 1 hovered, 2 pressed, 3 disabled (the later wins).
  int State() const;

  bool useSecondImage = false;
  bool hovered = false;
  bool pressed = false;
  int32_t textIndent = 0;
  std::vector<std::wstring> imageList;
  int32_t imageListIndex = -1;
  bool threePartFace = false;
  std::wstring image;
  std::wstring secondImage;
  bool singleImage = false;

 protected:
  gfx::Image* FaceImage();
  void DrawButtonText(gfx::Graphics* graphics, bool centred);
};

class CWindowLessTabButton : public CWindowLessButton {
 public:
  explicit CWindowLessTabButton(CWindowLessContainer* container) : CWindowLessButton(container) {}
  void Draw(gfx::Graphics* graphics) override;

  bool selected = false;
  bool showBadge = false;
  int32_t count = 0;
  std::wstring baseText;
  // The face of a selected tab without an image; a strip whose own colour is close to it sets another.
  gfx::ARGB selectedFill = 0xFF303030;
};

class CWindowLessCheckBox : public CWindowLessButton {
 public:
  explicit CWindowLessCheckBox(CWindowLessContainer* container);
  void Draw(gfx::Graphics* graphics) override;
  // Bound to its own EVT_CLICK: every way of clicking toggles it.
  void Toggle(CWindowLessEvent* event);

  int32_t state = 0;  // 0 unchecked, 1 checked, -1 indeterminate
};
