/*
 * Checks what the parser makes of fixed texts: the verdict, the result log, the tree and the
 * positions stored in it. A table pairs each text with its expected outcome, and one loop loads
 * it, spells the tree with ShapeOf and checks the links with PositionsSound. The other tests cover
 * what the table cannot show, such as exact tag lengths, single tokenizer steps, the log limit,
 * reloading, very large inputs and the cursor. Each test builds its own documents, so they share
 * no state and need no order.
 */
#include <gtest/gtest.h>

#include "foundation/xml/tests/xml_test_util.h"
#include "foundation/xml/xml_document.h"

using xml_test::PositionsSound;
using xml_test::ShapeOf;

namespace {

// The log is compared as a whole string, so the order of its entries is part of the expectation.
struct ParseCase {
  const wchar_t* text;
  bool verdict;
  const wchar_t* log;
  const wchar_t* shape;
};

// For an unended element, offset2 tells where the parser gave up on it: one past the "<" of the
// end tag that closed an outer element, or the length of the text. In the case with shape a(b~,c),
// the end tag of a starts at 10, so b gets 11. In the case with shape a~,b~, the text ends at 6.
// There b is unended first, then a, which moves b up beside a; that makes two top-level elements,
// and root_has_sibling comes last. The empty text is refused without any entry.
const ParseCase kParseCases[] = {
    {L"", false, L"", L""},
    {L" \r\n\t ", false, L"<no_root_element/>", L""},
    {L"just text", false, L"<no_root_element/>", L""},
    {L"<a/>", true, L"", L"a"},
    {L"<a><b/><c>t</c></a>", true, L"", L"a(b,c)"},
    {L"<a/><b/>", false, L"<root_has_sibling/>", L"a,b"},
    // A quoted value may hold ">"; an unquoted value ending in "/" does not make the element empty.
    {L"<a x=\"1>2\" y='>'>t</a>", true, L"", L"a"},
    {L"<a href=x/>", false, L"<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"11\"/>", L"a~"},
    {L"<a href=x />", true, L"", L"a"},
    {L"<a b=/>", false, L"<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"7\"/>", L"a~"},
    // Declarations, processing instructions, comments and CDATA stay text.
    {L"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ENTITY e '>'><!-- c -->]><a>x</a>", true,
     L"", L"a"},
    {L"<!--><a/>", true, L"", L"a"},
    {L"<?><a/>", true, L"", L"a"},
    {L"<a><![CDATA[<b>]]></a>", true, L"", L"a"},
    {L"<!- ><a/>", false, L"<comment_tag_syntax offset=\"0\"/>", L"a"},
    {L"<![X]><a/>", false, L"<cdata_section_syntax offset=\"0\"/>", L"a"},
    {L"<!X><a/>", false, L"<exclamation_tag_syntax offset=\"0\"/>", L"a"},
    {L"<1><a/>", false, L"<first_tag_syntax offset=\"0\"/>", L"a"},
    {L"<<a/>", false, L"<first_tag_syntax offset=\"0\"/>", L"a"},
    {L"<!DOCTYPE a [<!X>]><a/>", false, L"<doctype_tag_syntax offset=\"13\"/>", L"a"},
    // Unfinished markup at the end of the text, by kind.
    {L"<a b", false, L"<unterminated_tag_syntax type=\"start_tag\" offset=\"0\"/><no_root_element/>", L""},
    {L"<a/></a", false, L"<unterminated_tag_syntax type=\"end_tag\" offset=\"4\"/>", L"a"},
    {L"<a/><!-- x", false, L"<unterminated_tag_syntax type=\"comment\" offset=\"4\"/>", L"a"},
    {L"<a/><![CDATA[x]]", false, L"<unterminated_tag_syntax type=\"cdata_section\" offset=\"4\"/>", L"a"},
    {L"<a/><?pi ?", false, L"<unterminated_tag_syntax type=\"processing_instruction\" offset=\"4\"/>", L"a"},
    {L"<a/><!DOCTYPE a", false, L"<unterminated_tag_syntax type=\"document_type\" offset=\"4\"/>", L"a"},
    {L"<a/><!DOCTYPE a [<!ENTITY x '>", false,
     L"<unterminated_tag_syntax type=\"document_type\" offset=\"4\"/>", L"a"},
    {L"<a/><", false, L"<unterminated_tag_syntax type=\"tag\" offset=\"4\"/>", L"a"},
    {L"<a/><1 x", false, L"<first_tag_syntax offset=\"4\"/><unterminated_tag_syntax type=\"tag\" offset=\"4\"/>", L"a"},
    // Unended and lone end tags.
    {L"<a><b><c/></a>", false, L"<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"11\"/>", L"a(b~,c)"},
    {L"<a><b><c><d/></a>", false,
     L"<unended_start_tag tagname=\"c\" offset=\"6\" offset2=\"14\"/>"
     L"<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"14\"/>",
     L"a(b~,c~,d)"},
    {L"<a><b>", false,
     L"<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"6\"/>"
     L"<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"6\"/><root_has_sibling/>",
     L"a~,b~"},
    {L"<a/></b>", false, L"<lone_end_tag tagname=\"b\" offset=\"4\"/>", L"a"},
    {L"<a></A></a>", false, L"<lone_end_tag tagname=\"A\" offset=\"3\"/>", L"a"},
    {L"<r a=\"&quot;\"></b x></r>", false, L"<lone_end_tag tagname=\"b\" offset=\"14\"/>", L"r"},
};

}  // namespace

