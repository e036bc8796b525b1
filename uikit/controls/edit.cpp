/*
 * Implements a one-line text box on a growing character buffer that measures its text on demand.
 * Typed, pasted and deleted text changes the buffer, PlaceCaret then scrolls the line so the caret
 * stays visible, and Draw turns the indexes into pixels. The selection is whatever lies between
 * caret and selStart, so code that moves the caret also sets selStart unless it means to select.
 * In password mode a second buffer of stars is drawn in place of the text. The digits variant
 * narrows the key handling and tidies zeros when the focus leaves.
 */
#include "uikit/controls/edit.h"

#include <algorithm>
#include <new>

#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/controls/image_controls.h"

namespace {

// The edit's face: a line of 18 pixels in the toolkit's family (its text is 14 pixels high).
constexpr float kEditFontPx = 14.0f;
// These are COLORREF values, with blue in the high byte: Opaque turns this one into 0xFF316AC5.
constexpr COLORREF kSelectionColor = 0xC56A31;
constexpr COLORREF kDisabledText = 0x99A8AC;
constexpr COLORREF kHintColor = 0x969696;

gfx::ARGB Opaque(COLORREF c) {
  return 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
         static_cast<uint32_t>(GetBValue(c));
}

bool IsLineBreak(wchar_t c) { return c == L'\r' || c == L'\n'; }

}  // namespace

// ---- buffer ---------------------------------------------------------------------------------------
CWindowLessEditBuffer::CWindowLessEditBuffer() { SetBufferSize(1); }
CWindowLessEditBuffer::~CWindowLessEditBuffer() = default;

