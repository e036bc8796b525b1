#pragma once
// Token and attribute scans over a stretch of a document's text (start tags and processing
// instructions), shared by the cursor's reading and editing and by the encoding detection.
#include <cstdint>
#include <string_view>

#include "foundation/xml/xml_document.h"

// Reads the next token from tok.next: whitespace is passed over and remembered (spaceOffset, spaceLength);
// a quoted value gives its inside with kTokenQuoted (next is after the closing quote); with value set, an
// unquoted value runs to whitespace or ">"; otherwise a name runs to whitespace or a delimiter, and a
// delimiter is a token of one character. False at the end of the stretch.
bool NextXmlToken(XmlToken& tok, bool value = false);

inline int32_t XmlTokenLength(const XmlToken& tok) { return tok.right - tok.left + 1; }

// What an attribute scan of a tag found.
struct XmlAttributeHit {
  bool found = false;
  bool hasValue = false;
  int32_t nameStart = 0, nameEnd = 0;
  int32_t valueStart = 0, valueEnd = 0;  // the value without its quotes
  int32_t rawStart = 0, rawEnd = 0;      // the value with its quotes
  int32_t lastTokenEnd = 0;              // end of the tag name or of the last attribute
};

// Scans the attributes of the tag in [begin, end): begin is right after "<" (or "<?"), end before the
// tag's closing ">" (or "?>"). The first attribute of that name counts; ignoreCase folds ASCII letters.
// A reader stops there (stopAtHit); lastTokenEnd, which an edit needs, then stays short of the tag's end.
XmlAttributeHit ScanXmlAttributes(const wchar_t* text, int32_t begin, int32_t end, std::wstring_view name,
                                  bool ignoreCase = false, bool stopAtHit = false);

// End of the name token that starts at i.
int32_t XmlTokenEnd(const wchar_t* text, int32_t i, int32_t end);

bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b);
