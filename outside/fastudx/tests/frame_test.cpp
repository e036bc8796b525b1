// The stream framing: whole frames out of any cut of the byte stream, and errors on nonsense.
#include "outside/fastudx/frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace fastudx;

TEST(FastUdxFrame, FramesSurviveAnyCutOfTheStream) {
  std::vector<uint8_t> wire;
  std::vector<std::string> sent = {"", "a", std::string(70000, 'x'), "last"};
  for (auto& s : sent) AppendFrame(wire, FrameType::kMessage, 0, s.data(), s.size());
  AppendFrame(wire, FrameType::kFileData, kFlagCompressed, "zz", 2);
  for (size_t step : {1u, 3u, 7u, 4096u, 1u << 20}) {
    FrameDecoder d;
    std::vector<Frame> got;
    Frame f;
    for (size_t at = 0; at < wire.size(); at += step) {
      d.Feed(wire.data() + at, std::min(step, wire.size() - at));
      while (d.Next(&f)) got.push_back(f);
    }
    ASSERT_EQ(got.size(), 5u) << step;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].type, FrameType::kMessage);
      EXPECT_EQ(std::string(got[i].payload.begin(), got[i].payload.end()), sent[i]);
    }
    EXPECT_EQ(got[4].type, FrameType::kFileData);
    EXPECT_EQ(got[4].flags, kFlagCompressed);
  }
  // Received straight into the decoder's room, more room asked for than arrives, and each frame seen
  // where it lies; a view is read before the next receive, as the stream reads it.
  for (size_t step : {1u, 5u, 8u, 65536u, 1u << 20}) {
    FrameDecoder d;
    std::vector<std::string> payloads;
    FrameView v;
    for (size_t at = 0; at < wire.size(); at += step) {
      size_t n = std::min(step, wire.size() - at);
      std::memcpy(d.Space(1 << 20), wire.data() + at, n);
      d.Commit(n);
      while (d.Next(&v)) payloads.emplace_back(reinterpret_cast<const char*>(v.payload.data()), v.payload.size());
    }
    ASSERT_EQ(payloads.size(), 5u) << step;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(payloads[i], sent[i]) << step;
    EXPECT_EQ(payloads[4], "zz");
    EXPECT_EQ(v.flags, kFlagCompressed);
  }
}

TEST(FastUdxFrame, OversizedOrUnknownFramesStopTheDecoder) {
  uint8_t tooLong[8] = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  FrameDecoder d;
  Frame f;
  d.Feed(tooLong, sizeof tooLong);
  EXPECT_FALSE(d.Next(&f));
  EXPECT_TRUE(d.failed());
  uint8_t unknown[8] = {0x77, 0, 0, 0, 0, 0, 0, 0};
  FrameDecoder d2;
  d2.Feed(unknown, sizeof unknown);
  EXPECT_FALSE(d2.Next(&f));
  EXPECT_TRUE(d2.failed());
}

TEST(FastUdxFrame, FieldsReadBackAndStopAtTheEnd) {
  FieldWriter w;
  w.U32(0xA1B2C3D4).U64(0x0102030405060708ULL).U8(9).Bytes("name");
  FieldReader r(w.data().data(), w.data().size());
  uint32_t a;
  uint64_t b;
  uint8_t c;
  ASSERT_TRUE(r.U32(&a) && r.U64(&b) && r.U8(&c));
  EXPECT_EQ(a, 0xA1B2C3D4u);
  EXPECT_EQ(b, 0x0102030405060708ULL);
  EXPECT_EQ(c, 9);
  EXPECT_EQ(r.Rest(), "name");
  EXPECT_FALSE(r.U8(&c));
}

}  // namespace
