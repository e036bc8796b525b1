/*
 * Drives CXmlDocument through navigation, value reading and in-place editing, and compares the
 * outcome with exact strings. The usual path is to parse a literal, step down with FindElement and
 * EnterElement, act on the element reached, then look at the text. The document remembers a
 * current element and a current child, so each move or edit depends on the calls before it, and a
 * search goes on from where the last one stopped. After most edits SameAsReparse checks the tree
 * held in memory against the text written, since an edit has to keep both in step.
 */
#include <gtest/gtest.h>

#include "foundation/xml/tests/xml_test_util.h"
#include "foundation/xml/xml_document.h"

using xml_test::PositionsSound;
using xml_test::SameAsReparse;
using xml_test::ShapeOf;

// ---- navigation ----

TEST(XmlNavigate, PathsMatchOnlyTheFirstStepsName) {
  // The two "a" elements tell apart which one a path found. Neither has a child, so a hit for
  // "a/b" or "a[c]" shows that what follows the first name is not looked up.
  const wchar_t* text = L"<r><b/><a x='1'/><a x='2'/></r>";
  struct Case {
    const wchar_t* path;
    const wchar_t* found;  // x of the element found, null for none
  };
  // What follows the first name is still checked for its form: "a[2]" is well formed and finds
  // x='1', not the second "a", while "a[2", "a[0]" and "a/" find nothing although an "a" is there.
  // A leading "/" or "@" is refused too, and names are case-sensitive, so "A" does not match.
  const Case cases[] = {
      {L"a", L"1"},           {L"a/b", L"1"},        {L"a[2]", L"1"},       {L"a[@x='2']", L"1"},
      {L"a[@x=2]", L"1"},     {L"a[@x]", L"1"},      {L"a[c]", L"1"},       {L"a/@x", L"1"},
      {L"a/b[3]/c/@y", L"1"}, {L"/r/a", nullptr},    {L"//a", nullptr},     {L"/", nullptr},
      {L"//", nullptr},       {L"a[2", nullptr},     {L"a[0]", nullptr},    {L"a b", nullptr},
      {L"a/", nullptr},       {L"a//b", nullptr},    {L"@x", nullptr},      {L"a[@x='2]", nullptr},
      {L"a]", nullptr},       {L"A", nullptr},       {L"c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
    // A new document for each path: a search starts after the current element, so a second search
    // for "a" in the same document would find x='2'.
    CXmlDocument doc(text);
    ASSERT_TRUE(doc.FindElement(L"r"));
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.FindElement(c.path), c.found != nullptr);
    if (c.found) {
      EXPECT_EQ(doc.GetAttribute(L"x"), c.found);
    }
  }
}

TEST(XmlNavigate, FindWalksSiblingsInOrderAndChildSearchStartsAtTheRoot) {
  CXmlDocument doc(L"<r><a x='1'/><b/><a x='2'/></r>");
  // At the document level the child search first moves to the root element.
  EXPECT_TRUE(doc.FindChildElement(L"a"));
  // The root is the current element while the child found is kept beside it. GetNodeName therefore
  // answers for "r" and GetChildAttribute for the "a" below it.
  EXPECT_EQ(doc.GetNodeName(), L"r");
  EXPECT_EQ(doc.GetChildAttribute(L"x"), L"1");
  EXPECT_TRUE(doc.FindChildElement(L"a"));
  EXPECT_EQ(doc.GetChildAttribute(L"x"), L"2");
  EXPECT_FALSE(doc.FindChildElement(L"a"));
  EXPECT_EQ(doc.GetChildAttribute(L"x"), L"2");  // unchanged
  // Entering makes the child current.
  EXPECT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.GetAttribute(L"x"), L"2");
  // The entered "a" is the last child and a search looks only at later siblings, so the first "a"
  // is not found again.
  EXPECT_FALSE(doc.FindElement(L"a"));
  EXPECT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetNodeName(), L"r");
  // The root has no parent element to go back to.
  EXPECT_FALSE(doc.LeaveElement());
  // The root is still the current element, and a search from there would look for a sibling after
  // it. ResetPos goes back to before the root, so that FindElement can find it again.
  doc.ResetPos();
  EXPECT_TRUE(doc.FindElement());
  EXPECT_EQ(doc.GetNodeName(), L"r");
}

