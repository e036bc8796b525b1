#include "app/entry/command_line.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "foundation/base/text_convert.h"

namespace app {
namespace {

constexpr const char* kWebMarkers[] = {"-Src:", "-Dst:", "-user:", "-pwd:", "-platform:", "-type:", "-openid:"};
constexpr const char* kBrowserMarkers[] = {"-Src:", "-Dst:", "-platform:", "-userid:"};
constexpr size_t kPasswordIndex = 3;

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

template <typename Char>
std::basic_string<Char> Marker(const char* ascii) {
  return std::basic_string<Char>(ascii, ascii + std::strlen(ascii));
}

// Cuts the values of markers[0..count) from line; false when one is missing or they are out of order.
template <typename Char>
bool CutValues(std::basic_string_view<Char> line, const char* const* markers, size_t count, Span* spans) {
  std::vector<size_t> at(count);
  for (size_t i = 0; i < count; ++i) {
    at[i] = line.find(Marker<Char>(markers[i]));
    if (at[i] == std::basic_string_view<Char>::npos) return false;
    if (i > 0 && at[i] < at[i - 1] + std::strlen(markers[i - 1])) return false;
  }
  for (size_t i = 0; i < count; ++i) {
    spans[i].begin = at[i] + std::strlen(markers[i]);
    // Up to the separating blank before the next marker; a marker right after another gives "".
    const size_t end = i + 1 < count ? (at[i + 1] > 0 ? at[i + 1] - 1 : 0) : line.size();
    spans[i].end = end > spans[i].begin ? end : spans[i].begin;
  }
  return true;
}

template <typename Char>
bool IsWebForm(std::basic_string_view<Char> line) {
  return line.find(Marker<Char>("-WebRequest")) != std::basic_string_view<Char>::npos;
}

// What of a line is wiped as password: from every "-pwd:" marker to the next blank, whatever the parse
// makes of the line (a password may hold a later marker's text and cut the parsed value short, or put
// the markers out of order), and the parsed value, which may run on over blanks.
template <typename Char>
std::vector<Span> PasswordSpans(std::basic_string_view<Char> line) {
  std::vector<Span> spans;
  const std::basic_string<Char> marker = Marker<Char>(kWebMarkers[kPasswordIndex]);
  for (size_t at = line.find(marker); at != std::basic_string_view<Char>::npos; at = line.find(marker, at + 1)) {
    const size_t begin = at + marker.size();
    const size_t blank = line.find(Char(' '), begin);
    spans.push_back(Span{begin, blank == std::basic_string_view<Char>::npos ? line.size() : blank});
  }
  Span parsed[std::size(kWebMarkers)];
  if (IsWebForm(line) && CutValues(line, kWebMarkers, std::size(kWebMarkers), parsed)) {
    spans.push_back(parsed[kPasswordIndex]);
  }
  return spans;
}

struct Arguments {
  int argc = 0;
  char** argv = nullptr;
};
Arguments& Registered() {
  static Arguments args;
  return args;
}

}  // namespace

bool ParseWebRequest(std::wstring_view line, WebRequest* request) {
  auto value = [&](const Span& s) { return std::wstring(line.substr(s.begin, s.end - s.begin)); };
  if (IsWebForm(line)) {
    Span s[std::size(kWebMarkers)];
    if (!CutValues(line, kWebMarkers, std::size(kWebMarkers), s)) return false;
    request->browserForm = false;
    request->source = value(s[0]);
    request->destination = value(s[1]);
    request->user = value(s[2]);
    request->password = value(s[3]);
    request->platform = value(s[4]);
    request->loginType = value(s[5]);
    request->openId = value(s[6]);
  } else if (line.find(L"-ChromeWebRequest") != std::wstring_view::npos) {
    Span s[std::size(kBrowserMarkers)];
    if (!CutValues(line, kBrowserMarkers, std::size(kBrowserMarkers), s)) return false;
    request->browserForm = true;
    request->source = value(s[0]);
    request->destination = value(s[1]);
    request->platform = value(s[2]);
    request->userId = value(s[3]);
  } else {
    return false;
  }
  static constexpr const wchar_t* kKinds[] = {L"-UploadFile", L"-UploadFolder", L"-DownloadFile", L"-DownloadFolder"};
  for (int32_t kind = 0; kind < 4; ++kind) {
    if (line.find(kKinds[kind]) != std::wstring_view::npos) {
      request->transferKind = kind;
      break;
    }
  }
  return true;
}

void WipePasswordFromLine(wchar_t* line) {
  if (line == nullptr) return;
  const std::wstring_view view(line);
  for (const Span& s : PasswordSpans(view)) std::wmemset(line + s.begin, L'\0', s.end - s.begin);
}

void RegisterArgumentMemory(int argc, char** argv) { Registered() = {argc, argv}; }

std::wstring JoinArguments(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined.push_back(' ');
    joined.append(argv[i]);
  }
  return Utf8ToWide(joined);
}

void WipePasswordFromArguments() {
  const Arguments& args = Registered();
  if (args.argc < 2 || args.argv == nullptr) return;
  // The arguments lie one after another, each ended by a zero byte: read as one line with blanks for
  // the zeros, the password's span is found where the joined command line has it.
  std::vector<std::pair<char*, size_t>> parts;
  std::string joined;
  for (int i = 1; i < args.argc; ++i) {
    if (i > 1) joined.push_back(' ');
    parts.emplace_back(args.argv[i], std::strlen(args.argv[i]));
    joined.append(args.argv[i]);
  }
  for (const Span& s : PasswordSpans(std::string_view(joined))) {
    size_t offset = 0;  // of the current part in joined
    for (auto& [text, length] : parts) {
      const size_t from = std::max(s.begin, offset);
      const size_t to = std::min(s.end, offset + length);
      if (from < to) std::memset(text + (from - offset), 0, to - from);
      offset += length + 1;
    }
  }
}

}  // namespace app
