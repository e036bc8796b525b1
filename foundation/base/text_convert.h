#pragma once
// The four text crossings of the system. Wide text is UTF-32 here; the "ANSI" code page is UTF-8.
// Each conversion stops at an embedded NUL and never fails: invalid input becomes U+FFFD.
#include <cstdint>
#include <string>

std::string WideToAnsi(std::wstring text);
std::wstring AnsiToWide(std::string text);
std::wstring Utf8ToWide(std::string text);
std::string WideToUtf8(std::wstring text);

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