TEST(XmlNavigate, EnterAnElementWithoutChildren) {
  CXmlDocument doc(L"<r><e/></r>");
  ASSERT_TRUE(doc.FindElement(L"r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(L"e"));
  // Entering works without children: the position is then inside "e" but on no element, hence
  // position 0 and node type 0. A second EnterElement has nothing to enter, and LeaveElement
  // returns to "e", not to "r".
  EXPECT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.CurrentPos(), 0);
  EXPECT_EQ(doc.NodeType(), 0);
  EXPECT_FALSE(doc.FindElement());
  EXPECT_FALSE(doc.EnterElement());  // no current element
  EXPECT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetNodeName(), L"e");
}

TEST(XmlNavigate, NextNodePassesOverEverythingButElements) {
  // Between "a" and "b" stand text, an end tag without a start and a CDATA section. The "<q/>" in
  // that section is character data, so it must not come out as an element.
  CXmlDocument doc(L"<?xml?><r>t<!--c--><a/>x</zz><![CDATA[<q/>]]><b>y</b><?p?></r><!--end-->");
  EXPECT_EQ(doc.NextNode(), 1);
  EXPECT_EQ(doc.GetNodeName(), L"r");
  // The failed step leaves the root current, which the EnterElement that follows depends on.
  EXPECT_EQ(doc.NextNode(), 0);  // nothing after the root
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.NextNode(), 1);
  EXPECT_EQ(doc.GetNodeName(), L"a");
  EXPECT_EQ(doc.NextNode(), 1);
  EXPECT_EQ(doc.GetNodeName(), L"b");
  EXPECT_EQ(doc.NextNode(), 0);
  // At the end of the children the last element found stays current.
  EXPECT_EQ(doc.GetNodeName(), L"b");
  // A parent written with "/>" has no content.
  CXmlDocument empty(L"<r/>");
  ASSERT_TRUE(empty.FindElement());
  ASSERT_TRUE(empty.EnterElement());
  EXPECT_EQ(empty.NextNode(), 0);
}

// ---- values ----

TEST(XmlValues, AttributeDecoding) {
  struct Case {
    const wchar_t* raw;
    const wchar_t* decoded;
  };
  // The surrogate and range rows give the same limits in both notations: 57343 is 0xDFFF, the last
  // surrogate half, and 1114112 is 0x110000, one past the last code point, while 0x10FFFF itself
  // is decoded. A reference that can't be decoded stays as written, with its "&" and ";", so no
  // text is lost.
  const Case cases[] = {
      {L"&lt;&gt;&amp;&quot;", L"<>&\""},
      {L"&#x41;&#65;", L"AA"},
      {L"&apos;", L"'"},
      {L"&eacute;&Eacute;", L"\u00E9\u00C9"},
      {L"&EACUTE;", L"\u00C9"},   // case-insensitive: the name with capitals wins
      {L"&RARR;&rarr;", L"\u21D2\u2192"},
      {L"&thetasym;&euro;&nbsp;", L"\u03D1\u20AC\u00A0"},
      {L"&#x1F600;", L"\U0001F600"},
      {L"&#65abc;", L"A"},        // digits read as far as they go
      {L"a & b", L"a & b"},       // no ";" within 9 characters
      {L"&abcdefghi;", L"&abcdefghi;"},
      {L"&nosuch;", L"&nosuch;"},
      {L"&#0;&#x;&#;&;", L"&#0;&#x;&#;&;"},
      // Outside Unicode or a surrogate half: not a character, the reference stays text.
      {L"&#x110000;&#xD800;&#57343;&#1114112;", L"&#x110000;&#xD800;&#57343;&#1114112;"},
      {L"&#x10FFFF;", L"\U0010FFFF"},
      {L"&\u00E9t;", L"&\u00E9t;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.raw)));
    EXPECT_EQ(CXmlDocument::UnescapeText(c.raw), c.decoded);
    // The same text goes through UnescapeText and through an attribute of a parsed document, which
    // must agree. The value stands in double quotes, so a row's raw text may not hold one.
    CXmlDocument doc(std::wstring(L"<a v=\"") + c.raw + L"\"/>");
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetAttribute(L"v"), c.decoded);
  }
}

