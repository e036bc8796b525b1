/*
 * Checks how bytes become the text of a CXmlDocument: which encoding is chosen, what is converted,
 * and what the result log and the flags tell about it. The file tests write bytes to a temporary
 * folder and load them in two steps, ReadFileToText and then Parse, which share the document's
 * text and log. The other tests call the parts of that path on their own: the search for a
 * declared encoding, the UTF-8 check, the code page names and the conversion.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/xml/xml_document.h"
#include "foundation/xml/xml_encoding.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Writes the code units out in the byte order asked for, so surrogate halves can be passed too.
// The mark goes through the same step as the text: 0xFEFF becomes FF FE in little-endian order and
// FE FF in big-endian order.
std::string Utf16(const std::u16string& s, bool bigEndian, bool mark) {
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (bigEndian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  };
  if (mark) put(0xFEFF);
  for (char16_t u : s) put(u);
  return out;
}

struct Loaded {
  bool read = false;
  bool verdict = false;
  std::wstring text;
  std::wstring log;
  uint32_t flags = 0xDEAD;
};

// The loading sequence of the document's callers.
Loaded Load(const std::string& path) {
  Loaded l;
  CXmlDocument doc;
  // The text, the log and the flags go straight into the document, so that Parse finds them there.
  l.read = CXmlDocument::ReadFileToText(AnsiToWide(path), doc.DocText(), &doc.resultLog, &doc.DocFlags());
  if (l.read) l.verdict = doc.Parse();
  l.text = doc.GetDoc();
  l.log = doc.resultLog;
  l.flags = doc.DocFlags();
  return l;
}

}  // namespace

TEST(XmlFile, EncodingsAndTheirResultLogs) {
  struct Case {
    const char* what;
    std::string bytes;
    const wchar_t* text;
    const wchar_t* log;
    uint32_t flags;
  };
  // The logged lengths leave out the mark and count units of the encoding read: the first row has
  // 9 bytes after its mark and 8 characters, as the accented letter takes two bytes, while the
  // UTF-16LE row counts 10 code units, two of them for one surrogate pair. UTF-16 without a mark
  // is read as 8-bit text: of its 16 bytes the 8 zero bytes are removed and the rest is converted.
  // A null text or log is not compared.
  const Case cases[] = {
      {"utf-8 with mark", "\xEF\xBB\xBF<a>\xC3\xA9</a>", L"<a>\u00E9</a>",
       L"<bom/><read encoding=\"UTF-8\" length=\"9\"/><converted_to encoding=\"UTF-16\" length=\"8\"/>", 4},
      {"utf-8 without mark, starting with <", "<a>\xE4\xB8\xAD</a>", L"<a>\u4E2D</a>",
       L"<read encoding=\"UTF-8\" length=\"10\"/><converted_to encoding=\"UTF-16\" length=\"8\"/>", 0},
      {"utf-16le with mark", Utf16(u"<a>\u4E2D\U0001F600</a>", false, true), L"<a>\u4E2D\U0001F600</a>",
       L"<bom/><read encoding=\"UTF-16LE\" length=\"10\"/>", 1},
      {"utf-16le with lone surrogate halves", Utf16(u"<a>", false, true) + std::string("\x00\xD8x\x00\x00\xDC", 6),
       L"<a>\uFFFDx\uFFFD", L"<bom/><read encoding=\"UTF-16LE\" length=\"6\"/>", 1},
      {"utf-16be with mark", Utf16(u"<a>\u00E9</a>", true, true), L"<a>\u00E9</a>",
       L"<bom/><read encoding=\"UTF-16BE\" length=\"8\"/><endian_swap/>", 0x80},
      {"utf-16le ascii without mark", Utf16(u"<a>x</a>", false, false), L"<a>x</a>",
       L"<read encoding=\"UTF-8\" length=\"16\"/><nulls_removed count=\"8\"/>"
       L"<converted_to encoding=\"UTF-16\" length=\"8\"/>",
       0},
      {"declared gb2312 in capitals", "<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\xD6\xD0</a>",
       L"<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\u4E2D</a>",
       L"<read encoding=\"GB2312\" length=\"48\"/><converted_to encoding=\"UTF-16\" length=\"47\"/>", 0},
      {"declared windows-1252, unquoted", "<?xml encoding=windows-1252 ?><a>\x80</a>",
       L"<?xml encoding=windows-1252 ?><a>\u20AC</a>",
       L"<read encoding=\"windows-1252\" length=\"38\"/><converted_to encoding=\"UTF-16\" length=\"38\"/>", 0},
      {"html meta charset big5",
       "<html><head><meta name=x><meta http-equiv=\"content-type\" content=\"text/html; charset=big5\"></head>"
       "<body>\xA4\xA4</body></html>",
       nullptr, nullptr, 0},
      {"space, then a byte 0xE9 before a letter", " \xE9x<a/>", L" \uFFFDx<a/>",
       L"<read encoding=\"\" length=\"7\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"7\"/>", 0},
      {"space, then valid utf-8", " <a>\xC3\xA9</a>", L" <a>\u00E9</a>",
       L"<read encoding=\"UTF-8\" length=\"10\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"9\"/>", 0},
      {"declaration after a blank line is not a declaration",
       "\r\n<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9</a>",
       L"\r\n<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\uFFFD</a>", nullptr, 0},
      {"declaration at offset 0 decides", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9</a>",
       L"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\u00E9</a>", nullptr, 0},
      {"zero bytes in an 8-bit file", std::string("<a>x\0y\0</a>", 11), L"<a>xy</a>",
       L"<read encoding=\"UTF-8\" length=\"11\"/><nulls_removed count=\"2\"/>"
       L"<converted_to encoding=\"UTF-16\" length=\"9\"/>",
       0},
      {"empty file", "", L"", L"<read encoding=\"\" length=\"0\"/>", 0},
      {"mark only", "\xFF\xFE", L"", L"<bom/><read encoding=\"UTF-16LE\" length=\"0\"/>", 1},
      {"a code page that cannot be read byte by byte", "<?xml encoding='utf-16'?><a/>", L"",
       L"<read encoding=\"utf-16\" length=\"29\"/><converted_to encoding=\"UTF-16\" length=\"0\"/>", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one file name; opening it for writing drops the content of the row before.
    const std::string path = dir / "f.xml";
    WriteFile(path, c.bytes);
    const Loaded l = Load(path);
    EXPECT_TRUE(l.read);
    if (c.text) {
      EXPECT_EQ(l.text, c.text);
    }
    if (c.log) {
      // Only the start is compared, as entries from parsing may follow those from loading.
      EXPECT_EQ(l.log.substr(0, std::wstring(c.log).size()), c.log);
    }
    EXPECT_EQ(l.flags, c.flags);
  }
}

TEST(XmlFile, HtmlMetaCharsetAndParsedDocument) {
  TempDir dir;
  WriteFile(dir / "page.html",
            "<html><head><meta name=x /><meta http-equiv=\"content-type\" content=\"text/html; charset=big5\"/></head>"
            "<body>\xA4\xA4</body></html>");
  CXmlDocument doc;
  // The flags may be left out with a null pointer.
  ASSERT_TRUE(CXmlDocument::ReadFileToText(AnsiToWide(dir / "page.html"), doc.DocText(), &doc.resultLog, nullptr));
  EXPECT_TRUE(doc.Parse());
  EXPECT_EQ(doc.resultLog.find(L"<read encoding=\"big5\""), 0u);
  // The meta elements are closed here, unlike in the table above, so the body can be reached as a
  // child of html. Its two bytes A4 A4 are one Big5 character.
  ASSERT_TRUE(doc.FindElement(L"html"));
  ASSERT_TRUE(doc.FindChildElement(L"body"));
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.GetElementText(), L"\u4E2D");
}

TEST(XmlFile, MissingFile) {
  TempDir dir;
  // Both start with a value that shows what a failed read does to them: the text is emptied, the
  // flags are left alone.
  std::wstring text = L"stale", log;
  uint32_t flags = 77;
  EXPECT_FALSE(CXmlDocument::ReadFileToText(AnsiToWide(dir / "none.xml"), text, &log, &flags));
  EXPECT_EQ(text, L"");
  EXPECT_EQ(log, L"<file_error msg=\"No such file or directory\" n=\"" + std::to_wstring(ENOENT) + L"\"/>");
  EXPECT_EQ(flags, 77u);
  // Also without a log or flags.
  EXPECT_FALSE(CXmlDocument::ReadFileToText(AnsiToWide(dir / "none.xml"), text));
  // A folder can't be read as a file either and is reported in the same form; here only the start
  // of the entry is checked.
  EXPECT_FALSE(CXmlDocument::ReadFileToText(AnsiToWide(dir.path()), text, &log));  // a folder
  EXPECT_EQ(log.find(L"<file_error msg="), 0u);
}

TEST(XmlFile, DeclaredEncoding) {
  struct Case {
    const wchar_t* text;
    const wchar_t* encoding;
  };
  // The XML declaration counts only at the very start, so one space before it is enough to give an
  // empty result. In HTML the root must be html and the meta complete, with http-equiv naming
  // Content-Type. A meta after the closed head is not used, but one directly below html is.
  // Element names match in any case, and the encoding's name comes back as written.
  const Case cases[] = {
      {L"<?xml version='1.0' encoding='UTF-8'?>", L"UTF-8"},
      {L"<?XML encoding=\"gbk\"?><a/>", L"gbk"},
      {L"<?xml version='1.0'?><a/>", L""},
      {L"<?xml encoding='a&amp;b'?>", L"a&amp;b"},  // raw, no reference decoding
      {L" <?xml encoding='gbk'?>", L""},
      {L"<?other encoding='gbk'?>", L""},
      {L"<!-- c --><html><HEAD><META HTTP-EQUIV=Content-Type CONTENT='text/html;charset=koi8-r'>", L"koi8-r"},
      {L"<html><head></head><meta http-equiv='Content-Type' content='text/html; charset=big5'>", L""},
      {L"<html><meta content='charset=x' http-equiv='Refresh'>", L""},
      {L"<html><meta http-equiv='Content-Type' content='text/html; charset = \"utf-8\"'>", L"\""},  // the quote is a token
      {L"<html><meta http-equiv='Content-Type' content='charset=\"utf-8\"'>", L"\""},
      {L"<body><meta http-equiv='Content-Type' content='text/html; charset=big5'>", L""},
      {L"<html><meta http-equiv='Content-Type' content='text/html; charset=big5'", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(CXmlDocument::GetDeclaredEncoding(c.text), c.encoding);
  }
}

TEST(XmlFile, LooksLikeUtf8) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  // The lead byte tells how many continuation bytes must follow: 0xE9 asks for two, so "x" after
  // it fails. 0xF8 would start a longer sequence than UTF-8 has. In the last row the 0xE9 would
  // fail as well, for want of continuation bytes, if the check did not end at the zero byte before
  // it.
  const Case cases[] = {
      {"plain ascii", true},
      {"\xC3\xA9", true},
      {"\xE4\xB8\xAD", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xE9x", false},
      {"\xC3", false},           // a continuation byte is missing at the end
      {"\xF8\x80\x80\x80", false},
      {"\x80\x80", true},        // taken as a lead byte by its lower bits
      {std::string("a\0\xE9", 3), true},  // stops at a zero byte
  };
  for (const Case& c : cases) {
    // The length is passed on its own, so the row with a zero byte in the middle reaches the
    // function whole.
    EXPECT_EQ(CXmlDocument::LooksLikeUtf8(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                          static_cast<int32_t>(c.bytes.size())),
              c.utf8)
        << ::testing::PrintToString(c.bytes);
  }
}

TEST(XmlEncoding, CodePageNames) {
  struct Case {
    const wchar_t* name;
    int32_t codePage;
  };
  // An empty name gives 0 and an unknown one -1, and the two must stay apart: the conversion below
  // reads no name as UTF-8 and an unknown name as the ANSI code page. Case can matter, as "UTF-32"
  // gives 65005 but "utf-32" 12000. Spaces are not trimmed: "cp1256 " is a name that is known with
  // its space, "shift_jis " is not.
  const Case cases[] = {
      {L"", 0},
      {L"UTF-32", 65005},
      {L"UTF-32BE", 65005},
      {L"utf-32", 12000},
      {L"utf-32be", 12001},
      {L"GB2312", 936},
      {L"gb2312", 936},
      {L"Big5", 950},
      {L"cp500", 775},
      {L"shifft_jis", 932},
      {L"cp1256 ", 1256},
      {L"cp1256", 1256},
      {L"UTF-8", 65001},
      {L"x-mac-ce", 10029},
      {L"_iso-2022-jp$sio", 50222},
      {L"ISO_8859-1:1987", 28591},
      {L"iso-8859-16", -1},
      {L"\u00C9", -1},
      {L"shift_jis ", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetCodePageFromName(c.name), c.codePage) << ::testing::PrintToString(std::wstring(c.name));
  }
  EXPECT_EQ(GetCodePageFromName(std::wstring(99, L'a')), -1);
  EXPECT_EQ(GetCodePageFromName(std::wstring(100, L'a')), -1);
}

TEST(XmlEncoding, ConvertMeasuresThenFills) {
  struct Case {
    const wchar_t* source;
    std::string bytes;
    std::wstring wide;
  };
  // Bytes that form no character become U+FFFD. The UTF-32 row holds three whole units and one
  // byte more: "A", U+1F600, then 0x110000, which is past Unicode and is replaced; the single "z"
  // at the end is dropped. The rows with an empty result name code pages that give no text here,
  // even for valid bytes.
  const Case cases[] = {
      {L"", "\xC3\xA9t\xFF", L"\u00E9t\uFFFD"},
      {L"nonesuch", "abc", L"abc"},  // an unknown name reads as the ANSI code page
      {L"latin1", "\xE9", L"\u00E9"},
      {L"koi8-r", "\xC1", L"\u0430"},
      {L"shift_jis", "\x82\xA0", L"\u3042"},
      {L"euc-kr", "\xB0\xA1", L"\uAC00"},
      {L"us-ascii", "a\xE9", L"a\uFFFD"},
      {L"UTF-32", std::string("A\0\0\0\x00\xF6\x01\x00\x00\x00\x11\x00z", 13), L"A\U0001F600\uFFFD"},
      {L"utf-16", "a\0", L""},
      {L"utf-32le", "a\0\0\0", L""},
      {L"x-iscii-de", "abc", L""},
      {L"gb18030", "\x81\x30\x81\x30", L"\u0080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.source)));
    TextEncoding conv;
    conv.source = c.source;
    conv.from = c.bytes.data();
    conv.fromLength = static_cast<int32_t>(c.bytes.size());
    // The first call has no buffer and only sets resultLength; the second fills a buffer made to
    // that size. Both must agree on the length, so the source fields stay unchanged in between.
    conv.Convert(nullptr, L"UTF-16");
    EXPECT_EQ(conv.resultLength, static_cast<int32_t>(c.wide.size()));
    // One character larger than measured; the resize after the second call cuts it off again, so
    // that only converted text is compared.
    std::wstring out(static_cast<size_t>(conv.resultLength) + 1, L'\0');
    conv.Convert(out.data(), L"UTF-16");
    out.resize(static_cast<size_t>(conv.resultLength));
    EXPECT_EQ(out, c.wide);
  }
}
