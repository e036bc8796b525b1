// Golden bytes of the relay records, written from the field offsets of the wire layout, not from the
// packing code.
#include "transfer/records/relay_records.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Spells out the bytes separately from the packer's own helper, so a mistake in byte order cannot
// cancel itself out. 2048 becomes 00 08 00 00. The vector must already reach past at + 3.
void Le32(Bytes& b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
  b[at + 2] = (v >> 16) & 0xFF;
  b[at + 3] = (v >> 24) & 0xFF;
}

// Copies no NUL and relies on the zero-filled buffer for it. The offset must lie inside the buffer
// even when the text is empty, since the element is indexed first.
void Text(Bytes& b, size_t at, const std::string& s) { std::memcpy(&b[at], s.data(), s.size()); }

// Turns the fixed-size arrays of the request packers into vectors, so that they compare with the
// expected bytes.
template <typename C>
Bytes ToBytes(const C& c) {
  return Bytes(c.begin(), c.end());
}

TEST(RelayRecords, MessageServerRequestsAreEightBytes) {
  for (int32_t code : {24, 34, 4}) {
    Bytes want(8, 0);
    // These codes fit in one byte, so the other seven bytes must be zero.
    want[0] = static_cast<uint8_t>(code);
    EXPECT_EQ(ToBytes(relay::PackMsgRequest(code)), want) << code;
    EXPECT_EQ(relay::UnpackMsgRequest(want.data(), want.size()), code);
  }
  // The first byte is 24, a code used above, so only the length of 3 can cause the refusal.
  EXPECT_FALSE(relay::UnpackMsgRequest("\x18\0\0", 3).has_value());
}

// Type 34 stands for the server layout, with the port directly behind a 20-byte address field.
TEST(RelayRecords, RelayDataServerReplyLayout) {
  relay::MsgReply r;
  r.type = 34;
  r.result = 1;
  r.address = "10.0.0.5";
  r.serverPort = 9000;
  Bytes want(128, 0);
  want[0] = 10;
  want[4] = 34;
  want[8] = 1;
  Text(want, 72, "10.0.0.5");
  Le32(want, 92, 9000);
  Bytes got = relay::PackMsgReply(r);
  EXPECT_EQ(got, want);

  // Reads the handwritten bytes rather than the packed ones, so an error shared by both directions
  // still shows.
  relay::MsgReply back = relay::UnpackMsgReply(want.data(), want.size());
  EXPECT_EQ(back.category, 10);
  EXPECT_EQ(back.type, 34);
  EXPECT_EQ(back.result, 1);
  EXPECT_EQ(back.address, "10.0.0.5");
  EXPECT_EQ(back.serverPort, 9000);
}

// Type 24 uses the other layout: the name is at 12 and the port moves to 124, because the address
// field is 52 bytes wide.
TEST(RelayRecords, AgentEntryReplyLayout) {
  Bytes want(128, 0);
  want[0] = 10;
  want[4] = 24;
  want[8] = 1;
  Text(want, 12, "Tokyo line");
  Text(want, 72, "203.0.113.7");
  Le32(want, 124, 8890);
  relay::MsgReply r;
  r.type = 24;
  r.result = 1;
  r.agentName = "Tokyo line";
  r.address = "203.0.113.7";
  r.agentPort = 8890;
  EXPECT_EQ(relay::PackMsgReply(r), want);
  relay::MsgReply back = relay::UnpackMsgReply(want.data(), want.size());
  EXPECT_EQ(back.agentName, "Tokyo line");
  EXPECT_EQ(back.address, "203.0.113.7");
  EXPECT_EQ(back.agentPort, 8890);
}

