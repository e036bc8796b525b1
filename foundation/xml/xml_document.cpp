// Loading a document from a text: the node tokenizer, the element parser, the verdict and the result log.
#include "foundation/xml/xml_document.h"

#include <algorithm>
#include <utility>

#include "foundation/xml/xml_result_log.h"

namespace {

// A to Z, "_", ":" and everything above U+0060 (a to z included) start a tag name.
inline bool IsNameStart(wchar_t c) {
  // The cast makes a negative value, where wchar_t is signed, count as a large code and so as a
  // name start. A digit lies below 0x60 and is refused.
  return (c >= L'A' && c <= L'Z') || c == L'_' || c == L':' || static_cast<uint32_t>(c) > 0x60;
}

// The entry goes into the node and not into a document's log, because ParseNode is static and has
// no document. ParseElements copies it over if logging is on.
void AddNodeFault(XmlNode& node, const wchar_t* token, int32_t offset) {
  XmlResultEntry e;
  e.token = token;
  e.numberName = L"offset";
  e.number = offset;
  CXmlResultLog::Add(node.result, e);
}

void AddUnterminated(XmlNode& node, const wchar_t* type) {
  XmlResultEntry e;
  e.token = L"unterminated_tag_syntax";
  e.textName = L"type";
  e.text = type;
  e.numberName = L"offset";
  // The offset is where the markup begins, not where the text ran out.
  e.number = node.start;
  CXmlResultLog::Add(node.result, e);
}

// A malformed node runs from i to the next ">" (included) or stops before a "<"; at the end of the text
// it is also unterminated markup of no known kind.
int32_t FinishMalformed(const wchar_t* t, int32_t end, int32_t i, XmlNode& node) {
  while (i < end) {
    if (t[i] == L'>') return i + 1;
    // The "<" is left for the next node. In "<<a/>" the first character alone is malformed and a
    // is still read as an element. Callers start past the node's own "<", so the node is never
    // empty.
    if (t[i] == L'<') return i;
    ++i;
  }
  AddUnterminated(node, L"tag");
  // Returns the end and not -1, since the entry is already written and ParseNode would add a
  // second one for -1.
  return end;
}

// Position after a ">" at or after from whose preceding two characters are a, b (b = 0: one character).
int32_t FindTerminator(const wchar_t* t, int32_t end, int32_t from, int32_t minStart, wchar_t a, wchar_t b) {
  // The closing characters may overlap the opening ones: with from 2 and minStart 1, the "?" in
  // "<?>" serves as both, so that is a complete processing instruction.
  for (int32_t j = from; j < end; ++j) {
    if (t[j] != L'>') continue;
    if (b == 0) {
      if (j - 1 >= minStart && t[j - 1] == a) return j + 1;
    } else if (j - 2 >= minStart && t[j - 2] == a && t[j - 1] == b) {
      return j + 1;
    }
  }
  return -1;
}

// Start tag after its name; returns the position after ">" or -1 at the end of the text.
int32_t ScanStartTag(const wchar_t* t, int32_t end, int32_t i, uint32_t& flags) {
  // Values need their own states so that a ">" inside quotes does not end the tag and a slash
  // inside a value does not make the element empty.
  enum { kInTag, kWaitValue, kQuoted, kUnquoted } state = kInTag;
  wchar_t quote = 0;
  bool slash = false;  // the last character was a "/" outside any value
  for (; i < end; ++i) {
    const wchar_t c = t[i];
    switch (state) {
      case kInTag:
        if (c == L'>') {
          if (slash) flags |= CXmlDocument::kNodeEmptyElement;
          return i + 1;
        }
        if (c == L'=') state = kWaitValue;
        // Any other character clears the mark, so the slash must stand directly before the ">". An
        // "=" clears it too, which means a value starts without it.
        slash = c == L'/';
        break;
      case kWaitValue:
        if (IsXmlSpace(c)) break;
        if (c == L'"' || c == L'\'') {
          // The closing quote must be the same character; the other kind is plain content.
          quote = c;
          state = kQuoted;
        } else if (c == L'>') {
          return i + 1;
        } else {
          // The first character already belongs to the value, even a slash: after "b=" the
          // characters "/>" leave the element open.
          state = kUnquoted;
        }
        break;
      case kQuoted:
        if (c == quote) state = kInTag;
        break;
      case kUnquoted:
        // A "/" that ends an unquoted value belongs to the value: the element is not empty.
        if (c == L'>') return i + 1;
        if (IsXmlSpace(c)) state = kInTag;
        break;
    }
  }
  return -1;
}

// Document type declaration from after "<!D"; returns the position after its ">" or -1 at the end.
// A bad nested "<!" makes the node malformed (set in type).
int32_t ScanDocType(const wchar_t* t, int32_t end, int32_t i, XmlNode& node, int32_t& type) {
  while (i < end) {
    const wchar_t c = t[i];
    // Brackets are not counted: the first ">" outside a nested declaration or comment ends the
    // whole declaration.
    if (c == L'>') return i + 1;
    if (c != L'<' || i + 1 >= end || t[i + 1] != L'!') {
      ++i;
      continue;
    }
    const int32_t k = i + 2;
    if (k >= end) return -1;
    const wchar_t d = t[k];
    // These letters begin ATTLIST, ELEMENT, ENTITY and NOTATION; the rest of the keyword is not
    // checked. Quotes are tracked here so that an entity value may hold a ">".
    if (d == L'A' || d == L'E' || d == L'N') {
      wchar_t quote = 0;
      int32_t j = k + 1;
      for (; j < end; ++j) {
        if (quote) {
          if (t[j] == quote) quote = 0;
        } else if (t[j] == L'"' || t[j] == L'\'') {
          quote = t[j];
        } else if (t[j] == L'>') {
          break;
        }
      }
      if (j >= end) return -1;
      i = j + 1;
    } else if (d == L'-' && k + 1 < end && t[k + 1] == L'-') {
      const int32_t j = FindTerminator(t, end, k + 2, k, L'-', L'-');
      if (j < 0) return -1;
      i = j;
    } else if (d == L'-' && k + 1 >= end) {
      // The text ends after "<!-", which is unfinished markup and not a wrong tag.
      return -1;
    } else {
      // The fault points to the nested tag, and the node ends with it. In "<!DOCTYPE a
      // [<!X>]><a/>" the offset is 13, the node stops at 17, and the "]>" left over is read as
      // text.
      AddNodeFault(node, L"doctype_tag_syntax", i);
      type = CXmlDocument::kNodeMalformed;
      return FinishMalformed(t, end, k, node);
    }
  }
  return -1;
}

}  // namespace

