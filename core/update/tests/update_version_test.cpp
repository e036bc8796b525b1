// Version texts and digests of the update description.
#include <gtest/gtest.h>

#include "core/update/update_version.h"

// Pins down the rules by which update texts are judged: how versions rank, which version may name
// a file, and when digests match. The tests call free functions on literal texts, so they need no
// setup or order.
TEST(UpdateVersion, PartsCompareAsNumbersFromTheLeft) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool greater;
  } cases[] = {
      {L"1.2.3.10", L"1.2.3.4", true},  {L"1.2.3.4", L"1.2.3.4", false}, {L"1.2.3.4", L"1.2.3.10", false},
      {L"2.0.0.0", L"1.9.9.9", true},   {L"0.0.0.1", L"", true},         {L"", L"0.0.0.0", false},
      {L"1.x.0.1", L"1.0.0.0", true},   {L"1.2", L"1.1.9.9", true},      {L"1.0.0.0", L"-1.5.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersionGreater(c.a, c.b), c.greater) << c.a << " vs " << c.b;
  // The part that is no number and the missing fourth part both read as 0, yet the 3 keeps its
  // place.
  EXPECT_EQ(ReadVersionText(L"7.x.3"), (std::array<int32_t, 4>{7, 0, 3, 0}));
}

TEST(UpdateVersion, OnlyFourDecimalNumbersMayNameASetupFile) {
  // Leading zeros pass, and nine digits are the longest part allowed.
  for (const wchar_t* good : {L"1.2.3.4", L"01.0.0.999999999", L"0.0.0.0"}) EXPECT_TRUE(IsStrictVersionText(good)) << good;
  // The last text ends in a full-width digit, which is outside L'0' to L'9'.
  for (const wchar_t* bad : {L"", L"1.2.3", L"1.2.3.4.5", L"1..3.4", L"1.2.3.4 ", L" 1.2.3.4", L"1.2.3.-4",
                             L"1.2.3.4/../../x", L"../../1.2.3.4", L"1.2.3.1234567890", L"1.2.3.４"})
    EXPECT_FALSE(IsStrictVersionText(bad)) << bad;
}

TEST(UpdateVersion, DigestsCompareInAnyLetterCase) {
  const std::string lower = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(SameMd5(lower, "0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(SameMd5(lower, "0123456789abcdef0123456789abcdee"));
  // One character short, so the length alone decides.
  EXPECT_FALSE(SameMd5(lower, lower.substr(1)));
  EXPECT_FALSE(SameMd5("", ""));  // an unreadable file's empty digest matches nothing
  EXPECT_FALSE(IsMd5Text("0123456789abcdef0123456789abcdeg"));
}