// Cuts one valid reply at different places and checks that each field is judged on its own by the
// bytes that arrived.
TEST(RelayRecords, ShortRepliesReadOnlyWhatIsThere) {
  Bytes want(128, 0);
  want[0] = 10;
  want[4] = 3;
  want[8] = 1;
  Text(want, 72, "192.0.2.1");
  Le32(want, 92, 7000);
  // Cut inside the address: the part that arrived is read, the port is 0.
  relay::MsgReply r = relay::UnpackMsgReply(want.data(), 76);
  // 76 - 72 leaves four bytes of the address.
  EXPECT_EQ(r.address, "192.");
  EXPECT_EQ(r.serverPort, 0);
  // Six bytes hold the category but only half of the type, which therefore reads as 0 and not as
  // 3.
  r = relay::UnpackMsgReply(want.data(), 6);
  EXPECT_EQ(r.category, 10);
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.address, "");
  // An address that fills its whole 20-byte field without a NUL stops at the field's end.
  Bytes full = want;
  // The port 7000 is stored as 58 1B right behind this field, so reading past the end would add an
  // X to the text.
  std::memset(&full[72], '7', 20);
  EXPECT_EQ(relay::UnpackMsgReply(full.data(), full.size()).address, std::string(20, '7'));
}

TEST(RelayRecords, AgentChannelRequestLayout) {
  relay::ChannelRequest req{"{0A1B2C3D-0001-0002-0304-05060708090A}", "198.51.100.20", 8891};
  Bytes want(248, 0);
  want[0] = 23;
  // 232 is the record's 248 bytes without the 16-byte envelope.
  want[12] = 232;
  want[16] = 100;
  Text(want, 20, "{0A1B2C3D-0001-0002-0304-05060708090A}");
  Text(want, 148, "198.51.100.20");
  // The port is expected as text here, not as a number.
  Text(want, 198, "8891");
  EXPECT_EQ(ToBytes(relay::PackChannelRequest(req)), want);
  auto back = relay::UnpackChannelRequest(want.data(), want.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->channelName, req.channelName);
  EXPECT_EQ(back->agentAddress, req.agentAddress);
  EXPECT_EQ(back->agentPort, 8891);
}

TEST(RelayRecords, AgentChannelReply) {
  relay::ChannelRequest req{"{CHANNEL}", "198.51.100.20", 8891};
  Bytes got = relay::PackChannelReply(101, req);
  // The name field ends at 20 + 128 = 148. The assertion stops the test before the indexing below
  // could leave the vector.
  ASSERT_GE(got.size(), 148u);
  EXPECT_EQ(got[0], 10);
  EXPECT_EQ(got[4], 23);
  // Only non-zero matters, because the reader uses the length just to decide whether there is a
  // body.
  EXPECT_NE(got[12], 0);
  EXPECT_EQ(got[16], 101);
  // This constructor reads up to a NUL, so it also relies on the name's field being padded.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got[20])), "{CHANNEL}");
  relay::ChannelReply back = relay::UnpackChannelReply(got.data(), got.size());
  EXPECT_EQ(back.result, 101);
  EXPECT_EQ(back.channelName, "{CHANNEL}");
  // A reply without a body is not read beyond its envelope.
  Bytes empty(16, 0);
  // Offset 12 stays zero, which marks the reply as having no body.
  empty[0] = 10;
  empty[4] = 23;
  back = relay::UnpackChannelReply(empty.data(), empty.size());
  EXPECT_EQ(back.bodyLength, 0);
  EXPECT_EQ(back.result, 0);
}

