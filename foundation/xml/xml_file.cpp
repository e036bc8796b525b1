// Reading an XML file into wide text: byte-order marks, declared encodings, the UTF-8 check, zero bytes
// and byte order, each step reported in the result log.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/base/text_convert.h"
#include "foundation/xml/xml_document.h"
#include "foundation/xml/xml_encoding.h"
#include "foundation/xml/xml_result_log.h"
#include "foundation/xml/xml_scan.h"

namespace {

// Loads a whole file into wide text with two reads on one handle. ReadFileToText first peeks at up
// to 1024 bytes to settle the encoding from a mark, from GetDeclaredEncoding or from a leading
// "<", then seeks back to just after any mark, reads the rest in one call and decodes it as 16-bit
// units or through TextEncoding. LooksLikeUtf8 is asked only when the peek settled nothing. The
// local XmlTextFile record carries the state between these steps, and two log strings, joined at
// the end, keep the entries in order.
struct ByteOrderMark {
  unsigned char bytes[3];
  size_t length;
  const wchar_t* encoding;
  uint32_t flag;
  int32_t unitSize;
};

constexpr ByteOrderMark kMarks[] = {
    {{0xEF, 0xBB, 0xBF}, 3, L"UTF-8", CXmlDocument::kBomUtf8, 1},
    {{0xFF, 0xFE, 0}, 2, L"UTF-16LE", CXmlDocument::kBomUtf16Le, 2},
    {{0xFE, 0xFF, 0}, 2, L"UTF-16BE", CXmlDocument::kBomUtf16Be, 2},
};

// The record of one open file during a read.
struct XmlTextFile {
  FILE* file = nullptr;
  uint32_t flags = 0;
  int32_t bytesToRead = 0;
  int32_t fileLength = 0;
  int32_t bytesConsumed = 0;
  int32_t unitSize = 1;
  int32_t unitsRead = 0;
  std::wstring result;
  // Empty means that neither a mark nor a declaration nor a leading "<" settled it, and this is
  // what starts the UTF-8 check.
  std::wstring encoding;
};

void Add(std::wstring& log, const wchar_t* token, const wchar_t* textName = nullptr, const std::wstring& text = {},
         const wchar_t* numberName = nullptr, int32_t number = 0, bool update = false) {
  XmlResultEntry e;
  e.token = token;
  e.textName = textName;
  e.text = text;
  e.numberName = numberName;
  e.number = number;
  e.update = update;
  CXmlResultLog::Add(log, e);
}

// The system's message for an error code, at most 100 characters, cut before its first line break.
void AddFileError(std::wstring& log, int code) {
  char buffer[256];
  // This form of strerror_r returns the message and may leave buffer untouched, so the pointer is
  // read and not the array.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  std::wstring msg = AnsiToWide(message ? message : "");
  if (msg.size() > 100) msg.resize(100);
  const size_t cut = msg.find_first_of(L"\r\n");
  if (cut != std::wstring::npos) msg.resize(cut);
  Add(log, L"file_error", L"msg", msg, L"n", code);
}

// Name token of a tag or processing instruction starting at from.
std::wstring_view NameAt(const std::wstring& t, int32_t from, int32_t end) {
  return std::wstring_view(t.data() + from, static_cast<size_t>(XmlTokenEnd(t.data(), from, end) - from));
}

// Raw (undecoded) value of an attribute in the tag text [from, end), names compared without case; a bare
// attribute gives its own name.
bool RawAttribute(const std::wstring& t, int32_t from, int32_t end, std::wstring_view name, std::wstring& value) {
  const XmlAttributeHit hit = ScanXmlAttributes(t.data(), from, end, name, true);
  if (!hit.found) return false;
  if (hit.hasValue) {
    value.assign(t, static_cast<size_t>(hit.valueStart), static_cast<size_t>(hit.valueEnd - hit.valueStart));
  } else {
    value.assign(t, static_cast<size_t>(hit.nameStart), static_cast<size_t>(hit.nameEnd - hit.nameStart));
  }
  return true;
}

bool IsCharsetDelimiter(wchar_t c) {
  switch (c) {
    case L'!': case L'"': case L'\'': case L'/': case L';': case L'<': case L'=': case L'>': case L'?':
    case L'\\':
      return true;
    default:
      return false;
  }
}

// "text/html; charset=big5": the token after "charset" and "=".
std::wstring CharsetOf(const std::wstring& content) {
  std::vector<std::wstring> tokens;
  size_t i = 0;
  while (i < content.size()) {
    const wchar_t c = content[i];
    if (IsXmlSpace(c)) {
      ++i;
    } else if (IsCharsetDelimiter(c)) {
      tokens.emplace_back(1, c);
      ++i;
    } else {
      const size_t from = i;
      while (i < content.size() && !IsXmlSpace(content[i]) && !IsCharsetDelimiter(content[i])) ++i;
      tokens.emplace_back(content, from, i - from);
    }
  }
  // For "text/html; charset=big5" the tokens are text, /, html, ;, charset, = and big5, so k stops
  // at 4 and token 6 is returned. Testing k + 2 against the size avoids the unsigned wrap that
  // size() - 2 would give with fewer than two tokens.
  for (size_t k = 0; k + 2 < tokens.size(); ++k) {
    if (EqualsAsciiNoCase(tokens[k], L"charset") && tokens[k + 1] == L"=") return tokens[k + 2];
  }
  return {};
}

}  // namespace

