#pragma once
// Code pages by name and the conversion of a file's bytes to wide text. The names are the system's own
// alias table of Windows code-page numbers; the conversion runs through the C library's iconv.
#include <cstdint>
#include <string>

// 0 for an empty name (the ANSI code page, UTF-8 here), 65005 for a name starting with "UTF-32" exactly,
// the table's code page for a known name (ASCII letters folded), -1 otherwise.
int32_t GetCodePageFromName(const std::wstring& name);

// One conversion of source bytes to wide text; called once without a buffer to measure (resultLength),
// then with a buffer of at least that capacity.
struct TextEncoding {
  std::wstring target;
  std::wstring source;  // encoding name of the bytes; empty = the ANSI code page
  const char* from = nullptr;
  int32_t fromLength = 0;
  int32_t resultLength = 0;

  // Converts towards target ("UTF-16": wide text); out may be null to measure. A code page that cannot
  // be converted from gives a result length of 0. Invalid sequences become U+FFFD.
  bool Convert(wchar_t* out, const wchar_t* targetName);
};
