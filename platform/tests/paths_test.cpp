/*
 * Checks how the folder functions turn environment variables into paths ending in a slash, and how
 * CreateFolderChain builds nested folders on disk. The variables belong to the whole process, so
 * each lookup depends on what was set or cleared just before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/paths.h"

using namespace platform;

TEST(Paths, EnvironmentRedirectsFoldersWithTrailingSeparator) {
  setenv("CORVANE_PROGRAM_DIR", "/tmp/prog", 1);
  setenv("CORVANE_DATA_DIR", "/tmp/data/", 1);
  setenv("CORVANE_TEMP_DIR", "/tmp/tmpdir", 1);
  EXPECT_EQ(ProgramDir(), "/tmp/prog/");
  EXPECT_EQ(UserDataDir(), "/tmp/data/");
  EXPECT_EQ(TempDir(), "/tmp/tmpdir/");
  unsetenv("CORVANE_PROGRAM_DIR");
  unsetenv("CORVANE_DATA_DIR");
  unsetenv("CORVANE_TEMP_DIR");
  // Without overrides the program folder is the executable's.
  const std::string exe = ExecutablePath();
  // Cutting one past the last slash keeps the separator: "/opt/app/bin" gives "/opt/app/".
  EXPECT_EQ(ProgramDir(), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_NE(UserDataDir().find("CorvaneSync/"), std::string::npos);
}

TEST(Paths, TheTemporaryFolderNeverStandsInASharedFolder) {
  struct Case {
    const char* runtime;
    const char* cache;
    const char* home;
    // A runtime folder gets only "corvane/" appended, while a cache folder gets "corvane/tmp/"; a
    // null or relative entry falls through to the next candidate.
    const char* expected;
  } cases[] = {
      {"/run/user/1000", "/c", "/h", "/run/user/1000/corvane/"},
      {nullptr, "/c/", "/h", "/c/corvane/tmp/"},
      {nullptr, nullptr, "/h", "/h/.cache/corvane/tmp/"},
      {"relative", "also-relative", "/h", "/h/.cache/corvane/tmp/"},  // only absolute folders count
  };
  setenv("TMPDIR", "/tmp", 1);  // a shared folder: never the base
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Null has to mean unset, because setenv must not be given a null value.
    const auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("XDG_RUNTIME_DIR", c.runtime);
    set("XDG_CACHE_HOME", c.cache);
    set("HOME", c.home);
    EXPECT_EQ(TempDir(), c.expected);
  }
}

TEST(Paths, FolderChainIsCreatedAndFailureReported) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/corvane-paths-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string root = tmpl;
  EXPECT_TRUE(CreateFolderChain(root + "/a/b/c"));
  EXPECT_TRUE(IsDirectory(root + "/a/b/c"));
  EXPECT_TRUE(CreateFolderChain(root + "/a/b/c/"));  // existing chain is fine
  FILE* f = fopen((root + "/file").c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  EXPECT_FALSE(CreateFolderChain(root + "/file/sub"));  // a file stands in the way
  std::system(("rm -rf " + root).c_str());
}