// Checks the shape of multi-byte sequences up to length or the first zero byte. Plain ASCII and an
// empty buffer pass; a sequence cut off by the end fails.
bool CXmlDocument::LooksLikeUtf8(const unsigned char* bytes, int32_t length) {
  int32_t i = 0;
  while (i < length && bytes[i] != 0) {
    const unsigned char b = bytes[i++];
    if (b < 0x80) continue;
    int follow;
    // The first clear bit among 0x20, 0x10 and 0x08 gives the number of following bytes: 0xC3
    // takes one, 0xE2 two, 0xF0 three, and 0xF8 is refused.
    if (!(b & 0x20)) follow = 1;
    else if (!(b & 0x10)) follow = 2;
    else if (!(b & 0x08)) follow = 3;
    else return false;
    for (int k = 0; k < follow; ++k, ++i) {
      if (i >= length || !(bytes[i] & 0x80)) return false;
    }
  }
  return true;
}

// Walks the nodes from the start of text until one of them decides. An XML declaration answers at
// once, even with an empty value; otherwise the first element must be html, and its meta tags are
// tried until the head ends. Malformed markup or the end of the text gives an empty string.
std::wstring CXmlDocument::GetDeclaredEncoding(const std::wstring& text) {
  const wchar_t* t = text.data();
  const int32_t end = static_cast<int32_t>(text.size());
  int32_t next = 0;
  bool html = false;
  XmlNode node;
  for (;;) {
    const int32_t type = ParseNode(t, end, next, node);
    if (type == kNodeEnd || type == kNodeMalformed) return {};
    const int32_t tagEnd = node.start + node.length;
    if (type == kNodeProcessingInstruction) {
      // A declaration counts only at offset 0. The 2 skips "<?", and tagEnd - 2 below leaves out
      // "?>".
      if (node.start == 0 && EqualsAsciiNoCase(NameAt(text, 2, tagEnd), L"xml")) {
        std::wstring value;
        RawAttribute(text, 2, tagEnd - 2, L"encoding", value);
        return value;
      }
    } else if (type == kNodeElement) {
      const std::wstring_view name = NameAt(text, node.start + 1, tagEnd);
      if (!html) {
        if (!EqualsAsciiNoCase(name, L"html")) return {};
        html = true;
      } else if (EqualsAsciiNoCase(name, L"meta")) {
        std::wstring equiv, content;
        if (RawAttribute(text, node.start + 1, tagEnd - 1, L"http-equiv", equiv) &&
            EqualsAsciiNoCase(equiv, L"Content-Type") &&
            RawAttribute(text, node.start + 1, tagEnd - 1, L"content", content)) {
          const std::wstring charset = CharsetOf(content);
          if (!charset.empty()) return charset;
        }
      }
    } else if (type == kNodeEndTag) {
      if (EqualsAsciiNoCase(NameAt(text, node.start + 2, tagEnd), L"head")) return {};
    }
  }
}

