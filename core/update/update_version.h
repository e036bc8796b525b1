#pragma once
// Version texts ("a.b.c.d") and setup digests as the update description carries them. The running
// version is read leniently, as it always was; a description's version names the local setup file, so
// it must be exactly four decimal numbers before it is used.
#include <array>
#include <cstdint>
#include <string>

// Four parts compared from the left as signed 32-bit numbers; a part that is not a number reads as 0,
// missing parts as 0 ("" is 0.0.0.0).
std::array<int32_t, 4> ReadVersionText(const std::wstring& text);
// True when a is a later version than b.
bool IsVersionGreater(const std::wstring& a, const std::wstring& b);
// Exactly four dot-separated decimal numbers of 1 to 9 digits each: nothing a file name could misuse.
bool IsStrictVersionText(const std::wstring& text);

// 32 hexadecimal digits, in either case.
bool IsMd5Text(const std::string& text);
// Digests compare without regard to case: the service may write them in capitals.
bool SameMd5(const std::string& a, const std::string& b);
