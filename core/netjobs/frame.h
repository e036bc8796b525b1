#pragma once
// The framed protocol of the service's TCP sites: each message is a 4-byte big-endian body length and a
// body enciphered with RC4 under the service key, one message per connection and direction. Every
// message gets a fresh cipher state, so the same routine enciphers and deciphers, and callers on
// different threads never share state.
//
// The key is a setting ("servicekey"); its default is the key the service has always used, so that
// clients and service keep speaking without it being set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

constexpr char kDefaultServiceKey[] = "plumketch";
constexpr char kServiceKeySetting[] = "servicekey";

// The configured service key, or the default when the setting is empty.
std::string GetServiceKey();

// RC4 in place with a fresh state from key (the service key when none is given).
void EncipherFrameBody(char* bytes, size_t length, const std::string& key);
void EncipherFrameBody(char* bytes, size_t length);

// Header plus enciphered text, built to its exact size.
std::string BuildFrame(const std::string& text, const std::string& key);

// What one read of a framed answer holds.
struct FrameView {
  uint32_t announced = 0;  // n of the header
  std::string body;        // deciphered body bytes that arrived, at most n
  bool whole = false;      // all n bytes arrived
};
// Nothing when fewer than 4 bytes arrived. The body is sized from what arrived, never from the header.
std::optional<FrameView> ReadFrame(const char* data, size_t length, const std::string& key);

// True once the bytes hold a header and the whole body it announces.
bool IsFrameComplete(const char* data, size_t length);