TEST(XmlValues, AttributeForms) {
  CXmlDocument doc(L"<a one='1' two=\"2\" three=3 bare dup='x' dup='y' spaced = 'ok'/>");
  ASSERT_TRUE(doc.FindElement(L"a"));
  EXPECT_EQ(doc.GetAttribute(L"one"), L"1");
  EXPECT_EQ(doc.GetAttribute(L"two"), L"2");
  EXPECT_EQ(doc.GetAttribute(L"three"), L"3");
  // An attribute without "=" has its own name as its value.
  EXPECT_EQ(doc.GetAttribute(L"bare"), L"bare");
  // Of two attributes with the same name the first one counts.
  EXPECT_EQ(doc.GetAttribute(L"dup"), L"x");
  EXPECT_EQ(doc.GetAttribute(L"spaced"), L"ok");
  EXPECT_EQ(doc.GetAttribute(L"missing"), L"");
  // Neither the start of a name nor another case matches "one". An attribute that is not found
  // gives the empty string, not an error.
  EXPECT_EQ(doc.GetAttribute(L"On"), L"");
  EXPECT_EQ(doc.GetAttribute(nullptr), L"");
  CXmlDocument none(L"<a x='1'/>");
  EXPECT_EQ(none.GetAttribute(L"x"), L"");  // no current element
  EXPECT_EQ(none.GetChildAttribute(L"x"), L"");
}

