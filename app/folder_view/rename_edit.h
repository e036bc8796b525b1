#pragma once
// The two small edits of the folder view. CRenameEdit is the toolkit's single-line edit that reports
// Enter and Escape as events of their own (commit, cancel) instead of typing them, can switch its border
// colour with the focus, and commits when it loses the focus: the rename box of the folder list, the
// search box and the path bar's inner edit all need "done" and "never mind" without a dialog.
// CPathEdit is the path field: a plain filled element holding one CRenameEdit over its whole area, so
// that the path bar can be laid out and painted like the rest of the folder control.
#include <cstdint>
#include <string>

#include "app/folder_view/folder_events.h"
#include "uikit/controls/edit.h"

class CRenameEdit : public CWindowLessEdit {
 public:
  explicit CRenameEdit(CWindowLessContainer* container) : CWindowLessEdit(container) {}

  void OnSetFocus() override;
  void OnKillFocus() override;
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  bool commitOnKillFocus = true;
  bool borderSwitching = false;
  uint32_t focusedBorderColor = 0xFF000000;
  uint32_t unfocusedBorderColor = 0xFF000000;
};

class CPathEdit : public CWindowLessElement {
 public:
  static constexpr uint32_t kFill = 0xFE454545;  // ARGB (254, 69, 69, 69), the folder control's own

  explicit CPathEdit(CWindowLessContainer* container);

  void Draw(gfx::Graphics* graphics) override;
  void OnLanguageChanged() override {}
  void Click() override {}
  LRESULT HandleMessage(HWND, UINT, WPARAM, LPARAM, bool&) override { return 0; }

  // (10, 8, 10 + width, 34); the inner edit fills it.
  void LayoutAt(int width);
  // An empty text keeps the path shown.
  void SetPath(const wchar_t* text);
  std::wstring GetPath() const;

  CRenameEdit* edit = nullptr;
};
