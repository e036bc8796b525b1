/*
 * Declares the calls through which an element reaches its host window for repainting, capture,
 * focus, timers and name registration. The calls name the element concerned, so one host can serve
 * several.
 */
#pragma once
// What an element asks of the window that hosts it.
#include <string>

#include "uikit/element.h"

class CWindowLessContainer {
 public:
  virtual HWND GetHwnd() = 0;
  virtual void Invalidate(CWindowLessElement* element) = 0;  // null: the whole window
  virtual bool SetCapture(CWindowLessElement* element) = 0;
  virtual void ReleaseCapture(CWindowLessElement* element) = 0;
  virtual void SetFocus(CWindowLessElement* element) = 0;
  virtual void ReleaseFocus(CWindowLessElement* element) = 0;
  virtual UINT_PTR SetTimer(CWindowLessElement* element, int32_t id, UINT periodMs) = 0;
  virtual void KillTimer(CWindowLessElement* element, int32_t id) = 0;
  virtual void OnElementDestroyed(CWindowLessElement* element) = 0;
  virtual void RegisterName(const std::wstring& name, CWindowLessElement* element) = 0;
  virtual void Unregister(CWindowLessElement* element) = 0;

 protected:
  // Protected, so code that holds only this interface cannot delete the host through it.
  virtual ~CWindowLessContainer() = default;
};