TEST(XmlParse, VerdictLogAndShapeTable) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(testing::Message() << "text: " << ::testing::PrintToString(std::wstring(c.text)));
    CXmlDocument doc;
    EXPECT_EQ(doc.ParseText(c.text), c.verdict);
    EXPECT_EQ(doc.resultLog, c.log);
    EXPECT_EQ(ShapeOf(doc), c.shape);
    EXPECT_TRUE(PositionsSound(doc));
  }
}

TEST(XmlParse, TagAndElementLengths) {
  CXmlDocument doc(L"<a x='1'>\r\n<b/>\r\n<c>t</c>\r\n</a>");
  // Slot 0 stands for the document, so its first child is the root element.
  const XmlElementRecord& a = doc.Element(doc.Element(0).firstChild);
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.startTagLength, 9);
  EXPECT_EQ(a.endTagLength, 4);
  EXPECT_EQ(a.length, static_cast<int32_t>(doc.GetDoc().size()));
  const XmlElementRecord& b = doc.Element(a.firstChild);
  // The start tag of a takes 9 characters and the line break 2, which puts b at 11.
  EXPECT_EQ(b.start, 11);
  EXPECT_EQ(b.length, 4);
  // An empty element has no end tag, and its length equals its start tag length.
  EXPECT_EQ(b.endTagLength, 0);
  EXPECT_TRUE(b.flags & CXmlDocument::kElemFirstChild);
  const XmlElementRecord& c = doc.Element(b.nextSibling);
  // b ends at 15 and the line break takes two more characters, so c starts at 17.
  EXPECT_EQ(c.start, 17);
  EXPECT_EQ(c.length, 8);
  EXPECT_EQ(b.previousSibling, b.nextSibling);  // the first child's previous is the last child
}

TEST(XmlParse, TokenizerNodeTypes) {
  // The expected pieces below join up to exactly this text: the tokenizer skips nothing, and
  // whitespace is a node of its own.
  const std::wstring text = L"<?xml?>  <!--c--><!DOCTYPE d><![CDATA[x]]>text>more</e><f/><g a='>'>\t<";
  struct Expect {
    int32_t type;
    const wchar_t* raw;
  };
  const Expect expected[] = {
      {CXmlDocument::kNodeProcessingInstruction, L"<?xml?>"},
      {CXmlDocument::kNodeWhitespace, L"  "},
      {CXmlDocument::kNodeComment, L"<!--c-->"},
      {CXmlDocument::kNodeDocType, L"<!DOCTYPE d>"},
      {CXmlDocument::kNodeCData, L"<![CDATA[x]]>"},
      {CXmlDocument::kNodeText, L"text>"},  // a text runs through the next ">"
      {CXmlDocument::kNodeText, L"more"},
      {CXmlDocument::kNodeEndTag, L"</e>"},
      {CXmlDocument::kNodeElement, L"<f/>"},
      {CXmlDocument::kNodeElement, L"<g a='>'>"},
      {CXmlDocument::kNodeWhitespace, L"\t"},
      {CXmlDocument::kNodeMalformed, L"<"},
      {CXmlDocument::kNodeEnd, L""},
  };
  // Each call starts at next and moves it past the node it read, so the loop needs no positions of
  // its own.
  int32_t next = 0;
  XmlNode node;
  for (const Expect& e : expected) {
    const int32_t type = CXmlDocument::ParseNode(text.data(), static_cast<int32_t>(text.size()), next, node);
    EXPECT_EQ(type, e.type) << ::testing::PrintToString(std::wstring(e.raw));
    // At the end of the text the node has length 0 and starts at size, a position that substr
    // still accepts.
    EXPECT_EQ(text.substr(static_cast<size_t>(node.start), static_cast<size_t>(node.length)), e.raw);
  }
  // "<f/>" carries the empty-element flag, "<g>" does not.
  const std::wstring tags = L"<g><f/>";
  // The assignment yields next itself, so it sets the start, here the "<" of the second tag, and
  // also serves as the in-out argument.
  CXmlDocument::ParseNode(tags.data(), 7, next = 3, node);
  EXPECT_TRUE(node.flags & CXmlDocument::kNodeEmptyElement);
  CXmlDocument::ParseNode(tags.data(), 7, next = 0, node);
  EXPECT_FALSE(node.flags & CXmlDocument::kNodeEmptyElement);
}

