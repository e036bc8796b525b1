/*
 * Gives elements their default behaviour and holds the parsing helpers for attribute texts.
 * Attributes arrive as text and end up in fields or in SetPos, which announces the new place
 * through FireEvent to the bound handlers. Rectangles are relative to the parent, so HitTest
 * subtracts offsets on its way down the tree and GetAbsoluteRect adds them on its way up.
 * Redrawing and focus are passed to the container, and an element without one skips them.
 */
#include "uikit/element.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "foundation/config/language.h"
#include "uikit/container.h"

namespace {

// A static inside the function is built on first use, so it is ready even for code that runs
// during static initialisation.
std::function<std::wstring(int32_t)>& TextSource() {
  static std::function<std::wstring(int32_t)> source;
  return source;
}

// Attribute values are parsed from a working copy of at most 511 characters; longer values are cut.
std::wstring WorkingCopy(const wchar_t* value) {
  std::wstring v = value ? value : L"";
  if (v.size() > 511) v.resize(511);
  return v;
}

}  // namespace

std::wstring GetUiText(int32_t number) {
  auto& source = TextSource();
  if (source) return source(number);
  CLanuageHelp* texts = CLanuageHelp::Instance();
  return texts ? texts->GetText(number) : std::wstring();
}

// Installing an empty function brings back the language pack's texts.
void SetUiTextSource(std::function<std::wstring(int32_t)> source) { TextSource() = std::move(source); }

int32_t AttributeInt(const wchar_t* value) {
  if (value == nullptr) return 0;
  return static_cast<int32_t>(std::wcstol(value, nullptr, 10));
}

// Ignores case, and both texts must end together: "pos" matches "Pos", "Position" does not. Null
// matches nothing, not even null.
bool AttributeNameIs(const wchar_t* name, const wchar_t* expected) {
  if (name == nullptr || expected == nullptr) return false;
  for (; *name && *expected; ++name, ++expected)
    if (std::towlower(*name) != std::towlower(*expected)) return false;
  return *name == 0 && *expected == 0;
}

COLORREF ParseColor(const wchar_t* text) {
  const std::wstring v = WorkingCopy(text);
  const size_t first = v.find(L',');
  if (first == std::wstring::npos) return 0;
  const size_t second = v.find(L',', first + 1);
  if (second == std::wstring::npos) return 0;
  // Components are masked, not clamped: 256 becomes 0 and -1 becomes 255. "255,128,0" gives
  // 0x000080FF.
  const auto component = [](const std::wstring& part) {
    return static_cast<uint32_t>(std::wcstol(part.c_str(), nullptr, 10)) & 0xFF;
  };
  const uint32_t r = component(v.substr(0, first));
  const uint32_t g = component(v.substr(first + 1, second - first - 1));
  const uint32_t b = component(v.substr(second + 1));
  return r | (g << 8) | (b << 16);
}

CWindowLessElement::CWindowLessElement(CWindowLessContainer* c) : container(c) {}

// The derived part is already gone here, so a virtual call on this element reaches the base
// version. Each child's destructor makes the same call to its own container, which must therefore
// still exist.
CWindowLessElement::~CWindowLessElement() {
  if (container) container->OnElementDestroyed(this);
  // Only parents delete children; a child never takes itself out of its parent's list.
  for (CWindowLessElement* child : children) delete child;
  children.clear();
}

void CWindowLessElement::Draw(gfx::Graphics*) {}

LRESULT CWindowLessElement::HandleMessage(HWND, UINT, WPARAM, LPARAM, bool&) { return 0; }

void CWindowLessElement::SetHover(bool) {}

void CWindowLessElement::CancelCapture() {}

intptr_t CWindowLessElement::Reserved5(intptr_t) { return 0; }