TEST(RelayRecords, PathRequestsCarryCodeIdsAndPaths) {
  struct Case {
    int32_t code;
    std::string first, second;
  };
  // None of these codes carries a token, so the second field is a text for all of them. Just the
  // rename and the check fill it; for the others it must stay zero.
  const Case cases[] = {
      {6, "proj\\scene\\a.max", ""},        {7, "proj\\scene", ""},
      {8, "proj\\up", ""},                  {11, "proj\\old.txt", ""},
      {12, "proj\\old.txt", "proj\\new.txt"}, {17, "proj\\out.zip", ""},
      {32, "proj\\newdir", ""},             {33, "proj\\up", "render.max"},
      {106, "proj\\x", ""},
  };
  for (const Case& c : cases) {
    Bytes want(2060, 0);
    Le32(want, 0, c.code);
    // 1234567 needs three bytes, so a user id cut to 16 bits would fail.
    Le32(want, 4, 1234567);
    Le32(want, 8, 89);
    Text(want, 12, c.first);
    Text(want, 1036, c.second);
    auto got = relay::PackPathRequest({c.code, 1234567, 89, c.first, c.second, 0});
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.code;
    EXPECT_EQ(*got, want) << c.code;
    auto back = relay::UnpackPathRequest(want.data(), want.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->code, c.code);
    EXPECT_EQ(back->userId, 1234567);
    EXPECT_EQ(back->projectId, 89);
    EXPECT_EQ(back->path, c.first);
    EXPECT_EQ(back->secondPath, c.second);
  }
}

TEST(RelayRecords, CountRequestsCarryTheTokenInTheSecondField) {
  for (int32_t code : {104, 105}) {
    Bytes want(2060, 0);
    Le32(want, 0, code);
    Le32(want, 4, 7);
    Le32(want, 8, 3);
    Text(want, 12, "proj\\results");
    // The highest bit is set, so the token is negative as int32_t, and its bits must survive both
    // directions unchanged.
    Le32(want, 1036, 0xA1B2C3D4);
    // The second path is given on purpose: the comparison fails if any of its bytes reach the
    // record.
    auto got = relay::PackPathRequest({code, 7, 3, "proj\\results", "ignored", static_cast<int32_t>(0xA1B2C3D4)});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << code;
    EXPECT_EQ(relay::UnpackPathRequest(want.data(), want.size())->token, static_cast<int32_t>(0xA1B2C3D4));
  }
}

TEST(RelayRecords, PathsThatDoNotFitAreRefused) {
  // 1023 bytes and the NUL fill the 1024-byte field exactly; one byte more has no room.
  std::string fits(1023, 'p');
  std::string tooLong(1024, 'p');
  EXPECT_TRUE(relay::PackPathRequest({11, 1, 1, fits, ""}).has_value());
  EXPECT_FALSE(relay::PackPathRequest({11, 1, 1, tooLong, ""}).has_value());
  // The first path is short here, so the refusal can come only from the second.
  EXPECT_FALSE(relay::PackPathRequest({12, 1, 1, "old", tooLong}).has_value());
  // One byte less than the full 2060 is already refused.
  EXPECT_FALSE(relay::UnpackPathRequest(std::string(2059, '\0').data(), 2059).has_value());
}

TEST(RelayRecords, ValueRequests) {
  Bytes want(8, 0);
  want[0] = 35;
  want[4] = 1;
  EXPECT_EQ(ToBytes(relay::PackValueRequest(35, 1)), want);
  Bytes rate(8, 0);
  rate[0] = 46;
  // 2048 has a zero low byte, so the rate shows up only in the second byte of its field.
  Le32(rate, 4, 2048);
  EXPECT_EQ(ToBytes(relay::PackValueRequest(46, 2048)), rate);
  auto back = relay::UnpackValueRequest(rate.data(), rate.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code, 46);
  EXPECT_EQ(back->value, 2048);
}

TEST(RelayRecords, HelloRequestLayout) {
  std::string text =
      "{\"source\":\"CorvaneSync\",\"platform\":\"PC\",\"engine\":\"udx_sync\",\"uid\":42,\"name\":\"alice\"}";
  // Four bytes of code and a 512-byte text field make 516; the rest of the field behind the text
  // must be zero.
  Bytes want(516, 0);
  want[0] = 40;
  Text(want, 4, text);
  EXPECT_EQ(ToBytes(relay::PackHelloRequest(42, "alice")), want);
  EXPECT_EQ(relay::UnpackHelloRequest(want.data(), want.size()), text);
}