// Entries here take 38 to 40 characters as the offset grows from one digit to three. The first 25
// add up to 974, still below 1000, so the 26th is added whole and the log stops at 1014. The bound
// of 1040 holds because an entry starts from at most 999 characters.
TEST(XmlParse, ResultLogStopsGrowingAt1000Characters) {
  std::wstring text = L"<a/>";
  for (int i = 0; i < 200; ++i) text += L"</x>";
  CXmlDocument doc(text);
  EXPECT_GE(doc.resultLog.size(), 1000u);
  EXPECT_LT(doc.resultLog.size(), 1000u + 40u);
  // Every entry that made it in is whole.
  EXPECT_EQ(doc.resultLog.substr(doc.resultLog.size() - 2), L"/>");
  // The log is itself markup, a row of top-level elements, so the parser can read it back.
  CXmlDocument again(doc.resultLog);
  EXPECT_EQ(ShapeOf(again).find(L"lone_end_tag"), 0u);
}

TEST(XmlParse, ReloadReplacesTextAndLog) {
  CXmlDocument doc(L"<a/><b/>");
  EXPECT_FALSE(doc.resultLog.empty());
  EXPECT_TRUE(doc.ParseString(L"<c><d/></c>"));
  EXPECT_TRUE(doc.resultLog.empty());
  EXPECT_EQ(ShapeOf(doc), L"c(d)");
  // A null text empties the document; the verdict is false because there is no root element.
  EXPECT_FALSE(doc.ParseText(nullptr));
  EXPECT_EQ(doc.GetDoc(), L"");
  EXPECT_EQ(doc.Element(0).firstChild, 0);
  // Parse keeps the log and appends to it.
  doc.resultLog = L"<read/>";
  // Writing through DocText changes the text alone; the tree follows when Parse is called.
  doc.DocText() = L"<x/>junk<y/>";
  EXPECT_FALSE(doc.Parse());
  EXPECT_EQ(doc.resultLog, L"<read/><root_has_sibling/>");
}

// The text has 280007 characters, for which Parse reserves 280007 / 64 + 8 = 4383 slots, so the
// rest must come from growth in NewSlot. The 70002 used slots are the document, r and 70000
// children.
TEST(XmlParse, LargeDocumentGrowsTheTable) {
  std::wstring text = L"<r>";
  for (int i = 0; i < 70000; ++i) text += L"<e/>";
  text += L"</r>";
  CXmlDocument doc(text);
  EXPECT_TRUE(doc.resultLog.empty());
  EXPECT_EQ(doc.UsedSlots(), 70002);
  const XmlElementRecord& r = doc.Element(1);
  // The first child's previousSibling leads straight to the last child, which starts after 3
  // characters of r and 69999 elements of 4 characters each.
  EXPECT_EQ(doc.Element(doc.Element(r.firstChild).previousSibling).start, 3 + 69999 * 4);
}

// The outer start tag is 5000 + 5000005 + 2 = 5005007 characters long, far more than 16 bits can
// count. Its child has the same long name, so the end tag must match the outer element.
TEST(XmlParse, LongTagsKeepTheirLengths) {
  const std::wstring name(5000, L'n');
  const std::wstring attr(L" v='" + std::wstring(5000000, L'x') + L"'");
  CXmlDocument doc(L"<" + name + attr + L"><" + name + L"/></" + name + L">");
  EXPECT_TRUE(doc.resultLog.empty());
  ASSERT_TRUE(doc.FindElement(name.c_str()));
  const XmlElementRecord& e = doc.Element(doc.CurrentPos());
  EXPECT_EQ(e.startTagLength, static_cast<int32_t>(name.size() + attr.size() + 2));
  EXPECT_EQ(e.endTagLength, static_cast<int32_t>(name.size() + 3));
  EXPECT_EQ(e.length, static_cast<int32_t>(doc.GetDoc().size()));
  EXPECT_TRUE(doc.FindChildElement(name.c_str()));
}

TEST(XmlParse, TheCursorFindsEveryTopLevelElement) {
  CXmlDocument doc(L"<?xml version='1.0'?>\r\n<a/>\r\n<b>x</b>\r\n");
  EXPECT_EQ(doc.resultLog, L"<root_has_sibling/>");
  EXPECT_TRUE(doc.FindElement(L"a"));
  EXPECT_TRUE(doc.FindElement(L"b"));
  EXPECT_EQ(doc.GetElementText(), L"x");
  // A search goes on from the current element. After b there is nothing but a line break, so it
  // fails.
  EXPECT_FALSE(doc.FindElement());
  doc.ResetPos();
  // Neither the declaration nor the line breaks are reported here: the two elements come first,
  // then 0 for the end.
  EXPECT_EQ(doc.NextNode(), 1);
  EXPECT_EQ(doc.NextNode(), 1);
  EXPECT_EQ(doc.GetNodeName(), L"b");
  EXPECT_EQ(doc.NextNode(), 0);
}
