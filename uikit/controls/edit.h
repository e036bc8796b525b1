#pragma once
// The toolkit's single-line text edit and its digits-only variant: a windowless element with its own
// character store, caret, mouse selection, horizontal scrolling, clipboard commands, password mode, a
// grey hint while empty and a default text that comes back when it is left empty.
//
// Caret positions come from the text layout that draws the text (gfx::TextLine over Pango), so the
// caret always sits on a drawn edge; the caret and the selection move by grapheme cluster, so that a
// Chinese character or a letter with combining marks edits as one character. The text is drawn through
// the window's graphics straight into its surface, opaque over the inner rectangle.
#include <memory>
#include <string>
#include <vector>

#include "uikit/element.h"

namespace gfx {
class Font;
class TextLine;
}  // namespace gfx

// The growable store of an edit with its layout; the layout is made again only after a change.
class CWindowLessEditBuffer {
 public:
  static constexpr int32_t kMaxCapacity = 65535;

  CWindowLessEditBuffer();
  ~CWindowLessEditBuffer();

  // Grows the store (requested -1: double it); false at the limit or when the allocation fails.
  bool SetBufferSize(int32_t requested);
  bool InsertChar(int32_t index, wchar_t ch);
  bool InsertString(int32_t index, const std::wstring& s);
  bool RemoveChar(int32_t index);
  bool SetText(const std::wstring& s);
  int32_t Length() const { return length_; }
  std::wstring Text() const { return std::wstring(text_.data(), static_cast<size_t>(length_)); }
  int32_t Capacity() const { return capacity_; }

  // Measured with the edit's font; a failed layout gives x 0 and position 0.
  int CPtoX(int32_t index, bool trailing);
  void XtoCP(int x, int32_t* index, bool* trailing);
  // The caret stops around index: the grapheme boundaries.
  int32_t NextStop(int32_t index);
  int32_t PrevStop(int32_t index);

  const gfx::Font* font = nullptr;  // the edit's
  bool analyseRequired = true;

 private:
  bool Analyse();
  std::vector<wchar_t> text_;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  std::unique_ptr<gfx::TextLine> analysis_;
};

class CWindowLessEdit : public CWindowLessElement {
 public:
  static constexpr int32_t kCaretTimer = 500;

  explicit CWindowLessEdit(CWindowLessContainer* container);
  ~CWindowLessEdit() override;

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnTimer(int32_t id) override;
  void OnSetFocus() override;
  void OnKillFocus() override;
  void OnLanguageChanged() override;
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void SetPos(int x, int y, int w, int h) override;
  virtual void SetBorderColor(uint32_t argb);

  // Refused whole (nothing changes) when longer than maxLength. No event, no repaint.
  void SetText(const std::wstring& text, bool selectAll);
  std::wstring GetText() const { return buffer.Text(); }
  void PlaceCaret(int32_t index);
  void DeleteSelection();
  void Copy();
  void Paste();

  CWindowLessEditBuffer buffer;
  CWindowLessEditBuffer maskBuffer;
  bool caretOn = true;
  bool insertMode = true;
  int32_t caret = 0;
  int32_t selStart = 0;
  int32_t firstVisible = 0;
  bool dragging = false;
  RECT textRect;
  std::wstring hintText;
  bool password = false;
  int32_t maxLength = -1;
  std::wstring defaultText;
  bool hasBackColor = false;
  COLORREF backColor = 0;
  bool hasBorderColor = false;
  uint32_t borderColor = 0xFF000000;
  uint32_t disabledColor = 0xFEC8C8C8;

 protected:
  // Typing and pasting: which characters the edit takes (the digits edit takes only digits).
  virtual bool Accepts(wchar_t ch) const;
  bool OnChar(wchar_t ch);
  bool OnMovementKey(WPARAM vk);
  void NotifyTextChanged();
  void ResetCaretBlink() { caretOn = true; }
  void CaretFollowsPoint(LPARAM lParam);
  // The point of a mouse message relative to the edit's parent.
  POINT ParentPoint(LPARAM lParam) const;
  void SyncMask();

 private:
  std::unique_ptr<gfx::Font> font_;
};

class CWindowLessEditNumber : public CWindowLessEdit {
 public:
  explicit CWindowLessEditNumber(CWindowLessContainer* container) : CWindowLessEdit(container) {}
  void OnKillFocus() override;
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  bool stripLeadingZeros = false;

 protected:
  bool Accepts(wchar_t ch) const override { return ch >= L'0' && ch <= L'9'; }
};