// ---- result log ----

void CXmlResultLog::Add(std::wstring& log, const XmlResultEntry& entry) {
  // The limit is tested before the entry is built, so an entry is added whole or not at all, and
  // the last may run past the limit. It also bounds the work, as every call parses the whole log
  // again.
  if (log.size() >= kMaxLength) return;
  // The entry is built with the document's own editing, so it is written exactly as an edit writes it.
  CXmlDocument doc(CXmlDocument::NoLog{}, log);
  // An update sets attributes on an existing entry with this name; if there is none, the log stays
  // as it was.
  if (entry.update) {
    if (!doc.FindElement(entry.token)) return;
  } else if (!doc.AddElement(entry.token, nullptr, CXmlDocument::kAddNoLineBreaks)) {
    return;
  }
  if (entry.textName) doc.SetAttribute(entry.textName, entry.text.c_str());
  // An offset of -1 stands for no position and is left out; under any other name -1 is written.
  if (entry.numberName && !(entry.number == -1 && std::wstring_view(entry.numberName) == L"offset")) {
    doc.SetAttribute(entry.numberName, entry.number);
  }
  if (entry.hasOffset2) doc.SetAttribute(L"offset2", entry.offset2);
  log = doc.GetDoc();
}

void CXmlResultLog::AddAll(std::wstring& log, const std::wstring& entries) {
  // Entries hold no "<" of their own: attribute values are escaped.
  size_t i = 0;
  while (i < entries.size() && log.size() < kMaxLength) {
    // Searching from i + 1 skips the "<" that opens the current entry and finds the next one, so
    // each pass copies one whole entry.
    size_t j = entries.find(L'<', i + 1);
    if (j == std::wstring::npos) j = entries.size();
    log.append(entries, i, j - i);
    i = j;
  }
}