TEST(XmlValues, ElementText) {
  struct Case {
    const wchar_t* text;
    const wchar_t* value;
  };
  // Comments and processing instructions drop out and the text around them is joined: "one", a
  // comment and "two" give "onetwo". References are decoded outside CDATA only. Text of nothing
  // but whitespace gives an empty value, and so does an element with a child, even when text
  // stands before the child, as in "t<b/>".
  const Case cases[] = {
      {L"<a>plain &amp; simple</a>", L"plain & simple"},
      {L"<a>one<!-- no -->two</a>", L"onetwo"},
      {L"<a>x <![CDATA[<&>]]> y<?pi?></a>", L"x <&> y"},
      {L"<a>\r\n  <!--c-->\r\n</a>", L""},
      {L"<a>1 > 0</a>", L"1 > 0"},
      {L"<a>t<b/></a>", L""},
      {L"<a/>", L""},
      {L"<r><a>unended</r>", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
    CXmlDocument doc(c.text);
    ASSERT_TRUE(doc.FindElement());
    // The last row has its "a" below a root "r", the others have it as the root. GetElementText
    // reads the current element, so that row needs one more step down.
    if (doc.GetNodeName() == L"r") {
      ASSERT_TRUE(doc.EnterElement());
      ASSERT_TRUE(doc.FindElement(L"a"));
    }
    EXPECT_EQ(doc.GetElementText(), c.value);
  }
  // Parsing selects no element, so the text can't be read before a FindElement.
  CXmlDocument doc(L"<version>2.1.0</version>");
  EXPECT_EQ(doc.GetElementText(), L"");  // no current element
}

TEST(XmlValues, Escaping) {
  // The second argument is for attribute values: it escapes both kinds of quotes as well, which
  // element text may hold as they are.
  EXPECT_EQ(CXmlDocument::EscapeText(L"a<b>&\"'", false), L"a&lt;b&gt;&amp;\"'");
  EXPECT_EQ(CXmlDocument::EscapeText(L"a<b>&\"'", true), L"a&lt;b&gt;&amp;&quot;&apos;");
  // With kAddKeepReferences an "&" stays when what follows has the form of a reference, known or
  // not, as "&x-y.z;" does. A lone "&", the empty "&;" and "&1;", whose name would start with a
  // digit, are escaped.
  EXPECT_EQ(CXmlDocument::EscapeText(L"&amp; &#65; &x-y.z; & &; &1;", false, CXmlDocument::kAddKeepReferences),
            L"&amp; &#65; &x-y.z; &amp; &amp;; &amp;1;");
}

// ---- editing ----

TEST(XmlEdit, BuildsTheStoredAgentChoice) {
  CXmlDocument doc;
  ASSERT_TRUE(doc.AddElement(L"AgentInfo"));
  EXPECT_EQ(doc.GetDoc(), L"<AgentInfo/>\r\n");
  // The child turns "<AgentInfo/>" into a start and an end tag. AgentInfo stays the current
  // element and "agent" becomes its current child, so EnterElement comes before the attributes are
  // set; without it they would land on AgentInfo.
  ASSERT_TRUE(doc.AddElement(L"agent", nullptr, CXmlDocument::kAddChild));
  EXPECT_EQ(doc.GetDoc(), L"<AgentInfo>\r\n<agent/>\r\n</AgentInfo>\r\n");
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_TRUE(doc.SetAttribute(L"siteid", 1003));
  EXPECT_TRUE(doc.SetAttribute(L"connectmode", L"channel"));
  EXPECT_TRUE(doc.SetAttribute(L"name", L"Line \"A\" & <B>"));
  EXPECT_TRUE(doc.SetAttribute(L"ip", L"10.0.0.1"));
  EXPECT_TRUE(doc.SetAttribute(L"port", -1));
  EXPECT_EQ(doc.GetDoc(),
            L"<AgentInfo>\r\n<agent siteid=\"1003\" connectmode=\"channel\" name=\"Line &quot;A&quot; &amp; &lt;B&gt;\" "
            L"ip=\"10.0.0.1\" port=\"-1\"/>\r\n</AgentInfo>\r\n");
  EXPECT_TRUE(SameAsReparse(doc));
  EXPECT_EQ(doc.GetAttribute(L"name"), L"Line \"A\" & <B>");
  // A second agent after the first, then the first one updated in place.
  ASSERT_TRUE(doc.AddElement(L"agent"));
  ASSERT_TRUE(doc.SetAttribute(L"siteid", 7));
  EXPECT_EQ(doc.GetDoc(),
            L"<AgentInfo>\r\n<agent siteid=\"1003\" connectmode=\"channel\" name=\"Line &quot;A&quot; &amp; &lt;B&gt;\" "
            L"ip=\"10.0.0.1\" port=\"-1\"/>\r\n<agent siteid=\"7\"/>\r\n</AgentInfo>\r\n");
  doc.ResetPos();
  ASSERT_TRUE(doc.FindElement(L"AgentInfo"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(L"agent"));
  // An attribute that exists keeps its place: port stays last and connectmode second, and only the
  // values change.
  ASSERT_TRUE(doc.SetAttribute(L"port", 8080));
  ASSERT_TRUE(doc.SetAttribute(L"connectmode", L"direct"));
  EXPECT_EQ(doc.GetDoc(),
            L"<AgentInfo>\r\n<agent siteid=\"1003\" connectmode=\"direct\" name=\"Line &quot;A&quot; &amp; &lt;B&gt;\" "
            L"ip=\"10.0.0.1\" port=\"8080\"/>\r\n<agent siteid=\"7\"/>\r\n</AgentInfo>\r\n");
  EXPECT_TRUE(SameAsReparse(doc));
  // The two edits move the second agent by one character: "8080" is two longer than "-1" and
  // "direct" one shorter than "channel". The search finds it only if its stored position moved
  // along.
  EXPECT_TRUE(doc.FindElement(L"agent"));
  EXPECT_EQ(doc.GetAttribute(L"siteid"), L"7");
}

TEST(XmlEdit, SetAttributeForms) {
  struct Case {
    const wchar_t* before;
    const wchar_t* name;
    const wchar_t* value;
    const wchar_t* after;
  };
  // A new attribute goes right after the last one, before any whitespace that precedes the end of
  // the tag. A value that is replaced comes out in double quotes, whether it had single quotes, no
  // quotes or no value at all. "X" beside "x" is a new attribute, as names are case-sensitive.
  const Case cases[] = {
      {L"<a/>", L"x", L"1", L"<a x=\"1\"/>"},
      {L"<a />", L"x", L"1", L"<a x=\"1\" />"},
      {L"<a  y='2'  >t</a>", L"x", L"1", L"<a  y='2' x=\"1\"  >t</a>"},
      {L"<a x='old'/>", L"x", L"new", L"<a x=\"new\"/>"},
      {L"<a x=old y=2/>", L"x", L"n", L"<a x=\"n\" y=2/>"},
      {L"<a x y='2'/>", L"x", L"v", L"<a x=\"v\" y='2'/>"},
      {L"<a x='1'/>", L"X", L"2", L"<a x='1' X=\"2\"/>"},
      {L"<a/>", L"q", L"say \"hi\"", L"<a q=\"say &quot;hi&quot;\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.before)));
    // The "z" after the edited element has to move with the text, which the comparison with a new
    // parse would show if it did not.
    CXmlDocument doc(std::wstring(L"<r>") + c.before + L"<z/></r>");
    ASSERT_TRUE(doc.FindElement());
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement(L"a"));
    ASSERT_TRUE(doc.SetAttribute(c.name, c.value));
    EXPECT_EQ(doc.GetDoc(), std::wstring(L"<r>") + c.after + L"<z/></r>");
    EXPECT_EQ(doc.GetAttribute(c.name), c.value);
    EXPECT_TRUE(SameAsReparse(doc));
  }
  CXmlDocument doc(L"<a/>");
  EXPECT_FALSE(doc.SetAttribute(L"x", L"1"));  // no current element
  EXPECT_EQ(doc.GetDoc(), L"<a/>");
}

// Start tags the parser accepts though they are odd: an edit must leave a text that reads back as the tree
// the edited document holds.
TEST(XmlEdit, EditsOfOddStartTagsReadBackAsTheSameTree) {
  for (const wchar_t* before : {L"<a='/>", L"<a=\"x\"/>", L"<a'b/>", L"<a='>t</a='>"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(before)));
    CXmlDocument doc(std::wstring(L"<r>") + before + L"<z/></r>");
    ASSERT_TRUE(doc.FindElement());
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement(L"a"));
    // Taken before the edit: an attribute may change the text but not which elements there are or
    // how they nest.
    const std::wstring shape = ShapeOf(doc);
    ASSERT_TRUE(doc.SetAttribute(L"x", L"1"));
    EXPECT_EQ(doc.GetAttribute(L"x"), L"1");
    EXPECT_EQ(ShapeOf(doc), shape);
    EXPECT_TRUE(SameAsReparse(doc)) << ::testing::PrintToString(doc.GetDoc());
  }
  // The child has to go between a start and an end tag. A "/" left before the ">" of the parent
  // would still make it an empty element when read again, and "n" would become its sibling instead
  // of its child.
  for (const wchar_t* parent : {L"<a//>", L"<a///>", L"<a / />", L"<a x='/'//>"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(parent)));
    CXmlDocument doc(std::wstring(L"<r>") + parent + L"<z/></r>");
    ASSERT_TRUE(doc.FindElement());
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement(L"a"));
    ASSERT_TRUE(doc.AddElement(L"n", nullptr, CXmlDocument::kAddChild));
    EXPECT_EQ(ShapeOf(doc), L"r(a(n),z)");
    EXPECT_TRUE(SameAsReparse(doc)) << ::testing::PrintToString(doc.GetDoc());
  }
}

