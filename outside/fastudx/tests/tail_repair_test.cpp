// The controller's repairs over the real transport on loopback, with the datagrams a test picks lost.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <udt/ccc.h>
#include <udt/udt.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "outside/fastudx/batch_io.h"
#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"

namespace {

constexpr unsigned char kLostMark = 0xEE;
constexpr size_t kHeaderBytes = 16;  // the transport's header before each packet's data

std::mutex gSeenMutex;
std::set<uint32_t> gSeen;  // guarded by gSeenMutex: the marked packets lost once already

// The first copy of each data packet whose data begins with the mark is lost; its repairs arrive.
bool LoseMarkedOnce(const msghdr* datagram, size_t length) {
  if (datagram->msg_iovlen < 2 || datagram->msg_iov[0].iov_len < kHeaderBytes || length <= kHeaderBytes) return true;
  const auto* head = static_cast<const unsigned char*>(datagram->msg_iov[0].iov_base);
  const auto* data = static_cast<const unsigned char*>(datagram->msg_iov[1].iov_base);
  if ((head[0] & 0x80) != 0 || data[0] != kLostMark) return true;  // a control packet, or not marked
  uint32_t seq = 0;
  std::memcpy(&seq, head, sizeof seq);
  std::lock_guard<std::mutex> lock(gSeenMutex);
  return !gSeen.insert(seq).second;
}

UDTSOCKET PacedSocket() {
  UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  CCCFactory<fastudx::CPaceControl> factory;
  UDT::setsockopt(s, 0, UDT_CC, &factory, sizeof factory);
  int timeoutMs = 10;
  UDT::setsockopt(s, 0, UDT_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
  return s;
}

fastudx::CPaceControl* PaceOf(UDTSOCKET s) {
  CCC* cc = nullptr;
  int size = sizeof cc;
  if (UDT::getsockopt(s, 0, UDT_CC, &cc, &size) == UDT::ERROR) return nullptr;
  auto* pace = dynamic_cast<fastudx::CPaceControl*>(cc);
  if (pace) pace->SetTransport(fastudx::TransportOf(s));
  return pace;
}

// The end of a write lost whole, with nothing behind it to reveal the gap: on loopback the sender
// resends all of it at once. Runs of 64 packets took a repair's wait each (300 lost: five waits).
TEST(FastUdxRepair, ATailLostWholeOnLoopbackIsResentInOneRepair) {
  UDT::startup();
  gSeen.clear();
  fastudx::SetReceiveFilter(&LoseMarkedOnce);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UDTSOCKET listener = PacedSocket();
  ASSERT_NE(UDT::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), UDT::ERROR);
  int len = sizeof at;
  UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  ASSERT_NE(UDT::listen(listener, 1), UDT::ERROR);
  UDTSOCKET sender = PacedSocket();
  ASSERT_NE(UDT::connect(sender, reinterpret_cast<sockaddr*>(&at), sizeof at), UDT::ERROR);
  UDTSOCKET receiver = UDT::accept(listener, nullptr, nullptr);
  ASSERT_NE(receiver, UDT::INVALID_SOCK);
  fastudx::CPaceControl* pace = PaceOf(sender);
  ASSERT_NE(pace, nullptr);
  PaceOf(receiver);

  // 1 000 packets' worth, the last 300 marked.
  constexpr size_t kPacketData = 1456;
  std::string message(1000 * kPacketData, 'a');
  std::memset(message.data() + 700 * kPacketData, kLostMark, 300 * kPacketData);
  size_t sent = 0;
  while (sent < message.size()) {
    int n = UDT::send(sender, message.data() + sent, static_cast<int>(message.size() - sent), 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  // The stream's own thread looks at the repairs every few tens of milliseconds; so does this loop.
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string buffer(1 << 20, '\0');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < message.size() && std::chrono::steady_clock::now() < end) {
      int n = UDT::recv(receiver, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n > 0) {
        got.append(buffer.data(), static_cast<size_t>(n));
      } else {
        UDT::getlasterror().clear();
      }
    }
    done.store(true);
  });
  while (!done.load()) {
    pace->Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  fastudx::SetReceiveFilter(nullptr);
  EXPECT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message);
  {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    EXPECT_GE(gSeen.size(), 290u);  // the tail was lost
  }
  // The stuck acknowledgement's packet and the tail: two repairs, and a few more when part of the tail
  // left within a repair's wait of the first one. In runs of 64 packets it took ten and more.
  EXPECT_LE(pace->Repairs(), 6);
  UDT::close(receiver);
  UDT::close(sender);
  UDT::close(listener);
  UDT::cleanup();
}

}  // namespace
