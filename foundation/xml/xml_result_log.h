#pragma once
// Entries of a document's result log: consecutive empty elements, each named by its token and carrying
// at most a text attribute, a number attribute and a second offset. The log stops growing at 1000
// characters.
#include <cstdint>
#include <string>

struct XmlResultEntry {
  const wchar_t* token = nullptr;
  const wchar_t* textName = nullptr;  // "type", "encoding", "msg" or "tagname"
  std::wstring text;
  const wchar_t* numberName = nullptr;  // "n", "count", "length" or "offset" (an offset of -1 is left out)
  int32_t number = 0;
  bool hasOffset2 = false;
  int32_t offset2 = 0;
  bool update = false;  // change the first entry of that token instead of adding one
};

class CXmlResultLog {
 public:
  static constexpr size_t kMaxLength = 1000;
  static void Add(std::wstring& log, const XmlResultEntry& entry);
  // Appends each entry of entries (a log text) to log while log is under its limit.
  static void AddAll(std::wstring& log, const std::wstring& entries);
};

// Whitespace of the tokenizer: tab, LF, CR and space.
inline bool IsXmlSpace(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }
// Characters that end a name token besides whitespace.
inline bool IsXmlTokenDelimiter(wchar_t c) {
  switch (c) {
    case L'!': case L'"': case L'\'': case L'/': case L';': case L'<': case L'=': case L'>': case L'?':
    case L'\\':
      return true;
    default:
      return false;
  }
}

// Where a tag name that starts at from ends, by the element parser's rule: at whitespace, "/" or ">".
// Every reader and editor of start tags uses this one rule.
inline int32_t XmlParserNameEnd(const wchar_t* text, int32_t from, int32_t end) {
  int32_t i = from;
  while (i < end && !IsXmlSpace(text[i]) && text[i] != L'/' && text[i] != L'>') ++i;
  return i;
}

// The name of a start tag as the element parser matches it with end tags.
inline std::wstring XmlParserName(const std::wstring& text, int32_t start, int32_t startTagLength) {
  const int32_t from = start + 1;
  const int32_t to = XmlParserNameEnd(text.data(), from, start + startTagLength);
  return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}