TEST(XmlEdit, AddElementForms) {
  struct Case {
    const wchar_t* before;
    const wchar_t* value;
    uint32_t flags;
    const wchar_t* after;  // after adding "n" next to or into the element "a"
  };
  using D = CXmlDocument;
  // A line break follows the new element unless kAddNoLineBreaks is given. One also goes before
  // the first child of an element without content, but not after existing text, as in "text<n/>".
  // In the CDATA row "x]]>y" would end its section early, so it is split: "x]]" closes one section
  // and ">y" opens the next.
  const Case cases[] = {
      // Siblings: after the current element, past the whitespace that runs to the next "<".
      {L"<r>\r\n<a/>\r\n</r>", nullptr, 0, L"<r>\r\n<a/>\r\n<n/>\r\n</r>"},
      {L"<r>\r\n<a/>\r\n</r>", nullptr, D::kAddNoLineBreaks, L"<r>\r\n<a/><n/>\r\n</r>"},
      {L"<r>\r\n<a/>\r\n</r>", nullptr, D::kAddBefore, L"<r>\r\n<n/>\r\n<a/>\r\n</r>"},
      {L"<r><a/></r>", L"v<&>", 0, L"<r><a/><n>v&lt;&amp;&gt;</n>\r\n</r>"},
      {L"<r><a/></r>", L"&amp;&#65;&", D::kAddKeepReferences, L"<r><a/><n>&amp;&#65;&amp;</n>\r\n</r>"},
      {L"<r><a/></r>", L"x]]>y", D::kAddCData, L"<r><a/><n><![CDATA[x]]]]><![CDATA[>y]]></n>\r\n</r>"},
      {L"<r><a/></r>", nullptr, D::kAddSpaceBeforeSlash, L"<r><a/><n />\r\n</r>"},
      {L"<r><a/></r>", nullptr, D::kAddStartTagOnly, L"<r><a/><n>\r\n</r>"},
      // Children.
      {L"<r><a/></r>", nullptr, D::kAddChild, L"<r><a>\r\n<n/>\r\n</a></r>"},
      {L"<r><a/></r>", nullptr, D::kAddChild | D::kAddNoLineBreaks, L"<r><a><n/></a></r>"},
      {L"<r><a x='1' /></r>", nullptr, D::kAddChild | D::kAddNoLineBreaks, L"<r><a x='1' ><n/></a></r>"},
      {L"<r><a></a></r>", nullptr, D::kAddChild, L"<r><a>\r\n<n/>\r\n</a></r>"},
      {L"<r><a>text</a></r>", nullptr, D::kAddChild, L"<r><a>text<n/>\r\n</a></r>"},
      {L"<r><a>\r\n<b/>\r\n</a></r>", nullptr, D::kAddChild, L"<r><a>\r\n<b/>\r\n<n/>\r\n</a></r>"},
      {L"<r><a>\r\n<b/>\r\n</a></r>", nullptr, D::kAddChild | D::kAddBefore, L"<r><a>\r\n<n/>\r\n<b/>\r\n</a></r>"},
      {L"<r><a>\r\n<b/>\r\n</a></r>", L"1", D::kAddChild | D::kAddBefore | D::kAddNoLineBreaks,
       L"<r><a><n>1</n>\r\n<b/>\r\n</a></r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ::testing::PrintToString(std::wstring(c.before)) << " flags " << c.flags);
    CXmlDocument doc(c.before);
    ASSERT_TRUE(doc.FindElement());
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement(L"a"));
    ASSERT_TRUE(doc.AddElement(L"n", c.value, c.flags));
    EXPECT_EQ(doc.GetDoc(), c.after);
    EXPECT_TRUE(PositionsSound(doc));
    EXPECT_TRUE(SameAsReparse(doc));
    // A child is added without leaving "a", so it has to be entered first. A sibling is the
    // current element already.
    if (c.flags & D::kAddChild) {
      EXPECT_EQ(doc.GetNodeName(), L"a");
      EXPECT_TRUE(doc.EnterElement());
    }
    EXPECT_EQ(doc.GetNodeName(), L"n");
    // Reading decodes references, so a value that was added with them kept does not come back as
    // given: "&amp;&#65;&" would read as "&A&".
    if (c.value && !(c.flags & D::kAddKeepReferences)) {
      EXPECT_EQ(doc.GetElementText(), c.value);
    }
  }
}