TEST(RelayRecords, HelloNameIsEscapedAndCutWhole) {
  // Quotes and backslashes stay inside the name's string.
  std::string text = relay::BuildHelloText(5, "a\"b\\c");
  Json::Value v;
  Json::CharReaderBuilder rb;
  std::string err;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
  EXPECT_EQ(v["name"].asString(), "a\"b\\c");
  EXPECT_EQ(v["uid"].asInt(), 5);
  // Source, platform, engine, uid and name make five. A quote that ended the name early could not
  // leave this count and a matching name.
  EXPECT_EQ(v.size(), 5u);

  // A 600-byte name gives exactly 511 bytes of valid JSON.
  text = relay::BuildHelloText(42, std::string(600, 'n'));
  // Everything around the name takes 79 bytes for user 42, so 432 letters are kept.
  EXPECT_EQ(text.size(), 511u);
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err));
  EXPECT_EQ(text.back(), '}');

  // Three-byte characters are never split: the kept name is whole characters and the text fits.
  std::string cjk;
  // 200 characters of three bytes give 600 bytes, the same length as the name above.
  for (int i = 0; i < 200; ++i) cjk += "\xE5\xBC\xA0";
  text = relay::BuildHelloText(42, cjk);
  EXPECT_LE(text.size(), 511u);
  // Going back to a character boundary costs at most two bytes, so the text may not fall below
  // 509.
  EXPECT_GE(text.size(), 509u);
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err));
  std::string name = v["name"].asString();
  EXPECT_EQ(name.size() % 3, 0u);
  // The kept name must be a prefix of the original, which rules out replaced or re-encoded
  // characters.
  EXPECT_EQ(name, cjk.substr(0, name.size()));

  // Escaped characters near the cut are dropped whole, never half an escape.
  text = relay::BuildHelloText(42, std::string(600, '"'));
  EXPECT_LE(text.size(), 511u);
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
  // The expected string takes its length from the parsed name, so this accepts any number of kept
  // quotes but no other character. A successful parse shows that no backslash lost its quote.
  EXPECT_EQ(v["name"].asString(), std::string(v["name"].asString().size(), '"'));
}

TEST(RelayRecords, DataReplies) {
  Bytes want(16 + 5, 0);
  want[0] = 10;
  want[4] = 7;
  // The result equals the category in value, but it has its own field at offset 8.
  want[8] = 10;
  want[12] = 5;
  Text(want, 16, "a|b|c");
  EXPECT_EQ(relay::PackDataReply(7, 10, "a|b|c"), want);
  relay::DataReply r = relay::UnpackDataReply(want.data(), want.size());
  EXPECT_EQ(r.type, 7);
  EXPECT_EQ(r.result, 10);
  EXPECT_EQ(r.data, "a|b|c");
  // A length field beyond the record reads only what arrived.
  Le32(want, 12, 1000);
  // Of the 1000 bytes announced, 21 - 16 = 5 are there.
  EXPECT_EQ(relay::UnpackDataReply(want.data(), want.size()).data, "a|b|c");
}

TEST(RelayRecords, CountReplyLayout) {
  Bytes want(32, 0);
  want[0] = 10;
  want[4] = 105;
  Le32(want, 8, 77);
  want[12] = 1;
  // Both totals exceed 32 bits, so the low half comes first and the high half four bytes later: 1
  // * 4294967296 + 5 for the files. A total cut to 32 bits would fail.
  Le32(want, 16, 0x00000005);
  Le32(want, 20, 0x00000001);  // 4294967301 files
  Le32(want, 24, 0x40000000);
  Le32(want, 28, 0x00000002);  // 9663676416 bytes
  EXPECT_EQ(relay::PackCountReply({77, 1, 4294967301LL, 9663676416LL}), want);
  auto back = relay::UnpackCountReply(want.data(), want.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token, 77);
  EXPECT_EQ(back->files, 4294967301LL);
  EXPECT_EQ(back->bytes, 9663676416LL);
}

}  // namespace
