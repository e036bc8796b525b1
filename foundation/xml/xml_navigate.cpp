// The cursor, reading of names, attributes and texts, and editing in place.
#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>

#include "foundation/xml/xml_document.h"
#include "foundation/xml/xml_result_log.h"
#include "foundation/xml/xml_scan.h"

namespace {

// Moves a cursor over a parsed XML text and edits that text in place, keeping the table of element
// records in step with it. The cursor is parentPos_, currentPos_ and childPos_, slot numbers in
// elements_ where 0 stands for none or for the document, plus a type, offset and length for nodes
// that have no slot. The Find methods go through CheckPath and FindSibling, and the reading
// methods cut their results from text_ at recorded offsets. An edit works out its offsets in the
// old text, then calls ReplaceText and MovePositions together, since either alone would leave
// records pointing at the wrong characters.
enum class PathKind { kNone, kMalformed, kAbsolute, kAnywhere, kRelative };

inline bool EndsPathName(wchar_t c) {
  return c == 0 || c == L' ' || c == L'/' || c == L'=' || c == L'[' || c == L']';
}

// Checks a path's syntax; for a relative path, firstName is its first step's name.
PathKind CheckPath(const wchar_t* p, std::wstring_view& firstName) {
  // Null and empty are the same here; FindSibling takes kNone as a match for any element.
  if (p == nullptr || *p == 0) return PathKind::kNone;
  PathKind kind = PathKind::kRelative;
  size_t i = 0;
  if (p[0] == L'/') {
    kind = p[1] == L'/' ? PathKind::kAnywhere : PathKind::kAbsolute;
    i = kind == PathKind::kAnywhere ? 2 : 1;
  }
  auto name = [&](size_t& at) {
    const size_t from = at;
    while (!EndsPathName(p[at])) ++at;
    return at - from;
  };
  int steps = 0;
  for (;;) {
    if (p[i] == L'@') {
      // A trailing "/@attribute" after at least one step.
      if (steps == 0) return PathKind::kMalformed;
      ++i;
      if (name(i) == 0 || p[i] != 0) return PathKind::kMalformed;
      break;
    }
    const size_t from = i;
    const size_t length = name(i);
    if (length == 0) return PathKind::kMalformed;
    if (steps == 0) firstName = std::wstring_view(p + from, length);
    ++steps;
    if (p[i] == L'[') {
      ++i;
      // Positions count from 1 without leading zeros: "a[12]" passes, while "a[0]" and "a[01]"
      // fall through to the branch that refuses a digit.
      if (p[i] >= L'1' && p[i] <= L'9') {
        while (p[i] >= L'0' && p[i] <= L'9') ++i;
      } else if (p[i] == L'@') {
        ++i;
        if (name(i) == 0) return PathKind::kMalformed;
        if (p[i] == L'=') {
          ++i;
          if (p[i] == L'\'' || p[i] == L'"') {
            const wchar_t quote = p[i++];
            while (p[i] != 0 && p[i] != quote) ++i;
            if (p[i] != quote) return PathKind::kMalformed;
            ++i;
          } else {
            while (p[i] != 0 && p[i] != L']') ++i;
          }
        }
      } else if ((p[i] >= L'0' && p[i] <= L'9') || name(i) == 0) {
        return PathKind::kMalformed;
      }
      if (p[i] != L']') return PathKind::kMalformed;
      ++i;
    }
    if (p[i] == 0) break;
    if (p[i] != L'/') return PathKind::kMalformed;
    ++i;
    if (p[i] == 0) return PathKind::kMalformed;
  }
  // "//b" and "//b/@id" pass, "//b/c" does not.
  if (kind == PathKind::kAnywhere && steps != 1) return PathKind::kMalformed;
  return kind;
}

// Cuts the opening and closing markers off a node. For "<!--x-->" at offset 0, length 8 with 4 and
// 3 leaves [4, 5), which is "x". The min and max turn a node shorter than its markers into an
// empty string instead of a negative length.
std::wstring Inner(const std::wstring& t, int32_t offset, int32_t length, int32_t open, int32_t close) {
  const int32_t from = offset + std::min(open, length);
  const int32_t to = std::max(from, offset + length - close);
  return t.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

std::wstring FormatInt(int32_t value) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"%d", value);
  return buffer;
}

}  // namespace

// ---- helpers over the table ----