TEST(XmlEdit, AddElementRefusals) {
  CXmlDocument doc(L"<r/>");
  EXPECT_FALSE(doc.AddElement(L"n", nullptr, CXmlDocument::kAddChild));  // no current element
  ASSERT_TRUE(doc.FindElement());
  // A value needs an end tag after it, which kAddStartTagOnly leaves out, so the two together are
  // refused.
  EXPECT_FALSE(doc.AddElement(L"n", L"v", CXmlDocument::kAddStartTagOnly));
  EXPECT_FALSE(doc.AddElement(nullptr));
  // A refused call leaves the text as it was.
  EXPECT_EQ(doc.GetDoc(), L"<r/>");
}

TEST(XmlEdit, StartTagOnlyElementIsClosedByItsFirstChild) {
  CXmlDocument doc;
  ASSERT_TRUE(doc.AddElement(L"list", nullptr, CXmlDocument::kAddStartTagOnly));
  EXPECT_EQ(doc.GetDoc(), L"<list>\r\n");
  // The flag marks an element whose end tag is not in the text yet. Adding a child writes the end
  // tag and clears it; "list" stays current meanwhile, so CurrentPos still names it below.
  EXPECT_TRUE(doc.Element(doc.CurrentPos()).flags & CXmlDocument::kElemUnended);
  ASSERT_TRUE(doc.AddElement(L"item", L"1", CXmlDocument::kAddChild));
  EXPECT_EQ(doc.GetDoc(), L"<list>\r\n<item>1</item>\r\n</list>\r\n");
  EXPECT_FALSE(doc.Element(doc.CurrentPos()).flags & CXmlDocument::kElemUnended);
  EXPECT_TRUE(SameAsReparse(doc));
  // A new parse would log an unended start tag here if the end tag had not been written.
  CXmlDocument check(doc.GetDoc());
  EXPECT_TRUE(check.resultLog.empty());
}

