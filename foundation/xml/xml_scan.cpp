/*
 * Cuts a stretch of markup into tokens and looks up one attribute in it by name. The XmlToken
 * holds the whole state of a scan: each NextXmlToken call resumes at next, so a copied token can
 * look ahead without moving the original. ScanXmlAttributes steps over the tag name, then reads
 * name, "=" and value in turn. A token's right is inclusive, while the ends in XmlAttributeHit are
 * one past the last character.
 */
#include "foundation/xml/xml_scan.h"

#include <cwchar>

#include "foundation/xml/xml_result_log.h"

int32_t XmlTokenEnd(const wchar_t* t, int32_t i, int32_t end) {
  while (i < end && !IsXmlSpace(t[i]) && !IsXmlTokenDelimiter(t[i])) ++i;
  return i;
}

bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

bool NextXmlToken(XmlToken& tok, bool value) {
  const wchar_t* t = tok.text;
  int32_t i = tok.next;
  tok.spaceOffset = i;
  while (i < tok.end && IsXmlSpace(t[i])) ++i;
  tok.spaceLength = i - tok.spaceOffset;
  tok.flags &= ~CXmlDocument::kTokenQuoted;
  if (i >= tok.end) {
    // An empty token has right one below left, so XmlTokenLength gives 0.
    tok.left = i;
    tok.right = i - 1;
    tok.next = i;
    return false;
  }
  const wchar_t c = t[i];
  if (value && (c == L'"' || c == L'\'')) {
    // Only the quote character that opened the value closes it; without one the value runs to the
    // end of the stretch.
    int32_t j = i + 1;
    while (j < tok.end && t[j] != c) ++j;
    tok.left = i + 1;
    tok.right = j - 1;
    tok.next = j < tok.end ? j + 1 : tok.end;
    tok.flags |= CXmlDocument::kTokenQuoted;
    return true;
  }
  int32_t j = i;
  if (value) {
    while (j < tok.end && !IsXmlSpace(t[j]) && t[j] != L'>') ++j;
  } else {
    j = XmlTokenEnd(t, i, tok.end);
    // Taking one character keeps next moving; otherwise a loop over the tokens would stay here.
    if (j == i) j = i + 1;  // a delimiter on its own
  }
  tok.left = i;
  tok.right = j - 1;
  tok.next = j;
  return true;
}

XmlAttributeHit ScanXmlAttributes(const wchar_t* t, int32_t begin, int32_t end, std::wstring_view name, bool ignoreCase,
                                  bool stopAtHit) {
  XmlAttributeHit hit;
  XmlToken tok;
  tok.text = t;
  tok.end = end;
  tok.next = begin;
  // The tag name (or the instruction's target) comes first, unless the tag starts with a delimiter. It
  // ends where the element parser ends it (XmlParserName), not at the tokens' own delimiters: "<a='/>"
  // is an element named "a='", and an attribute added after a shorter name would rename it.
  if (begin < end && !IsXmlSpace(t[begin]) && !IsXmlTokenDelimiter(t[begin])) tok.next = XmlParserNameEnd(t, begin, end);
  hit.lastTokenEnd = tok.next;
  while (NextXmlToken(tok)) {
    const int32_t ns = tok.left;
    const int32_t ne = tok.right + 1;
    if (ne - ns == 1 && IsXmlTokenDelimiter(t[ns])) continue;  // a stray "/", "?" or quote
    bool hasValue = false;
    int32_t vs = 0, ve = 0, rs = 0, re = 0;
    // Looks ahead on a copy: in "a b c" the token after b is no "=", so tok stays put and c is
    // read as an attribute of its own.
    XmlToken peek = tok;
    if (NextXmlToken(peek) && XmlTokenLength(peek) == 1 && t[peek.left] == L'=') {
      hasValue = true;
      XmlToken v = peek;
      NextXmlToken(v, true);
      vs = v.left;
      ve = v.right + 1;
      // For "a b='1'" scanned from 0 the value is [6, 7) and the raw value [5, 8).
      rs = (v.flags & CXmlDocument::kTokenQuoted) ? vs - 1 : vs;
      re = v.next;
      tok = v;
    }
    hit.lastTokenEnd = hasValue ? re : ne;
    const std::wstring_view found(t + ns, static_cast<size_t>(ne - ns));
    if (!hit.found && (ignoreCase ? EqualsAsciiNoCase(found, name) : found == name)) {
      hit.found = true;
      hit.hasValue = hasValue;
      hit.nameStart = ns;
      hit.nameEnd = ne;
      hit.valueStart = vs;
      hit.valueEnd = ve;
      hit.rawStart = rs;
      hit.rawEnd = re;
      if (stopAtHit) break;
    }
  }
  return hit;
}