std::wstring CXmlDocument::TagNameOf(int32_t index) const {
  const XmlElementRecord& e = elements_[static_cast<size_t>(index)];
  const int32_t from = e.start + 1;
  const int32_t to = XmlTokenEnd(text_.data(), from, e.start + e.startTagLength);
  return text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// An unended element has no end tag either, so the flag is what tells "<br>" from "<br/>". Slot 0,
// the document, never counts as empty.
bool CXmlDocument::IsWrittenEmpty(int32_t index) const {
  const XmlElementRecord& e = elements_[static_cast<size_t>(index)];
  return index != 0 && e.endTagLength == 0 && !(e.flags & kElemUnended);
}

// Looks forward from the sibling behind after, or from the parent's first child when after is 0,
// and does not wrap round. Names are compared exactly, and found is written only on success, so
// callers can leave the cursor alone when it fails.
bool CXmlDocument::FindSibling(const wchar_t* path, int32_t parent, int32_t after, int32_t& found) const {
  std::wstring_view first;
  const PathKind kind = CheckPath(path, first);
  if (kind != PathKind::kNone && kind != PathKind::kRelative) return false;
  int32_t i = after ? elements_[static_cast<size_t>(after)].nextSibling : elements_[static_cast<size_t>(parent)].firstChild;
  for (; i; i = elements_[static_cast<size_t>(i)].nextSibling) {
    if (kind == PathKind::kNone) break;
    const XmlElementRecord& e = elements_[static_cast<size_t>(i)];
    const int32_t from = e.start + 1;
    const int32_t to = XmlTokenEnd(text_.data(), from, e.start + e.startTagLength);
    if (static_cast<size_t>(to - from) == first.size() &&
        std::wmemcmp(text_.data() + from, first.data(), first.size()) == 0) {
      break;
    }
  }
  if (!i) return false;
  found = i;
  return true;
}

// ---- navigation ----

bool CXmlDocument::FindElement(const wchar_t* path) {
  // The search starts behind the current element, so repeated calls visit one match after another;
  // with no current element it starts at the parent's first child. On failure the cursor stays
  // where it was.
  int32_t found = 0;
  if (!FindSibling(path, parentPos_, currentPos_, found)) return false;
  currentPos_ = found;
  childPos_ = 0;
  nodeType_ = kNodeElement;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

// With no current element it first moves to the parent's first child, and that move stands even if
// no child is then found. Repeated calls go on after the last child found.
bool CXmlDocument::FindChildElement(const wchar_t* path) {
  if (currentPos_ == 0 && !FindElement(nullptr)) return false;
  int32_t found = 0;
  if (!FindSibling(path, currentPos_, childPos_, found)) return false;
  childPos_ = found;
  nodeType_ = kNodeElement;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

// Goes one level down: the child at childPos_, if any, becomes current. Without one, currentPos_
// is 0 and the cursor stands before the first child, so the next FindElement begins there.
bool CXmlDocument::EnterElement() {
  if (currentPos_ == 0 || nodeType_ != kNodeElement) return false;
  parentPos_ = currentPos_;
  currentPos_ = childPos_;
  childPos_ = 0;
  nodeType_ = currentPos_ ? kNodeElement : 0;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

// Undoes EnterElement. The element just left becomes childPos_, so FindChildElement goes on after
// it rather than from the start. At the top level there is nothing to leave.
bool CXmlDocument::LeaveElement() {
  if (parentPos_ == 0) return false;
  childPos_ = currentPos_;
  currentPos_ = parentPos_;
  parentPos_ = elements_[static_cast<size_t>(currentPos_)].parent;
  nodeType_ = kNodeElement;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

int32_t CXmlDocument::NextNode() {
  int32_t from = 0;
  if (nodeType_ > kNodeElement) {
    from = nodeOffset_ + nodeLength_;
  } else if (currentPos_) {
    const XmlElementRecord& e = elements_[static_cast<size_t>(currentPos_)];
    from = e.start + e.length;
  } else if (parentPos_) {
    // An empty element has no content; scanning from behind its tag would pick up nodes that lie
    // outside it.
    if (IsWrittenEmpty(parentPos_)) return 0;
    const XmlElementRecord& p = elements_[static_cast<size_t>(parentPos_)];
    from = p.start + p.startTagLength;
  }
  int32_t parentEndTag = -1;
  if (parentPos_) {
    const XmlElementRecord& p = elements_[static_cast<size_t>(parentPos_)];
    parentEndTag = p.start + p.length - p.endTagLength;
  }
  const int32_t end = static_cast<int32_t>(text_.size());
  XmlNode node;
  for (;;) {
    const int32_t type = ParseNode(text_.data(), end, from, node);
    if (type == kNodeEnd) return 0;
    if (type == kNodeEndTag) {
      if (node.start == parentEndTag) return 0;
      continue;  // a lone end tag
    }
    if (type != kNodeElement) continue;
    // The parse yields only a place in the text; the slot comes from the sibling links, which are
    // kept in text order.
    const int32_t next = currentPos_ ? elements_[static_cast<size_t>(currentPos_)].nextSibling
                                     : elements_[static_cast<size_t>(parentPos_)].firstChild;
    if (next == 0) return 0;
    currentPos_ = next;
    childPos_ = 0;
    nodeType_ = kNodeElement;
    nodeOffset_ = nodeLength_ = 0;
    return 1;
  }
}

// ---- reading ----

std::wstring CXmlDocument::GetNodeName() const {
  const wchar_t* t = text_.data();
  switch (nodeType_) {
    case kNodeElement:
      return currentPos_ ? TagNameOf(currentPos_) : std::wstring();
    case kNodeText:
    case kNodeWhitespace:
      return L"#text";
    case kNodeCData:
      return L"#cdata-section";
    case kNodeComment:
      return L"#comment";
    case kNodeProcessingInstruction: {
      const int32_t from = nodeOffset_ + 2;
      const int32_t to = XmlTokenEnd(t, from, nodeOffset_ + nodeLength_);
      return text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    }
    case kNodeDocType: {
      const int32_t end = nodeOffset_ + nodeLength_;
      // For "<!DOCTYPE html>" the first loop stops after the keyword and the second at "html",
      // which is returned.
      int32_t i = nodeOffset_ + 2;
      while (i < end && !IsXmlSpace(t[i]) && t[i] != L'>' && t[i] != L'[') ++i;  // the keyword
      while (i < end && IsXmlSpace(t[i])) ++i;
      const int32_t to = XmlTokenEnd(t, i, end);
      return text_.substr(static_cast<size_t>(i), static_cast<size_t>(to - i));
    }
    case kNodeLoneEndTag: {
      const int32_t from = nodeOffset_ + 2;
      const int32_t to = XmlTokenEnd(t, from, nodeOffset_ + nodeLength_);
      return text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    }
    default:
      return {};
  }
}

// A missing attribute gives an empty string, a bare one gives its own name, and a value is passed
// through UnescapeText. The range must exclude the tag's opening and closing markers.
std::wstring CXmlDocument::AttributeOf(int32_t start, int32_t end, const wchar_t* name) const {
  const XmlAttributeHit hit = ScanXmlAttributes(text_.data(), start, end, name, false, true);
  if (!hit.found) return {};
  if (!hit.hasValue) return std::wstring(name);
  return UnescapeText(text_.data() + hit.valueStart, hit.valueEnd - hit.valueStart);
}

std::wstring CXmlDocument::GetAttribute(const wchar_t* name) const {
  if (name == nullptr) return {};
  if (nodeType_ == kNodeElement && currentPos_) {
    const XmlElementRecord& e = elements_[static_cast<size_t>(currentPos_)];
    return AttributeOf(e.start + 1, e.start + e.startTagLength - 1, name);
  }
  // Below 4 characters "<?" and "?>" would overlap and the range would have a negative length.
  if (nodeType_ == kNodeProcessingInstruction && nodeLength_ >= 4) {
    return AttributeOf(nodeOffset_ + 2, nodeOffset_ + nodeLength_ - 2, name);
  }
  return {};
}

std::wstring CXmlDocument::GetChildAttribute(const wchar_t* name) const {
  if (name == nullptr || nodeType_ != kNodeElement || childPos_ == 0) return {};
  const XmlElementRecord& e = elements_[static_cast<size_t>(childPos_)];
  return AttributeOf(e.start + 1, e.start + e.startTagLength - 1, name);
}

std::wstring CXmlDocument::GetElementText() const {
  switch (nodeType_) {
    case kNodeComment:
      return Inner(text_, nodeOffset_, nodeLength_, 4, 3);
    case kNodeProcessingInstruction:
      return Inner(text_, nodeOffset_, nodeLength_, 2, 2);
    case kNodeCData:
      return Inner(text_, nodeOffset_, nodeLength_, 9, 3);
    case kNodeText:
      return UnescapeText(text_.data() + nodeOffset_, nodeLength_);
    case kNodeLoneEndTag:
      return Inner(text_, nodeOffset_, nodeLength_, 2, 1);
    case kNodeElement:
      break;
    default:
      if (nodeType_ > kNodeElement || nodeType_ < 0) {
        return text_.substr(static_cast<size_t>(nodeOffset_), static_cast<size_t>(nodeLength_));
      }
      return {};
  }
  if (currentPos_ == 0) return {};
  const XmlElementRecord& e = elements_[static_cast<size_t>(currentPos_)];
  // An element with child elements gives no text here, even when text stands between them.
  if (e.endTagLength == 0 || e.firstChild != 0) return {};
  const int32_t from = e.start + e.startTagLength;
  const int32_t to = e.start + e.length - e.endTagLength;
  const wchar_t* t = text_.data();
  // Without a "<" the content is a single run of text, and parsing it can be skipped. Otherwise
  // text runs are unescaped, CDATA sections are taken as written, and comments and instructions
  // add nothing.
  if (std::wmemchr(t + from, L'<', static_cast<size_t>(to - from)) == nullptr) {
    return UnescapeText(t + from, to - from);
  }
  std::wstring out;
  XmlNode node;
  int32_t next = from;
  for (;;) {
    const int32_t type = ParseNode(t, to, next, node);
    if (type == kNodeEnd) break;
    if (type == kNodeText) {
      out += UnescapeText(t + node.start, node.length);
    } else if (type == kNodeCData) {
      out += Inner(text_, node.start, node.length, 9, 3);
    }
  }
  return out;
}

// ---- editing ----

void CXmlDocument::ReplaceText(int32_t offset, int32_t removeLength, const std::wstring& insert) {
  // Changes the text alone, so the caller must follow with MovePositions. Growing to one and a
  // half times the need plus 128 (1000 needed reserves 1628) spares a reallocation on each small
  // edit.
  const size_t newLength = text_.size() - static_cast<size_t>(removeLength) + insert.size();
  if (newLength > text_.capacity()) text_.reserve(newLength + newLength / 2 + 128);
  text_.replace(static_cast<size_t>(offset), static_cast<size_t>(removeLength), insert);
}

// Elements that start at or after from move by delta; container and every element around it grow by it,
// up to the document slot.
void CXmlDocument::MovePositions(int32_t from, int32_t delta, int32_t container, int32_t except) {
  // from is an offset in the text before the edit. Elements around the edit start before it, so
  // they keep their place and only grow. Slot 0 is left out of this loop; the document's length is
  // mended by the walk below, which ends there.
  for (int32_t i = 1; i < usedSlots_; ++i) {
    if (i != except && elements_[static_cast<size_t>(i)].start >= from) elements_[static_cast<size_t>(i)].start += delta;
  }
  for (int32_t c = container;; c = elements_[static_cast<size_t>(c)].parent) {
    elements_[static_cast<size_t>(c)].length += delta;
    if (c == 0) break;
  }
}

bool CXmlDocument::SetAttribute(const wchar_t* name, int32_t value) { return SetAttribute(name, FormatInt(value).c_str()); }

// Works on the start tag of the current element or on a current processing instruction. A null
// value is written as an empty one. An existing value is replaced, a bare name gains one, and a
// new attribute goes after the last token of the tag.
bool CXmlDocument::SetAttribute(const wchar_t* name, const wchar_t* value) {
  if (name == nullptr || *name == 0) return false;
  int32_t begin = 0, end = 0;
  if (nodeType_ == kNodeElement && currentPos_) {
    const XmlElementRecord& e = elements_[static_cast<size_t>(currentPos_)];
    begin = e.start + 1;
    end = e.start + e.startTagLength - 1;
  } else if (nodeType_ == kNodeProcessingInstruction && nodeLength_ >= 4) {
    begin = nodeOffset_ + 2;
    end = nodeOffset_ + nodeLength_ - 2;
  } else {
    return false;
  }
  const std::wstring escaped = EscapeText(value ? value : L"", true, 0);
  const XmlAttributeHit hit = ScanXmlAttributes(text_.data(), begin, end, name);
  int32_t at = 0, remove = 0;
  std::wstring insert;
  if (hit.found && hit.hasValue) {
    at = hit.rawStart;
    remove = hit.rawEnd - hit.rawStart;
    insert = L"\"" + escaped + L"\"";
  } else if (hit.found) {
    at = hit.nameEnd;
    // A bare name set to 1 gains ="1": four characters in, none out, so delta is 4.
    insert = L"=\"" + escaped + L"\"";
  } else {
    at = hit.lastTokenEnd;
    insert = L" " + std::wstring(name) + L"=\"" + escaped + L"\"";
  }
  ReplaceText(at, remove, insert);
  const int32_t delta = static_cast<int32_t>(insert.size()) - remove;
  if (nodeType_ == kNodeElement) {
    XmlElementRecord& e = elements_[static_cast<size_t>(currentPos_)];
    // MovePositions mends the total length but not the length of the start tag. An instruction has
    // no slot, so below nodeLength_ is changed directly and the growth begins at the parent.
    e.startTagLength += delta;
    MovePositions(at + remove, delta, currentPos_, currentPos_);
  } else {
    nodeLength_ += delta;
    MovePositions(at + remove, delta, parentPos_, 0);
  }
  return true;
}

// Builds the element's text, finds its place, splices it in, then adds a record and links it among
// its siblings. The place is next to the current element or node, or with kAddChild next to the
// current child; without such a reference it is the start or end of the parent's content. An empty
// name, a child without a current element and a value on a lone start tag are refused before
// anything changes.
bool CXmlDocument::AddElement(const wchar_t* name, const wchar_t* value, uint32_t flags) {
  if (name == nullptr || *name == 0) return false;
  const bool childMode = flags & kAddChild;
  const bool before = flags & kAddBefore;
  const bool noBreaks = flags & kAddNoLineBreaks;
  const bool hasValue = value != nullptr && *value != 0;
  if (childMode && currentPos_ == 0) return false;
  if ((flags & kAddStartTagOnly) && hasValue) return false;

  const std::wstring tag(name);
  const int32_t nameLength = static_cast<int32_t>(tag.size());
  std::wstring element;
  int32_t startTag = 0, endTag = 0;
  uint32_t elementFlags = 0;
  if (hasValue) {
    std::wstring body;
    if (flags & kAddCData) {
      // A "]]>" in the value is split across two sections.
      const std::wstring v(value);
      body = L"<![CDATA[";
      for (size_t i = 0; i < v.size();) {
        if (v.compare(i, 3, L"]]>") == 0) {
          // "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", two sections holding "a]]" and ">b".
          body += L"]]]]><![CDATA[>";
          i += 3;
        } else {
          body += v[i++];
        }
      }
      body += L"]]>";
    } else {
      body = EscapeText(value, false, flags & kAddKeepReferences);
    }
    element = L"<" + tag + L">" + body + L"</" + tag + L">";
    startTag = nameLength + 2;
    endTag = nameLength + 3;
  } else if (flags & kAddStartTagOnly) {
    element = L"<" + tag + L">";
    startTag = nameLength + 2;
    elementFlags = kElemUnended;
  } else if (flags & kAddSpaceBeforeSlash) {
    element = L"<" + tag + L" />";
    startTag = nameLength + 4;
  } else {
    element = L"<" + tag + L"/>";
    startTag = nameLength + 3;
  }
  // Taken before the line break is added, so the break is not part of the element's record.
  const int32_t elementLength = static_cast<int32_t>(element.size());

  const int32_t parent = childMode ? currentPos_ : parentPos_;
  const int32_t reference = childMode ? childPos_ : currentPos_;
  const bool nodeReference = !childMode && nodeType_ > kNodeElement;
  // A copy, because the offsets below refer to the text before the edit, while MovePositions
  // changes the record itself.
  const XmlElementRecord p = elements_[static_cast<size_t>(parent)];
  const bool openEmpty = IsWrittenEmpty(parent);
  const bool openUnended = parent != 0 && (p.flags & kElemUnended);
  const int32_t textLength = static_cast<int32_t>(text_.size());

  int32_t offset = 0;
  if (nodeReference) {
    offset = before ? nodeOffset_ : nodeOffset_ + nodeLength_;
  } else if (reference) {
    const XmlElementRecord& r = elements_[static_cast<size_t>(reference)];
    offset = before ? r.start : r.start + r.length;
  } else if (parent == 0) {
    offset = before ? 0 : textLength;
  } else {
    offset = before ? p.start + p.startTagLength : p.start + p.length - p.endTagLength;
  }
  if (!noBreaks && !openEmpty && !openUnended) {
    int32_t j = offset;
    while (j < textLength && IsXmlSpace(text_[static_cast<size_t>(j)])) ++j;
    // Steps over blanks that lead up to a tag or the end: when adding after the first element of
    // "<a/>\r\n<b/>", offset goes from 4 to 6, so the existing break stays in front of the new
    // element. Blanks before other text belong to that text and are left.
    if (j > offset && (j == textLength || text_[static_cast<size_t>(j)] == L'<')) offset = j;
  }
  if (!noBreaks) element += L"\r\n";

  std::wstring insert;
  int32_t at = offset, remove = 0, elementOffset = offset;
  if (openEmpty || openUnended) {
    // The parent's own ">" closes the new end tag: the closing "/" run (or nothing before ">") becomes ">",
    // content, "</name".
    const std::wstring parentName = XmlParserName(text_, p.start, p.startTagLength);
    // Adding "<b/>" to "<a/>" without breaks: at is 2, the "/" is replaced by "><b/></a", and the
    // old ">" ends the result "<a><b/></a>". delta is 7, the start tag is now 3 long and the end
    // tag 4.
    at = openEmpty ? p.start + p.startTagLength - 2 : p.start + p.startTagLength - 1;
    remove = openEmpty ? 1 : 0;
    int32_t keptLength = 0;
    if (openEmpty) {
      // Every "/" of the tag's closing run goes ("<a//>" is empty too): one left over would close it again.
      const int32_t nameEnd = XmlParserNameEnd(text_.data(), p.start + 1, p.start + p.startTagLength);
      while (at > nameEnd && (text_[static_cast<size_t>(at) - 1] == L'/' || IsXmlSpace(text_[static_cast<size_t>(at) - 1]))) {
        --at;
        ++remove;
      }
      // Keep the blanks of that run; only the slashes are dropped.
      std::wstring kept;
      for (int32_t k = at; k < at + remove; ++k)
        if (text_[static_cast<size_t>(k)] != L'/') kept += text_[static_cast<size_t>(k)];
      insert = kept;
      keptLength = static_cast<int32_t>(kept.size());
    }
    insert += L">";
    if (!noBreaks) insert += L"\r\n";
    elementOffset = at + static_cast<int32_t>(insert.size());
    insert += element + L"</" + parentName;
    ReplaceText(at, remove, insert);
    const int32_t delta = static_cast<int32_t>(insert.size()) - remove;
    MovePositions(at + remove, delta, parent, 0);
    XmlElementRecord& q = elements_[static_cast<size_t>(parent)];
    // For "<a />" at falls back to 2 and one blank is kept, so the start tag "<a >" is 2 + 1 + 1 =
    // 4 long.
    if (openEmpty) q.startTagLength = at - q.start + keptLength + 1;  // up to the new ">"
    q.flags &= ~kElemUnended;
    q.endTagLength = static_cast<int32_t>(parentName.size()) + 3;
  } else {
    // A parent with nothing between its tags gets a break first, which moves the element itself by
    // 2.
    if (parent != 0 && !noBreaks && p.length == p.startTagLength + p.endTagLength) {
      insert = L"\r\n";
      elementOffset += 2;
    }
    insert += element;
    ReplaceText(at, 0, insert);
    MovePositions(at, static_cast<int32_t>(insert.size()), parent, 0);
  }

  // Comes after MovePositions, which could otherwise shift the new record by its own insertion. No
  // reference into elements_ is held across this call.
  const int32_t index = NewSlot();
  XmlElementRecord& n = elements_[static_cast<size_t>(index)];
  n.start = elementOffset;
  n.length = elementLength;
  n.startTagLength = startTag;
  n.endTagLength = endTag;
  n.flags = elementFlags;
  n.parent = parent;
  // Children are in text order: the new element goes after every child that starts before it.
  int32_t previous = 0;
  for (int32_t c = elements_[static_cast<size_t>(parent)].firstChild; c; c = elements_[static_cast<size_t>(c)].nextSibling) {
    if (elements_[static_cast<size_t>(c)].start >= elementOffset) break;
    previous = c;
  }
  if (previous) {
    // Forward links end in 0, but the first child's previousSibling names the last child. An
    // element added at the end must therefore be entered in the first child too.
    const int32_t after = elements_[static_cast<size_t>(previous)].nextSibling;
    XmlElementRecord& e = elements_[static_cast<size_t>(index)];
    e.previousSibling = previous;
    e.nextSibling = after;
    elements_[static_cast<size_t>(previous)].nextSibling = index;
    const int32_t first = elements_[static_cast<size_t>(parent)].firstChild;
    if (after) {
      elements_[static_cast<size_t>(after)].previousSibling = index;
    } else {
      elements_[static_cast<size_t>(first)].previousSibling = index;
    }
  } else {
    XmlElementRecord& par = elements_[static_cast<size_t>(parent)];
    const int32_t oldFirst = par.firstChild;
    par.firstChild = index;
    XmlElementRecord& e = elements_[static_cast<size_t>(index)];
    e.flags |= kElemFirstChild;
    e.nextSibling = oldFirst;
    if (oldFirst) {
      XmlElementRecord& f = elements_[static_cast<size_t>(oldFirst)];
      // The old first child's back link names the last child, so the new first child takes it
      // over; an only child names itself.
      e.previousSibling = f.previousSibling;
      f.previousSibling = index;
      f.flags &= ~kElemFirstChild;
    } else {
      e.previousSibling = index;
    }
  }

  if (childMode) {
    childPos_ = index;
  } else {
    currentPos_ = index;
    childPos_ = 0;
  }
  nodeType_ = currentPos_ ? kNodeElement : 0;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

// Changes links and the first-child flag only; text, offsets and lengths are left to the caller.
// The first child's back link to the last child is kept right whether the first, a middle or the
// last child goes.
void CXmlDocument::Unlink(int32_t index) {
  XmlElementRecord& e = elements_[static_cast<size_t>(index)];
  XmlElementRecord& p = elements_[static_cast<size_t>(e.parent)];
  const int32_t next = e.nextSibling;
  if (p.firstChild == index) {
    p.firstChild = next;
    if (next) {
      XmlElementRecord& n = elements_[static_cast<size_t>(next)];
      n.previousSibling = e.previousSibling;  // still the last child
      n.flags |= kElemFirstChild;
    }
  } else {
    elements_[static_cast<size_t>(e.previousSibling)].nextSibling = next;
    if (next) {
      elements_[static_cast<size_t>(next)].previousSibling = e.previousSibling;
    } else {
      elements_[static_cast<size_t>(p.firstChild)].previousSibling = e.previousSibling;
    }
  }
  e.nextSibling = 0;
  e.previousSibling = 0;
  e.flags &= ~kElemFirstChild;
}

bool CXmlDocument::RemoveElement() {
  if (currentPos_ == 0 || nodeType_ != kNodeElement) return false;
  const int32_t index = currentPos_;
  const XmlElementRecord e = elements_[static_cast<size_t>(index)];
  const int32_t textLength = static_cast<int32_t>(text_.size());
  const int32_t from = e.start;
  int32_t to = e.start + e.length;
  int32_t j = to;
  while (j < textLength && IsXmlSpace(text_[static_cast<size_t>(j)])) ++j;
  // Blanks up to the next tag go too: removing the first element of "<a/>\r\n<b/>" sets to to 6
  // and leaves "<b/>", whose start moves from 6 to 0.
  if (j > to && (j == textLength || text_[static_cast<size_t>(j)] == L'<')) to = j;
  // Must be read before Unlink clears the links. For a first child previousSibling names the last
  // one, so 0 is used instead. The cursor then stands before the gap, and FindElement(nullptr)
  // finds the element that followed.
  const int32_t previous = elements_[static_cast<size_t>(e.parent)].firstChild == index ? 0 : e.previousSibling;
  Unlink(index);
  ReplaceText(from, to - from, std::wstring());
  MovePositions(to, from - to, e.parent, 0);
  currentPos_ = previous;
  childPos_ = 0;
  nodeType_ = currentPos_ ? kNodeElement : 0;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}