void CXmlDocument::AddEntry(const wchar_t* token, const wchar_t* textName, const std::wstring* text,
                            const wchar_t* numberName, int32_t number, int32_t offset2) {
  // Leaving here does not affect the verdict, because callers set the flag in slot 0 themselves.
  if (!logging_) return;
  XmlResultEntry e;
  e.token = token;
  e.textName = textName;
  if (text) e.text = *text;
  e.numberName = numberName;
  e.number = number;
  // An offset2 of -1 means that the entry has none.
  e.hasOffset2 = offset2 != -1;
  e.offset2 = offset2;
  CXmlResultLog::Add(resultLog, e);
}

// ---- construction and loading ----

CXmlDocument::CXmlDocument() { ParseText(nullptr); }
// Constructors drop the verdict; a caller that needs it uses ParseText or ParseString.
CXmlDocument::CXmlDocument(const wchar_t* text) { ParseText(text); }
CXmlDocument::CXmlDocument(const std::wstring& text) { ParseString(text); }
// This form serves the temporary documents in CXmlResultLog::Add. A log of two entries has two
// top-level elements, so with logging on, its own parse would call Add again to report
// root_has_sibling.
CXmlDocument::CXmlDocument(NoLog, const std::wstring& text) : logging_(false) { ParseString(text); }

CXmlDocument::~CXmlDocument() {
  text_.clear();
  resultLog.clear();
}

bool CXmlDocument::ParseText(const wchar_t* text) {
  if (text == nullptr) {
    text_.clear();
    // Swapping with an empty vector gives the memory back, which clear would not do. Parse then
    // sets up a small table of 8 slots.
    std::vector<XmlElementRecord>().swap(elements_);
  } else {
    text_.assign(text);
  }
  // The log is cleared here and not in Parse, so that a direct call to Parse can add to entries
  // already present.
  resultLog.clear();
  return Parse();
}

bool CXmlDocument::ParseString(const std::wstring& text) {
  text_ = text;
  resultLog.clear();
  return Parse();
}

bool CXmlDocument::ParseString(std::wstring&& text) {
  text_ = std::move(text);
  resultLog.clear();
  return Parse();
}

std::wstring CXmlDocument::TakeDoc() {
  std::wstring text = std::move(text_);
  // The records still describe the text that was moved out, and a moved-from string has no
  // specified content, so both are reset before returning.
  ParseText(nullptr);
  return text;
}

void CXmlDocument::ResetPos() {
  parentPos_ = currentPos_ = childPos_ = 0;
  nodeType_ = nodeOffset_ = nodeLength_ = 0;
}

// Rebuilds the table from text_ and returns the verdict: no fault, and exactly one top-level
// element. Text outside the root does not count against it.
bool CXmlDocument::Parse() {
  ResetPos();
  // Guesses one element for every 64 characters plus 8 spare slots; 6400 characters give 108.
  // NewSlot grows the table if that is too few, and a larger table from an earlier parse is kept.
  const size_t want = text_.size() / 64 + 8;
  if (elements_.size() < want) elements_.resize(want);
  // Slot 0 is the document, so elements start at 1. Old records stay in the table until NewSlot
  // resets them.
  usedSlots_ = 1;
  // This also clears the fault flag of an earlier parse.
  elements_[0] = XmlElementRecord{};
  if (!text_.empty()) {
    const int32_t first = ParseElements();
    elements_[0].length = static_cast<int32_t>(text_.size());
    if (first) {
      elements_[0].firstChild = first;
      if (elements_[first].nextSibling) AddEntry(L"root_has_sibling", nullptr, nullptr, nullptr, 0);
    } else {
      AddEntry(L"no_root_element", nullptr, nullptr, nullptr, 0);
    }
  }
  ResetPos();
  const XmlElementRecord& doc = elements_[0];
  return !(doc.flags & kElemNotWellFormed) && doc.firstChild != 0 && elements_[doc.firstChild].nextSibling == 0;
}

