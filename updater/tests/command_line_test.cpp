// The updater's command line and its log configuration.
#include <gtest/gtest.h>

#include "foundation/testing/temp_dir.h"
#include "foundation/base/text_convert.h"
#include "updater/update_app.h"

namespace {

// Each row parses its arguments into a fresh CUpdateApp, and small XML files feed
// ReadUpdaterLogLevel. The last mode argument wins, so /update then /check gives mode 2 and the
// reverse order gives 1. "update" without a slash or dash changes nothing, just like an unknown
// argument.
TEST(UpdaterCommandLine, LaterArgumentsWinAndCaseDoesNotMatter) {
  struct Case {
    std::vector<std::wstring> args;
    int32_t mode;
    int32_t language;
    bool start;
  } cases[] = {
      {{}, 0, 1, false},
      {{L"/update"}, 1, 1, false},
      {{L"-UPDATE", L"/english"}, 1, 0, false},
      {{L"/update", L"/check"}, 2, 1, false},
      {{L"/check", L"-Update"}, 1, 1, false},
      {{L"/start", L"update", L"/nonsense", L"-English"}, 0, 0, true},
  };
  for (const auto& c : cases) {
    CUpdateApp app;
    app.ParseCommandLine(c.args);
    EXPECT_EQ(app.mode, c.mode);
    EXPECT_EQ(app.language, c.language);
    EXPECT_EQ(app.start, c.start);
  }
}

TEST(UpdaterCommandLine, TheLogLevelComesFromLogXmlElse4) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "a.xml", "<?xml version=\"1.0\"?><log><loglevel>6</loglevel></log>");
  testing_support::WriteFile(dir / "b.xml", "<?xml version=\"1.0\"?><log></log>");
  EXPECT_EQ(ReadUpdaterLogLevel(Utf8ToWide(dir / "a.xml")), 6);
  // The fallback level 4 covers two cases: a file without the loglevel element and a file that
  // does not exist.
  EXPECT_EQ(ReadUpdaterLogLevel(Utf8ToWide(dir / "b.xml")), 4);
  EXPECT_EQ(ReadUpdaterLogLevel(Utf8ToWide(dir / "missing.xml")), 4);
}

}  // namespace
