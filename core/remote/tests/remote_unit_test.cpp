// The checks on the service's answers that need no peer: listing names and documents, unzip progress
// texts.
#include <gtest/gtest.h>

#include <string>

#include "core/remote/listing_check.h"
#include "core/remote/transfer_unzip.h"
#include "foundation/base/text_convert.h"

namespace {

std::wstring Listing(const std::wstring& body) {
  return L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><packetall>" + body + L"</packetall>";
}

TEST(ListingCheck, PlainNamesPassAndEveryBadFormIsRefused) {
  EXPECT_TRUE(CheckFolderListing(Listing(L"<folder foldername=\"proj\" projectid=\"7\"/>"
                                         L"<file filename=\"a b.txt\" size=\"3\"/>"
                                         L"<file filename=\"\x6e32\x67d3.png\" size=\"3\"/>"),
                                 nullptr));
  EXPECT_TRUE(CheckFolderListing(Listing(L""), nullptr));

  const struct {
    const wchar_t* name;
  } bad[] = {{L".."}, {L"."}, {L""}, {L"a\\b"}, {L"a/b"}, {L"/etc"}, {L"C:"}, {L"C:evil"},
             {L"\\\\server"}, {L"tab\there"}, {L"line&#10;feed"}, {L"bell\x7f"}};
  for (const auto& c : bad) {
    const std::wstring name = c.name;
    std::string why;
    EXPECT_FALSE(CheckFolderListing(Listing(L"<file filename=\"" + name + L"\"/>"), &why)) << WideToUtf8(name);
    EXPECT_FALSE(CheckFolderListing(Listing(L"<folder foldername=\"" + name + L"\"/>"), &why)) << WideToUtf8(name);
    EXPECT_FALSE(why.empty());
  }
}

TEST(ListingCheck, TruncatedAndMalformedDocumentsAreRefused) {
  const std::wstring whole = Listing(L"<folder foldername=\"a\"/><file filename=\"b\"/>");
  const wchar_t* broken[] = {L"", L"not xml", L"<other><file filename=\"b\"/></other>",
                             L"<packetall><file filename=\"b\"/>", L"<packetall><file filename=\"b"};
  for (const wchar_t* text : broken) {
    std::string why;
    EXPECT_FALSE(CheckFolderListing(text, &why)) << WideToUtf8(text);
    EXPECT_FALSE(why.empty());
  }
  // Cut anywhere inside, the document is refused.
  for (size_t cut = 1; cut + 1 < whole.size(); cut += 7)
    EXPECT_FALSE(CheckFolderListing(whole.substr(0, cut), nullptr)) << cut;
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
