// Frames of the framed protocol: the cipher against the published RC4 vectors, the header, and what a
// read that holds less (or claims more) than a whole frame gives.
#include <gtest/gtest.h>

#include <string>

#include "core/netjobs/frame.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(FrameTest, CipherIsRc4WithAFreshStatePerMessage) {
  struct Vector {
    const char* key;
    const char* text;
    const char* hex;
  } vectors[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
                 {"Wiki", "pedia", "1021bf0420"},
                 {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"}};
  for (const auto& v : vectors) {
    std::string bytes = v.text;
    EncipherFrameBody(bytes.data(), bytes.size(), v.key);
    EXPECT_EQ(Hex(bytes), v.hex);
    EncipherFrameBody(bytes.data(), bytes.size(), v.key);
    EXPECT_EQ(bytes, v.text);
  }
  // No keystream carries over: the same text gives the same bytes twice.
  EXPECT_EQ(BuildFrame("{\"a\":\"b\"}\n", kDefaultServiceKey), BuildFrame("{\"a\":\"b\"}\n", kDefaultServiceKey));
  EXPECT_EQ(GetServiceKey(), "plumketch");
}

TEST(FrameTest, HeaderCountsTheBodyAndReadsAreSizedFromWhatArrived) {
  const std::string text = std::string(300, 'j') + "\n";
  const std::string frame = BuildFrame(text, "k");
  ASSERT_EQ(frame.size(), 4 + text.size());
  EXPECT_EQ(Hex(frame.substr(0, 4)), "0000012d");
  EXPECT_TRUE(IsFrameComplete(frame.data(), frame.size()));
  EXPECT_FALSE(IsFrameComplete(frame.data(), frame.size() - 1));

  auto whole = ReadFrame(frame.data(), frame.size(), "k");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->whole);
  EXPECT_EQ(whole->body, text);

  auto part = ReadFrame(frame.data(), 100, "k");
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->whole);
  EXPECT_EQ(part->announced, 301u);
  EXPECT_EQ(part->body, text.substr(0, 96));

  // A header that claims 4 GiB: only what arrived is read.
  std::string lying = "\xff\xff\xff\xff" + frame.substr(4, 10);
  auto claimed = ReadFrame(lying.data(), lying.size(), "k");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->body.size(), 10u);
  EXPECT_FALSE(claimed->whole);

  EXPECT_FALSE(ReadFrame(frame.data(), 3, "k"));
  auto empty = ReadFrame(frame.data(), 4, "k");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
}

}  // namespace
