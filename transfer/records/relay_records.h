#pragma once
// The records that the UDP engine exchanges with the relay servers: one record per stream message,
// 32-bit little-endian numbers, NUL-terminated and NUL-padded narrow texts in fixed fields, records
// zero-filled before their fields are written. Both the client and the local service's relay servers
// pack and unpack them here, so the two sides cannot drift apart.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

using Bytes = std::vector<uint8_t>;

// Every reply of a relay server starts with this category.
constexpr int32_t kReplyCategory = 10;

// ---- Relay message server ------------------------------------------------------------------------

constexpr int32_t kRequestZipServer = 4;
constexpr int32_t kRequestAgentList = 24;
constexpr int32_t kRequestRelayDataServer = 34;
// A reply type of the relay data server besides the request codes.
constexpr int32_t kReplyRelayDataServer = 3;

constexpr size_t kMsgRequestSize = 8;
// Replies end with the agent port at 124; shorter replies read their missing fields as empty or 0.
constexpr size_t kMsgReplySize = 128;

// Results of the message server's replies.
constexpr int32_t kResultAddressGiven = 1;       // types 3, 34
constexpr int32_t kResultNoRelayDataServer = 12;  // types 3, 34
constexpr int32_t kResultAgentEntry = 1;          // type 24
constexpr int32_t kResultAgentListEnd = 14;       // type 24
constexpr int32_t kResultNoAgentServer = 11;      // type 24

std::array<uint8_t, kMsgRequestSize> PackMsgRequest(int32_t code);
// The request code; nullopt when the record is shorter than 8 bytes.
std::optional<int32_t> UnpackMsgRequest(const void* data, size_t length);

struct MsgReply {
  int32_t category = kReplyCategory;
  int32_t type = 0;
  int32_t result = 0;
  std::string agentName;  // type 24 only
  std::string address;    // server address (types 3, 4, 34) or agent address (type 24)
  int32_t serverPort = 0;  // types 3, 4, 34
  int32_t agentPort = 0;   // type 24
};

Bytes PackMsgReply(const MsgReply& reply);
// Reads only within length; fields beyond it are empty or 0.
MsgReply UnpackMsgReply(const void* data, size_t length);

// ---- Agent channels -----------------------------------------------------------------------------

constexpr int32_t kChannelMessage = 23;
constexpr int32_t kChannelCreate = 100;
constexpr int32_t kChannelCreated = 101;
constexpr size_t kChannelRequestSize = 248;
constexpr int32_t kChannelBodyLength = 232;

struct ChannelRequest {
  std::string channelName;
  std::string agentAddress;
  int32_t agentPort = 0;
};

std::array<uint8_t, kChannelRequestSize> PackChannelRequest(const ChannelRequest& request);
// nullopt unless the record is a create-channel request of the full size.
std::optional<ChannelRequest> UnpackChannelRequest(const void* data, size_t length);

struct ChannelReply {
  int32_t category = kReplyCategory;
  int32_t type = kChannelMessage;
  int32_t bodyLength = 0;  // 0: no body, the reply is not read further
  int32_t result = 0;      // kChannelCreated on success
  std::string channelName;
};

// The reply mirrors the request's layout: 16-byte envelope, result at 16, channel name at 20, the
// agent's address and port after it, 248 bytes in all.
Bytes PackChannelReply(int32_t result, const ChannelRequest& request);
ChannelReply UnpackChannelReply(const void* data, size_t length);

// ---- Data connection ----------------------------------------------------------------------------

constexpr int32_t kRequestDownload = 6;
constexpr int32_t kRequestList = 7;
constexpr int32_t kRequestSetFolder = 8;
constexpr int32_t kRequestDelete = 11;
constexpr int32_t kRequestRename = 12;
constexpr int32_t kRequestUnzip = 17;
constexpr int32_t kRequestCreateFolder = 32;
constexpr int32_t kRequestCheckFile = 33;
constexpr int32_t kRequestMemoryZip = 35;
constexpr int32_t kRequestLogin = 40;
constexpr int32_t kRequestRecvRate = 46;
constexpr int32_t kRequestCountStart = 104;
constexpr int32_t kRequestCountQuery = 105;
constexpr int32_t kRequest106 = 106;

constexpr size_t kPathRequestSize = 2060;
constexpr size_t kPathFieldSize = 1024;
constexpr size_t kValueRequestSize = 8;
constexpr size_t kHelloRequestSize = 516;
constexpr size_t kHelloFieldSize = 512;
constexpr size_t kDataReplyHeaderSize = 16;
constexpr size_t kCountReplySize = 32;

struct PathRequest {
  int32_t code = 0;
  int32_t userId = 0;
  int32_t projectId = 0;
  std::string path;        // remote path, folder or old path of a rename
  std::string secondPath;  // new path of a rename, local file name of a check
  int32_t token = 0;       // requester token of 104 and 105, in the second field's first 4 bytes
};

// True when a request code carries the requester token in place of the second path.
bool CarriesToken(int32_t code);

// nullopt when a path does not fit its field with its NUL: a cut path would name another file, so
// such a request is refused rather than sent.
std::optional<Bytes> PackPathRequest(const PathRequest& request);
// nullopt unless the record has the full 2060 bytes.
std::optional<PathRequest> UnpackPathRequest(const void* data, size_t length);

// The 8-byte requests 35 (memory-zip mode 1 or 0) and 46 (receive rate in KB per second, 0 none).
std::array<uint8_t, kValueRequestSize> PackValueRequest(int32_t code, int32_t value);
struct ValueRequest {
  int32_t code = 0;
  int32_t value = 0;
};
std::optional<ValueRequest> UnpackValueRequest(const void* data, size_t length);

// The hello text of request 40: compact JSON with the user id and name, at most 511 bytes; the name
// is escaped and shortened by whole UTF-8 characters until the text fits.
std::string BuildHelloText(int32_t userId, std::string_view userName);
std::array<uint8_t, kHelloRequestSize> PackHelloRequest(int32_t userId, std::string_view userName);
// The hello text; nullopt unless the record is a request 40 of the full size.
std::optional<std::string> UnpackHelloRequest(const void* data, size_t length);

struct DataReply {
  int32_t category = kReplyCategory;
  int32_t type = 0;
  int32_t result = 0;
  std::string_view data;  // UTF-8 text, in the record it was read from; its length goes at offset 12
};

Bytes PackDataReply(int32_t type, int32_t result, std::string_view data = {});
// The data is read only as far as both the length field and the record allow; it stays in the record.
DataReply UnpackDataReply(const void* data, size_t length);

struct CountReply {
  int32_t token = 0;
  int32_t flag = 1;  // non-zero in every reply of the service
  int64_t files = 0;
  int64_t bytes = 0;
};

Bytes PackCountReply(const CountReply& reply);
// nullopt unless the record is a reply 105 of the full size.
std::optional<CountReply> UnpackCountReply(const void* data, size_t length);

// The category and type of any reply (0 when too short).
int32_t ReplyCategory(const void* data, size_t length);
int32_t ReplyType(const void* data, size_t length);

}  // namespace relay
