/*
 * Converts between UTF-32 wide text and UTF-8 through one encoder and one decoder. A flag selects
 * what happens to invalid input: it is either carried through as byte escapes or replaced by
 * U+FFFD. The four public conversions are these two functions with the flag fixed, so a pair must
 * use the same flag in both directions to be lossless. The rest finds character boundaries in cut
 * text and allocates scratch buffers that report failure through a null pointer.
 */
#include "foundation/base/text_convert.h"

#include <cstring>
#include <new>

#include "platform/os/debug_output.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks the sequence length by value and spreads the bits six at a time: U+20AC is below 0x10000
// and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values beyond Unicode have no valid UTF-8 form. Byte escapes lie in the
  // surrogate range, so they end up here too when the caller did not ask for escapes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsByteEscape(char32_t c) { return c >= kByteEscapeFirst && c <= kByteEscapeLast; }

// escapes: a value of the byte-escape range stands for the byte it was made from.
std::string EncodeUtf8(const std::wstring& text, bool escapes) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    if (wc == L'\0') break;
    // Goes through uint32_t because wchar_t may be signed; a negative value becomes a huge one and
    // is replaced.
    const auto c = static_cast<char32_t>(static_cast<uint32_t>(wc));
    if (escapes && IsByteEscape(c)) {
      // U+DCE9 is 0x69 above the start of the range, which gives back the byte 0xE9.
      out.push_back(static_cast<char>(c - kByteEscapeFirst + 0x80));
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

// Decodes with one U+FFFD for each maximal invalid subpart, as the Unicode standard recommends; with
// escapes, every byte of an invalid subpart becomes the byte-escape value of that byte instead.
std::wstring DecodeUtf8(std::string_view text, bool escapes) {
  std::wstring out;
  // An empty view may hold a null pointer, which must not reach strnlen.
  if (text.empty()) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = strnlen(text.data(), text.size());
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      // A run of ASCII at once: a listing or a document is mostly that.
      size_t end = i + 1;
      while (end < n && s[end] < 0x80) ++end;
      const size_t at = out.size();
      out.resize(at + (end - i));
      wchar_t* to = out.data() + at;
      for (; i < end; ++i) *to++ = static_cast<wchar_t>(s[i]);
      continue;
    }
    int len = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms; they fall to the last
    // branch, as do stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
      // Narrowing the second byte rejects bad values before they are decoded: E0 and F0 would
      // otherwise allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(static_cast<wchar_t>(escapes ? kByteEscapeFirst + (b - 0x80) : kReplacement));
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char lo_k = k == 1 ? lo : 0x80;
      const unsigned char hi_k = k == 1 ? hi : 0xBF;
      // The offending byte is not consumed, since it may start a character of its own. In E2 82 41
      // the loop stops at 41, so the first two bytes are invalid and 41 is decoded next as A.
      if (j >= n || s[j] < lo_k || s[j] > hi_k) {
        ok = false;
        break;
      }
      // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (s[j] & 0x3F);
    }
    if (ok) {
      out.push_back(static_cast<wchar_t>(c));
    } else if (escapes) {
      // Bytes from i up to j are all 0x80 or above, so the result stays within the escape range:
      // E2 82 becomes U+DCE2 U+DC82.
      for (size_t k = i; k < j; ++k) out.push_back(static_cast<wchar_t>(kByteEscapeFirst + (s[k] - 0x80)));
    } else {
      out.push_back(static_cast<wchar_t>(kReplacement));
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string WideToAnsi(std::wstring text) { return EncodeUtf8(text, true); }
std::wstring AnsiToWide(std::string_view text) { return DecodeUtf8(text, true); }
std::wstring Utf8ToWide(std::string_view text) { return DecodeUtf8(text, false); }
std::string WideToUtf8(std::wstring text) { return EncodeUtf8(text, false); }

bool IsExactNativeText(const std::wstring& text) {
  for (wchar_t wc : text) {
    const auto c = static_cast<char32_t>(static_cast<uint32_t>(wc));
    if (c == 0 || c > 0x10FFFF || ((c >= 0xD800 && c <= 0xDFFF) && !IsByteEscape(c))) return false;
  }
  return true;
}

// The bytes 61 E2 82 AC with limit 3 end inside a three-byte character: the lead is at 1, only two
// of its bytes fit, and the result is 1. With limit 4 the character is whole and the result is 4.
size_t Utf8BoundaryAtOrBefore(const char* text, size_t limit) {
  size_t end = limit;
  // Step back over continuation bytes, then check whether the character that starts there is whole.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && end - start < 3) --start;
  // No lead byte precedes the limit, so there is nothing to cut back to and the limit stands.
  if (start == 0) return end;
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  size_t need = 1;
  if (lead >= 0xF0) need = 4;
  else if (lead >= 0xE0) need = 3;
  else if (lead >= 0xC0) need = 2;
  if (lead >= 0xC0 && (end - (start - 1)) < need) return start - 1;
  return end;
}

// A negative length counts as zero. The size is set only after the allocation succeeded, so a
// failed buffer has null data and size 0.
CByteBuffer::CByteBuffer(int32_t n) {
  if (n < 0) n = 0;
  data = new (std::nothrow) char[static_cast<size_t>(n)]();
  if (data == nullptr && n > 0) {
    platform::OutputDebugString(std::string_view("out of memory."));
    return;
  }
  size = n;
}

CByteBuffer::~CByteBuffer() {
  delete[] data;
  data = nullptr;
}

CWideBuffer::CWideBuffer(int32_t n) {
  if (n < 0) n = 0;
  // Widened before doubling, as the product can overflow int32_t: 0x3FFFFFFF passes and 0x40000000
  // is refused.
  if (static_cast<uint64_t>(n) * 2u > 0x7FFFFFFFull) {  // the byte size must fit a 32-bit count
    platform::OutputDebugString(std::string_view("out of memory."));
    return;
  }
  data = new (std::nothrow) wchar_t[static_cast<size_t>(n)]();
  if (data == nullptr && n > 0) {
    platform::OutputDebugString(std::string_view("out of memory."));
    return;
  }
  size = n;
}

CWideBuffer::~CWideBuffer() {
  delete[] data;
  data = nullptr;
}