// Grows the buffer and never shrinks it. On failure the old contents and capacity stay as they
// were.
bool CWindowLessEditBuffer::SetBufferSize(int32_t requested) {
  if (capacity_ >= kMaxCapacity) return false;
  int64_t size;
  // Takes twice the request if that at least doubles the capacity, otherwise twice the capacity;
  // both cover the request until the cap applies. Starting empty, a request of 1 gives 2; a later
  // request of 101 gives 202, and then one of 250 gives 404.
  if (requested != -1 && requested >= 2 * static_cast<int64_t>(capacity_)) size = 2 * static_cast<int64_t>(requested);
  else size = capacity_ == 0 ? 256 : 2 * static_cast<int64_t>(capacity_);
  size = std::min<int64_t>(size, kMaxCapacity);
  std::vector<wchar_t> grown;
  try {
    grown.assign(static_cast<size_t>(size), L'\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The new space was filled with zeros, so the copied text stays terminated.
  std::copy(text_.begin(), text_.end(), grown.begin());
  text_.swap(grown);
  capacity_ = static_cast<int32_t>(size);
  return true;
}

bool CWindowLessEditBuffer::InsertChar(int32_t index, wchar_t ch) {
  if (index < 0 || index > length_ || length_ + 1 >= kMaxCapacity) return false;
  // There must be room for the new character and the closing zero, hence the + 1.
  if (length_ + 1 >= capacity_ && !SetBufferSize(-1)) return false;
  // Shifts the tail, closing zero included, one place to the right. It copies from the back
  // because source and target overlap.
  std::copy_backward(text_.begin() + index, text_.begin() + length_ + 1, text_.begin() + length_ + 2);
  text_[static_cast<size_t>(index)] = ch;
  ++length_;
  // Each change of text sets this, so that the next position query measures again.
  analyseRequired = true;
  return true;
}

bool CWindowLessEditBuffer::InsertString(int32_t index, const std::wstring& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (index < 0 || index > length_ || length_ + n >= kMaxCapacity) return false;
  // The extra 1 asks for room for the closing zero.
  if (length_ + n >= capacity_ && !SetBufferSize(static_cast<int32_t>(length_ + n + 1))) return false;
  if (length_ + n >= capacity_) return false;
  std::copy_backward(text_.begin() + index, text_.begin() + length_ + 1, text_.begin() + length_ + 1 + n);
  std::copy(s.begin(), s.end(), text_.begin() + index);
  length_ += static_cast<int32_t>(n);
  analyseRequired = true;
  return true;
}

bool CWindowLessEditBuffer::RemoveChar(int32_t index) {
  if (length_ == 0 || index < 0 || index >= length_) return false;
  // Closes the gap and brings the terminating zero along.
  std::copy(text_.begin() + index + 1, text_.begin() + length_ + 1, text_.begin() + index);
  --length_;
  analyseRequired = true;
  return true;
}

// A text that does not fit is refused whole and the old one kept.
bool CWindowLessEditBuffer::SetText(const std::wstring& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (n + 1 >= kMaxCapacity) return false;
  while (capacity_ < n + 1 && capacity_ < kMaxCapacity)
    if (!SetBufferSize(-1)) break;
  if (capacity_ < n + 1) return false;
  std::copy(s.begin(), s.end(), text_.begin());
  text_[static_cast<size_t>(n)] = L'\0';
  length_ = static_cast<int32_t>(n);
  analyseRequired = true;
  return true;
}

// Measures the text for the caret queries. The old measurement is dropped first; on failure
// analyseRequired stays set, so the next query tries again.
bool CWindowLessEditBuffer::Analyse() {
  analysis_.reset();
  if (font == nullptr) return false;
  analysis_ = std::make_unique<gfx::TextLine>(Text(), *font);
  if (!analysis_->Ok()) {
    analysis_.reset();
    return false;
  }
  analyseRequired = false;
  return true;
}

// Gives the left edge of a character, or its right edge with trailing set, in pixels from the
// start of the whole text, not of its visible part. Without a measurement the answer is 0.
int CWindowLessEditBuffer::CPtoX(int32_t index, bool trailing) {
  if (analyseRequired && !Analyse()) return 0;
  return analysis_ ? analysis_->CPtoX(index, trailing) : 0;
}

void CWindowLessEditBuffer::XtoCP(int x, int32_t* index, bool* trailing) {
  *index = 0;
  *trailing = false;
  if (analyseRequired && !Analyse()) return;
  if (!analysis_) return;
  int i = 0;
  analysis_->XtoCP(x, &i, trailing);
  *index = i;
  // An index beyond the end is pulled back to the length, unless the trailing flag is set.
  if (*index > length_ && !*trailing) *index = length_;
}

// Steps over indexes where a caret may not stand, such as the middle of a surrogate pair. If the
// text cannot be measured it moves by one character.
int32_t CWindowLessEditBuffer::NextStop(int32_t index) {
  if (index >= length_) return length_;
  if (analyseRequired) Analyse();
  int32_t next = index + 1;
  while (analysis_ && next < length_ && !analysis_->IsCaretStop(next)) ++next;
  return next;
}

int32_t CWindowLessEditBuffer::PrevStop(int32_t index) {
  if (index <= 0) return 0;
  if (analyseRequired) Analyse();
  int32_t prev = std::min(index, length_) - 1;
  while (analysis_ && prev > 0 && !analysis_->IsCaretStop(prev)) --prev;
  return prev;
}

// ---- edit -----------------------------------------------------------------------------------------
CWindowLessEdit::CWindowLessEdit(CWindowLessContainer* c)
    : CWindowLessElement(c), font_(std::make_unique<gfx::Font>(ToolkitFontFamily(), kEditFontPx)) {
  // Both buffers borrow the one font that the edit owns, so text and stars are measured as they
  // are drawn.
  buffer.font = font_.get();
  maskBuffer.font = font_.get();
}

CWindowLessEdit::~CWindowLessEdit() = default;

void CWindowLessEdit::SetBorderColor(uint32_t argb) {
  borderColor = argb;
  // A separate flag, so that every ARGB value, zero included, can be set as a colour.
  hasBorderColor = true;
}

void CWindowLessEdit::SetPos(int x, int y, int w, int h) {
  CWindowLessElement::SetPos(x, y, w, h);
  // PlaceCaret takes the visible width from this copy, so a resize has to come through SetPos.
  textRect = GetAbsoluteRect();
}

// Text over maxLength is refused, not cut; -1 means no limit. No event is fired here: callers that
// want one call NotifyTextChanged.
void CWindowLessEdit::SetText(const std::wstring& text, bool selectAll) {
  if (maxLength != -1 && static_cast<int64_t>(text.size()) > maxLength) return;
  if (!buffer.SetText(text)) return;
  // Reset before the caret is placed, since the old scroll index may lie beyond the new text.
  firstVisible = 0;
  PlaceCaret(buffer.Length());
  selStart = selectAll ? 0 : caret;
}

// Moves the caret and scrolls just enough to show it; an index out of range is ignored. selStart
// is untouched, which is how a drag extends the selection.
void CWindowLessEdit::PlaceCaret(int32_t index) {
  if (index > buffer.Length() || index < 0) return;
  caret = index;
  const int x1 = buffer.CPtoX(firstVisible, false);
  const int x = buffer.CPtoX(index, false);
  // Uses the right edge of the character after the caret, so that this character is visible too.
  const int x2 = index == buffer.Length() ? x : buffer.CPtoX(index, true);
  const int width = textRect.right - textRect.left;
  if (x < x1) {
    firstVisible = index;
  } else if (x2 > x1 + width) {
    // Scrolls so that x2 meets the right edge. With a width of 100 and x2 at 130, the view must
    // start at 30 or later; if the character found there begins at 28, the next stop is taken so
    // that none is cut on the left.
    const int newLeft = x2 - width;
    int32_t cp = 0;
    bool trailing = false;
    buffer.XtoCP(newLeft, &cp, &trailing);
    if (buffer.CPtoX(cp, false) < newLeft) cp = buffer.NextStop(cp);
    firstVisible = cp;
  }
}

// Fires no event; callers notify once the whole edit is done.
void CWindowLessEdit::DeleteSelection() {
  const int32_t first = std::min(caret, selStart), last = std::max(caret, selStart);
  if (first >= 0) PlaceCaret(first);
  selStart = caret;
  for (int32_t i = first; i < last; ++i) {
    if (buffer.Length() == 0 || first >= buffer.Length()) break;
    // Removes at the same index each time, because the text closes up after every removal.
    buffer.RemoveChar(first);
  }
}

void CWindowLessEdit::NotifyTextChanged() {
  FireEvent(EVT_TEXTCHANGED, 0, 0);
  Invalidate();
}

void CWindowLessEdit::Copy() {
  // Hidden text is never put on the clipboard.
  if (caret == selStart || password) return;
  const int32_t first = std::min(caret, selStart), last = std::max(caret, selStart);
  SetClipboardText(buffer.Text().substr(static_cast<size_t>(first), static_cast<size_t>(last - first)));
}

bool CWindowLessEdit::Accepts(wchar_t ch) const { return ch >= 30; }

void CWindowLessEdit::Paste() {
  DeleteSelection();
  std::wstring clip;
  if (!GetClipboardText(&clip)) return;
  // One line: the paste ends at the first line break. Characters the edit would not take by typing
  // are left out.
  std::wstring take;
  for (wchar_t c : clip) {
    // Pasting "12", a line break and "34" inserts "12".
    if (IsLineBreak(c)) break;
    if (Accepts(c)) take += c;
  }
  if (maxLength > 0) {
    // Counted after the selection is gone, so replaced text makes room: with a limit of 10, a full
    // edit and 4 characters selected, 4 can be pasted.
    const int32_t room = std::max(0, maxLength - buffer.Length());
    if (static_cast<int32_t>(take.size()) > room) take.resize(static_cast<size_t>(room));
  }
  if (take.empty()) return;
  if (buffer.InsertString(caret, take)) {
    PlaceCaret(caret + static_cast<int32_t>(take.size()));
    selStart = caret;
  }
}

// Control characters arrive here as codes: 1 is Ctrl+A, 3 Ctrl+C, 8 Backspace, 22 Ctrl+V and 24
// Ctrl+X. Every character counts as taken, used or not.
bool CWindowLessEdit::OnChar(wchar_t ch) {
  switch (ch) {
    case 1:
      if (caret == selStart) {
        // The anchor goes to the start and the caret to the end, which selects everything. An
        // existing selection is left as it is.
        selStart = 0;
        PlaceCaret(buffer.Length());
      }
      break;
    case 3: Copy(); break;
    case 8:
      if (caret != selStart) {
        DeleteSelection();
        NotifyTextChanged();
      } else if (caret > 0) {
        // The old position is kept because the caret moves first. All characters back to the
        // previous stop are removed, so a surrogate pair goes as a whole.
        const int32_t end = caret;
        PlaceCaret(buffer.PrevStop(caret));
        selStart = caret;
        for (int32_t i = caret; i < end; ++i) buffer.RemoveChar(caret);
        NotifyTextChanged();
      }
      ResetCaretBlink();
      break;
    case 22:
      Paste();
      NotifyTextChanged();
      break;
    case 24:
      Copy();
      DeleteSelection();
      NotifyTextChanged();
      break;
    default:
      // Drops the remaining control codes, among them Tab and Enter, which have already acted as
      // key-downs.
      if (ch < 30) break;
      if (!Accepts(ch)) break;
      // Done before the length test, so typing over a selection works in a full edit.
      if (caret != selStart) DeleteSelection();
      if (maxLength == -1 || maxLength - buffer.Length() > 0) {
        if (buffer.InsertChar(caret, ch)) {
          PlaceCaret(caret + 1);
          selStart = caret;
        }
      }
      ResetCaretBlink();
      NotifyTextChanged();
      break;
  }
  Invalidate();
  return true;
}

// Returns true if the key was used. Each move also sets selStart, which drops the selection. Up
// and Down act as Left and Right, as there is a single line.
bool CWindowLessEdit::OnMovementKey(WPARAM vk) {
  switch (vk) {
    case VK_END:
      PlaceCaret(buffer.Length());
      selStart = buffer.Length();
      return true;
    case VK_HOME:
      PlaceCaret(0);
      selStart = 0;
      return true;
    case VK_LEFT:
    case VK_UP:
      if (caret > 0) PlaceCaret(buffer.PrevStop(caret));
      selStart = caret;
      return true;
    case VK_RIGHT:
    case VK_DOWN:
      if (caret < buffer.Length()) PlaceCaret(buffer.NextStop(caret));
      selStart = caret;
      return true;
    case VK_DELETE:
      if (caret != selStart) {
        DeleteSelection();
        NotifyTextChanged();
      } else if (caret < buffer.Length()) {
        // The end is found before the first removal, while the indexes still fit the text.
        const int32_t end = buffer.NextStop(caret);
        for (int32_t i = caret; i < end; ++i) buffer.RemoveChar(caret);
        NotifyTextChanged();
      }
      ResetCaretBlink();
      return true;
    default: return false;
  }
}

bool CWindowLessEdit::OnKeyMessage(UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_KEYDOWN) {
    // Tab and Enter leave the edit's text alone: one moves the focus, the other presses the
    // default button. All key-downs and key-ups are reported as taken.
    if (wParam == VK_TAB) FocusNext();
    else if (wParam == VK_RETURN) ClickDefault();
    else if (OnMovementKey(wParam)) Invalidate();
    return true;
  }
  if (msg == WM_KEYUP) return true;
  if (msg == WM_CHAR) {
    Invalidate();
    return OnChar(static_cast<wchar_t>(wParam));
  }
  return false;
}

// Converts window coordinates to those of the parent, in which rect is kept. With a parent at (10,
// 20) below the topmost element, (50, 60) becomes (40, 40).
POINT CWindowLessEdit::ParentPoint(LPARAM lParam) const {
  POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  for (const CWindowLessElement* a = parent; a != nullptr && a->parent != nullptr; a = a->parent) {
    pt.x -= a->rect.left;
    pt.y -= a->rect.top;
  }
  return pt;
}

void CWindowLessEdit::CaretFollowsPoint(LPARAM lParam) {
  const POINT pt = ParentPoint(lParam);
  // Adds the width scrolled off on the left. A pointer at 60 in an edit starting at 20, with 35
  // pixels scrolled away, stands at 75 in the text.
  const int x = pt.x - rect.left + buffer.CPtoX(firstVisible, false);
  int32_t cp = 0;
  bool trailing = false;
  buffer.XtoCP(x, &cp, &trailing);
  // On the far half of a character, the caret goes behind it.
  PlaceCaret(trailing && cp < buffer.Length() ? buffer.NextStop(cp) : cp);
}

LRESULT CWindowLessEdit::HandleMessage(HWND, UINT msg, WPARAM, LPARAM lParam, bool& handled) {
  switch (msg) {
    case WM_LBUTTONDOWN: {
      Invalidate();
      handled = true;
      // Focus comes before the caret is placed, because OnSetFocus may clear the default text and
      // so change what the indexes mean.
      if (!focused && container) container->SetFocus(this);
      const POINT pt = ParentPoint(lParam);
      if (!PtInRect(&rect, pt)) return 0;
      dragging = true;
      if (container) container->SetCapture(this);
      CaretFollowsPoint(lParam);
      // Fixes the anchor; moves during the drag shift just the caret, and the span between them is
      // the selection.
      selStart = caret;
      ResetCaretBlink();
      return 1;
    }
    case WM_MOUSEMOVE:
      Invalidate();
      handled = true;
      if (dragging) CaretFollowsPoint(lParam);
      return 1;
    case WM_LBUTTONUP:
      Invalidate();
      handled = true;
      if (dragging) {
        if (container) container->ReleaseCapture(this);
        dragging = false;
      }
      return 1;
    case WM_LBUTTONDBLCLK:
      Invalidate();
      handled = true;
      selStart = 0;
      // Set directly and not through PlaceCaret, so selecting everything does not scroll the view.
      caret = buffer.Length();
      return 1;
    default: return 0;
  }
}

void CWindowLessEdit::OnSetFocus() {
  // The default text serves as a placeholder held in the buffer itself. It is recognised by
  // comparison, so the same words typed by the user are cleared as well.
  if (buffer.Text() == defaultText) {
    SetText(L"", false);
    NotifyTextChanged();
  }
  focused = true;
  if (container) container->SetTimer(this, kCaretTimer, 500);
}

void CWindowLessEdit::OnKillFocus() {
  // An edit left empty gets its default text back before EVT_KILLFOCUS, so listeners to that event
  // read the final contents.
  if (buffer.Length() == 0) {
    SetText(defaultText, false);
    NotifyTextChanged();
  }
  focused = false;
  dragging = false;
  if (container) {
    container->ReleaseFocus(this);
    container->KillTimer(this, kCaretTimer);
  }
  FireEvent(EVT_KILLFOCUS, 0, 0);
  Invalidate();
}

void CWindowLessEdit::OnTimer(int32_t id) {
  if (id != kCaretTimer) return;
  caretOn = !caretOn;
  Invalidate();
}

void CWindowLessEdit::OnLanguageChanged() {
  if (languageKeyDefault != -1) hintText = GetUiText(languageKeyDefault);
}

void CWindowLessEdit::SyncMask() {
  // One star per buffer character keeps the indexes of caret, selection and scrolling valid in
  // both buffers. The comparison below avoids measuring the stars again when their number is
  // unchanged.
  const std::wstring stars(static_cast<size_t>(buffer.Length()), L'*');
  if (maskBuffer.Text() != stars) maskBuffer.SetText(stars);
}

void CWindowLessEdit::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT R = GetAbsoluteRect();
  const int W = R.right - R.left, H = R.bottom - R.top;
  if (W <= 0 || H <= 0) return;
  // Disabled outranks a colour that was set, which outranks the default; the inner area and the
  // frame follow the same order.
  const gfx::ARGB back = !enabled ? disabledColor : hasBackColor ? Opaque(backColor) : 0xFEF5F5F5u;
  g->FillRectangle(gfx::SolidBrush(back), gfx::Rect(R.left, R.top, W, H));

  // The inner rectangle is drawn opaque.
  const gfx::Rect T(R.left + 1, R.top + 1, W - 2, H - 2);
  if (T.Width > 0 && T.Height > 0) {
    const gfx::GraphicsState state = g->Save();
    g->IntersectClip(T);
    const gfx::ARGB inner = !enabled ? (0xFF000000u | (disabledColor & 0xFFFFFF)) : hasBackColor ? Opaque(backColor)
                                                                                                : 0xFFFFFFFFu;
    g->FillRectangle(gfx::SolidBrush(inner), T);
    if (password) SyncMask();
    CWindowLessEditBuffer& shown = password ? maskBuffer : buffer;
    const int x1 = shown.CPtoX(firstVisible, false);
    const int xc = shown.CPtoX(caret, false);
    gfx::StringFormat fmt(gfx::StringFormatFlagsNoWrap | gfx::StringFormatFlagsNoClip);
    fmt.SetLineAlignment(gfx::StringAlignment::Center);
    const std::wstring text = shown.Text();
    // The whole line is drawn, started x1 pixels to the left so that the first visible character
    // meets the edge. The clip cuts off the rest, and the large width keeps the layout from
    // limiting the text.
    const gfx::RectF line(static_cast<float>(T.X - x1), static_cast<float>(T.Y), 100000.0f, static_cast<float>(T.Height));
    g->DrawString(text, *font_, line, &fmt, gfx::SolidBrush(Opaque(enabled ? textColor : kDisabledText)));
    if (caret != selStart) {
      const int xs = shown.CPtoX(selStart, false);
      // Limits the highlight to the visible part. With ends at 20 and 80, x1 = 35 and a width of
      // 100, it runs from 0 to 45.
      const int left = std::max(std::min(xc, xs) - x1, 0), right = std::min(std::max(xc, xs) - x1, T.Width);
      if (right > left) {
        const gfx::Rect sel(T.X + left, T.Y, right - left, T.Height);
        g->FillRectangle(gfx::SolidBrush(Opaque(kSelectionColor)), sel);
        const gfx::GraphicsState inSel = g->Save();
        g->IntersectClip(sel);
        // Draws the same line again in white, clipped to the highlight, so the letters stay
        // exactly where they were.
        g->DrawString(text, *font_, line, &fmt, gfx::SolidBrush(0xFFFFFFFFu));
        g->Restore(inSel);
      }
    }
    if (buffer.Length() == 0 && !hintText.empty())
      g->DrawString(hintText, *font_, gfx::RectF(static_cast<float>(T.X), static_cast<float>(T.Y), 100000.0f,
                                                 static_cast<float>(T.Height)),
                    &fmt, gfx::SolidBrush(Opaque(kHintColor)));
    if (focused && caretOn) {
      const int x = T.X + xc - x1;
      g->FillRectangle(gfx::SolidBrush(Opaque(hasBackColor ? textColor : 0)), gfx::Rect(x, T.Y + 1, 1, T.Height - 2));
      // The input method shows its candidates beside the caret.
      if (container) {
        const RECT caretRect{x, T.Y + 1, x + 1, T.Y + T.Height - 1};
        SetImeCaretRect(container->GetHwnd(), &caretRect);
      }
    }
    // The clip has to go before the frame is drawn, as the frame lies outside the inner rectangle.
    g->Restore(state);
  }
  const gfx::ARGB frame = !enabled ? disabledColor : hasBorderColor ? borderColor : 0xFED0D0D0u;
  g->DrawRectangle(gfx::Pen(frame), gfx::Rect(R.left, R.top, W - 1, H - 1));
}

// ---- digits edit ----------------------------------------------------------------------------------
bool CWindowLessEditNumber::OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Key-downs stop here, so the base class sees just the other messages, such as characters.
  if (msg == WM_KEYDOWN) {
    if (OnMovementKey(wParam)) Invalidate();
    return true;  // Tab and Enter do nothing here
  }
  return CWindowLessEdit::OnKeyMessage(msg, wParam, lParam);
}

void CWindowLessEditNumber::OnKillFocus() {
  // Removes leading zeros but keeps the last character: "007" becomes "7" and "000" becomes "0".
  // It runs before the base handler, which can then still put the default text into an empty edit.
  if (stripLeadingZeros) {
    std::wstring t = buffer.Text();
    size_t zeros = 0;
    while (t.size() - zeros > 1 && t[zeros] == L'0') ++zeros;
    SetText(t.substr(zeros), false);
    NotifyTextChanged();
  }
  CWindowLessEdit::OnKillFocus();
}
