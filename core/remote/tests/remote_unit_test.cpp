// The checks on the service's answers that need no peer: listing names and documents, unzip progress
// texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/remote/listing_check.h"
#include "core/remote/transfer_unzip.h"
#include "core/tasks/listing_text.h"
#include "foundation/base/text_convert.h"

namespace {

// Wraps entries in the XML declaration and packetall root that the listing tests feed to
// FilterFolderListing. The tests pin down a two-level rule: one unusable name costs only its own
// entry, while a damaged document is refused whole. The percent test needs no listing and runs
// ParseUnzipPercent over a table of texts.
std::wstring Listing(const std::wstring& body) {
  return L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><packetall>" + body + L"</packetall>";
}

TEST(ListingCheck, UsableNamesListAndOnlyAnUnusableNameIsLeftOut) {
  // Spaces, colons (even a bare "C:") and non-ASCII letters are all usable in a remote name. The
  // escape \x67d3 ends at the dot only because a dot is no hex digit.
  const std::wstring good = Listing(L"<folder foldername=\"proj\" projectid=\"7\"/>"
                                    L"<file filename=\"a b.txt\" size=\"3\"/>"
                                    L"<file filename=\"report 10:30.txt\" size=\"3\"/>"
                                    L"<file filename=\"C:\" size=\"1\"/>"
                                    L"<file filename=\"\x6e32\x67d3.png\" size=\"3\"/>");
  std::wstring kept;
  std::vector<std::wstring> leftOut;
  ASSERT_TRUE(FilterFolderListing(good, &kept, &leftOut, nullptr));
  // Comparing the whole text also proves that attributes such as projectid and size pass through
  // unchanged.
  EXPECT_EQ(kept, good);
  EXPECT_TRUE(leftOut.empty());
  // An empty folder is a valid listing, not a refusal.
  ASSERT_TRUE(FilterFolderListing(Listing(L""), &kept, &leftOut, nullptr));

  // "tab\there" holds a tab followed by "here", and &#10; becomes a line feed only once the XML is
  // parsed, so the check must see decoded names.
  const wchar_t* bad[] = {L"..", L".", L"", L"a\\b", L"a/b", L"/etc", L"\\\\server", L"tab\there", L"line&#10;feed",
                          L"bell\x7f"};
  for (const wchar_t* name : bad) {
    for (const std::wstring element : {L"file filename", L"folder foldername"}) {
      // The bad entry sits between good ones, so a filter that stopped at it would lose "sub" and
      // "after:1".
      const std::wstring text = Listing(L"<file filename=\"before\"/><" + element + L"=\"" + name +
                                        L"\"/><folder foldername=\"sub\"/><file filename=\"after:1\"/>");
      leftOut.clear();
      ASSERT_TRUE(FilterFolderListing(text, &kept, &leftOut, nullptr)) << WideToUtf8(text);
      EXPECT_EQ(leftOut.size(), 1u) << WideToUtf8(text);
      std::vector<ListedFolder> folders;
      std::vector<std::wstring> files;
      ASSERT_TRUE(ReadFolderListing(kept, &folders, &files));
      EXPECT_EQ(files, (std::vector<std::wstring>{L"before", L"after:1"})) << WideToUtf8(kept);
      // Must stop the test on a mismatch, since folders[0] is read next.
      ASSERT_EQ(folders.size(), 1u) << WideToUtf8(kept);
      EXPECT_EQ(folders[0].name, L"sub");
    }
  }
}

TEST(ListingCheck, TruncatedAndMalformedDocumentsAreRefused) {
  // The loop at the end cuts this at 1, 8, 15 and so on, always short of the complete closing tag.
  const std::wstring whole = Listing(L"<folder foldername=\"a\"/><file filename=\"b\"/>");
  const wchar_t* broken[] = {L"", L"not xml", L"<other><file filename=\"b\"/></other>",
                             L"<packetall><file filename=\"b\"/>", L"<packetall><file filename=\"b"};
  for (const wchar_t* text : broken) {
    // Declared per text, so an earlier reason cannot satisfy the check below.
    std::string why;
    std::wstring kept;
    EXPECT_FALSE(FilterFolderListing(text, &kept, nullptr, &why)) << WideToUtf8(text);
    EXPECT_FALSE(why.empty());
  }
  // Cut anywhere inside, the document is refused.
  for (size_t cut = 1; cut + 1 < whole.size(); cut += 7)
    EXPECT_FALSE(FilterFolderListing(whole.substr(0, cut), nullptr, nullptr, nullptr)) << cut;
}

TEST(UnzipPercent, NumberBeforeTheSignIsReadClampedAndBounded) {
  const struct {
    const wchar_t* text;
    bool ok;
    int32_t percent;
  } cases[] = {
      {L"Unzipping   0 %", true, 0},  {L"Unzipping  42 %", true, 42}, {L"Unzipping 100 %", true, 100},
      {L"100.0%", true, 100},         {L"7%", true, 7},               {L"999 %", true, 100},
      {L"Unzipping %", false, 0},     {L"no sign", false, 0},         {L"", false, 0},
      {L"%42", false, 0},             {L"abc.%", false, 0},
  };
  for (const auto& c : cases) {
    // Starts outside 0 to 100, so a success that writes nothing fails even where 0 is expected.
    int32_t percent = -1;
    EXPECT_EQ(ParseUnzipPercent(c.text, &percent), c.ok) << WideToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(percent, c.percent) << WideToUtf8(c.text);
    }
  }
  // A long run of digits before the sign is read only as far as the bound: no overflow, still clamped.
  int32_t percent = -1;
  EXPECT_TRUE(ParseUnzipPercent(std::wstring(100000, L'9') + L"%", &percent));
  EXPECT_EQ(percent, 100);
}

}  // namespace
