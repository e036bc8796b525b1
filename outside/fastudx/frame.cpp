/*
 * Builds and parses frames, with integers little-endian whatever the machine's byte order. A
 * payload can be gathered with FieldWriter and framed by AppendFrame; received bytes enter
 * FrameDecoder by Feed, or by Space then Commit, and Next cuts them into frames whose payload
 * FieldReader can take apart. The decoder's unread bytes lie between start_ and end_, and once
 * failed_ is set Next yields nothing more.
 */
#include "outside/fastudx/frame.h"

#include <algorithm>
#include <cstring>

namespace fastudx {

void WriteFrameHeader(uint8_t* h, FrameType type, uint8_t flags, size_t length) {
  h[0] = static_cast<uint8_t>(type);
  h[1] = flags;
  h[2] = h[3] = 0;
  uint32_t n = static_cast<uint32_t>(length);
  // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

void AppendFrame(std::vector<uint8_t>& out, FrameType type, uint8_t flags, const void* data, size_t length) {
  // An offset and not a pointer, because resize may move the storage.
  size_t at = out.size();
  out.resize(at + kHeaderSize + length);
  WriteFrameHeader(out.data() + at, type, flags, length);
  if (length) std::memcpy(out.data() + at + kHeaderSize, data, length);
}

FieldWriter& FieldWriter::U8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
FieldWriter& FieldWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
FieldWriter& FieldWriter::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
FieldWriter& FieldWriter::Bytes(std::string_view s) {
  data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}

bool FieldReader::U8(uint8_t* v) {
  if (Remaining() < 1) return false;
  *v = p_[pos_++];
  return true;
}
bool FieldReader::U32(uint32_t* v) {
  // Checked before anything is read, so a short payload leaves both *v and the position unchanged.
  if (Remaining() < 4) return false;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(p_[pos_ + i]) << (8 * i);
  pos_ += 4;
  *v = r;
  return true;
}
bool FieldReader::U64(uint64_t* v) {
  if (Remaining() < 8) return false;
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
  pos_ += 8;
  *v = r;
  return true;
}
std::string FieldReader::Rest() {
  std::string s(reinterpret_cast<const char*>(p_ + pos_), Remaining());
  pos_ = n_;
  return s;
}

void FrameDecoder::Feed(const uint8_t* data, size_t length) {
  if (failed_ || length == 0) return;
  std::memcpy(Space(length), data, length);
  Commit(length);
}

uint8_t* FrameDecoder::Space(size_t length) {
  // What Next has taken is dropped first, so the buffer stays about one frame and one read long.
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0 && end_ + length > capacity_) {
    // memmove, since the unread bytes may overlap their new place at the front.
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ + length > capacity_) {
    // At least doubling keeps repeated growth cheap: with capacity 100 and 90 bytes held, a
    // request for 20 gives 200, not 110.
    size_t grown = std::max(end_ + length, 2 * capacity_);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return buffer_.get() + end_;
}

void FrameDecoder::Commit(size_t length) { end_ = std::min(end_ + length, capacity_); }

bool FrameDecoder::Next(FrameView* frame) {
  if (failed_) return false;
  size_t avail = end_ - start_;
  if (avail < kHeaderSize) return false;
  const uint8_t* h = buffer_.get() + start_;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(h[4 + i]) << (8 * i);
  // Judged from the header alone, so a bad length is refused before its payload is waited for.
  if (n > kMaxPayload || h[0] < static_cast<uint8_t>(FrameType::kHello) ||
      h[0] > static_cast<uint8_t>(FrameType::kPong)) {
    failed_ = true;
    return false;
  }
  // Nothing is consumed yet; the same header is read again once more bytes are in.
  if (avail < kHeaderSize + n) return false;
  frame->type = static_cast<FrameType>(h[0]);
  frame->flags = h[1];
  frame->payload = {h + kHeaderSize, n};
  start_ += kHeaderSize + n;
  return true;
}

bool FrameDecoder::Next(Frame* frame) {
  FrameView view;
  if (!Next(&view)) return false;
  frame->type = view.type;
  frame->flags = view.flags;
  frame->payload.assign(view.payload.data(), view.payload.data() + view.payload.size());
  return true;
}

}  // namespace fastudx
