/*
 * Copies the text in one pass from left to right and appends arguments straight to the output, so
 * inserted characters are never scanned again. With the single argument "a", "%s %s" becomes "a
 * %s".
 */
#include "app/update_check/text_format.h"

std::wstring FillTextPlaceholders(const std::wstring& text, const std::vector<std::wstring>& arguments) {
  std::wstring out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'%' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    size_t length = 0;  // of the placeholder after '%'
    if (text[i + 1] == L's' || text[i + 1] == L'S') length = 1;
    else if (text[i + 1] == L'l' && i + 2 < text.size() && text[i + 2] == L's') length = 2;
    if (text[i + 1] == L'%') {
      out.push_back(L'%');
      ++i;
    } else if (length > 0 && next < arguments.size()) {
      out += arguments[next++];
      i += length;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}
