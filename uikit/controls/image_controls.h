#pragma once
// The passive controls: skin images, frames with fixed corners, one-line texts, hyperlink texts and a
// small frame animation.
#include <functional>
#include <string>

#include "uikit/element.h"

namespace gfx {
class Image;
}

// The face of the toolkit's texts: "微软雅黑" in the main program; the updater sets "宋体".
const std::wstring& ToolkitFontFamily();
void SetToolkitFontFamily(const std::wstring& family);

// Opens an address in the default browser (OpenUrlInBrowser); tests install an opener of their own.
void OpenUrl(const std::wstring& url);
void SetUrlOpener(std::function<void(const std::wstring&)> opener);

class CWindowLessBitmapControl : public CWindowLessElement {
 public:
  explicit CWindowLessBitmapControl(CWindowLessContainer* container);
  ~CWindowLessBitmapControl() override;
  void Draw(gfx::Graphics* graphics) override;
  void SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) override;

  // The owner's own image (owned, deleted with the control) or the skin image of that name.
  gfx::Image* ownImage = nullptr;
  std::wstring imageName;
  int32_t fillType = 0;

 protected:
  gfx::Image* CurrentImage();
};

// A frame drawn as a nine-slice with fixed 20-pixel corners.
class CWindowLessBitmapControlCut : public CWindowLessBitmapControl {
 public:
  explicit CWindowLessBitmapControlCut(CWindowLessContainer* container) : CWindowLessBitmapControl(container) {}
  void Draw(gfx::Graphics* graphics) override;
};

class CWindowLessStatic : public CWindowLessElement {
 public:
  explicit CWindowLessStatic(CWindowLessContainer* container);
  void Draw(gfx::Graphics* graphics) override;
  void SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag) override;
  void OnLanguageChanged() override;
  virtual void SetText(const wchar_t* text);
  SIZE MeasureText();

  std::wstring text;
  bool singleLine = true;
  int32_t format = 4;
  int32_t fontSize = 12;
  int32_t fontStyle = 0;
  COLORREF staticTextColor = RGB(200, 200, 200);

 protected:
  void DrawText(gfx::Graphics* graphics, COLORREF color, bool oneLine);
};

// A static that lets the mouse through to what lies beneath it (a bare window is dragged by it).
class CWindowLessStaticDrag : public CWindowLessStatic {
 public:
  explicit CWindowLessStaticDrag(CWindowLessContainer* container);
};

class CWindowLessUrlLink : public CWindowLessStatic {
 public:
  explicit CWindowLessUrlLink(CWindowLessContainer* container) : CWindowLessStatic(container) {}
  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void SetHover(bool hover) override;

  COLORREF hoverColor = RGB(255, 0, 0);
  bool hovered = false;
  std::wstring url;
  bool fireEvent = false;
  intptr_t eventParam1 = 0;
  intptr_t eventParam2 = 0;
};

// A busy indicator: a horizontal strip of 22-pixel frames, advanced by the element timer 100.
class CWindowLessGif : public CWindowLessElement {
 public:
  static constexpr int32_t kTimerId = 100;
  static constexpr int kFrameWidth = 22;
  explicit CWindowLessGif(CWindowLessContainer* container) : CWindowLessElement(container) {}
  ~CWindowLessGif() override;
  void Draw(gfx::Graphics* graphics) override;
  void OnTimer(int32_t id) override;
  void SetImage(gfx::Image* image);
  void Stop();

  gfx::Image* image = nullptr;  // owned
  int32_t frameCount = 0;
  int32_t currentFrame = 0;
};
