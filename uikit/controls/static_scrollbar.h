#pragma once
// A block of wrapped, multi-line text on a filled background, with the vertical scrollbar at its right
// edge when the text is taller than the box: long texts in the message box and the update prompt. The
// only interaction is scrolling.
//
// The content height is the text measured as it is drawn, wrapped at the width it gets beside the bar
// and without a height limit, so that the scroll range always reaches the last line.
#include <string>

#include "uikit/controls/scrollbar.h"
#include "uikit/element.h"

class CWindowLessStaticScrollbar : public CWindowLessElement, public CScrollbarContainer {
 public:
  explicit CWindowLessStaticScrollbar(CWindowLessContainer* container);
  ~CWindowLessStaticScrollbar() override;

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void CancelCapture() override;
  void SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) override;
  void OnLanguageChanged() override;
  void SetPos(int x, int y, int width, int height) override;

  virtual void DrawContent(gfx::Graphics* graphics);
  virtual int GetContentHeight();
  virtual void SetText(const std::wstring& text);
  void UpdateScrollInfo();

  // CScrollbarContainer
  void OnThumbCapture() override { ElementThumbCapture(this, &scrollbarHasMouse); }
  void OnThumbRelease() override { ElementThumbRelease(this, &scrollbarHasMouse); }
  void OnScrollChanged() override { ElementScrollChanged(this); }
  HWND GetHostWindow() override { return ElementHostWindow(this); }

  std::wstring text;
  uint32_t format = 4;
  int32_t fontSize = 12;
  int32_t fontStyle = 0;
  COLORREF backColor = 0xF9F9F9;  // no attribute changes it
  CWindowLessScrollbar scrollbar;
  bool scrollbarHasMouse = false;
};
