#pragma once
// Reads values of an INI file by the rules of the Windows profile functions, which "Host.ini" was written
// for: section and key names compared without regard to ASCII case, the first section and key of a name
// win, blanks around names and values ignored, one pair of enclosing quotes stripped, ";" lines are
// comments, a value is cut to the caller's buffer (size - 1 bytes).
#include <cstddef>
#include <cstdint>
#include <string>

// The value, or def when the file, section or key is missing; either is cut to bufferSize - 1 bytes.
std::string ReadProfileString(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& def, size_t bufferSize);

// The value's leading decimal number (an optional sign, then digits; 0 when there are none), or def
// when the key is missing or its value is empty.
int32_t ReadProfileInt(const std::string& file, const std::string& section, const std::string& key, int32_t def);
