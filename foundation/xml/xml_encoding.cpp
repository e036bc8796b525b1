// Code pages by name and the conversion of bytes to wide text through iconv.
#include "foundation/xml/xml_encoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "foundation/base/text_convert.h"

namespace {

// Turns bytes in a named encoding into wide text in two lookups: the name is folded and mapped to
// a Windows code-page number, then that number picks a decoder. UTF-8 and little-endian UTF-32 are
// decoded without iconv; other code pages go through it under the name IconvName gives.
// TextEncoding::Convert drives this and is called twice, first without a buffer to learn the
// length, then with one to receive the characters. The alias table is the one state that lasts
// between calls, and it does not change once built.
struct AliasRow {
  int32_t codePage;
  std::vector<const wchar_t*> names;
};

// The system's alias table: 365 lowercase names of 110 Windows code pages, kept as the system has it
// (the EBCDIC names under 775, the misspelled shifft_jis names, "cp1256 " with its trailing space).
const std::vector<AliasRow>& AliasRows() {
  // clang-format off
  static const std::vector<AliasRow> rows = {
    {154, {L"cp154", L"csptcp154", L"cyrillic-asian", L"pt154", L"ptcp154"}},
    {437, {L"codepage437", L"cp437", L"cspc8", L"cspc8codepage437", L"ibm437"}},
    {708, {L"asmo-708"}},
    {720, {L"dos-720"}},
    {737, {L"cp737", L"ibm737"}},
    {775, {L"cp500", L"cp775", L"csibm500", L"cspc775baltic", L"ebcdic-cp-be", L"ebcdic-cp-ch", L"ibm775"}},
    {850, {L"cp850", L"cspc850multilingual", L"ibm850"}},
    {852, {L"cp852", L"cspcp852", L"ibm852"}},
    {853, {L"cp853"}},
    {855, {L"cp855", L"csibm855", L"ibm855"}},
    {857, {L"cp857", L"csibm857", L"ibm857"}},
    {858, {L"ccsid00858", L"cp00858", L"cp858", L"ibm00858", L"pc-multilingual-850+euro"}},
    {860, {L"cp860", L"csibm860", L"ibm860"}},
    {861, {L"cp-is", L"cp861", L"csibm861", L"ibm861"}},
    {862, {L"cp862", L"cspc862latinhebrew", L"dos-862", L"ibm862"}},
    {863, {L"cp863", L"csibm863", L"ibm863"}},
    {864, {L"cp864", L"csibm864", L"ibm864"}},
    {865, {L"cp865", L"csibm865", L"ibm865"}},
    {866, {L"cp866", L"csibm866", L"ibm866"}},
    {869, {L"cp-gr", L"cp869", L"csibm869", L"ibm869"}},
    {874, {L"cp874", L"dos-874", L"iso-8859-11", L"tis-620", L"windows-874"}},
    {932, {L"cp932", L"csshiftjis", L"cswindows31j", L"ms932", L"ms_kanji", L"shifft_jis", L"shifft_jis-ms", L"shift-jis", L"shift_jis", L"sjis", L"sjis-ms", L"sjis-open", L"sjis-win", L"windows-31j", L"windows-932", L"x-ms-cp932", L"x-sjis"}},
    {936, {L"chinese", L"cn-gb", L"cp936", L"csgb2312", L"csgb231280", L"csiso58gb231280", L"gb2312", L"gb2312-80", L"gb231280", L"gb_2312-80", L"gbk", L"iso-ir-58", L"ms936", L"windows-936"}},
    {949, {L"cp949", L"csksc56011987", L"iso-ir-149", L"korean", L"ks-c-5601", L"ks-c5601", L"ks_c_5601", L"ks_c_5601-1987", L"ks_c_5601-1989", L"ks_c_5601_1987", L"ksc5601", L"ksc_5601", L"uhc"}},
    {950, {L"big5", L"big5-hkscs", L"cn-big5", L"cp950", L"csbig5", L"x-x-big5"}},
    {1125, {L"cp1125"}},
    {1133, {L"cp1133", L"ibm-cp1133"}},
    {1200, {L"cp1200", L"ucs-2", L"ucs-2le", L"unicode", L"utf-16", L"utf-16le", L"utf16", L"utf16le"}},
    {1201, {L"cp1201", L"ucs-2be", L"unicodefffe", L"utf-16be", L"utf16be"}},
    {1250, {L"cp1250", L"ms-ee", L"windows-1250", L"x-cp1250"}},
    {1251, {L"cp1251", L"ms-cyrl", L"windows-1251", L"x-cp1251"}},
    {1252, {L"cp1252", L"ms-ansi", L"windows-1252", L"x-ansi"}},
    {1253, {L"cp1253", L"ms-greek", L"windows-1253"}},
    {1254, {L"cp1254", L"ms-turk", L"windows-1254"}},
    {1255, {L"cp1255", L"ms-hebr", L"windows-1255"}},
    {1256, {L"cp1256", L"ms-arab", L"windows-1256", L"cp1256 "}},
    {1257, {L"cp1257", L"winbaltrim", L"windows-1257"}},
    {1258, {L"cp1258", L"windows-1258"}},
    {1361, {L"cp1361", L"johab"}},
    {10000, {L"csmacintosh", L"mac", L"macintosh"}},
    {10001, {L"x-mac-japanese"}},
    {10002, {L"x-mac-chinesetrad"}},
    {10003, {L"x-mac-korean"}},
    {10004, {L"x-mac-arabic"}},
    {10005, {L"x-mac-hebrew"}},
    {10006, {L"x-mac-greek"}},
    {10007, {L"x-mac-cyrillic"}},
    {10008, {L"x-mac-chinesesimp"}},
    {10010, {L"x-mac-romanian"}},
    {10017, {L"x-mac-ukrainian"}},
    {10021, {L"x-mac-thai"}},
    {10029, {L"x-mac-ce"}},
    {10079, {L"x-mac-icelandic"}},
    {10081, {L"x-mac-turkish"}},
    {10082, {L"x-mac-croatian"}},
    {12000, {L"cp12000", L"utf-32", L"utf-32le", L"utf32", L"utf32le"}},
    {12001, {L"cp12001", L"utf-32be", L"utf32be"}},
    {20000, {L"x-chinese-cns", L"x-chinese_cns"}},
    {20001, {L"x-cp20001"}},
    {20002, {L"x-chinese-eten", L"x_chinese-eten"}},
    {20003, {L"x-cp20003"}},
    {20004, {L"x-cp20004"}},
    {20005, {L"x-cp20005"}},
    {20105, {L"x-ia5"}},
    {20106, {L"x-ia5-german"}},
    {20107, {L"x-ia5-swedish"}},
    {20108, {L"x-ia5-norwegian"}},
    {20127, {L"ansi_x3.4-1968", L"ansi_x3.4-1986", L"ascii", L"cp367", L"csascii", L"ibm367", L"iso-ir-6", L"iso-ir-6us", L"iso646-us", L"iso_646.irv:1991", L"us", L"us-ascii"}},
    {20261, {L"x-cp20261"}},
    {20269, {L"x-cp20269"}},
    {20866, {L"cskoi8r", L"koi", L"koi8", L"koi8-r", L"koi8r"}},
    {20932, {L"cseucpkdfmtjapanese", L"euc-jp", L"extended_unix_code_packed_format_for_japanese"}},
    {20936, {L"x-cp20936"}},
    {20949, {L"x-cp20949"}},
    {21866, {L"koi8-ru", L"koi8-u"}},
    {28591, {L"cp819", L"csisolatin1", L"ibm819", L"iso-8859-1", L"iso-ir-100", L"iso8859-1", L"iso_8859-1", L"iso_8859-1:1987", L"l1", L"latin1"}},
    {28592, {L"csisolatin2", L"iso-8859-2", L"iso-ir-101", L"iso8859-2", L"iso_8859-2", L"iso_8859-2:1987", L"l2", L"latin2"}},
    {28593, {L"csisolatin3", L"iso-8859-3", L"iso-ir-109", L"iso8859-3", L"iso_8859-3", L"iso_8859-3:1988", L"l3", L"latin3"}},
    {28594, {L"csisolatin4", L"iso-8859-4", L"iso-ir-110", L"iso8859-4", L"iso_8859-4", L"iso_8859-4:1988", L"l4", L"latin4"}},
    {28595, {L"csisolatin5", L"csisolatincyrillic", L"cyrillic", L"iso-8859-5", L"iso-ir-144", L"iso8859-5", L"iso_8859-5", L"iso_8859-5:1988"}},
    {28596, {L"arabic", L"csisolatinarabic", L"ecma-114", L"iso-8859-6", L"iso-ir-127", L"iso8859-6", L"iso_8859-6", L"iso_8859-6:1987"}},
    {28597, {L"csisolatingreek", L"ecma-118", L"elot_928", L"greek", L"greek8", L"iso-8859-7", L"iso-ir-126", L"iso8859-7", L"iso_8859-7", L"iso_8859-7:1987"}},
    {28598, {L"csisolatinhebrew", L"hebrew", L"iso-8859-8", L"iso-ir-138", L"iso8859-8", L"iso_8859-8", L"iso_8859-8:1988", L"visual"}},
    {28599, {L"iso-8859-9", L"iso-ir-148", L"iso8859-9", L"iso_8859-9", L"iso_8859-9:1989", L"l5", L"latin5"}},
    {28603, {L"iso-8859-13", L"iso8859-13"}},
    {28605, {L"iso-8859-15", L"iso8859-15", L"iso_8859-15", L"l9", L"latin-9", L"latin9"}},
    {29001, {L"x-europa"}},
    {38598, {L"iso-8859-8-i", L"iso8859-8-i", L"logical"}},
    {50220, {L"iso-2022-jp"}},
    {50221, {L"_iso-2022-jp", L"cp50221", L"csiso2022jp", L"iso-2022-jp-ms", L"iso2022-jp-ms", L"ms50221", L"windows-50221"}},
    {50222, {L"_iso-2022-jp$sio"}},
    {50225, {L"csiso2022kr", L"iso-2022-kr", L"iso2022-kr"}},
    {50227, {L"x-cp50227"}},
    {51932, {L"cp51932", L"ms51932", L"windows-51932", L"x-euc", L"x-euc-jp"}},
    {51936, {L"euc-cn", L"x-euc-cn"}},
    {51949, {L"cseuckr", L"euc-kr"}},
    {52936, {L"hz-gb-2312"}},
    {54936, {L"gb18030", L"iso-4873:1986"}},
    {57002, {L"x-iscii-de"}},
    {57003, {L"x-iscii-be"}},
    {57004, {L"x-iscii-ta"}},
    {57005, {L"x-iscii-te"}},
    {57006, {L"x-iscii-as"}},
    {57007, {L"x-iscii-or"}},
    {57008, {L"x-iscii-ka"}},
    {57009, {L"x-iscii-ma"}},
    {57010, {L"x-iscii-gu"}},
    {57011, {L"x-iscii-pa"}},
    {65000, {L"csunicode11utf7", L"unicode-1-1-utf-7", L"utf-7", L"x-unicode-2-0-utf-7"}},
    {65001, {L"cp65001", L"unicode-1-1-utf-8", L"unicode-2-0-utf-8", L"utf-8", L"utf8", L"x-unicode-2-0-utf-8"}},
  };
  // clang-format on
  return rows;
}

// Flattens the rows into one hash map from name to code page. It is built on the first call, and
// C++ guarantees that concurrent first calls build it just once; later calls only read it.
const std::unordered_map<std::wstring, int32_t>& AliasTable() {
  static const std::unordered_map<std::wstring, int32_t> table = [] {
    std::unordered_map<std::wstring, int32_t> t;
    for (const AliasRow& row : AliasRows()) {
      // emplace leaves an existing key alone, so if a name stood in two rows the earlier row would
      // win. The keys must be lowercase, because GetCodePageFromName folds the name it looks up
      // but not the table.
      for (const wchar_t* name : row.names) t.emplace(name, row.codePage);
    }
    return t;
  }();
  return table;
}

// The C library's name for each code page it can convert from; the UTF-16 and UTF-32 code pages are
// left out on purpose (a byte conversion cannot read them), as are those it does not know.
const char* IconvName(int32_t codePage) {
  // clang-format off
  switch (codePage) {
    case 154: return "PT154";
    case 437: return "CP437";
    case 708: return "ASMO-708";
    case 737: return "CP737";
    case 775: return "CP775";
    case 850: return "CP850";
    case 852: return "CP852";
    case 855: return "CP855";
    case 857: return "CP857";
    case 858: return "CP858";
    case 860: return "CP860";
    case 861: return "CP861";
    case 862: return "CP862";
    case 863: return "CP863";
    case 864: return "CP864";
    case 865: return "CP865";
    case 866: return "CP866";
    case 869: return "CP869";
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 1125: return "CP1125";
    case 1133: return "CP1133";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    case 1361: return "JOHAB";
    case 10000: return "MACINTOSH";
    case 10007: return "MAC-CYRILLIC";
    case 10017: return "MACUKRAINIAN";
    case 10029: return "MAC-CENTRALEUROPE";
    case 10079: return "MAC-IS";
    case 20106: return "DIN_66003";
    case 20107: return "SEN_850200_B";
    case 20108: return "NS_4551-1";
    case 20127: return "ASCII";
    case 20261: return "T.61-8BIT";
    case 20269: return "ISO_6937";
    case 20866: return "KOI8-R";
    case 20932: return "EUC-JP";
    case 20936: return "GB2312";
    case 20949: return "EUC-KR";
    case 21866: return "KOI8-U";
    case 28591: return "ISO-8859-1";
    case 28592: return "ISO-8859-2";
    case 28593: return "ISO-8859-3";
    case 28594: return "ISO-8859-4";
    case 28595: return "ISO-8859-5";
    case 28596: return "ISO-8859-6";
    case 28597: return "ISO-8859-7";
    case 28598: return "ISO-8859-8";
    case 28599: return "ISO-8859-9";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    // The same converter name as 28598. The two code pages stay separate numbers in the alias
    // table but decode bytes alike here.
    case 38598: return "ISO-8859-8";
    // This and the next two code pages share one converter, so which of their aliases a document
    // used makes no difference to the decoded text.
    case 50220: return "ISO-2022-JP";
    case 50221: return "ISO-2022-JP";
    case 50222: return "ISO-2022-JP";
    case 50225: return "ISO-2022-KR";
    case 50227: return "ISO-2022-CN";
    case 51932: return "EUC-JP-MS";
    case 51936: return "EUC-CN";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 65000: return "UTF-7";
    // A code page can have aliases and still end here, such as 720 or 52936. ConvertToWide then
    // returns empty text. Code pages 0, 65001 and 65005 are decoded before this function is asked.
    default: return nullptr;
  }
  // clang-format on
}

// Stands in for input that cannot be decoded, both in FromUtf32 and in FromIconv. FromUtf8 leaves
// malformed bytes to Utf8ToWide.
constexpr wchar_t kReplacement = 0xFFFD;

// UTF-8 (also the ANSI code page here) with the house decoder; NUL bytes are kept.
std::wstring FromUtf8(const char* from, size_t length) {
  std::wstring out;
  size_t i = 0;
  while (i < length) {
    // Cuts the input into runs without NUL, decodes each and puts the NULs back between them. For
    // the three bytes "a", NUL, "b": the first run is [0, 1), a NUL is added, i becomes 2, and the
    // second run [2, 3) ends the input.
    size_t j = i;
    while (j < length && from[j] != 0) ++j;
    out += Utf8ToWide(std::string(from + i, j - i));
    // Only a run that stopped at a NUL gets one back; a run that stopped at the end of the input
    // must not gain a character.
    if (j < length) out.push_back(L'\0');
    i = j + 1;
  }
  return out;
}

// Little-endian 32-bit code points; a trailing partial unit is ignored.
std::wstring FromUtf32(const char* from, size_t length) {
  std::wstring out;
  const auto* b = reinterpret_cast<const unsigned char*>(from);
  out.reserve(length / 4);
  // The bound i + 4 <= length keeps the four reads inside the buffer: 10 bytes give two characters
  // and the last 2 bytes are dropped.
  for (size_t i = 0; i + 4 <= length; i += 4) {
    // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would
    // not fit a signed int. The bytes 41 00 00 00 give 0x41.
    const uint32_t v = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
    // Values above 0x10FFFF and the surrogate range D800 to DFFF are not characters, so each
    // becomes one replacement and the output keeps one character per unit. A leading byte-order
    // mark is an ordinary value here and stays in the text as U+FEFF.
    out.push_back(v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? kReplacement : static_cast<wchar_t>(v));
  }
  return out;
}

// Returns false only when iconv has no converter for the name, and then leaves out untouched. Bad
// input is not a failure: it leaves replacement characters in out. Empty input goes straight to
// the flushing call and gives empty text with true.
bool FromIconv(const char* name, const char* from, size_t length, std::wstring& out) {
  iconv_t cd = iconv_open("WCHAR_T", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  out.reserve(length);
  std::vector<wchar_t> chunk(4096);
  // iconv takes a non-const pointer to its input but only moves the pointer; the bytes are not
  // written.
  char* in = const_cast<char*>(from);
  size_t inLeft = length;
  // Each round fills the chunk from its start and appends what was written. iconv advances in and
  // inLeft itself, so a round resumes where the last one stopped. Once the input is used up, one
  // more call without input flushes the converter, and that call ends the loop unless the chunk
  // was too small.
  for (;;) {
    char* o = reinterpret_cast<char*>(chunk.data());
    size_t oLeft = chunk.size() * sizeof(wchar_t);
    const bool flushing = inLeft == 0;  // then write out the shift state's end
    const size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &oLeft) : iconv(cd, &in, &inLeft, &o, &oLeft);
    // errno is saved at once because the append below may allocate and change it.
    const int err = errno;
    // Appended before the result is looked at, because a call that fails has still written the
    // characters ahead of the fault. They must come before the replacement character.
    out.append(chunk.data(), static_cast<size_t>(o - reinterpret_cast<char*>(chunk.data())) / sizeof(wchar_t));
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      continue;
    }
    // The chunk is full, which is no fault: its content is already in out, so the next round
    // reuses it for the rest. This also holds while flushing.
    if (err == E2BIG) continue;
    if (flushing) break;
    // An invalid sequence: one replacement character, then go on after its first byte; a sequence cut
    // off by the end: one replacement character.
    out.push_back(kReplacement);
    // As ASCII, the bytes 41 FF 42 give "A", U+FFFD, "B": iconv stops at FF, one byte is skipped
    // and conversion goes on at 42. As code page 932, 41 81 gives "A", U+FFFD, since 81 starts a
    // pair that never ends.
    if (err == EILSEQ) {
      ++in;
      --inLeft;
    } else {
      // Dropping the incomplete tail makes the next round the flushing one; left in place, it
      // would produce the same error again without end.
      inLeft = 0;
    }
  }
  iconv_close(cd);
  return true;
}

