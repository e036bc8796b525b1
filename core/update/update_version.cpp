/*
 * Turns version texts into four numbers for ranking and tests the form of versions and digests.
 * The lenient reader accepts whatever it is given, while the strict tests only answer yes or no,
 * so a caller must ask them before it uses a text.
 */
#include "core/update/update_version.h"

#include <cctype>

#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"

std::array<int32_t, 4> ReadVersionText(const std::wstring& text) {
  std::array<int32_t, 4> parts{0, 0, 0, 0};
  const std::string narrow = WideToUtf8(text);
  size_t start = 0;
  // In "7.x.3" the last part ends at the text's end, 5, so start becomes 6 and the loop stops with
  // the fourth part still 0.
  for (size_t i = 0; i < parts.size() && start <= narrow.size(); ++i) {
    size_t dot = narrow.find('.', start);
    if (dot == std::string::npos) dot = narrow.size();
    parts[i] = LeadingInt(narrow.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool IsVersionGreater(const std::wstring& a, const std::wstring& b) { return ReadVersionText(a) > ReadVersionText(b); }

bool IsStrictVersionText(const std::wstring& text) {
  int parts = 0;
  int digits = 0;
  for (wchar_t c : text) {
    if (c == L'.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= L'0' && c <= L'9') {
      // Nine digits at most keep a part within int32_t.
      if (++digits > 9) return false;
    } else {
      return false;
    }
  }
  // parts counts dots, so the fourth number shows only in digits; "1.2.3." fails here with digits
  // at 0.
  return digits > 0 && parts == 3;
}

bool IsMd5Text(const std::string& text) {
  if (text.size() != 32) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

bool SameMd5(const std::string& a, const std::string& b) {
  // Two empty digests are equal as strings but must not match. Past this line both have 32
  // characters, so one index serves both.
  if (!IsMd5Text(a) || !IsMd5Text(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