void CWindowLessElement::SetAttribute(const wchar_t* name, const wchar_t* value, int32_t) {
  const std::wstring v = WorkingCopy(value);
  if (AttributeNameIs(name, L"Pos")) {
    // "10,20,100,30" is left, top, width and height, giving the rectangle 10,20 to 110,50. With
    // fewer than three commas the old place stays. AttributeInt stops at the comma, so the parts
    // need not be cut out.
    if (std::count(v.begin(), v.end(), L',') < 3) return;
    int n[4] = {};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      n[i] = AttributeInt(v.c_str() + at);
      at = v.find(L',', at);
      if (at == std::wstring::npos) break;
      ++at;
    }
    SetPos(n[0], n[1], n[2], n[3]);
  } else if (AttributeNameIs(name, L"HitTest")) {
    // A number here, unlike the next two: "1" turns it on, while "true" reads as 0 and turns it
    // off.
    hitTestable = AttributeInt(v.c_str()) != 0;
  } else if (AttributeNameIs(name, L"Visible")) {
    // Sets the field without a redraw, which SetVisible would ask for. Anything but "true" hides
    // the element, even "1".
    visible = AttributeNameIs(v.c_str(), L"true");
  } else if (AttributeNameIs(name, L"Enable")) {
    enabled = AttributeNameIs(v.c_str(), L"true");
  } else if (AttributeNameIs(name, L"LanguageKey")) {
    languageKey = AttributeInt(v.c_str());
  } else if (AttributeNameIs(name, L"LanguageKeyTip")) {
    languageKeyTip = AttributeInt(v.c_str());
  } else if (AttributeNameIs(name, L"LanguageKeyDefault")) {
    languageKeyDefault = AttributeInt(v.c_str());
  }
}

void CWindowLessElement::OnTimer(int32_t) {}

std::wstring CWindowLessElement::GetTipText() { return tipText; }

void CWindowLessElement::OnSetFocus() { focused = true; }

void CWindowLessElement::OnKillFocus() {
  focused = false;
  if (container) container->ReleaseFocus(this);
}

void CWindowLessElement::OnLanguageChanged() {}

void CWindowLessElement::Click() {}

bool CWindowLessElement::OnKeyMessage(UINT, WPARAM, LPARAM) { return false; }

void CWindowLessElement::SetVisible(bool v) {
  visible = v;
  if (container) container->Invalidate(this);
}

// A negative size becomes 0. The event fires even when the place is unchanged, and no redraw is
// requested here.
void CWindowLessElement::SetPos(int x, int y, int w, int h) {
  rect = RECT{x, y, x + std::max(w, 0), y + std::max(h, 0)};
  FireEvent(EVT_POSCHANGED, 0, 0);
}

// The parent takes ownership, so a child must be added only once, to one parent. Children it
// already has keep the container they were given.
void CWindowLessElement::AddChild(CWindowLessElement* child) {
  if (child == nullptr) return;
  child->container = container;
  child->parent = this;
  children.push_back(child);
}

void CWindowLessElement::FireEvent(int32_t id, intptr_t param1, intptr_t param2) {
  // The event lives on the stack, so handlers must not keep the pointer. They run in binding order
  // on the same object, and must not delete the sender, whose bindings the loop still reads.
  CWindowLessEvent event{id, this, param1, param2};
  // The count is read again each time: a handler may bind more handlers while the event runs.
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].id != id) continue;
    auto call = bindings[i].call;  // a copy: binding more may move the vector
    if (call) call(&event);
  }
}

void CWindowLessElement::Invalidate() {
  if (container) container->Invalidate(this);
}

void CWindowLessElement::RequestFocus() {
  if (container) container->SetFocus(this);
}

// The point is in the parent's coordinates: for a rectangle starting at 10,20 the point 15,25
// reaches the children as 5,5. Hidden, disabled or mouse-transparent elements close off their
// whole subtree, but hitTestable = false excludes only the element itself.
CWindowLessElement* CWindowLessElement::HitTest(int x, int y) {
  if (mouseTransparent || !visible || !enabled) return nullptr;
  if (!PtInRect(&rect, POINT{x, y})) return nullptr;
  const int lx = x - rect.left, ly = y - rect.top;
  // Backwards, because later children lie on top and must be hit first.
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (CWindowLessElement* hit = (*it)->HitTest(lx, ly)) return hit;
  return hitTestable ? this : nullptr;
}

RECT CWindowLessElement::GetAbsoluteRect() const {
  RECT r = rect;
  for (const CWindowLessElement* p = parent; p != nullptr; p = p->parent) OffsetRect(&r, p->rect.left, p->rect.top);
  return r;
}

// True means that a next element is set, even if it has no container and the focus stays where it
// was.
bool CWindowLessElement::FocusNext() {
  if (nextElement == nullptr) return false;
  if (nextElement->container) nextElement->container->SetFocus(nextElement);
  return true;
}

bool CWindowLessElement::ClickDefault() {
  if (defaultElement == nullptr) return false;
  defaultElement->Click();
  return true;
}