TEST(XmlEdit, RemoveElement) {
  CXmlDocument doc(L"<r>\r\n<a/>\r\n<b><c/></b>\r\n<d/>\r\n</r>");
  ASSERT_TRUE(doc.FindElement());
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(L"a"));
  // The first child: nothing is current afterwards.
  ASSERT_TRUE(doc.RemoveElement());
  // The line break after the element goes with it, so no empty line is left.
  EXPECT_EQ(doc.GetDoc(), L"<r>\r\n<b><c/></b>\r\n<d/>\r\n</r>");
  EXPECT_EQ(doc.CurrentPos(), 0);
  EXPECT_FALSE(doc.RemoveElement());
  EXPECT_TRUE(SameAsReparse(doc));
  // With nothing current the search starts at the first child again, passes "b" and finds "d".
  ASSERT_TRUE(doc.FindElement(L"d"));
  // A later child: its previous sibling becomes current.
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(doc.GetNodeName(), L"b");
  EXPECT_EQ(doc.GetDoc(), L"<r>\r\n<b><c/></b>\r\n</r>");
  EXPECT_TRUE(SameAsReparse(doc));
  ASSERT_TRUE(doc.RemoveElement());  // with its descendants
  EXPECT_EQ(doc.GetDoc(), L"<r>\r\n</r>");
  EXPECT_TRUE(SameAsReparse(doc));
  // Removing "b", by now the first child, left no current element, but the parent is still known
  // and LeaveElement returns to it.
  EXPECT_TRUE(doc.LeaveElement());
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(doc.GetDoc(), L"");
  // Element 0 stands for the document itself, which has no root any more.
  EXPECT_EQ(doc.Element(0).firstChild, 0);
}

TEST(XmlEdit, ResultLogEntriesComeOutAsConsecutiveEmptyElements) {
  CXmlDocument doc(L"<a/></x><b/>");
  // The offset is where the end tag starts: "<a/>" takes up 0 to 3, so "</x>" is at 4.
  EXPECT_EQ(doc.resultLog, L"<lone_end_tag tagname=\"x\" offset=\"4\"/><root_has_sibling/>");
  // The log has no root of its own. Its entries are siblings at the document level, and the parser
  // has to take them all for the log to be readable as XML.
  CXmlDocument log(doc.resultLog);
  EXPECT_EQ(ShapeOf(log), L"lone_end_tag,root_has_sibling");
  CXmlDocument odd(L"<r></a&\"b>");
  // Names are escaped, so an odd tag name can't break the log. Here "<r>" ends at 3, where the
  // lone end tag starts, and its 7 characters bring offset2 to 10, the end of the text.
  EXPECT_EQ(odd.resultLog, L"<lone_end_tag tagname=\"a&amp;&quot;b\" offset=\"3\"/><unended_start_tag tagname=\"r\" "
                           L"offset=\"0\" offset2=\"10\"/>");
}

TEST(XmlEdit, EditsKeepPositionsOfEveryElement) {
  CXmlDocument doc(L"<r>\r\n<a><x/></a>\r\n<b y='1'><z/></b>\r\n</r>");
  ASSERT_TRUE(doc.FindElement());
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(L"a"));
  // This edit lengthens the text near its start, so the positions of the elements after it all
  // have to move.
  ASSERT_TRUE(doc.SetAttribute(L"long", L"a fairly long value to move what follows"));
  ASSERT_TRUE(doc.AddElement(L"m", L"between"));
  // "m" was just added and is current, so "k" goes into it, after its text.
  ASSERT_TRUE(doc.AddElement(L"k", nullptr, CXmlDocument::kAddChild));
  ASSERT_TRUE(doc.FindElement(L"b"));
  ASSERT_TRUE(doc.FindChildElement(L"z"));
  // Checked halfway as well, so that the later edits start from positions known to be right.
  EXPECT_TRUE(PositionsSound(doc));
  EXPECT_TRUE(SameAsReparse(doc));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.SetAttribute(L"q", 1));
  // The new element goes before "z", which already has its attribute, so both the edited tag and
  // what follows it move.
  ASSERT_TRUE(doc.AddElement(L"w", nullptr, CXmlDocument::kAddBefore));
  EXPECT_EQ(doc.GetDoc(),
            L"<r>\r\n<a long=\"a fairly long value to move what follows\"><x/></a>\r\n<m>between<k/>\r\n</m>\r\n"
            L"<b y='1'><w/>\r\n<z q=\"1\"/></b>\r\n</r>");
  EXPECT_TRUE(PositionsSound(doc));
  EXPECT_TRUE(SameAsReparse(doc));
}
