#pragma once
// Files stored enciphered at rest (--file-crypt): oxcp enciphers on the way up and deciphers on the way
// down, so the endpoint never holds the passphrase or a plaintext byte.
//
// Format, version 1 (all numbers big-endian):
//   header, 64 bytes: "OXFCRYPT", version u8 (1), kdf u8 (1: PBKDF2-HMAC-SHA256), iterations u32,
//                     chunk size u32, salt (16), check (16), zero padding
//   then the chunks:  AES-128-GCM of each chunk-size piece of the file (the last may be shorter, an empty
//                     file has one empty chunk) followed by its 16-byte tag
// The key comes from the passphrase and the salt; check is the start of HMAC-SHA256(key, "oxfc check"),
// so a wrong passphrase is told apart from a damaged file. Chunk i's nonce is 4 zero bytes and i; its
// associated data is the header and a byte that is 1 on the last chunk only, so chunks can be neither
// moved, dropped nor cut off at the end without the file failing.
#include <cstdint>
#include <string>

namespace oxtpwire {

constexpr size_t kCryptHeaderSize = 64;
constexpr size_t kCryptChunk = 64 * 1024;
constexpr uint32_t kCryptIterations = 100000;

// The stored size of a file of plainSize bytes.
uint64_t CryptStoredSize(uint64_t plainSize);

class FileSealer {
 public:
  // False when the key cannot be derived.
  bool Start(const std::string& passphrase, std::string* header);
  // Seals the next chunk (kCryptChunk bytes unless last).
  bool SealChunk(const std::string& plain, bool last, std::string* out);
  ~FileSealer();

 private:
  unsigned char key_[16] = {};
  std::string header_;
  uint64_t index_ = 0;
};

class FileOpener {
 public:
  enum Result { kOk, kNeedMore, kBadPassphrase, kDamaged };
  explicit FileOpener(uint64_t storedSize) : stored_(storedSize) {}
  ~FileOpener();
  // Takes the next bytes of the stored file and appends what they open to out.
  Result Feed(const std::string& passphrase, const char* data, size_t length, std::string* out);
  // After the last byte: kOk when the whole file opened.
  Result Finish() const;

 private:
  Result OpenChunks(bool atEnd, std::string* out);
  const uint64_t stored_;
  uint64_t taken_ = 0;
  std::string pending_, header_;
  unsigned char key_[16] = {};
  bool keyed_ = false, done_ = false, failed_ = false;
  uint64_t index_ = 0;
  uint32_t chunk_ = 0;
};

}  // namespace oxtpwire