// ---- tokenizer ----

int32_t CXmlDocument::ParseNode(const wchar_t* t, int32_t end, int32_t& next, XmlNode& node) {
  // Reads one node at next, then moves next to the position after it. Except at the end a node has
  // at least one character, so a loop over the calls comes to an end.
  node.start = next;
  node.flags = 0;
  node.result.clear();
  int32_t i = next;
  int32_t type = kNodeEnd;
  if (i >= end) {
    node.type = kNodeEnd;
    node.length = 0;
    return kNodeEnd;
  }
  if (t[i] != L'<') {
    while (i < end && IsXmlSpace(t[i])) ++i;
    // Leading whitespace counts as a node of its own when a "<" or the end follows; otherwise it
    // is part of the text, as node.start has not moved.
    if (i >= end || t[i] == L'<') {
      type = kNodeWhitespace;
    } else {
      // A text runs to the next "<" or through the next ">": a text holding ">" reads as several nodes.
      type = kNodeText;
      while (i < end) {
        if (t[i] == L'<') break;
        if (t[i++] == L'>') break;
      }
    }
  } else {
    // This type remains for markup cut off before its kind is clear, such as "<" or "<!-" at the
    // end.
    const wchar_t* unterminated = L"tag";
    // A value of -1 means that the text ended inside the markup. The malformed branches set a real
    // position and so skip the step below.
    int32_t stop = -1;
    i = next + 1;
    if (i < end) {
      const wchar_t c = t[i];
      if (IsNameStart(c)) {
        type = kNodeElement;
        unterminated = L"start_tag";
        while (i < end && !IsXmlSpace(t[i]) && t[i] != L'/' && t[i] != L'>') ++i;
        stop = ScanStartTag(t, end, i, node.flags);
      } else if (c == L'/') {
        type = kNodeEndTag;
        unterminated = L"end_tag";
        // The first ">" ends the tag, as quotes have no meaning in an end tag.
        for (int32_t j = i + 1; j < end; ++j) {
          if (t[j] == L'>') {
            stop = j + 1;
            break;
          }
        }
      } else if (c == L'?') {
        type = kNodeProcessingInstruction;
        unterminated = L"processing_instruction";
        stop = FindTerminator(t, end, next + 2, next + 1, L'?', 0);
      } else if (c == L'!') {
        const int32_t k = next + 2;
        if (k >= end) {
          stop = -1;
        } else if (t[k] == L'-') {
          if (k + 1 >= end) {
            stop = -1;
          } else if (t[k + 1] == L'-') {
            type = kNodeComment;
            unterminated = L"comment";
            // The search allows the two opening dashes to close the comment as well, so "<!-->" is
            // complete.
            stop = FindTerminator(t, end, next + 4, next + 2, L'-', L'-');
          } else {
            AddNodeFault(node, L"comment_tag_syntax", next);
            type = kNodeMalformed;
            stop = FinishMalformed(t, end, k + 1, node);
          }
        } else if (t[k] == L'[') {
          if (k + 1 >= end) {
            stop = -1;
          } else if (t[k + 1] == L'C') {
            type = kNodeCData;
            unterminated = L"cdata_section";
            stop = FindTerminator(t, end, next + 4, next + 2, L']', L']');
          } else {
            AddNodeFault(node, L"cdata_section_syntax", next);
            type = kNodeMalformed;
            stop = FinishMalformed(t, end, k + 1, node);
          }
        } else if (t[k] == L'D') {
          type = kNodeDocType;
          unterminated = L"document_type";
          // The scan may change type to malformed, which is why type is passed by reference.
          stop = ScanDocType(t, end, k + 1, node, type);
        } else {
          AddNodeFault(node, L"exclamation_tag_syntax", next);
          type = kNodeMalformed;
          stop = FinishMalformed(t, end, k, node);
        }
      } else {
        AddNodeFault(node, L"first_tag_syntax", next);
        type = kNodeMalformed;
        stop = FinishMalformed(t, end, i, node);
      }
    }
    // Unfinished markup takes the rest of the text with it, so the next call reports the end. In
    // "<a b" no element is made, and no_root_element follows in the log.
    if (stop < 0) {
      AddUnterminated(node, unterminated);
      type = kNodeMalformed;
      stop = end;
    }
    i = stop;
  }
  next = i;
  node.type = type;
  node.length = i - node.start;
  return type;
}