// text is cleared first and stays empty on failure; a file of length 0 also gives empty text, but
// with true. flags is written only once the file has been opened. Each exit after a successful
// fopen goes through closeFile, where a failed close is logged but does not change the return
// value.
bool CXmlDocument::ReadFileToText(const std::wstring& path, std::wstring& text, std::wstring* result,
                                  uint32_t* flags) {
  text.clear();
  XmlTextFile f;
  // Steps before the main read log into f.result; the main read's entries follow them.
  std::wstring tail;
  auto finish = [&](bool ok) {
    if (result) *result = f.result + tail;
    return ok;
  };
  f.file = std::fopen(WideToAnsi(path).c_str(), "rbe");
  if (f.file == nullptr) {
    AddFileError(f.result, errno);
    return finish(false);
  }
  auto closeFile = [&](bool ok) {
    if (std::fclose(f.file) != 0) AddFileError(tail, errno);
    f.file = nullptr;
    if (flags) *flags = f.flags;
    return finish(ok);
  };
  // Stays -1 when the seek fails, so one test below covers both a failed seek and a failed ftell.
  long length = -1;
  if (std::fseek(f.file, 0, SEEK_END) == 0) length = std::ftell(f.file);
  if (length < 0 || std::fseek(f.file, 0, SEEK_SET) != 0) {
    AddFileError(f.result, errno);
    return closeFile(false);
  }
  if (length > 0x7FFFFFFF - 4096) {  // positions and lengths are 32-bit
    AddFileError(f.result, EFBIG);
    return closeFile(false);
  }
  f.fileLength = static_cast<int32_t>(length);

  if (f.fileLength > 0) {
    unsigned char peek[1024];
    const size_t n = static_cast<size_t>(std::min(1024, f.fileLength));
    if (std::fread(peek, 1, n, f.file) != n) {
      // A short read without a stream error leaves no error code to report, for instance when the
      // file shrank after it was measured, so EIO is used.
      AddFileError(f.result, std::ferror(f.file) ? errno : EIO);
      return closeFile(false);
    }
    bool marked = false;
    for (const ByteOrderMark& m : kMarks) {
      // n is tested first because a one-byte file leaves the rest of peek unset.
      if (n >= m.length && std::memcmp(peek, m.bytes, m.length) == 0) {
        f.flags = m.flag;
        f.unitSize = m.unitSize;
        f.encoding = m.encoding;
        f.bytesConsumed = static_cast<int32_t>(m.length);
        marked = true;
        break;
      }
    }
    if (std::fseek(f.file, f.bytesConsumed, SEEK_SET) != 0) {
      AddFileError(f.result, errno);
      return closeFile(false);
    }
    if (!marked) {
      // The real encoding is still unknown here. Decoding as UTF-8 is enough to find a
      // declaration, whose markup is ASCII.
      f.encoding = GetDeclaredEncoding(Utf8ToWide(std::string(reinterpret_cast<const char*>(peek), n)));
      if (f.encoding.empty() && peek[0] == '<') f.encoding = L"UTF-8";
    } else {
      Add(f.result, L"bom");
    }
  }

  f.bytesToRead = f.fileLength - f.bytesConsumed;
  if (f.bytesToRead == 0) {
    Add(tail, L"read", L"encoding", f.encoding, L"length", 0);
    return closeFile(true);
  }
  std::vector<char> bytes(static_cast<size_t>(f.bytesToRead));
  if (std::fread(bytes.data(), 1, bytes.size(), f.file) != bytes.size()) {
    AddFileError(tail, std::ferror(f.file) ? errno : EIO);
    return closeFile(false);
  }
  f.bytesConsumed += f.bytesToRead;
  f.unitsRead = f.bytesToRead / f.unitSize;
  Add(tail, L"read", L"encoding", f.encoding, L"length", f.unitsRead);

  if (f.unitSize == 2) {
    const bool swap = f.flags == kBomUtf16Be;
    std::vector<uint16_t> units;
    units.reserve(static_cast<size_t>(f.unitsRead));
    int32_t nulls = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int32_t i = 0; i < f.unitsRead; ++i) {
      // Units are built from single bytes, so the host's byte order plays no part: 00 41 after a
      // big-endian mark and 41 00 after a little-endian one both give 0x0041.
      const uint16_t u = swap ? static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1])
                              : static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
      // Zero units go before pairs are combined, so one lying between two surrogate halves does
      // not part them.
      if (u == 0) {
        ++nulls;
        continue;
      }
      units.push_back(u);
    }
    if (nulls) Add(tail, L"nulls_removed", nullptr, {}, L"count", nulls);
    if (swap) Add(tail, L"endian_swap");
    // Wide text holds whole code points: surrogate pairs are combined, a lone half becomes U+FFFD.
    text.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      const uint32_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i then
        // passes over the second half.
        text.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        text.push_back(static_cast<wchar_t>(0xFFFD));
      } else {
        text.push_back(static_cast<wchar_t>(u));
      }
    }
  } else {
    const size_t before = bytes.size();
    // Must come before the UTF-8 check, which stops at a zero byte and would judge only the part
    // before it.
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
    if (bytes.size() != before) Add(tail, L"nulls_removed", nullptr, {}, L"count", static_cast<int32_t>(before - bytes.size()));
    if (f.encoding.empty()) {
      if (LooksLikeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()))) {
        f.encoding = L"UTF-8";
        Add(tail, L"read", L"encoding", f.encoding, nullptr, 0, true);
      }
      Add(tail, L"utf8_detection");
    }
    TextEncoding conv;
    conv.source = f.encoding;
    conv.from = bytes.data();
    conv.fromLength = static_cast<int32_t>(bytes.size());
    // Without a buffer the call only measures. The second call writes, into room with a hundredth
    // to spare plus one: 250 measured gives 253. The length of the text is then taken from
    // resultLength as that second call left it.
    conv.Convert(nullptr, L"UTF-16");
    const int32_t measured = conv.resultLength;
    if (measured > 0) {
      std::vector<wchar_t> buffer(static_cast<size_t>(measured) + static_cast<size_t>(measured) / 100 + 1);
      conv.Convert(buffer.data(), L"UTF-16");
      text.append(buffer.data(), static_cast<size_t>(conv.resultLength));
    }
    Add(tail, L"converted_to", L"encoding", L"UTF-16", L"length", static_cast<int32_t>(text.size()));
  }
  return closeFile(true);
}
