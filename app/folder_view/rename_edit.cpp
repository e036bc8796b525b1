/*
 * Turns keys and focus changes into commit and cancel events, and wraps one such edit as the path
 * field. Enter in the inner edit travels through its commit event to CPathEdit, which fires it
 * again as its own, so listeners need not know the inner edit.
 */
#include "app/folder_view/rename_edit.h"

#include <algorithm>

#include "platform/gfx/gfx.h"

void CRenameEdit::OnSetFocus() {
  if (borderSwitching) SetBorderColor(focusedBorderColor);
  CWindowLessEdit::OnSetFocus();
}

void CRenameEdit::OnKillFocus() {
  if (borderSwitching) SetBorderColor(unfocusedBorderColor);
  // The commit goes out before the base class handles the loss of focus. Enter does not switch
  // this off, so a listener must cope with a second commit when the focus leaves afterwards.
  if (commitOnKillFocus) FireEvent(EVT_EDIT_COMMIT, 0, 0);
  CWindowLessEdit::OnKillFocus();
}

bool CRenameEdit::OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_CHAR) return CWindowLessEdit::OnKeyMessage(msg, wParam, lParam);
  Invalidate();
  // 13 is Enter and 27 is Escape as WM_CHAR delivers them. Both return before OnChar and so never
  // become text.
  if (wParam == 13) {
    FireEvent(EVT_EDIT_COMMIT, 0, 0);
    return false;
  }
  if (wParam == 27) {
    FireEvent(EVT_EDIT_CANCEL, 0, 0);
    return false;
  }
  return OnChar(static_cast<wchar_t>(wParam));
}

CPathEdit::CPathEdit(CWindowLessContainer* container) : CWindowLessElement(container) {
  edit = new CRenameEdit(container);
  // Leaving the path field must not count as entering a path, so only Enter commits here.
  edit->commitOnKillFocus = false;
  AddChild(edit);
  edit->Bind(EVT_EDIT_COMMIT, this, [this](CWindowLessEvent*) { FireEvent(EVT_EDIT_COMMIT, 0, 0); });
}

void CPathEdit::Draw(gfx::Graphics* graphics) {
  const RECT r = GetAbsoluteRect();
  graphics->FillRectangle(gfx::SolidBrush(kFill), gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
}

void CPathEdit::LayoutAt(int width) {
  SetPos(10, 8, std::max(width, 0), 26);
  const RECT r = GetAbsoluteRect();
  edit->SetPos(0, 0, std::max<int>(r.right - r.left, 0), std::max<int>(r.bottom - r.top, 0));
  // A path set before the first layout was scrolled for a field of no width: show it from its start.
  edit->firstVisible = 0;
  edit->PlaceCaret(edit->caret);
}

void CPathEdit::SetPath(const wchar_t* text) {
  // An empty text is ignored, so showing the root takes its full prefix.
  if (text == nullptr || *text == L'\0' || edit == nullptr) return;
  edit->SetText(text, false);
  edit->PlaceCaret(static_cast<int32_t>(edit->GetText().size()));
  edit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  edit->Invalidate();
}

std::wstring CPathEdit::GetPath() const { return edit ? edit->GetText() : std::wstring(); }
