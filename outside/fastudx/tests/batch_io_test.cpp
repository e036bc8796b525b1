// The batched socket calls under the transport, over real loopback sockets: what the peer receives
// (bytes, order, sizes, source), when held datagrams leave, and how a batch is handed out again.
#include "outside/fastudx/batch_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/loopback.h"

namespace {

using fastudx::BatchMode;

constexpr size_t kHeader = 16;  // the transport's packet header, a separate piece of each datagram

struct Socket {
  testing_support::LoopbackSocket socket{testing_support::LoopbackSocket::kUdp};
  int fd = socket.fd();
  sockaddr_in addr = socket.address();
  explicit Socket(int rcvTimeoutMs = 500) {
    EXPECT_TRUE(socket.ok());
    timeval tv{rcvTimeoutMs / 1000, (rcvTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

// A datagram as the transport builds it: header (data packets have the first bit clear) and payload.
std::string Packet(bool control, int seq, size_t payload) {
  std::string p(kHeader + payload, '\0');
  p[0] = static_cast<char>(control ? 0x80 : 0x00);
  for (size_t i = 1; i < p.size(); ++i) p[i] = static_cast<char>((seq * 131 + i * 7) & 0x7F);
  return p;
}

ssize_t SendAsTransport(int fd, const sockaddr_in& to, const std::string& p) {
  iovec iov[2] = {{const_cast<char*>(p.data()), kHeader}, {const_cast<char*>(p.data()) + kHeader, p.size() - kHeader}};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  return fastudx_udt_sendmsg(fd, &m, 0);
}

// Receives into the transport's two pieces; an empty string when nothing came.
std::string RecvAsTransport(int fd, size_t capacity = 1500, sockaddr_in* from = nullptr, int* flags = nullptr) {
  std::vector<char> head(kHeader), body(capacity - kHeader);
  iovec iov[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
  sockaddr_in src{};
  msghdr m{};
  m.msg_name = &src;
  m.msg_namelen = sizeof src;
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t n = fastudx_udt_recvmsg(fd, &m, 0);
  if (n < 0) return {};
  if (from) *from = src;
  if (flags) *flags = m.msg_flags;
  std::string out(head.data(), std::min<size_t>(n, kHeader));
  if (static_cast<size_t>(n) > kHeader) out.append(body.data(), n - kHeader);
  return out;
}

std::string RecvPlain(int fd) {
  char buf[70000];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? std::string() : std::string(buf, n);
}

// Batches belong to their thread, as each of the transport's sockets has threads of its own: every
// case runs on a fresh thread, so that none meets another's state under a reused descriptor.
void OnItsOwnThread(const std::function<void()>& body) { std::thread(body).join(); }

class BatchIo : public ::testing::TestWithParam<BatchMode> {
 protected:
  void SetUp() override { fastudx::SetBatchMode(GetParam()); }
  void TearDown() override { fastudx::SetBatchMode(BatchMode::kOffload); }
};

TEST_P(BatchIo, HeldDataLeavesInOrderBeforeTheNextControlPacket) {
  OnItsOwnThread([mode = GetParam()] {
    Socket a, b;
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(Packet(false, i, 1456));
    sent.push_back(Packet(false, 10, 300));  // a short last segment
    sent.push_back(Packet(true, 11, 8));     // a control packet
    auto before = fastudx::CurrentBatchCounts();
    for (const auto& p : sent) ASSERT_EQ(SendAsTransport(a.fd, b.addr, p), static_cast<ssize_t>(p.size()));
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(RecvPlain(b.fd), sent[i]) << "datagram " << i;
    auto after = fastudx::CurrentBatchCounts();
    if (mode != BatchMode::kOff) {
      EXPECT_EQ(after.sentDatagrams - before.sentDatagrams, 11);
      EXPECT_LE(after.sendCalls - before.sendCalls, 2);
    }
  });
}

TEST_P(BatchIo, AHeldDatagramKeepsItsHeaderAsItWasAtTheCall) {
  // The transport turns a packet's header back to its own byte order as soon as the call returns,
  // and builds the next packet's header in the same place; its payload stays in the send buffer.
  OnItsOwnThread([] {
    Socket a, b;
    std::string first = Packet(false, 1, 1456);
    const std::string second = Packet(false, 2, 1456), sentFirst = first;
    ASSERT_GT(SendAsTransport(a.fd, b.addr, first), 0);
    std::memset(first.data(), 0x55, kHeader);
    ASSERT_GT(SendAsTransport(a.fd, b.addr, second), 0);
    fastudx::FlushHeldSends();
    EXPECT_EQ(RecvPlain(b.fd), sentFirst);
    EXPECT_EQ(RecvPlain(b.fd), second);
  });
}

TEST_P(BatchIo, AWaitOrAnotherPeerSendsWhatIsHeld) {
  OnItsOwnThread([mode = GetParam()] {
    Socket a, b, c;
    const std::string first = Packet(false, 1, 1456), second = Packet(false, 2, 1456);
    ASSERT_GT(SendAsTransport(a.fd, b.addr, first), 0);
    ASSERT_GT(SendAsTransport(a.fd, c.addr, second), 0);  // another peer: the first batch leaves
    EXPECT_EQ(RecvPlain(b.fd), first);
    // The sending thread is about to wait: nothing may stay held through the wait.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    pthread_mutex_lock(&m);
    EXPECT_EQ(fastudx_udt_cond_timedwait(&cv, &m, &at), ETIMEDOUT);
    pthread_mutex_unlock(&m);
    EXPECT_EQ(RecvPlain(c.fd), second);
  });
}

TEST_P(BatchIo, ADatagramHeldPastTheBoundLeavesWithTheNextSend) {
  OnItsOwnThread([mode = GetParam()] {
    Socket a, b;
    const std::string first = Packet(false, 1, 1456), second = Packet(false, 2, 1456);
    ASSERT_GT(SendAsTransport(a.fd, b.addr, first), 0);
    usleep(2 * fastudx::kMaxHoldUs);
    ASSERT_GT(SendAsTransport(a.fd, b.addr, second), 0);
    EXPECT_EQ(RecvPlain(b.fd), first);
    EXPECT_EQ(RecvPlain(b.fd), second);
  });
}

TEST_P(BatchIo, ReceivedBatchesAreHandedOutOneDatagramAtATime) {
  OnItsOwnThread([mode = GetParam()] {
    Socket a, b(50);
    // The reader is there before the datagrams come (the kernel coalesces only for a reader that
    // asked for it), and an empty socket's time-out shows as it would without batches.
    errno = 0;
    EXPECT_EQ(RecvAsTransport(b.fd, 1472), "");
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) sent.push_back(Packet(false, i, 1456));
    sent.push_back(Packet(false, 40, 20));
    sent.push_back(Packet(true, 41, 4));
    sent.push_back(Packet(false, 42, 1456));
    // Sent as the transport's peer would: batched, so that the kernel may coalesce them.
    for (const auto& p : sent) ASSERT_GT(SendAsTransport(a.fd, b.addr, p), 0);
    fastudx::FlushHeldSends();
    auto before = fastudx::CurrentBatchCounts();
    for (size_t i = 0; i < sent.size(); ++i) {
      sockaddr_in from{};
      int flags = -1;
      ASSERT_EQ(RecvAsTransport(b.fd, 1472, &from, &flags), sent[i]) << "datagram " << i;
      EXPECT_EQ(from.sin_port, a.addr.sin_port);
      EXPECT_EQ(flags, 0);
    }
    auto after = fastudx::CurrentBatchCounts();
    if (mode != BatchMode::kOff) {
      EXPECT_EQ(after.recvDatagrams - before.recvDatagrams, static_cast<int64_t>(sent.size()));
      EXPECT_LT(after.recvCalls - before.recvCalls, static_cast<int64_t>(sent.size()) / 2);
    }
    EXPECT_EQ(RecvAsTransport(b.fd, 1472), "");
  });
}

TEST_P(BatchIo, ADatagramLargerThanTheReaderTakesIsCutAndFlagged) {
  OnItsOwnThread([mode = GetParam()] {
    Socket a, b;
    const std::string big = Packet(false, 1, 3000), next = Packet(false, 2, 100);
    ASSERT_EQ(::sendto(a.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&b.addr), sizeof b.addr),
              static_cast<ssize_t>(big.size()));
    ASSERT_GT(::sendto(a.fd, next.data(), next.size(), 0, reinterpret_cast<sockaddr*>(&b.addr), sizeof b.addr), 0);
    int flags = 0;
    EXPECT_EQ(RecvAsTransport(b.fd, 1472, nullptr, &flags), big.substr(0, 1472));
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(RecvAsTransport(b.fd, 1472, nullptr, &flags), next);
    EXPECT_FALSE(flags & MSG_TRUNC);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchIo,
                         ::testing::Values(BatchMode::kOff, BatchMode::kMultiple, BatchMode::kOffload),
                         [](const ::testing::TestParamInfo<BatchMode>& info) {
                           return std::string(info.param == BatchMode::kOff        ? "Off"
                                              : info.param == BatchMode::kMultiple ? "Multiple"
                                                                                   : "Offload");
                         });

}  // namespace
