#include "foundation/crash/crash_dump.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "foundation/base/text_convert.h"
#include "foundation/crash/tests/crash_child.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/temp_dir.h"

namespace {

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(CrashDumpName, PartsFollowTheFormatAndStayWithinTheLimit) {
  // Signed out: user id 0; the time goes between prefix and suffix, with an empty field after it.
  auto parts = MakeCrashDumpNameParts(0, "", "1.0.0.1", 12345);
  EXPECT_EQ(parts.prefix, "core_0__");
  EXPECT_EQ(parts.suffix, "__1.0.0.1_12345.dmp");

  // A site name from the downloaded list can hold anything: it never makes a folder or leaves the name.
  parts = MakeCrashDumpNameParts(42, "../a/b\\c:d*e?\"f<g>h|i\n", "1.0", 7);
  EXPECT_EQ(parts.prefix, "core_42_.._a_b_c_d_e__f_g_h_i__");
  EXPECT_EQ(parts.prefix.find('/'), std::string::npos);

  // A long site is shortened (never inside a character) so that the name keeps its ".dmp".
  std::string longSite;
  for (int i = 0; i < 60; ++i) longSite += "\xE5\xB1\xB1";  // one CJK character, three bytes
  parts = MakeCrashDumpNameParts(42, longSite, "1.0.0.1", 123456789);
  const std::string name = parts.prefix + "20261226_101112" + parts.suffix;
  EXPECT_EQ(CodePoints(name), kCrashDumpNameMax);
  EXPECT_EQ(name.substr(name.size() - 4), ".dmp");
  EXPECT_EQ((parts.prefix.size() - std::string("core_42__").size()) % 3, 0u);
}

class CrashDumpChild : public ::testing::Test {
 protected:
  void SetUp() override {
    program = root / "program";
    data = root / "data";
    std::filesystem::create_directories(program);
    std::filesystem::copy_file(std::string(CORVANE_BUILT_DIST_DIR) + "/config.dat", program + "/config.dat");
    setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
    setenv("CORVANE_DATA_DIR", data.c_str(), 1);
    ResetCachedFolders();
  }
  void TearDown() override {
    unsetenv("CORVANE_PROGRAM_DIR");
    unsetenv("CORVANE_DATA_DIR");
    ResetCachedFolders();
  }
  testing_support::TempDir root;
  std::string program;
  std::string data;
};

TEST_F(CrashDumpChild, DumpsCarryTheirUserAndSiteAndOnlyWholeOnesAreFound) {
  // Before a login, then after one: the naming follows the configuration.
  auto end = testing_support::RunChild(CORVANE_CRASH_CHILD, {"Main/Site", "", "", "segv"});
  EXPECT_EQ(end.signal, SIGSEGV);
  end = testing_support::RunChild(CORVANE_CRASH_CHILD, {"Main/Site", "42", "ann", "abort"});
  EXPECT_EQ(end.signal, SIGABRT);
  // What the finder must pass over: an unfinished dump, a foreign file, a folder, and a whole dump of an
  // earlier version that holds a raw stack copy.
  testing_support::WriteFile(data + "/dump/.core_1_x_20260101_000000__1_1.dmp.part", "CORVANE-DUMP 1\n");
  const auto record = [](uint32_t tag, const std::string& body) {
    const uint32_t head[2] = {tag, static_cast<uint32_t>(body.size())};
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + body;
  };
  testing_support::WriteFile(data + "/dump/core_0_old_20250101_000000__1_1.dmp",
                             "CORVANE-DUMP 1\n" + record(1, "signal=11\n") + record(5, std::string(16, 'S')) + record(0xFFFF, ""));
  testing_support::WriteFile(data + "/dump/notes.txt", "hello");
  std::filesystem::create_directories(data + "/dump/sub");

  const auto dumps = FindWrittenCrashDumps(CrashDumpFolder());
  ASSERT_EQ(dumps.size(), 2u);
  const auto& before = dumps[0];  // "core_0_..." sorts first
  const auto& after = dumps[1];
  EXPECT_EQ(std::filesystem::path(before.path).parent_path(), std::filesystem::path(data + "/dump"));
  EXPECT_EQ(std::filesystem::path(before.path).filename().string().rfind("core_0_Main_Site_", 0), 0u);
  EXPECT_EQ(before.userName, "");
  EXPECT_EQ(before.siteName, "Main/Site");
  EXPECT_EQ(std::filesystem::path(after.path).filename().string().rfind("core_42_Main_Site_", 0), 0u);
  EXPECT_EQ(after.userName, "ann");
  EXPECT_EQ(after.siteName, "Main/Site");
  EXPECT_TRUE(FindWrittenCrashDumps(L"/nonexistent/folder").empty());
}

TEST_F(CrashDumpChild, ADumpHoldsNoSecretOfTheCrashedProcess) {
  // The password and the token sit in the faulting frame's locals and in the user record.
  EXPECT_EQ(testing_support::RunChild(CORVANE_CRASH_CHILD, {"Main", "42", "ann", "secret"}).signal, SIGSEGV);
  const auto dumps = FindWrittenCrashDumps(CrashDumpFolder());
  ASSERT_EQ(dumps.size(), 1u);
  // Every file the crash left, not only the dump: nothing beside it may hold them either.
  for (const auto& e : std::filesystem::directory_iterator(data + "/dump")) {
    const std::string bytes = testing_support::ReadFile(e.path().string());
    EXPECT_EQ(bytes.find(kChildPassword), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find(kChildToken), std::string::npos) << e.path();
  }
}

}  // namespace
