// The setup program that the build packs: it installs the program folder into the folder it is given,
// replaces an older one as a whole (its logs kept) and touches nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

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

// Relative path -> "mode type" and, for a file, its bytes; the local service and its tools are no part
// of an install, and the logs are written at run time.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (name == "corvane-service" || name == "corvane-passwd" || name.rfind("Logger", 0) == 0) continue;
    const auto st = fs::symlink_status(e.path());
    std::string entry = std::to_string(static_cast<unsigned>(st.permissions())) + " " +
                        std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) entry += " " + testing_support::ReadFile(e.path());
    tree[name] = entry;
  }
  return tree;
}

TEST(SetupProgram, AFreshInstallIsTheProgramFolderModesIncluded) {
  testing_support::TempDir dir;
  const std::string target = dir / "Corvane Sync";
  ASSERT_EQ(testing_support::RunProgram({"sh", CORVANE_TEST_SETUP, target}), 0);
  const auto installed = Tree(target);
  const auto built = Tree(CORVANE_TEST_DIST_DIR);
  EXPECT_EQ(fs::status(target).permissions(), fs::status(CORVANE_TEST_DIST_DIR).permissions());
  for (const auto& [name, entry] : built) {
    const auto it = installed.find(name);
    if (it == installed.end()) {
      ADD_FAILURE() << name << " is not installed";
    } else {
      EXPECT_TRUE(it->second == entry) << name << " differs";
    }
  }
  for (const auto& [name, entry] : installed) EXPECT_TRUE(built.count(name)) << name << " is not in the program folder";
}

TEST(SetupProgram, WithoutAFolderAndNoTerminalItInstallsNothing) {
  testing_support::TempDir dir;
  std::string out;
  EXPECT_EQ(testing_support::RunProgramOutput({"sh", "-c", std::string("sh ") + CORVANE_TEST_SETUP + " </dev/null"}, &out), 2);
}

}  // namespace
