// The two exports as the client calls them: Base64 text to bytes, then the cipher under a 32-byte key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "outside/ferrule/ferrule.h"

namespace {

std::string Key(const std::string& text) {
  std::string key(32, '\0');
  std::memcpy(key.data(), text.data(), text.size());
  return key;
}
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The stored form as a service writes it: Base64 of the enciphered bytes.
std::string Store(const std::string& password, const std::string& key) {
  unsigned char sealed[1024];
  const int n = Ferrule_505(U(key), U(password), static_cast<int32_t>(password.size()), sealed, sizeof sealed, 1);
  EXPECT_GT(n, 0);
  std::string text(((n + 2) / 3) * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), sealed, n);
  return text;
}

// The client's two calls, with its buffer sizes.
std::string Open(const std::string& stored, const std::string& key, int32_t* result = nullptr) {
  unsigned char bytes[1024] = {};
  int32_t length = 1023;
  const int32_t n = Ferrule_501(stored.data(), static_cast<int32_t>(stored.size()), bytes, &length);
  unsigned char clear[1024] = {};
  const int32_t m = n < 0 ? -1 : Ferrule_505(U(key), bytes, n, clear, 1023, 0);
  if (result) *result = m;
  return m < 0 ? std::string() : std::string(reinterpret_cast<char*>(clear));
}

TEST(FerruleTest, StoredPasswordsOpenUnderTheirKeyOnly) {
  const std::string key = Key("plumketch");
  for (const std::string& password : std::vector<std::string>{"a", "local-secret", "exactly16bytes!!", "pässwörd mit blanks", std::string(300, 'x')}) {
    const std::string stored = Store(password, key);
    EXPECT_EQ(Open(stored, key), password);
    int32_t result = 0;
    const std::string wrong = Open(stored, Key("otherkey!"), &result);
    EXPECT_NE(wrong, password);
  }
  // A fresh IV each time: equal passwords are stored differently.
  EXPECT_NE(Store("same", key), Store("same", key));
}

TEST(FerruleTest, BadInputFailsWithoutWritingPastTheBuffer) {
  unsigned char out[8] = {};
  int32_t length = sizeof out;
  EXPECT_EQ(Ferrule_501("not base64!", 11, out, &length), -1);
  length = 3;
  EXPECT_EQ(Ferrule_501("AAAAAAAA", 8, out, &length), -1);  // 6 bytes do not fit in 3
  length = sizeof out;
  EXPECT_EQ(Ferrule_501("QUJD", 4, out, &length), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
  EXPECT_EQ(Ferrule_501("QUI=", 4, out, &length), 2);

  const std::string key = Key("plumketch");
  int32_t result = 0;
  EXPECT_EQ(Open("", key, &result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Open("QUJDRA==", key, &result), "");  // too short to hold an IV and a block
  EXPECT_EQ(result, -1);
  // A clear text that does not fit the output is refused.
  const std::string stored = Store(std::string(40, 'y'), key);
  unsigned char bytes[1024];
  int32_t n = 1023;
  n = Ferrule_501(stored.data(), static_cast<int32_t>(stored.size()), bytes, &n);
  unsigned char small[16];
  EXPECT_EQ(Ferrule_505(U(key), bytes, n, small, sizeof small, 0), -1);
}

}  // namespace
