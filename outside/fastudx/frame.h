#pragma once
// The framing that every stream carries: an 8-byte header (type, flags, 2 reserved bytes, 32-bit
// little-endian payload length) and the payload. Messages, raw data, files and the engine's own
// control words all travel as frames, in the order they were queued.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fastudx {

enum class FrameType : uint8_t {
  kHello = 1,       // first frame of an outgoing stream: magic, version, channel name
  kHelloAck = 2,    // the accepting side's answer: 32-bit result (0 accepted), then its version (from 2)
  kMessage = 3,
  kRaw = 4,
  kFileOffer = 5,   // id, size, zip offered, name (flag kFlagWhole: the data follows at once)
  kFileAccept = 6,  // id, offset the receiver holds, CRC of that prefix, zip agreed
  kFileStart = 7,   // id, offset the data starts at
  kFileData = 8,    // id, payload (flag kFlagCompressed: zlib)
  kFileEnd = 9,     // id, size, CRC of the data sent from the start offset
  kFileDone = 10,   // id, pass, error
  kFileError = 11,  // id, error
  kCancel = 12,     // id, 1 when the canceller is the sender
  kCancelAck = 13,  // id, same direction byte
  kPing = 14,
  kPong = 15,
};

constexpr uint8_t kFlagCompressed = 1;
// On an offer: the whole file follows from its start without waiting for the receiver's accept, which
// still comes (it reports the file's begin to the sender) but holds offset 0. Peers of version 2 on.
constexpr uint8_t kFlagWhole = 2;
constexpr size_t kHeaderSize = 8;
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr uint32_t kHelloMagic = 0x58445546;  // "FUDX"
constexpr uint16_t kProtocolVersion = 2;
constexpr uint16_t kWholeFileVersion = 2;  // the first version that takes kFlagWhole

struct Frame {
  FrameType type{};
  uint8_t flags = 0;
  std::vector<uint8_t> payload;
};

// Bytes that stay where they are: a frame's payload inside the decoder's buffer.
struct ByteView {
  const uint8_t* p = nullptr;
  size_t n = 0;
  const uint8_t* data() const { return p; }
  size_t size() const { return n; }
};

// A frame as it lies in the decoder's buffer, valid until the decoder is next fed.
struct FrameView {
  FrameType type{};
  uint8_t flags = 0;
  ByteView payload;
};

// Appends one whole frame (header and payload) to out.
void AppendFrame(std::vector<uint8_t>& out, FrameType type, uint8_t flags, const void* data, size_t length);
// Writes a frame's header at the kHeaderSize bytes at h, for a payload of length bytes placed after it
// (a file's data read straight into its frame).
void WriteFrameHeader(uint8_t* h, FrameType type, uint8_t flags, size_t length);

// Little-endian field writer and reader for frame payloads.
class FieldWriter {
 public:
  FieldWriter& U8(uint8_t v);
  FieldWriter& U32(uint32_t v);
  FieldWriter& U64(uint64_t v);
  FieldWriter& Bytes(std::string_view s);
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t length) : p_(data), n_(length) {}
  bool U8(uint8_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  // The rest of the payload.
  std::string Rest();
  size_t Remaining() const { return n_ - pos_; }
  const uint8_t* Here() const { return p_ + pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Cuts a byte stream into frames. Feed what arrives (or receive it straight into Space and Commit
// it); Next yields whole frames. A header with a length above kMaxPayload or an unknown type is a
// protocol error and stops the decoder.
class FrameDecoder {
 public:
  void Feed(const uint8_t* data, size_t length);
  // Room for length more bytes at the end of what was fed; Commit tells how many arrived there.
  // Frames seen by Next before are no longer valid.
  uint8_t* Space(size_t length);
  void Commit(size_t length);
  // True with a frame; false when more bytes are needed or after an error.
  bool Next(Frame* frame);
  // The same without copying the payload out: the view holds until the next Feed or Space.
  bool Next(FrameView* frame);
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;  // the first byte not yet taken by Next
  size_t end_ = 0;    // the end of what was fed
  bool failed_ = false;
};

}  // namespace fastudx
