// The setup program that the build packs: it installs the program folder into the folder it is given,
// replaces an older one as a whole (its logs kept) and touches nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/temp_dir.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

TEST(SetupProgram, InstallsIntoTheNamedFolderAndReplacesAnOlderOne) {
  testing_support::TempDir dir;
  const std::string target = dir / "apps/Corvane Sync";
  fs::create_directories(dir / "data/CorvaneSync");
  testing_support::WriteFile(dir / "data/CorvaneSync/tovconfig.dat", "the user's settings");

  // A first install into a folder that does not exist yet.
  ASSERT_EQ(testing_support::RunProgram({"sh", CORVANE_TEST_SETUP, target}), 0);
  for (const char* name : {"CorvaneSync", "Update", "CorvaneTransfer.so", "Pullkit.so", "module/oxcp",
                           "res/Skin/skin.vtx", "languagepack.xml", "config.dat", "log.xml"}) {
    EXPECT_TRUE(fs::exists(target + "/" + name)) << name;
  }
  EXPECT_EQ(testing_support::ReadFile(target + "/languagepack.xml"),
            testing_support::ReadFile(std::string(CORVANE_TEST_DIST_DIR) + "languagepack.xml"));
  EXPECT_FALSE(fs::exists(target + "/corvane-service"));  // the local service is no part of it

  // Over an older install: what the old version had is gone, its logs stay.
  fs::create_directories(target + "/Logger/20261226");
  testing_support::WriteFile(target + "/Logger/20261226/CorvaneSync0.log", "old log");
  testing_support::WriteFile(target + "/from-the-old-version", "stale");
  testing_support::WriteFile(target + "/languagepack.xml", "old texts");
  ASSERT_EQ(testing_support::RunProgram({"sh", CORVANE_TEST_SETUP, target + "/"}), 0);
  EXPECT_FALSE(fs::exists(target + "/from-the-old-version"));
  EXPECT_NE(testing_support::ReadFile(target + "/languagepack.xml"), "old texts");
  EXPECT_EQ(testing_support::ReadFile(target + "/Logger/20261226/CorvaneSync0.log"), "old log");
  EXPECT_EQ(testing_support::ReadFile(dir / "data/CorvaneSync/tovconfig.dat"), "the user's settings");
  // No staging or old folder is left beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "apps")) entries += e.path().filename() == "Corvane Sync" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(SetupProgram, WithoutAFolderAndNoTerminalItInstallsNothing) {
  testing_support::TempDir dir;
  std::string out;
  EXPECT_EQ(testing_support::RunProgramOutput({"sh", "-c", std::string("sh ") + CORVANE_TEST_SETUP + " </dev/null"}, &out), 2);
}

}  // namespace
