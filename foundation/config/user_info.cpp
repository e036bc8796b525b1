/*
 * Scrambles text by adding one key digit to each byte, modulo 256, and writing the sum as two
 * hexadecimal digits; decoding subtracts the same digits. Both directions normalise the key first,
 * which is what lets Digit index it without a check.
 */
#include "foundation/config/user_info.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kKeyDigits = 20;

int Digit(const std::string& key, size_t position) { return key[position % kKeyDigits] - '0'; }

// Expects the lower-case digits that "%02x" writes: 'f' is 102 - 87 = 15.
int HexValue(unsigned char c) { return c >= 'a' ? c - 87 : c - 48; }

}  // namespace

std::string NormalizeStoredPasswordKey(const std::string& key) {
  if (key.size() != kKeyDigits) return kDefaultStoredPasswordKey;
  for (char c : key) {
    if (c < '0' || c > '9') return kDefaultStoredPasswordKey;
  }
  return key;
}

std::string EncodeStoredPassword(const char* text, const std::string& key) {
  const std::string k = NormalizeStoredPasswordKey(key);
  std::string out;
  if (text == nullptr) return out;
  const size_t n = strlen(text);
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = (static_cast<unsigned char>(text[i]) + Digit(k, i)) % 256;
    // Two digits and the terminator, which is not appended.
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", v);
    out.append(hex, 2);
  }
  return out;
}

std::string DecodeStoredPassword(const char* scrambled, const std::string& key) {
  const std::string k = NormalizeStoredPasswordKey(key);
  std::string out;
  if (scrambled == nullptr) return out;
  const size_t n = strlen(scrambled);
  // Runs over whole pairs only: seven characters give three bytes.
  for (size_t j = 0; 2 * j + 1 < n; ++j) {
    // The difference can be negative: "00" with key digit 9 is -9, kept as F7.
    const int v = 16 * HexValue(static_cast<unsigned char>(scrambled[2 * j])) +
                  HexValue(static_cast<unsigned char>(scrambled[2 * j + 1]));
    // The character rule gives any byte for any input; only the low eight bits are kept.
    out.push_back(static_cast<char>(static_cast<unsigned char>((v - Digit(k, j)) & 0xFF)));
  }
  return out;
}