// ---- element parser ----

int32_t CXmlDocument::NewSlot() {
  if (static_cast<size_t>(usedSlots_) >= elements_.size()) {
    // Grows by half, and by at least one slot since 1 * 3 / 2 is still 1. The resize may move all
    // records, so a reference taken before NewSlot must not be used after it.
    elements_.resize(std::max<size_t>(static_cast<size_t>(usedSlots_) * 3 / 2, static_cast<size_t>(usedSlots_) + 1));
  }
  const int32_t index = usedSlots_++;
  elements_[static_cast<size_t>(index)] = XmlElementRecord{};
  return index;
}

// The children form a forward list that ends in 0, while previousSibling closes a circle from the
// first child to the last. Appending therefore takes no walk and no separate link to the last
// child.
void CXmlDocument::LinkLastChild(int32_t parent, int32_t child) {
  XmlElementRecord& p = elements_[static_cast<size_t>(parent)];
  XmlElementRecord& c = elements_[static_cast<size_t>(child)];
  c.parent = parent;
  c.nextSibling = 0;
  if (p.firstChild == 0) {
    p.firstChild = child;
    c.previousSibling = child;
    c.flags |= kElemFirstChild;
  } else {
    XmlElementRecord& first = elements_[static_cast<size_t>(p.firstChild)];
    // The old last child must be read before the first child's link is overwritten below.
    const int32_t last = first.previousSibling;
    elements_[static_cast<size_t>(last)].nextSibling = child;
    c.previousSibling = last;
    first.previousSibling = child;
    c.flags &= ~kElemFirstChild;
  }
}

// An element whose end tag is missing: it keeps only its start tag, and its children follow it as
// siblings, in order, under its parent.
void CXmlDocument::Unend(int32_t index, int32_t offset2) {
  const std::wstring name = XmlParserName(text_, elements_[static_cast<size_t>(index)].start,
                                          elements_[static_cast<size_t>(index)].startTagLength);
  AddEntry(L"unended_start_tag", L"tagname", &name, L"offset", elements_[static_cast<size_t>(index)].start, offset2);
  // Set directly and not through the log, so the verdict also holds when logging is off.
  elements_[0].flags |= kElemNotWellFormed;
  XmlElementRecord& e = elements_[static_cast<size_t>(index)];
  e.flags |= kElemUnended;
  e.endTagLength = 0;
  e.length = e.startTagLength;
  const int32_t first = e.firstChild;
  if (first == 0) return;
  e.firstChild = 0;
  const int32_t parent = e.parent;
  const int32_t last = elements_[static_cast<size_t>(first)].previousSibling;
  // This walk relies on the last child's nextSibling still being 0, so it must run before the list
  // is spliced into the parent's.
  for (int32_t c = first; c; c = elements_[static_cast<size_t>(c)].nextSibling) {
    elements_[static_cast<size_t>(c)].parent = parent;
  }
  // The unended element itself now stands before this child, so it is no longer first.
  elements_[static_cast<size_t>(first)].flags &= ~kElemFirstChild;
  const int32_t after = e.nextSibling;
  e.nextSibling = first;
  elements_[static_cast<size_t>(first)].previousSibling = index;
  elements_[static_cast<size_t>(last)].nextSibling = after;
  if (after) {
    elements_[static_cast<size_t>(after)].previousSibling = last;
  } else {
    // The element was its parent's last child: the circle now closes on the last moved child.
    elements_[static_cast<size_t>(elements_[static_cast<size_t>(parent)].firstChild)].previousSibling = last;
  }
}

