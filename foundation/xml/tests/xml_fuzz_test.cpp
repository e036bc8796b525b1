// Mutated inputs: the parser, the cursor and the edits must neither crash nor leave a position outside
// the text, and an edited well-formed document must read back as the same tree.
#include <gtest/gtest.h>

#include <random>

#include "foundation/xml/tests/xml_test_util.h"
#include "foundation/base/text_convert.h"
#include "foundation/xml/xml_document.h"
#include "foundation/xml/xml_encoding.h"

using xml_test::PositionsSound;
using xml_test::SameAsReparse;

namespace {

// The first and last seeds are faulty from the start: the unquoted value x/ keeps its slash and
// leaves that file element unended, and the last seed crosses its end tags. The middle two parse
// as well-formed, so lightly mutated copies can reach the reparse check.
const wchar_t* const kSeeds[] = {
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<packetall>\r\n<file name=\"a&amp;b\" size='12'/>\r\n"
    L"<file name=x/>\r\n<dir><![CDATA[x]]><!-- c --></dir>\r\n</packetall>",
    L"<!DOCTYPE s [<!ENTITY e \"v\"><!-- c -->]><site id=\"1\"><agent><server host=\"h\" tport=\"9\"/></agent></site>",
    L"<languagepack><languageitem><en><name>English</name><itemid>0</itemid><use>1</use></en></languageitem>"
    L"<languageinfo><t number=\"1\"><x itemid=\"0\">&lt;OK&gt; &#x4E2D;</x></t></languageinfo></languagepack>",
    L"<a><b><c></a></b><d/>text<e attr='>'/></e>",
};

// Characters that exercise markup more often than plain letters would.
const wchar_t kAlphabet[] = L"<>/!?-[]=\"' \r\nabAC&;#xD\u00E9\u4E2D";

std::wstring Mutate(std::wstring s, std::mt19937& rng) {
  std::uniform_int_distribution<int> ops(1, 4);
  const int n = ops(rng);
  for (int k = 0; k < n; ++k) {
    const size_t size = s.size();
    // The range includes size itself, so an insertion can append; the other cases test p < size
    // because no character stands there.
    std::uniform_int_distribution<size_t> at(0, size);
    const size_t p = at(rng);
    // The array ends in a terminating zero, so size minus 2 is the index of its last real
    // character and no zero is drawn.
    const wchar_t c = kAlphabet[std::uniform_int_distribution<size_t>(0, std::size(kAlphabet) - 2)(rng)];
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        s.insert(p, 1, c);
        break;
      case 1:
        if (p < size) s.erase(p, 1);
        break;
      case 2:
        if (p < size) s[p] = c;
        break;
      default:
        if (p < size) s.resize(p);  // cut off
        break;
    }
  }
  return s;
}

// Walks the whole document with the cursor in bounded steps, reading everything on the way.
void WalkAll(CXmlDocument& doc, int& steps) {
  // The budget is passed by reference through the recursion, so it bounds the whole walk and not
  // each level. LeaveElement brings the cursor back to this level before the next step.
  while (steps-- > 0 && doc.NextNode() == 1) {
    doc.GetNodeName();
    doc.GetAttribute(L"name");
    doc.GetElementText();
    if (doc.EnterElement()) {
      WalkAll(doc, steps);
      doc.LeaveElement();
    }
  }
}

}  // namespace

TEST(XmlFuzz, MutatedInputsStayInsideTheText) {
  std::mt19937 rng(20261221);
  int wellFormedEdits = 0;
  for (int round = 0; round < 10000; ++round) {
    std::wstring text = kSeeds[round % std::size(kSeeds)];
    for (int g = 0, n = std::uniform_int_distribution<int>(1, 3)(rng); g < n; ++g) text = Mutate(text, rng);
    SCOPED_TRACE(::testing::PrintToString(text));
    CXmlDocument doc;
    const bool verdict = doc.ParseString(text);
    ASSERT_EQ(doc.GetDoc(), text);
    ASSERT_TRUE(PositionsSound(doc));
    // An entry is added while the log is still below its limit, so the last one may run past it;
    // the 200 leaves room for that.
    ASSERT_LE(doc.resultLog.size(), 1000u + 200u);
    int steps = 2000;
    WalkAll(doc, steps);
    // Steps left over show that the walk ended by itself and was not cut off by the budget.
    ASSERT_GT(steps, 0);
    CXmlDocument::UnescapeText(text.c_str());

    // Edit at a random place; a well-formed document must then read back as the same tree.
    doc.ResetPos();
    // Goes down at most three levels, stopping early where there is no element to enter.
    int depth = std::uniform_int_distribution<int>(0, 3)(rng);
    while (depth-- > 0 && doc.FindElement() && doc.EnterElement()) {
    }
    if (doc.CurrentPos() == 0) doc.FindElement();
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
        doc.SetAttribute(L"k", L"v\"<&");
        break;
      case 1:
        doc.AddElement(L"n", L"t&x", CXmlDocument::kAddChild);
        break;
      case 2:
        doc.AddElement(L"n", nullptr, CXmlDocument::kAddBefore | CXmlDocument::kAddNoLineBreaks);
        break;
      case 3:
        doc.RemoveElement();
        break;
      default:
        doc.AddElement(L"n", nullptr, CXmlDocument::kAddStartTagOnly);
        break;
    }
    ASSERT_TRUE(PositionsSound(doc));
    // The verdict dates from before the edit. Faulty texts are held to sound positions alone.
    if (verdict) {
      ++wellFormedEdits;
      ASSERT_TRUE(SameAsReparse(doc));
    }
  }
  // Mutation could spoil every text and let the test pass without one comparison, hence the
  // minimum.
  EXPECT_GT(wellFormedEdits, 100);
}

TEST(XmlFuzz, RandomBytesThroughTheDecoders) {
  std::mt19937 rng(1221);
  const wchar_t* const names[] = {L"", L"UTF-32", L"shift_jis", L"gb18030", L"iso-2022-jp", L"utf-7", L"big5",
                                  L"euc-kr", L"koi8-r", L"us-ascii", L"utf-16"};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(std::uniform_int_distribution<size_t>(0, 64)(rng), '\0');
    for (auto& b : bytes) b = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    // Every third round puts the bytes into an XML declaration and an HTML meta tag, so that
    // GetDeclaredEncoding meets random names. As 3 and 11 share no factor, each of the 11 names is
    // also tried on such input.
    if (round % 3 == 0) bytes = "<?xml encoding='" + bytes + "'?><html><meta http-equiv=Content-Type content='" + bytes;
    CXmlDocument::LooksLikeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    CXmlDocument::GetDeclaredEncoding(Utf8ToWide(bytes));
    TextEncoding conv;
    conv.source = names[round % std::size(names)];
    conv.from = bytes.data();
    conv.fromLength = static_cast<int32_t>(bytes.size());
    // The call without a buffer yields the length; the second writes into a buffer one character
    // larger.
    conv.Convert(nullptr, L"UTF-16");
    std::wstring out(static_cast<size_t>(conv.resultLength) + 1, L'\0');
    conv.Convert(out.data(), L"UTF-16");
    ASSERT_LE(conv.resultLength, static_cast<int32_t>(out.size()));
  }
}
