#pragma once
// The four text crossings of the system. Wide text is UTF-32 here; the "ANSI" code page is UTF-8.
// Each conversion stops at an embedded NUL and never fails.
//
// The ANSI pair is the crossing to native names (paths, program arguments, the log file). A Linux file
// name is bytes and need not be UTF-8, so that pair is lossless: each byte of an invalid sequence becomes
// one value of the byte-escape range U+DC80..U+DCFF (a lone surrogate, never a character of valid text)
// on the way in and the same byte again on the way out, so a path read from the system names the same
// file when it goes back. The UTF-8 pair is for the wire and the databases: invalid input becomes U+FFFD
// there, and so does a byte-escape value, since a peer must receive valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

constexpr char32_t kByteEscapeFirst = 0xDC80;
constexpr char32_t kByteEscapeLast = 0xDCFF;

std::string WideToAnsi(std::wstring text);
std::wstring AnsiToWide(std::string_view text);
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring text);

// True when WideToAnsi gives back exactly what the text says: no NUL, and no value outside Unicode or in
// the surrogate range other than byte escapes.
bool IsExactNativeText(const std::wstring& text);

// Zero-filled scratch buffers; data is null when the allocation failed ("out of memory." is reported).
class CByteBuffer {
 public:
  explicit CByteBuffer(int32_t size);
  ~CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  int32_t size = 0;
  int32_t used = 0;
  char* data = nullptr;
};

class CWideBuffer {
 public:
  explicit CWideBuffer(int32_t length);
  ~CWideBuffer();
  CWideBuffer(const CWideBuffer&) = delete;
  CWideBuffer& operator=(const CWideBuffer&) = delete;

  int32_t size = 0;
  int32_t used = 0;
  wchar_t* data = nullptr;
};

// Length of the longest prefix of text[0, limit) that ends on a UTF-8 character boundary.
size_t Utf8BoundaryAtOrBefore(const char* text, size_t limit);
