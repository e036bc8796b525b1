// The transport's connection attempts, through the helpers that reach inside it.
#include "outside/fastudx/udt_access.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <udt/udt.h>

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
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  socklen_t tolen = sizeof to;
  getsockname(silent, reinterpret_cast<sockaddr*>(&to), &tolen);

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

}  // namespace
