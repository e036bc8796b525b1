/*
 * Builds and takes apart length-prefixed messages whose header stays in clear while the body is
 * enciphered. BuildFrame writes the header and enciphers what follows, ReadFrame undoes this for
 * as much as has arrived, and IsFrameComplete looks at the header alone, so it needs no key.
 */
#include "core/netjobs/frame.h"

#include <algorithm>
#include <utility>

#include "foundation/config/config_db.h"

std::string GetServiceKey() {
  std::string key;
  if (CConfigDb::Exists()) key = CConfigDb::Instance()->GetMainValue(kServiceKeySetting);
  return key.empty() ? std::string(kDefaultServiceKey) : key;
}

void EncipherFrameBody(char* bytes, size_t length, const std::string& key) {
  if (bytes == nullptr || length == 0 || key.empty()) return;
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  unsigned j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[static_cast<size_t>(i) % key.size()])) & 255;
    std::swap(s[i], s[j]);
  }
  unsigned a = 0;
  unsigned b = 0;
  // The keystream byte for position k depends only on the key and on k, so a body that was cut
  // short still deciphers correctly up to the cut.
  for (size_t k = 0; k < length; ++k) {
    a = (a + 1) & 255;
    b = (b + s[a]) & 255;
    std::swap(s[a], s[b]);
    bytes[k] = static_cast<char>(static_cast<unsigned char>(bytes[k]) ^ s[(s[a] + s[b]) & 255]);
  }
}

void EncipherFrameBody(char* bytes, size_t length) { EncipherFrameBody(bytes, length, GetServiceKey()); }

std::string BuildFrame(const std::string& text, const std::string& key) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string frame(4 + text.size(), '\0');
  frame[0] = static_cast<char>((n >> 24) & 255);
  frame[1] = static_cast<char>((n >> 16) & 255);
  frame[2] = static_cast<char>((n >> 8) & 255);
  frame[3] = static_cast<char>(n & 255);
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  EncipherFrameBody(frame.data() + 4, text.size(), key);
  return frame;
}

namespace {
uint32_t ReadHeader(const char* data) {
  // Read as unsigned: where plain char is signed, a byte above 127 would widen to a negative value
  // and spoil the higher bits.
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
}  // namespace

std::optional<FrameView> ReadFrame(const char* data, size_t length, const std::string& key) {
  if (data == nullptr || length < 4) return std::nullopt;
  FrameView view;
  view.announced = ReadHeader(data);
  const size_t arrived = length - 4;
  // With the first 100 bytes of a frame announcing 301, 96 are taken and whole is false. Bytes
  // beyond the announced body are ignored.
  const size_t take = std::min<size_t>(arrived, view.announced);
  view.body.assign(data + 4, take);
  view.whole = take == view.announced;
  EncipherFrameBody(view.body.data(), view.body.size(), key);
  return view;
}

bool IsFrameComplete(const char* data, size_t length) {
  if (data == nullptr || length < 4) return false;
  // Adding 4 to the header instead would wrap: 0xffffffff would become 3 and count as complete.
  return length - 4 >= ReadHeader(data);
}
