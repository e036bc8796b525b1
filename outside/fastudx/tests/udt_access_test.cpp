// The transport's connection attempts, through the helpers that reach inside it.
#include "outside/fastudx/udt_access.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <udt/udt.h>
#include <udt/ccc.h>

// The test holds one of the transport's locks to stop its receiving thread at a chosen point.
#define private public
#define protected public
#include <udt/core.h>
#include <udt/cache.h>
#undef protected
#undef private

#include "outside/fastudx/tests/peer_process.h"
#include "outside/fastudx/tests/test_support.h"

namespace {

TEST(FastUdxTransport, AnAttemptTheTransportGaveUpOnIsNoLongerListedOnceForgotten) {
  UDT::startup();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UDTSOCKET anchor = UDT::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(UDT::bind(anchor, reinterpret_cast<sockaddr*>(&local), sizeof local), UDT::ERROR);
  int len = sizeof local;
  UDT::getsockname(anchor, reinterpret_cast<sockaddr*>(&local), &len);
  // A port that is held but never answers.
  sockaddr_in to{};
  int silent = udxtest::BindSilentUdp(&to);
  ASSERT_GE(silent, 0);

  UDTSOCKET attempt = UDT::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(UDT::bind(attempt, reinterpret_cast<sockaddr*>(&local), sizeof local), UDT::ERROR);
  bool blocking = false;
  UDT::setsockopt(attempt, 0, UDT_RCVSYN, &blocking, sizeof blocking);
  ASSERT_NE(UDT::connect(attempt, reinterpret_cast<sockaddr*>(&to), sizeof to), UDT::ERROR);
  EXPECT_EQ(fastudx::PendingConnects(anchor), 1);
  // The transport stops its attempts after three seconds, but the socket still says it connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  EXPECT_EQ(UDT::getsockstate(attempt), CONNECTING);
  EXPECT_EQ(fastudx::PendingConnects(anchor), 1);
  fastudx::ForgetConnect(fastudx::TransportOf(attempt));
  EXPECT_EQ(fastudx::PendingConnects(anchor), 0);
  UDT::close(attempt);
  UDT::close(anchor);
  ::close(silent);
  UDT::cleanup();
}

TEST(FastUdxTransport, AConnectCompletingWhileItIsGivenUpOnIsClosedOnlyAfterwards) {
  // The far end in another process, so that the lock held below stops only this side's thread.
  udxtest::PeerProcess peer({std::filesystem::temp_directory_path().string()});
  ASSERT_GT(peer.port(), 0);
  UDT::startup();
  UDTSOCKET attempt = UDT::socket(AF_INET, SOCK_STREAM, 0);
  bool blocking = false;
  UDT::setsockopt(attempt, 0, UDT_RCVSYN, &blocking, sizeof blocking);
  auto* transport = static_cast<CUDT*>(fastudx::TransportOf(attempt));
  ASSERT_TRUE(transport && transport->m_pCache);
  // The receiving thread completes a connect after taking it off the pending list, and on the way
  // looks the peer up in this cache: held, the thread stops in the middle of the completion.
  pthread_mutex_t& cache = transport->m_pCache->m_Lock;
  pthread_mutex_lock(&cache);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(peer.port()));
  const bool started = UDT::connect(attempt, reinterpret_cast<sockaddr*>(&to), sizeof to) != UDT::ERROR;
  const bool midway = started && udxtest::WaitUntil([&] { return fastudx::PendingConnects(attempt) == 0; }, 10000);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    fastudx::ForgetConnect(transport);
    UDT::close(attempt);
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A close now would let the completion find its socket gone, and the transport ends the process.
  EXPECT_FALSE(closed.load());
  pthread_mutex_unlock(&cache);
  closer.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(midway);
  UDT::cleanup();
}

}  // namespace
