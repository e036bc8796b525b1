// The process-wide manager and the search for oxcp; alone in its program, because both are process-wide.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/testing/temp_dir.h"
#include "oxtp/manager_impl.h"
#include "oxtp/tests/oxtp_test_support.h"

using namespace Orvix::OxtpManager;

TEST(ManagerSingleton, SearchesPathLastToFirstAndStartsOnceFound) {
  testing_support::TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  const std::string savedPath = orvix::GetEnv("PATH");
  setenv("PATH", "/nonexistent-oxtp-folder", 1);
  try {
    Manager::GetInstance(true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "oxcp not found");
  }
  for (const std::string& d : {a, b}) {
    testing_support::WriteFile(d + "/oxcp", "#!/bin/sh\nexit 0\n");
    ::chmod((d + "/oxcp").c_str(), 0755);
  }
  setenv("PATH", (a + ":" + b + "//").c_str(), 1);
  ManagerImpl probe;
  EXPECT_EQ(probe.FindOxcp(), b + "/oxcp");  // the entries are tried from the last to the first
  // The manager that could not start is handed out as it is; the next launch starts it.
  auto* m = static_cast<ManagerImpl*>(Manager::GetInstance(false));
  EXPECT_EQ(m, Manager::GetInstance(true));
  EXPECT_EQ(m->State(), kManagerCreated);
  std::unique_ptr<Location> src(Location::CreateLocal());
  std::unique_ptr<Location> dst(Location::CreateRemote("127.0.0.1", "u", "p"));
  JobRequest req{src.get(), dst.get(), nullptr};
  char* id = m->LaunchJob(req, nullptr);
  EXPECT_EQ(m->State(), kManagerRunning);
  EXPECT_GT(m->Port(), 0);
  free(id);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_TRUE(oxtp_test::NoChildrenLeft("oxcp"));
}
