// The update routes of the local service's HTTP server.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/net/http_text.h"
#include "foundation/net/socket_link.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/process.h"
#include "service/core/service_host.h"
#include "service/update/update_routes.h"

namespace {

// Returns the raw answer, status line and headers included, so callers test the status at the
// start of the text and the body at its end. A failed connection or send gives a marker text
// instead, which then shows up in the failed expectation. extraHeader goes in as it stands and
// must bring its own line end.
std::string Get(uint16_t port, const std::string& path, const std::string& extraHeader = std::string()) {
  platform::InitProcess();
  CSocketLink link;
  link.host = "127.0.0.1";
  link.port = port;
  if (!link.Connect()) return "<no connect>";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeader + "Connection: close\r\n\r\n";
  if (!link.SendAll(request.data(), static_cast<int>(request.size()))) return "<not sent>";
  ReadHttpAnswer(link, 3000);
  return std::string(link.Data(), static_cast<size_t>(link.ReceivedLength()));
}

TEST(UpdateRoutes, PicksTheByteRangeAskedFor) {
  // Each row is a Range value asked of a 100-byte file. The end is inclusive, so 10-19 is 10
  // bytes, and 90-500 is clipped to the 10 bytes that exist.
  struct Case {
    const char* header;
    bool satisfiable;
    size_t first, length;
  } cases[] = {
      {"", true, 0, 100},          {"bytes=0-", true, 0, 100},     {"bytes=40-", true, 40, 60},
      {"bytes=10-19", true, 10, 10}, {"bytes=90-500", true, 90, 10}, {"bytes=100-", false, 0, 0},
      {"bytes=20-10", false, 0, 0},  {"items=1-2", true, 0, 100},   {"bytes=1-2,5-6", true, 0, 100},
  };
  for (const auto& c : cases) {
    const auto range = service::PickByteRange(c.header, 100);
    ASSERT_EQ(range.has_value(), c.satisfiable) << c.header;
    // Rows without a range end here; their first and length are placeholders.
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.header;
    EXPECT_EQ(range->length, c.length) << c.header;
  }
}

TEST(UpdateRoutes, ServeTheDescriptionWithTheSetupsDigestAndTheSetupByRange) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "root/client");
  testing_support::WriteFile(dir / "root/client/corvanesync_setup.exe", "0123456789");
  // With update_version set below, the built description has to win over this stored one.
  testing_support::WriteFile(dir / "root/update.xml", "<stored/>");
  service::PartPlan plan{"http", {0}, {}};
  plan.context.storageRoot = dir / "root";
  plan.context.options = {{"update_version", "1.2.3.4"}, {"update_log_en", "fixes & more"}};
  service::ServiceHost host;
  std::string error;
  ASSERT_TRUE(host.Start({plan}, &error)) << error;
  // The plan asks for port 0, so the port really in use is known only after Start.
  const uint16_t port = host.Ports(0).at(0);

  // The doubled slash is deliberate: the setup program beside the description must still be found
  // for its digest.
  const std::string description = Get(port, "/client//update.xml");
  EXPECT_NE(description.find("<version>1.2.3.4</version>"), std::string::npos) << description;
  EXPECT_NE(description.find("<log_EN>fixes &amp; more</log_EN>"), std::string::npos) << description;
  EXPECT_NE(description.find("<md5>" + service::Md5Hex("0123456789") + "</md5>"), std::string::npos) << description;
  // The digest expected above comes from the same function the server uses, so this checks that
  // function against a fixed, known result.
  EXPECT_EQ(service::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");

  const std::string whole = Get(port, "/client/corvanesync_setup.exe");
  EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole;
  EXPECT_EQ(whole.substr(whole.size() - 10), "0123456789");
  // From byte 6 of 10 leaves four bytes, 6 to 9.
  const std::string rest = Get(port, "/client/corvanesync_setup.exe", "Range: bytes=6-\r\n");
  EXPECT_EQ(rest.rfind("HTTP/1.1 206", 0), 0u) << rest;
  EXPECT_NE(rest.find("Content-Range: bytes 6-9/10"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 4), "6789");
  // Offset 10 is the first one past the end, the smallest start that must give 416.
  const std::string past = Get(port, "/client/corvanesync_setup.exe", "Range: bytes=10-\r\n");
  EXPECT_EQ(past.rfind("HTTP/1.1 416", 0), 0u) << past;
  EXPECT_EQ(Get(port, "/elsewhere/corvanesync_setup.exe").rfind("HTTP/1.1 404", 0), 0u);
  // A path that climbs above the root gets the same answer as a missing file.
  EXPECT_EQ(Get(port, "/../corvanesync_setup.exe").rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
