// The data link's checks on what arrives, fed message by message as the engine would deliver them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/peers/oxcp/data_link.h"
#include "service/peers/oxcp/oxtp_wire.h"

namespace {

using oxtpwire::DataLink;

// A message as a client with these keys sends it.
std::string ClientMessage(const oxtpwire::SessionKeys& keys, uint8_t type, uint64_t seq, const std::string& body) {
  // The header is nine bytes: the type, then the sequence number with its high byte first, so seq
  // 1 becomes seven zero bytes and a 1.
  std::string m(1, static_cast<char>(type));
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  std::string sealed;
  // The header goes into the seal as authenticated data and also travels in the clear before the
  // sealed body, so neither its type nor its number can change unnoticed.
  EXPECT_TRUE(oxtpwire::Seal(keys.toService, keys.saltToService, seq, m, body.data(), body.size(), &sealed));
  return m + sealed;
}

// The two 32-byte inputs and the user are fixed, so equal passwords give equal keys in every call
// and a different password alone gives keys that do not match.
oxtpwire::SessionKeys Keys(const std::string& password) {
  oxtpwire::SessionKeys k{};
  EXPECT_TRUE(oxtpwire::DeriveSessionKeys(password, std::string(32, 'n'), std::string(32, 'c'), "alice", &k));
  return k;
}

void Feed(DataLink& link, const std::string& m) { link.OnMessage(reinterpret_cast<const uint8_t*>(m.data()), static_cast<int>(m.size())); }

// Each case gets its own link, brought to the point where seq 2 is due, and then one faulty
// message.
TEST(DataLink, TakesSealedMessagesInOrderAndRefusesEveryFault) {
  const oxtpwire::SessionKeys keys = Keys("pw");
  // Serves twice: as the good message each link takes, and as the replay, whose seal is still
  // valid but whose number 1 has been used.
  const std::string first = ClientMessage(keys, oxtpwire::kData, 1, "first");
  std::string flipped = ClientMessage(keys, oxtpwire::kData, 2, "second");
  // Index 12 lies past the nine header bytes, so the change hits the fourth sealed byte and leaves
  // type and number intact.
  flipped[12] ^= 1;
  std::string retyped = ClientMessage(keys, oxtpwire::kData, 2, "second");
  retyped[0] = static_cast<char>(oxtpwire::kEnd);  // the header is authenticated too
  struct Case {
    const char* what;
    std::string message;
  } cases[] = {
      {"a replayed message", first},
      {"a changed byte", flipped},
      {"a changed type", retyped},
      {"a skipped sequence number", ClientMessage(keys, oxtpwire::kData, 3, "third")},
      {"other keys", ClientMessage(Keys("other"), oxtpwire::kData, 2, "second")},
      {"a cut tag", ClientMessage(keys, oxtpwire::kData, 2, "second").substr(0, 20)},
      {"a cut header", std::string("\x14\0\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataLink link(nullptr, DataLink::kService, &keys);
    // As after a bind: the client's next message is seq 1.
    std::string bind = std::string(1, static_cast<char>(oxtpwire::kBind)) + std::string(8, '\0') + std::string(16, 't');
    std::string sealedToken;
    // The bind uses sequence number 0, which is why the first data message carries 1. Its seal
    // covers the nine header bytes and the 16-byte token.
    ASSERT_TRUE(oxtpwire::Seal(keys.toService, keys.saltToService, 0, bind.substr(0, 9), bind.data() + 9, 16, &sealedToken));
    // The answer to the bind cannot go out without a stream; the bind itself is taken.
    link.AcceptBind(reinterpret_cast<const uint8_t*>((bind + sealedToken).data()), static_cast<int>(bind.size() + sealedToken.size()),
                    std::string(16, 't'));
    Feed(link, first);
    oxtpwire::Frame f;
    ASSERT_EQ(link.Recv(&f, 100), 1);
    EXPECT_EQ(f.payload, "first");
    Feed(link, c.message);
    // A fault shows up as -1 from Recv, where a delivered frame gave 1.
    EXPECT_EQ(link.Recv(&f, 100), -1);
    EXPECT_FALSE(link.Error().empty());
    // Nothing after a fault is taken, not even a good message.
    Feed(link, ClientMessage(keys, oxtpwire::kData, 2, "second"));
    EXPECT_EQ(link.Recv(&f, 10), -1);
  }
}

TEST(DataLink, ABindProvesTheKeysAndNamesItsSession) {
  const oxtpwire::SessionKeys keys = Keys("pw");
  const std::string token(16, 't');
  std::string header = std::string(1, static_cast<char>(oxtpwire::kBind)) + std::string(8, '\0');
  std::string good, bad;
  ASSERT_TRUE(oxtpwire::Seal(keys.toService, keys.saltToService, 0, header, token.data(), token.size(), &good));
  const oxtpwire::SessionKeys other = Keys("other");
  ASSERT_TRUE(oxtpwire::Seal(other.toService, other.saltToService, 0, header, token.data(), token.size(), &bad));
  std::string named;
  const std::string withBad = header + token + bad;
  // BindToken takes no keys and reads the token even though the seal was made with other keys, so
  // a token it returns proves nothing until AcceptBind has checked the seal.
  ASSERT_TRUE(DataLink::BindToken(reinterpret_cast<const uint8_t*>(withBad.data()), static_cast<int>(withBad.size()), &named));
  EXPECT_EQ(named, token);
  DataLink link(nullptr, DataLink::kService, &keys);
  EXPECT_FALSE(link.AcceptBind(reinterpret_cast<const uint8_t*>(withBad.data()), static_cast<int>(withBad.size()), token));
  const std::string clearOnly = header + token;
  // The right token in the clear, with no seal after it, is not enough.
  EXPECT_FALSE(link.AcceptBind(reinterpret_cast<const uint8_t*>(clearOnly.data()), static_cast<int>(clearOnly.size()), token));
  const std::string otherToken = header + std::string(16, 'x') + good;
  // The seal here is valid for the expected token, but the clear token in front of it differs, so
  // the two must agree.
  EXPECT_FALSE(link.AcceptBind(reinterpret_cast<const uint8_t*>(otherToken.data()), static_cast<int>(otherToken.size()), token));
}

// Inline frames on the control connection: opened in order, under their type, or not at all.
TEST(ChannelSeal, OpensFramesInOrderUnderTheirType) {
  const oxtpwire::SessionKeys keys = Keys("pw");
  // SealFrame is given no sequence number; the sealer keeps its own place, so the order of these
  // calls decides where each frame belongs.
  oxtpwire::ChannelSeal sender(keys.toService, keys.saltToService);
  std::string first, second, body;
  ASSERT_TRUE(sender.SealFrame(oxtpwire::kData, "first", &first));
  ASSERT_TRUE(sender.SealFrame(oxtpwire::kEnd, "second", &second));
  std::string flipped = second;
  flipped[0] ^= 1;
  struct Case {
    const char* what;
    uint8_t type;
    std::string payload;
  } faults[] = {
      {"the first again", oxtpwire::kData, first},
      {"another type", oxtpwire::kData, second},
      {"a changed byte", oxtpwire::kEnd, flipped},
      {"a cut tag", oxtpwire::kEnd, second.substr(0, 10)},
  };
  for (const Case& c : faults) {
    SCOPED_TRACE(c.what);
    // A fresh receiver for each case opens the first frame, so the second is due and only the
    // fault under test can cause the refusal.
    oxtpwire::ChannelSeal receiver(keys.toService, keys.saltToService);
    ASSERT_TRUE(receiver.OpenFrame(oxtpwire::kData, first, &body));
    EXPECT_EQ(body, "first");
    EXPECT_FALSE(receiver.OpenFrame(c.type, c.payload, &body));
  }
  // The counterpart to the faults: the same second frame, unaltered and under its own type, opens.
  oxtpwire::ChannelSeal receiver(keys.toService, keys.saltToService);
  ASSERT_TRUE(receiver.OpenFrame(oxtpwire::kData, first, &body));
  ASSERT_TRUE(receiver.OpenFrame(oxtpwire::kEnd, second, &body));
  EXPECT_EQ(body, "second");
}

}  // namespace