// An unknown name and a known code page without a converter end differently. The unknown name
// becomes code page 0 and is read as UTF-8, while "utf-16" maps to 1200, has no converter name and
// gives empty text.
std::wstring ConvertToWide(const std::wstring& source, const char* from, size_t length) {
  int32_t codePage = GetCodePageFromName(source);
  if (codePage == -1) codePage = 0;
  if (codePage == 0 || codePage == 65001) return FromUtf8(from, length);
  if (codePage == 65005) return FromUtf32(from, length);
  const char* name = IconvName(codePage);
  std::wstring out;
  // The null test has to come first, as iconv_open needs a real name.
  if (name == nullptr || !FromIconv(name, from, length, out)) return {};
  return out;
}

// The loop stops at the shorter string's end, so the last comparison decides whether both ended
// together. "utf-16" equals "UTF-16", but "UTF-16LE" does not, because L is compared with the
// terminator.
bool EqualsAsciiNoCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    wchar_t x = *a, y = *b;
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

int32_t GetCodePageFromName(const std::wstring& name) {
  if (name.empty()) return 0;
  // Tested before folding, so case matters: "UTF-32LE" gives 65005, which FromUtf32 decodes, while
  // "utf-32le" goes to the table and gives 12000, for which there is no converter. It also
  // precedes the length limit, so a long name with this prefix is still accepted.
  if (name.compare(0, 6, L"UTF-32") == 0) return 65005;
  // Names of 100 characters or more are refused before they are copied and hashed; the table's
  // names are all far shorter.
  if (name.size() >= 100) return -1;
  std::wstring folded = name;
  // Only A to Z are folded, independent of the locale, and spaces are not trimmed. "Windows-1252"
  // becomes "windows-1252" and gives 1252.
  for (auto& c : folded) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  const auto& table = AliasTable();
  const auto it = table.find(folded);
  return it == table.end() ? -1 : it->second;
}

// Both passes run the whole conversion and nothing is kept between them, so source, from and
// fromLength must stay the same and the bytes must stay readable until the second call returns. No
// terminating NUL is written or counted.
bool TextEncoding::Convert(wchar_t* out, const wchar_t* targetName) {
  target = targetName ? targetName : L"";
  // A null target was turned into an empty string above and fails here too. Any target but
  // "UTF-16" leaves the length at 0 and out unwritten.
  if (!EqualsAsciiNoCase(target.c_str(), L"UTF-16")) {
    resultLength = 0;
    return false;
  }
  // A zero or negative fromLength counts as no input, so it cannot turn into a huge size_t.
  const std::wstring wide = ConvertToWide(source, from, fromLength > 0 ? static_cast<size_t>(fromLength) : 0);
  if (out == nullptr) {
    resultLength = static_cast<int32_t>(wide.size());
    // False means there is nothing to copy, either because the input was empty or because its code
    // page has no converter; the two cases look the same to the caller.
    return resultLength > 0;
  }
  // The capacity is what the measuring pass found.
  const size_t n = std::min(wide.size(), static_cast<size_t>(std::max(resultLength, 0)));
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), out);
  resultLength = static_cast<int32_t>(n);
  return n > 0;
}
