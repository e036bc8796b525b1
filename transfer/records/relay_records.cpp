/*
 * Converts relay messages between C++ values and byte records with fixed field offsets. The Pack
 * functions start from a zero-filled buffer and write numbers and texts into it through the Put
 * helpers, so gaps and text padding are already NUL. The Unpack functions read the same offsets
 * back. Requests and the count reply give nullopt when the record is short, while the other
 * replies go through ReadInt32 and ReadText, which turn missing fields into 0 or empty text.
 * Nothing is shared between calls, but a changed offset must change in both directions.
 */
#include "transfer/records/relay_records.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <sstream>

namespace relay {
namespace {

// Shifting the value, rather than copying its memory, gives the same byte order on any host: 9000
// is 0x2328 and is stored as 28 23 00 00. The caller guarantees four writable bytes.
void PutInt32(uint8_t* at, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutInt64(uint8_t* at, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t GetInt32(const uint8_t* at) {
  uint32_t v = 0;
  // The cast comes before the shift because a plain byte is promoted to int, and a top byte of
  // 0x80 or more would then be shifted into the sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

int64_t GetInt64(const uint8_t* at) {
  uint64_t v = 0;
  // Shifts reach 56 here, so each byte must be widened to 64 bits first.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<int64_t>(v);
}

// A number at offset, 0 when the record ends before it.
int32_t ReadInt32(const uint8_t* data, size_t length, size_t offset) {
  return offset + 4 <= length ? GetInt32(data + offset) : 0;
}

// The NUL-terminated text of a field, as far as the record reaches.
std::string ReadText(const uint8_t* data, size_t length, size_t offset, size_t width) {
  if (offset >= length) return {};
  size_t avail = std::min(width, length - offset);
  const char* begin = reinterpret_cast<const char*>(data + offset);
  // A text that fills its field has no NUL, so the search is bounded by the field width and by the
  // bytes that arrived.
  size_t n = strnlen(begin, avail);
  return std::string(begin, n);
}

// Length of the longest prefix of at most limit bytes that does not end inside a UTF-8 character.
size_t WholeCharPrefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // text is longer than limit here, so text[n] exists and is the first byte to be dropped. With
  // two three-byte characters and a limit of 4, text[4] is a continuation byte and n steps back to
  // 3, where the second character starts.
  size_t n = limit;
  // Step back over continuation bytes to the start of the character that would be split.
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Writes text into a field of width bytes, cut by whole characters so that the field ends with a NUL.
void PutText(uint8_t* at, size_t width, std::string_view text) {
  size_t n = WholeCharPrefix(text, width - 1);
  std::memcpy(at, text.data(), n);
}

const uint8_t* AsBytes(const void* data) { return static_cast<const uint8_t*>(data); }

}  // namespace

std::array<uint8_t, kMsgRequestSize> PackMsgRequest(int32_t code) {
  std::array<uint8_t, kMsgRequestSize> out{};
  PutInt32(out.data(), code);
  return out;
}

std::optional<int32_t> UnpackMsgRequest(const void* data, size_t length) {
  // The whole 8-byte record is required although only its first four bytes are read.
  if (length < kMsgRequestSize) return std::nullopt;
  return GetInt32(AsBytes(data));
}

Bytes PackMsgReply(const MsgReply& reply) {
  Bytes out(kMsgReplySize, 0);
  PutInt32(&out[0], reply.category);
  PutInt32(&out[4], reply.type);
  PutInt32(&out[8], reply.result);
  // The type selects the layout behind offset 72. An agent entry has a name at 12 to 71, an
  // address of 52 bytes and its port at 124; other types have an address of 20 bytes and their
  // port at 92, inside what would be the agent's address.
  if (reply.type == kRequestAgentList) {
    PutText(&out[12], 60, reply.agentName);
    PutText(&out[72], 52, reply.address);
    PutInt32(&out[124], reply.agentPort);
  } else {
    PutText(&out[72], 20, reply.address);
    PutInt32(&out[92], reply.serverPort);
  }
  return out;
}

MsgReply UnpackMsgReply(const void* data, size_t length) {
  const uint8_t* p = AsBytes(data);
  MsgReply r;
  r.category = ReadInt32(p, length, 0);
  r.type = ReadInt32(p, length, 4);
  r.result = ReadInt32(p, length, 8);
  // The type must be read before this choice. A record too short to hold it reads as type 0 and
  // takes the server layout.
  if (r.type == kRequestAgentList) {
    r.agentName = ReadText(p, length, 12, 60);
    r.address = ReadText(p, length, 72, 52);
    r.agentPort = ReadInt32(p, length, 124);
  } else {
    r.address = ReadText(p, length, 72, 20);
    r.serverPort = ReadInt32(p, length, 92);
  }
  return r;
}

namespace {
// out is the start of the record, not of the body, so the offsets count the 16-byte envelope. The
// fields follow each other without gaps: 20 + 128 = 148, 148 + 50 = 198, 198 + 50 = 248. The port
// travels as decimal text, unlike the binary ports of the message replies.
void PutChannelBody(uint8_t* out, const ChannelRequest& request) {
  PutText(out + 20, 128, request.channelName);
  PutText(out + 148, 50, request.agentAddress);
  PutText(out + 198, 50, std::to_string(request.agentPort));
}
}  // namespace

std::array<uint8_t, kChannelRequestSize> PackChannelRequest(const ChannelRequest& request) {
  std::array<uint8_t, kChannelRequestSize> out{};
  PutInt32(&out[0], kChannelMessage);
  // The body length counts what follows the envelope, 248 - 16 = 232.
  PutInt32(&out[12], kChannelBodyLength);
  PutInt32(&out[16], kChannelCreate);
  PutChannelBody(out.data(), request);
  return out;
}

std::optional<ChannelRequest> UnpackChannelRequest(const void* data, size_t length) {
  const uint8_t* p = AsBytes(data);
  // The length test comes first so that the two numbers are read only from a full record.
  if (length < kChannelRequestSize || GetInt32(p) != kChannelMessage || GetInt32(p + 16) != kChannelCreate)
    return std::nullopt;
  ChannelRequest r;
  r.channelName = ReadText(p, length, 20, 128);
  r.agentAddress = ReadText(p, length, 148, 50);
  r.agentPort = std::atoi(ReadText(p, length, 198, 50).c_str());
  return r;
}

Bytes PackChannelReply(int32_t result, const ChannelRequest& request) {
  Bytes out(kChannelRequestSize, 0);
  // The reply puts the category where the request has its message number, which moves to offset 4.
  PutInt32(&out[0], kReplyCategory);
  PutInt32(&out[4], kChannelMessage);
  PutInt32(&out[12], kChannelBodyLength);
  PutInt32(&out[16], result);
  PutChannelBody(out.data(), request);
  return out;
}

ChannelReply UnpackChannelReply(const void* data, size_t length) {
  const uint8_t* p = AsBytes(data);
  ChannelReply r;
  r.category = ReadInt32(p, length, 0);
  r.type = ReadInt32(p, length, 4);
  r.bodyLength = ReadInt32(p, length, 12);
  // A reply cut before offset 16 also reads its length as 0, so result stays 0 and the name empty.
  if (r.bodyLength != 0) {
    r.result = ReadInt32(p, length, 16);
    r.channelName = ReadText(p, length, 20, 128);
  }
  return r;
}

bool CarriesToken(int32_t code) { return code == kRequestCountStart || code == kRequestCountQuery; }

std::optional<Bytes> PackPathRequest(const PathRequest& request) {
  // A path of exactly the field size is refused too, as it would leave no byte for the NUL: 1023
  // bytes fit, 1024 do not. The second path is checked even for codes that send the token instead
  // of it.
  if (request.path.size() >= kPathFieldSize || request.secondPath.size() >= kPathFieldSize)
    return std::nullopt;
  Bytes out(kPathRequestSize, 0);
  PutInt32(&out[0], request.code);
  PutInt32(&out[4], request.userId);
  PutInt32(&out[8], request.projectId);
  std::memcpy(&out[12], request.path.data(), request.path.size());
  // Both meanings share offset 1036, so packing and unpacking must choose by the same test.
  if (CarriesToken(request.code))
    PutInt32(&out[1036], request.token);
  else
    std::memcpy(&out[1036], request.secondPath.data(), request.secondPath.size());
  return out;
}

std::optional<PathRequest> UnpackPathRequest(const void* data, size_t length) {
  if (length < kPathRequestSize) return std::nullopt;
  const uint8_t* p = AsBytes(data);
  PathRequest r;
  r.code = GetInt32(p);
  r.userId = GetInt32(p + 4);
  r.projectId = GetInt32(p + 8);
  r.path = ReadText(p, length, 12, kPathFieldSize);
  if (CarriesToken(r.code))
    r.token = GetInt32(p + 1036);
  else
    r.secondPath = ReadText(p, length, 1036, kPathFieldSize);
  return r;
}

std::array<uint8_t, kValueRequestSize> PackValueRequest(int32_t code, int32_t value) {
  std::array<uint8_t, kValueRequestSize> out{};
  PutInt32(&out[0], code);
  PutInt32(&out[4], value);
  return out;
}

std::optional<ValueRequest> UnpackValueRequest(const void* data, size_t length) {
  // Only the size is checked; the code is returned as it came, and the caller decides which values
  // it accepts.
  if (length < kValueRequestSize) return std::nullopt;
  const uint8_t* p = AsBytes(data);
  return ValueRequest{GetInt32(p), GetInt32(p + 4)};
}

namespace {
// A JSON string literal of text, with the escapes JSON needs and UTF-8 left as it is.
std::string QuotedJson(std::string_view text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(std::string(text)));
}
}  // namespace

std::string BuildHelloText(int32_t userId, std::string_view userName) {
  // The fields keep the order the relay servers have always been sent; only the name needs escaping.
  std::string head = "{\"source\":\"CorvaneSync\",\"platform\":\"PC\",\"engine\":\"udx_sync\",\"uid\":" +
                     std::to_string(userId) + ",\"name\":";
  const size_t limit = kHelloFieldSize - 1;
  size_t keep = userName.size();
  for (;;) {
    std::string text = head + QuotedJson(userName.substr(0, keep)) + "}";
    // The excess is at least 1, so keep shrinks in every round and the loop ends. With an empty
    // name the text is at most 88 bytes, even for the longest user id, so this return also
    // respects the limit.
    if (text.size() <= limit || keep == 0) return text;
    // Drop at least the excess, then back off to a character boundary.
    size_t excess = text.size() - limit;
    // The sizes are unsigned, so an excess above keep must become 0 instead of wrapping. For user
    // 42 and 600 plain letters the text has 679 bytes, the excess is 168, and keeping 432 letters
    // gives exactly 511.
    size_t want = keep > excess ? keep - excess : 0;
    // Escapes grow by more than one byte per character, so shortening by the excess may overshoot
    // by a little; the loop converges in a few rounds.
    keep = WholeCharPrefix(userName.substr(0, keep), want);
  }
}

std::array<uint8_t, kHelloRequestSize> PackHelloRequest(int32_t userId, std::string_view userName) {
  std::array<uint8_t, kHelloRequestSize> out{};
  PutInt32(&out[0], kRequestLogin);
  std::string text = BuildHelloText(userId, userName);
  // This copy relies on the 511-byte limit of BuildHelloText: it ends at offset 515 at the latest,
  // and the last byte stays NUL.
  std::memcpy(&out[4], text.data(), text.size());
  return out;
}

std::optional<std::string> UnpackHelloRequest(const void* data, size_t length) {
  const uint8_t* p = AsBytes(data);
  if (length < kHelloRequestSize || GetInt32(p) != kRequestLogin) return std::nullopt;
  return ReadText(p, length, 4, kHelloFieldSize);
}

Bytes PackDataReply(int32_t type, int32_t result, std::string_view data) {
  Bytes out(kDataReplyHeaderSize + data.size(), 0);
  PutInt32(&out[0], kReplyCategory);
  PutInt32(&out[4], type);
  PutInt32(&out[8], result);
  PutInt32(&out[12], static_cast<int32_t>(data.size()));
  // Without data the buffer ends at 16, so out[16] would not exist.
  if (!data.empty()) std::memcpy(&out[16], data.data(), data.size());
  return out;
}

DataReply UnpackDataReply(const void* data, size_t length) {
  const uint8_t* p = AsBytes(data);
  DataReply r;
  r.category = ReadInt32(p, length, 0);
  r.type = ReadInt32(p, length, 4);
  r.result = ReadInt32(p, length, 8);
  int32_t declared = ReadInt32(p, length, 12);
  // A negative length must be stopped here, because the cast to size_t below would make it huge.
  if (declared > 0 && length > kDataReplyHeaderSize) {
    size_t n = std::min(static_cast<size_t>(declared), length - kDataReplyHeaderSize);
    // The view points into the caller's buffer, which must outlive the reply.
    r.data = std::string_view(reinterpret_cast<const char*>(p + kDataReplyHeaderSize), n);
  }
  return r;
}

Bytes PackCountReply(const CountReply& reply) {
  Bytes out(kCountReplySize, 0);
  PutInt32(&out[0], kReplyCategory);
  PutInt32(&out[4], kRequestCountQuery);
  // The token takes the place that other replies use for their result.
  PutInt32(&out[8], reply.token);
  PutInt32(&out[12], reply.flag);
  PutInt64(&out[16], reply.files);
  PutInt64(&out[24], reply.bytes);
  return out;
}

std::optional<CountReply> UnpackCountReply(const void* data, size_t length) {
  const uint8_t* p = AsBytes(data);
  if (length < kCountReplySize || GetInt32(p) != kReplyCategory || GetInt32(p + 4) != kRequestCountQuery)
    return std::nullopt;
  CountReply r;
  r.token = GetInt32(p + 8);
  r.flag = GetInt32(p + 12);
  r.files = GetInt64(p + 16);
  r.bytes = GetInt64(p + 24);
  return r;
}

int32_t ReplyCategory(const void* data, size_t length) { return ReadInt32(AsBytes(data), length, 0); }
// A record of 6 bytes gives 0, since a partly received number is not used.
int32_t ReplyType(const void* data, size_t length) { return ReadInt32(AsBytes(data), length, 4); }

}  // namespace relay
