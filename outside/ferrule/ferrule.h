#pragma once
// Ferrule: the small library that turns the stored form of a site list's OXTP account password back
// into the password. The client imports two exports, known by their numbers:
//   501  text decoding: the stored text (Base64) to its bytes
//   505  the cipher: AES-256-CBC under a 32-byte key; the bytes are a 16-byte IV followed by the
//        ciphertext (PKCS#7 padded). Mode 0 deciphers, 1 enciphers (with a fresh random IV).
// Both write into a caller's buffer and never past its stated capacity; the clear result ends with a
// zero byte. A standard cipher with a random IV, so that equal passwords never look alike in the list.
#include <cstdint>

#if defined(FERRULE_BUILD)
#define FERRULE_API extern "C" __attribute__((visibility("default")))
#else
#define FERRULE_API extern "C"
#endif

// Decodes text[0, length) into out; *outLength holds out's capacity on entry and the bytes written on
// return. The result is the number of bytes written, or -1 for text that is not Base64 or too long.
FERRULE_API int32_t Ferrule_501(const char* text, int32_t length, unsigned char* out, int32_t* outLength);

// key: 32 bytes. Writes at most outCapacity bytes (deciphering: the clear bytes and a zero byte after
// them). The result is the number of bytes produced (without the zero), or -1 when the input does not
// decipher under this key or does not fit.
FERRULE_API int32_t Ferrule_505(const unsigned char* key, const unsigned char* data, int32_t length,
                                unsigned char* out, int32_t outCapacity, int32_t mode);
