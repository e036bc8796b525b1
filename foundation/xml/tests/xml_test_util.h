/*
 * Walks the element records from slot 0, the document, down through firstChild and along
 * nextSibling, where index 0 ends a chain. ShapeOf reduces the tree to names, so a test can
 * compare structure without positions. PositionsSound holds one tree against its own text and
 * against the rules for its links, while SameAsReparse holds it against a second tree built from
 * the same text. Both checks stop at the first difference and return a message that names the
 * place. The document under test is not changed.
 */
#pragma once
// Helpers for the XML tests: the element tree as a short text, and checks that positions are sound.
#include <gtest/gtest.h>

#include <string>

#include "foundation/xml/xml_document.h"

namespace xml_test {

inline std::wstring NameOf(const CXmlDocument& doc, int32_t i) {
  const XmlElementRecord& e = doc.Element(i);
  const std::wstring& t = doc.GetDoc();
  // The name is not stored in the record but read from the text, starting after the "<" and ending
  // at whitespace, a slash or ">".
  size_t j = static_cast<size_t>(e.start) + 1;
  while (j < t.size() && t[j] != L' ' && t[j] != L'/' && t[j] != L'>' && t[j] != L'\r' && t[j] != L'\n' &&
         t[j] != L'\t') {
    ++j;
  }
  return t.substr(static_cast<size_t>(e.start) + 1, j - static_cast<size_t>(e.start) - 1);
}

// "a(b~,c)": names with their children; "~" marks an unended element.
inline std::wstring ShapeOf(const CXmlDocument& doc, int32_t parent = 0) {
  std::wstring out;
  // Slot 0 is the document and can be nobody's child, so index 0 is free to mean the end of the
  // list.
  for (int32_t c = doc.Element(parent).firstChild; c; c = doc.Element(c).nextSibling) {
    if (!out.empty()) out += L",";
    out += NameOf(doc, c);
    if (doc.Element(c).flags & CXmlDocument::kElemUnended) out += L"~";
    if (doc.Element(c).firstChild) out += L"(" + ShapeOf(doc, c) + L")";
  }
  return out;
}

// Every linked element lies inside the text and inside its parent; links agree with each other.
inline ::testing::AssertionResult PositionsSound(const CXmlDocument& doc, int32_t parent = 0, int depth = 0) {
  const int32_t size = static_cast<int32_t>(doc.GetDoc().size());
  if (parent == 0 && doc.Element(0).length != size && size != 0) {
    return ::testing::AssertionFailure() << "document slot length " << doc.Element(0).length << " != " << size;
  }
  // Parent links that run in a circle would recurse without end; the depth limit turns that into a
  // failure.
  if (depth > 10000) return ::testing::AssertionFailure() << "cycle";
  const XmlElementRecord& p = doc.Element(parent);
  int32_t previous = 0, last = 0, count = 0;
  for (int32_t c = p.firstChild; c; c = doc.Element(c).nextSibling) {
    // There cannot be more children than slots in use, so a higher count means that the chain
    // loops.
    if (++count > doc.UsedSlots()) return ::testing::AssertionFailure() << "sibling cycle";
    const XmlElementRecord& e = doc.Element(c);
    if (e.parent != parent) return ::testing::AssertionFailure() << "parent link of " << c;
    // The end tag length may be 0, for an empty or unended element, but a start tag has at least
    // one character. Both tags together must fit into the length.
    if (e.start < 0 || e.length < e.startTagLength || e.startTagLength < 1 || e.endTagLength < 0 ||
        e.start + e.length > size || e.startTagLength + e.endTagLength > e.length) {
      return ::testing::AssertionFailure() << "element " << c << " out of the text";
    }
    if (doc.GetDoc()[static_cast<size_t>(e.start)] != L'<') return ::testing::AssertionFailure() << "no < at " << c;
    // A child must lie between its parent's tags. For "<a><b/></a>", a has length 11 with tags of
    // 3 and 4, so b must fit into 3 to 7, which it fills exactly. The document slot has no tags
    // and is left out.
    if (parent != 0 && (e.start < p.start + p.startTagLength || e.start + e.length > p.start + p.length - p.endTagLength)) {
      return ::testing::AssertionFailure() << "element " << c << " outside its parent";
    }
    // Siblings may touch but not overlap.
    if (previous && doc.Element(previous).start + doc.Element(previous).length > e.start) {
      return ::testing::AssertionFailure() << "element " << c << " overlaps its previous sibling";
    }
    // The first child is left out here because its link leads to the last child, which is known
    // after the loop.
    if (previous && e.previousSibling != previous) return ::testing::AssertionFailure() << "previous link of " << c;
    if (((e.flags & CXmlDocument::kElemFirstChild) != 0) != (c == p.firstChild)) {
      return ::testing::AssertionFailure() << "first-child flag of " << c;
    }
    auto inner = PositionsSound(doc, c, depth + 1);
    if (!inner) return inner;
    previous = c;
    last = c;
  }
  // An only child must therefore point to itself.
  if (p.firstChild && doc.Element(p.firstChild).previousSibling != last) {
    return ::testing::AssertionFailure() << "circle of " << parent << " does not close on its last child";
  }
  return ::testing::AssertionSuccess();
}

// The tree of doc equals the tree a fresh parse of its text builds, position for position.
inline ::testing::AssertionResult SameAsReparse(const CXmlDocument& doc) {
  CXmlDocument fresh(doc.GetDoc());
  struct Walk {
    // A static function of a local struct can call itself by name, which the recursion needs.
    static ::testing::AssertionResult Run(const CXmlDocument& a, int32_t pa, const CXmlDocument& b, int32_t pb) {
      int32_t ca = a.Element(pa).firstChild, cb = b.Element(pb).firstChild;
      for (; ca && cb; ca = a.Element(ca).nextSibling, cb = b.Element(cb).nextSibling) {
        const XmlElementRecord& x = a.Element(ca);
        const XmlElementRecord& y = b.Element(cb);
        // A difference in any other flag passes. Slot numbers are not compared either, since edits
        // and a fresh parse may hand out slots in a different order.
        const uint32_t mask = CXmlDocument::kElemUnended | CXmlDocument::kElemFirstChild;
        if (x.start != y.start || x.length != y.length || x.startTagLength != y.startTagLength ||
            x.endTagLength != y.endTagLength || (x.flags & mask) != (y.flags & mask)) {
          return ::testing::AssertionFailure() << "element at " << y.start << " differs: edited (" << x.start << ","
                                               << x.length << "," << x.startTagLength << "," << x.endTagLength
                                               << ") parsed (" << y.start << "," << y.length << ","
                                               << y.startTagLength << "," << y.endTagLength << ")";
        }
        auto inner = Run(a, ca, b, cb);
        if (!inner) return inner;
      }
      // The loop stops when either list ends, so an index left over on one side means extra
      // children there.
      if (ca || cb) return ::testing::AssertionFailure() << "child count differs under " << pa;
      return ::testing::AssertionSuccess();
    }
  };
  return Walk::Run(doc, 0, fresh, 0);
}

}  // namespace xml_test
