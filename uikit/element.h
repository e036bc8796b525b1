#pragma once
// The element base of the windowless toolkit: a rectangle without a window of its own, drawn into its
// window's layered surface and fed with the window's messages by the window host. Elements form a tree
// (each window is the root of its own); controls tell their owners what happened through bound events.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace gfx {
class Graphics;
}

class CWindowLessElement;
class CWindowLessContainer;

// Toolkit event ids (ids from 0x0b up belong to the application's pages; 8 and 9 pass between the combo
// box and its drop-down list).
constexpr int32_t EVT_CLICK = 1;
constexpr int32_t EVT_SELCHANGE = 3;
constexpr int32_t EVT_POSCHANGED = 5;
constexpr int32_t EVT_KILLFOCUS = 6;
constexpr int32_t EVT_CHECKCHANGED = 7;
constexpr int32_t EVT_TEXTCHANGED = 0x17;
constexpr int32_t EVT_PRESSED = 0x18;

// Parameters are pointer-sized: some events carry item pointers.
struct CWindowLessEvent {
  int32_t id = 0;
  CWindowLessElement* sender = nullptr;
  intptr_t param1 = 0;
  intptr_t param2 = 0;
};

struct CWindowLessBinding {
  int32_t id = 0;
  void* handler = nullptr;  // not owned
  std::function<void(CWindowLessEvent*)> call;
};

class CWindowLessElement {
 public:
  explicit CWindowLessElement(CWindowLessContainer* container);
  virtual ~CWindowLessElement();
  CWindowLessElement(const CWindowLessElement&) = delete;
  CWindowLessElement& operator=(const CWindowLessElement&) = delete;

  // The fifteen operations every control may override, in this order.
  virtual void Draw(gfx::Graphics* graphics);
  virtual LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual void SetHover(bool hover);
  virtual void CancelCapture();
  virtual intptr_t Reserved5(intptr_t);
  virtual void SetAttribute(const wchar_t* name, const wchar_t* value, int32_t flag);
  virtual void OnTimer(int32_t id);
  virtual std::wstring GetTipText();
  virtual void OnSetFocus();
  virtual void OnKillFocus();
  virtual void OnLanguageChanged();
  virtual void Click();
  virtual bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual void SetVisible(bool visible);
  // Virtual so that a control placed through its "Pos" attribute runs its own placement.
  virtual void SetPos(int x, int y, int w, int h);

  void AddChild(CWindowLessElement* child);
  template <class T, class R>
  void Bind(int32_t id, T* handler, R (T::*method)(CWindowLessEvent*)) {
    bindings.push_back(CWindowLessBinding{id, handler, [handler, method](CWindowLessEvent* e) { (handler->*method)(e); }});
  }
  void Bind(int32_t id, void* handler, std::function<void(CWindowLessEvent*)> call) {
    bindings.push_back(CWindowLessBinding{id, handler, std::move(call)});
  }
  void FireEvent(int32_t id, intptr_t param1, intptr_t param2);
  void Invalidate();
  void RequestFocus();
  CWindowLessElement* HitTest(int x, int y);
  RECT GetAbsoluteRect() const;
  bool FocusNext();
  bool ClickDefault();

  CWindowLessContainer* container = nullptr;
  RECT rect;
  bool visible = true;
  bool enabled = true;
  bool hitTestable = true;
  bool focused = false;
  bool mouseTransparent = false;
  int32_t languageKey = -1;
  int32_t languageKeyTip = -1;
  int32_t languageKeyDefault = -1;
  CWindowLessElement* parent = nullptr;
  std::vector<CWindowLessElement*> children;  // owned; later ones lie on top
  std::vector<CWindowLessBinding> bindings;
  std::wstring tipText;
  CWindowLessElement* nextElement = nullptr;
  CWindowLessElement* defaultElement = nullptr;
  COLORREF textColor = 0;
};

// "r,g,b" to a GDI colour 0x00BBGGRR, each component cut to 8 bits; 0 without two commas.
COLORREF ParseColor(const wchar_t* text);

// The standard decimal reading of attribute numbers: leading digits count, anything else gives 0.
int32_t AttributeInt(const wchar_t* value);
bool AttributeNameIs(const wchar_t* name, const wchar_t* expected);

// Numbered texts of the current language: the language pack's (CLanuageHelp), or those of a source a
// test installs.
std::wstring GetUiText(int32_t number);
void SetUiTextSource(std::function<std::wstring(int32_t)> source);
