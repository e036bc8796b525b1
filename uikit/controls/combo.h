#pragma once
// The combo box: a windowless element that shows the current choice, and a real pop-up window of its
// own that drops below it with the choices, hover and selection highlights and the vertical scrollbar.
// The list closes on a choice, when the combo loses the focus, or when the mouse is pressed anywhere
// else in the thread: a thread mouse hook watches every press while a list is open (at most one is).
// The skinned variant draws a white box with a grey frame and the arrow button from the skin, and its
// rows may hold two lines ("\n" written as a backslash and an n) separated by thin lines.
#include <functional>
#include <string>
#include <vector>

#include "uikit/controls/image_controls.h"
#include "uikit/controls/scrollbar.h"
#include "uikit/draw_helpers.h"

class CComboElement;

// Notifications of the list to its listeners.
constexpr int32_t COMBO_LIST_CHOSEN = 3;
constexpr int32_t COMBO_LIST_SHOWING = 8;
constexpr int32_t COMBO_LIST_HIDDEN = 9;
// Sent to the open list by the mouse hook when the mouse is pressed elsewhere.
constexpr UINT WM_COMBO_LIST_HIDE = WM_APP + 1;

class CComboList : public CScrollbarContainer {
 public:
  static constexpr const wchar_t* kClassName = L"Calender_ListBox";

  CComboList();
  virtual ~CComboList();
  CComboList(const CComboList&) = delete;
  CComboList& operator=(const CComboList&) = delete;

  // CScrollbarContainer, on the list's own window.
  void OnThumbCapture() override;
  void OnThumbRelease() override;
  void OnScrollChanged() override {}
  HWND GetHostWindow() override { return window; }

  virtual void Paint(gfx::Graphics* graphics);
  virtual void DrawItem(gfx::Graphics* graphics, const RECT& row, int index);

  void AddString(const std::wstring& text);
  void AddListener(int32_t id, std::function<void(CWindowLessEvent*)> handler);
  bool CreateListWindow(int width);
  void ShowList(int height, int x, int y, int width);
  void HideList();
  bool IsShown() const;
  void UpdateScrollInfo();
  // The row under a client point, or -1.
  int HitRow(POINT pt) const;
  RECT RowRect(int index) const;
  // Up, down and Enter, as the skinned combo passes them on.
  void HandleKey(WPARAM vk);
  LRESULT HandleListMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);

  // The list that is open, or null.
  static CComboList* OpenList();

  std::vector<std::wstring> items;
  int32_t hoverIndex = -1;
  int32_t selectedIndex = -1;
  int32_t rowOffset = 0;
  bool scrollbarHasMouse = false;
  int32_t itemHeight = 20;
  HWND window = nullptr;
  CComboElement* owner = nullptr;
  CWindowLessScrollbar scrollbar;
  bool closeOnMouseLeave = true;
  std::vector<std::pair<int32_t, std::function<void(CWindowLessEvent*)>>> bindings;
  COLORREF hoverTop = 0x42B7F8, hoverBottom = 0x197FF1;
  COLORREF selectedTop = 0xD9983F, selectedBottom = 0xC88832;

 protected:
  void Notify(int32_t id, intptr_t param1);
  void ScrollToSelection();
  void Choose(int index);
  void PaintWindow();
  COLORREF rowTextColor_ = 0;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  CMemoryDib surface_;
};

class CComboListEx : public CComboList {
 public:
  CComboListEx() { closeOnMouseLeave = false; }
  void DrawItem(gfx::Graphics* graphics, const RECT& row, int index) override;
};

class CComboElement : public CWindowLessStatic {
 public:
  explicit CComboElement(CWindowLessContainer* container);
  ~CComboElement() override;

  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnKillFocus() override;
  void CancelCapture() override {}
  void Click() override {}
  void SetHover(bool) override {}

  virtual void SetCurSel(int index);
  virtual void BeforeDropDown() {}
  virtual void SelectAndNotify(int index);
  virtual void GetScreenRect(RECT* out);
  virtual CComboList* CreateDropList();

  void DropDown();
  std::wstring GetText() const { return text; }

  int32_t currentIndex = -1;
  CComboList* list = nullptr;  // owned
};

class CComboElementEx : public CComboElement {
 public:
  explicit CComboElementEx(CWindowLessContainer* container);
  void Draw(gfx::Graphics* graphics) override;
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  gfx::Image* image = nullptr;        // the skin's
  gfx::Image* imagePushed = nullptr;  // the skin's
  bool pushed = false;
};
