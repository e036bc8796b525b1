/*
 * Decodes Base64 text and runs AES-256-CBC through OpenSSL behind two exported calls. The bytes
 * Ferrule_501 produces are what Ferrule_505 takes to decipher: an IV with the ciphertext right
 * behind it. The mode chooses between Decipher and Encipher, and nothing is kept from one call to
 * the next.
 */
#include "outside/ferrule/ferrule.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

constexpr int kIvSize = 16;
constexpr int kKeySize = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int32_t Decipher(const unsigned char* key, const unsigned char* data, int32_t length, unsigned char* out,
                 int32_t capacity) {
  // Padding makes even an empty text one block long, so 32 bytes is the shortest input; 33 is
  // refused because 17 is not a whole number of blocks.
  if (length < kIvSize + 16 || (length - kIvSize) % 16 != 0) return -1;
  const int body = length - kIvSize;
  // The clear text is never longer than the ciphertext; one more byte for the zero.
  auto scratch = std::make_unique<unsigned char[]>(static_cast<size_t>(body) + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, data) != 1) return -1;
  int n = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), scratch.get(), &n, data + kIvSize, body) != 1) return -1;
  // The padding is checked only here, so a wrong key usually fails at this point; the clear bytes
  // went to scratch, so out is still untouched.
  if (EVP_DecryptFinal_ex(ctx.get(), scratch.get() + n, &tail) != 1) return -1;
  const int clear = n + tail;
  // The zero counts too: 40 clear bytes need a capacity of 41.
  if (clear + 1 > capacity) return -1;
  std::memcpy(out, scratch.get(), static_cast<size_t>(clear));
  out[clear] = 0;
  return clear;
}

int32_t Encipher(const unsigned char* key, const unsigned char* data, int32_t length, unsigned char* out,
                 int32_t capacity) {
  // Padding adds 1 to 16 bytes: 5 bytes of text need 16 + 16 = 32, but 16 bytes need 16 + 32 = 48.
  const int needed = kIvSize + (length / 16 + 1) * 16;
  if (needed > capacity) return -1;
  if (RAND_bytes(out, kIvSize) != 1) return -1;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, out) != 1) return -1;
  int n = 0;
  int tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), out + kIvSize, &n, data, length) != 1) return -1;
  if (EVP_EncryptFinal_ex(ctx.get(), out + kIvSize + n, &tail) != 1) return -1;
  return kIvSize + n + tail;
}

}  // namespace

FERRULE_API int32_t Ferrule_501(const char* text, int32_t length, unsigned char* out, int32_t* outLength) {
  if (text == nullptr || out == nullptr || outLength == nullptr || length < 0 || *outLength < 0) return -1;
  if (length % 4 != 0) return -1;
  // Decoded bytes are at most 3 per 4 characters (the decoder also writes the padding's zeros).
  if (length / 4 * 3 > *outLength) return -1;
  // Settled before the padding check below, which reads text[length - 1].
  if (length == 0) {
    *outLength = 0;
    return 0;
  }
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), length);
  if (n < 0) return -1;
  // EVP_DecodeBlock counts a padded group as three bytes, so each '=' is taken off: "QUI=" gives 3
  // - 1 = 2.
  int pad = 0;
  if (text[length - 1] == '=') ++pad;
  if (length > 1 && text[length - 2] == '=') ++pad;
  *outLength = n - pad;
  return *outLength;
}

FERRULE_API int32_t Ferrule_505(const unsigned char* key, const unsigned char* data, int32_t length,
                                unsigned char* out, int32_t outCapacity, int32_t mode) {
  if (key == nullptr || data == nullptr || out == nullptr || length < 0 || outCapacity <= 0) return -1;
  static_assert(kKeySize == 32);
  // Any mode other than 0 enciphers.
  return mode == 0 ? Decipher(key, data, length, out, outCapacity) : Encipher(key, data, length, out, outCapacity);
}
