// The crash handler in a forked child that really crashes; the parent reads what it left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/crash_dump.h"
#include "platform/os/crash_handler.h"
#include "platform/sync/thread.h"

using namespace platform;

namespace {

// Not null: the undefined-behaviour checker would stop at a null store before the fault.
volatile int* volatile g_bad = reinterpret_cast<volatile int*>(16);
volatile bool g_deeper = true;

int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return (g_deeper ? Recurse(depth + 1) : 0) + pad[0];
}

enum class Crash { kNullWrite, kAbort, kUncaughtException, kThreadStackOverflow, kTrap };

[[noreturn]] void CrashNow(Crash how) {
  switch (how) {
    case Crash::kNullWrite:
      *g_bad = 1;
      break;
    case Crash::kAbort:
      abort();
    case Crash::kUncaughtException:
      // Out of a noexcept function, so that no test framework catches it on the way.
      #pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
      [](const char* text) noexcept { throw std::runtime_error(text); }("nobody catches this");
#pragma GCC diagnostic pop
      break;
    case Crash::kTrap:
#if defined(__x86_64__)
      asm volatile("int3");  // execution would go on after it if the handler just returned
#else
      raise(SIGTRAP);
#endif
      break;
    case Crash::kThreadStackOverflow: {
      auto thread = StartThread([] { Recurse(0); });
      thread->Wait();
      break;
    }
  }
  _exit(0);
}

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the crash in a child; returns the signal that ended it (0 when it exited).
  int RunChild(Crash how, const std::string& folder) {
    const pid_t pid = fork();
    if (pid == 0) {
      CrashDumpNaming naming;
      naming.folder = folder;
      naming.prefix = "core_7_site_";
      naming.suffix = "__1.0_42.dmp";
      naming.facts = {{"user", "ann\nsecond line"}, {"site", "Main site"}};
      if (!InstallCrashHandler(naming)) _exit(3);
      CrashNow(how);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  std::string root_;
};

TEST_F(CrashHandler, EachFatalCrashLeavesOneWholeDumpAndEndsByItsSignal) {
  struct Case {
    Crash how;
    int signal;
  };
  const Case cases[] = {{Crash::kNullWrite, SIGSEGV},
                        {Crash::kAbort, SIGABRT},
                        {Crash::kUncaughtException, SIGABRT},
                        {Crash::kThreadStackOverflow, SIGSEGV},
                        {Crash::kTrap, SIGTRAP}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The folder does not exist yet: the handler makes it.
    const std::string folder = root_ + "/dump" + std::to_string(n++);
    const time_t before = time(nullptr);
    EXPECT_EQ(RunChild(c.how, folder), c.signal);
    const auto names = Files(folder);
    ASSERT_EQ(names.size(), 1u);  // no temporary file left beside it
    const std::string& name = names[0];
    // The local date and time of the crash stand between prefix and suffix.
    tm local{};
    localtime_r(&before, &local);
    char date[16];
    strftime(date, sizeof date, "%Y%m%d_", &local);
    EXPECT_EQ(name.rfind("core_7_site_" + std::string(date), 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("core_7_site_yyyymmdd_hhmmss__1.0_42.dmp").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 12), "__1.0_42.dmp");
    EXPECT_EQ(std::filesystem::status(folder + "/" + name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto dump = ReadCrashDump(folder + "/" + name);
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->facts.at("signal"), std::to_string(c.signal));
    EXPECT_EQ(dump->facts.at("user"), "ann second line");  // one fact per line, always
    EXPECT_EQ(dump->facts.at("site"), "Main site");
    EXPECT_FALSE(dump->facts.at("pid").empty());
#if defined(__x86_64__)
    EXPECT_NE(dump->registers.at("rip"), 0u);
#endif
    EXPECT_GE(dump->backtrace.size(), 2u);
    // Each frame again with its module and offset, so a dump is read without the crashed process.
    ASSERT_EQ(dump->symbols.size(), dump->backtrace.size());
    EXPECT_NE(dump->symbols.back().find("+0x"), std::string::npos) << dump->symbols.back();
    EXPECT_NE(dump->maps.find("r-xp"), std::string::npos);
    if (c.how == Crash::kNullWrite) {
      EXPECT_EQ(dump->facts.at("address"), "0x10");
    }
  }
}

TEST_F(CrashHandler, ReaderRefusesCutAndForeignFiles) {
  const std::string folder = root_ + "/dump";
  ASSERT_EQ(RunChild(Crash::kNullWrite, folder), SIGSEGV);
  const std::string whole = folder + "/" + Files(folder).at(0);
  const auto size = std::filesystem::file_size(whole);
  ASSERT_TRUE(ReadCrashDump(whole).has_value());
  // Without its end record a file is not a dump, nor is a file that does not start with the magic.
  std::filesystem::resize_file(whole, size - 4);
  EXPECT_FALSE(ReadCrashDump(whole).has_value());
  EXPECT_FALSE(ReadCrashDump(root_ + "/missing.dmp").has_value());
  FILE* f = fopen((root_ + "/text.dmp").c_str(), "w");
  fputs("not a dump at all, just text that is long enough\n", f);
  fclose(f);
  EXPECT_FALSE(ReadCrashDump(root_ + "/text.dmp").has_value());
}

}  // namespace
