// The relay data server's project ids: with them on, a path of a project lies in that project's folder
// of the user's root and an unknown id names nothing; off, the id is ignored. The ids stay the same for
// a name and are never 0.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/temp_dir.h"
#include "service/relay/relay_servers.h"

namespace fs = std::filesystem;
using relay_service::CRelayDataServer;

TEST(RelayProjects, PathsOfAProjectLieInItsFolder) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() + "/u7/proj");
  fs::create_directories(dir.path() + "/u7/other");
  CRelayDataServer server(dir.path());
  const int32_t proj = CRelayDataServer::ProjectIdOf("proj");
  EXPECT_EQ(proj, CRelayDataServer::ProjectIdOf("proj"));
  EXPECT_NE(proj, CRelayDataServer::ProjectIdOf("other"));
  EXPECT_NE(CRelayDataServer::ProjectIdOf(""), 0);
  // Off: every path is relative to the user's root.
  EXPECT_EQ(server.Resolve(7, proj, "a\\b.bin"), dir.path() + "/u7/a/b.bin");
  server.SetProjectIds(true);
  EXPECT_EQ(server.Resolve(7, proj, "a\\b.bin"), dir.path() + "/u7/proj/a/b.bin");
  EXPECT_EQ(server.Resolve(7, 0, "proj\\a"), dir.path() + "/u7/proj/a");
  EXPECT_EQ(server.Resolve(7, proj + 1, "a"), "");
  EXPECT_EQ(server.Resolve(7, proj, "..\\other"), "");
  EXPECT_EQ(server.Resolve(7, proj, "at 10:30.txt"), dir.path() + "/u7/proj/at 10:30.txt");
  EXPECT_EQ(server.Resolve(7, proj, "bell\x07"), "");
}
