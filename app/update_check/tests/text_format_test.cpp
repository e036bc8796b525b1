#include <gtest/gtest.h>

#include "app/update_check/text_format.h"

TEST(TextFormat, PlaceholdersTakeArgumentsAndNothingElseIsInterpreted) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> args;
    const wchar_t* expect;
  } cases[] = {
      {L"Version %s is available (you have %s).", {L"2.0.0.1", L"1.0.0.0"}, L"Version 2.0.0.1 is available (you have 1.0.0.0)."},
      {L"发现新版本 %ls（当前版本 %S）。", {L"2", L"1"}, L"发现新版本 2（当前版本 1）。"},
      // A text with more placeholders than arguments, or of other kinds, is shown as it stands.
      {L"%s %s %s", {L"a"}, L"a %s %s"},
      {L"%d%% %n %x %", {L"a"}, L"%d% %n %x %"},
      {L"no placeholder", {L"a", L"b"}, L"no placeholder"},
      // An argument's own "%s" is not filled in again.
      {L"%s and %s", {L"%s", L"b"}, L"%s and b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FillTextPlaceholders(c.text, c.args), c.expect) << c.text;
}