// Builds the tree in one pass. The stack holds the elements whose end tag has not come yet, and
// inner is the element on top of it, or 0 for the document; new elements become its last child.
// Text, comments, declarations and CDATA leave no record.
int32_t CXmlDocument::ParseElements() {
  // Names are kept as positions, which stay valid because the text does not change during the
  // parse.
  struct Open {
    int32_t element;
    int32_t nameStart;
    int32_t nameLength;
  };
  std::vector<Open> open;
  open.reserve(7);
  int32_t inner = 0;
  int32_t first = 0;
  const wchar_t* t = text_.data();
  const int32_t end = static_cast<int32_t>(text_.size());
  int32_t next = 0;
  XmlNode node;
  for (;;) {
    const int32_t type = ParseNode(t, end, next, node);
    if (type == kNodeEnd) break;
    if (type == kNodeElement) {
      const int32_t index = NewSlot();
      XmlElementRecord& e = elements_[static_cast<size_t>(index)];
      e.start = node.start;
      e.startTagLength = node.length;
      // This is the final length for an empty element; for others it stands until the end tag
      // arrives.
      e.length = node.length;
      LinkLastChild(inner, index);
      if (!(node.flags & kNodeEmptyElement)) {
        int32_t n = node.start + 1;
        while (n < end && !IsXmlSpace(t[n]) && t[n] != L'/' && t[n] != L'>') ++n;
        open.push_back({index, node.start + 1, n - node.start - 1});
        inner = index;
      }
      if (!first) first = index;
    } else if (type == kNodeEndTag) {
      const int32_t nameStart = node.start + 2;
      int32_t n = nameStart;
      const int32_t stop = node.start + node.length;
      while (n < stop && !IsXmlSpace(t[n]) && t[n] != L'/' && t[n] != L'>') ++n;
      const int32_t nameLength = n - nameStart;
      // Searches from the innermost open element outwards, comparing case exactly. A start tag's
      // name has at least one character, so an end tag without a name matches nothing.
      int32_t match = static_cast<int32_t>(open.size()) - 1;
      for (; match >= 0; --match) {
        const Open& o = open[static_cast<size_t>(match)];
        if (o.nameLength == nameLength &&
            std::wmemcmp(t + o.nameStart, t + nameStart, static_cast<size_t>(nameLength)) == 0) {
          break;
        }
      }
      // A lone end tag changes neither the stack nor inner, so parsing goes on at the same level.
      if (match < 0) {
        const std::wstring name(t + nameStart, static_cast<size_t>(nameLength));
        AddEntry(L"lone_end_tag", L"tagname", &name, L"offset", node.start);
        elements_[0].flags |= kElemNotWellFormed;
        continue;
      }
      // Works from the inside out, so that children moved up by one step are moved on by the next.
      // In "<a><b><c><d/></a>", c first gives d to b, then b gives c and d to a, which results in
      // a(b~,c~,d).
      for (int32_t m = static_cast<int32_t>(open.size()) - 1; m > match; --m) {
        Unend(open[static_cast<size_t>(m)].element, node.start + 1);
      }
      const int32_t index = open[static_cast<size_t>(match)].element;
      XmlElementRecord& e = elements_[static_cast<size_t>(index)];
      e.length = stop - e.start;
      e.endTagLength = node.length;
      open.resize(static_cast<size_t>(match));
      // The parent of an open element is the next one down on the stack, or the document, so inner
      // matches the top again.
      inner = e.parent;
    } else if (type == kNodeMalformed) {
      elements_[0].flags |= kElemNotWellFormed;
      if (logging_) CXmlResultLog::AddAll(resultLog, node.result);
    }
  }
  // What is still open at the end of the text is unended, the root element included.
  for (int32_t m = static_cast<int32_t>(open.size()) - 1; m >= 0; --m) {
    Unend(open[static_cast<size_t>(m)].element, end);
  }
  // This is 0 when the text holds no element, which Parse takes as a missing root.
  return first;
}
