/*
 * Builds the text of HTTP requests, splits addresses, judges how much of an answer has arrived,
 * undoes body compression and parses JSON. For a request, MakeRequestHeader fills the fields that
 * BuildPostRequest then writes out. For an answer, ReadHttpAnswer collects bytes in the link until
 * GetHttpAnswerState or the link itself ends the wait, and IsHttpResponseComplete can reduce a
 * whole answer to its decoded body. JSON parsing is serialised by one process-wide lock, which
 * outside code can also hold through EnterParseLock and LeaveParseLock.
 */
#include "foundation/net/http_text.h"

#include <algorithm>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string_view>

#include "foundation/base/text_convert.h"
#include "foundation/net/socket_link.h"
#include "platform/sync/clock.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/thread.h"

namespace {

constexpr char kCrLf[] = "\r\n";

platform::CriticalSection& ParseLock() {
  // Lives from the first use to the end of the process, so no reader ever meets a destroyed lock.
  static auto* lock = new platform::CriticalSection();
  return *lock;
}
// Created while static data is initialised, before any thread can read JSON.
[[maybe_unused]] const bool g_parseLockMade = (ParseLock(), true);

// A text shorter than the prefix never matches. The casts matter because tolower is undefined for
// negative char values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The announced length of the header block head (without the blank line), or -1 when none or unreadable.
long long FindContentLength(std::string_view head) {
  size_t lineStart = head.find(kCrLf);  // the status line is never a header
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    size_t lineEnd = head.find(kCrLf, lineStart);
    // The last line may lack its CR LF; it then runs to the end of the block, and lineStart
    // becomes npos, which ends the loop.
    std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                      : lineEnd - lineStart);
    if (StartsWithNoCase(line, "content-length")) {
      // 14 is the length of "content-length". A longer name with the same beginning has no colon
      // here and is passed over.
      std::string_view rest = line.substr(14);
      size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      if (i < rest.size() && rest[i] == ':') {
        ++i;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        long long value = 0;
        size_t digits = 0;
        // Eighteen digits always fit a long long. A nineteenth is left unread, so the check for
        // the end of the line fails and the result is -1.
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && digits < 18) {
          value = value * 10 + (rest[i] - '0');
          ++i;
          ++digits;
        }
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // The number must fill the rest of the line: "12" is accepted, "12 bytes" and an empty
        // value give -1. The first such header decides, and later ones are not looked at.
        return digits > 0 && i == rest.size() ? value : -1;
      }
    }
    lineStart = lineEnd;
  }
  return -1;
}

}  // namespace

// The id is 22 digits: 14 for date and time, 3 for milliseconds and 5 for a random part from 0 to
// 99998, padded with zeros so that the width stays the same.
std::string MakeMessageId() {
  const platform::LocalTime t = platform::GetLocalTime();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const int r = std::rand() % 99999;
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d%05d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond, r);
  return text;
}

// Leaves info.data alone, so the form fields can be filled in before or after this call.
void MakeRequestHeader(const std::string& path, const std::string& version, HttpRequestInfo& info,
                       const std::string& host, int32_t port, const std::string& token) {
  char code[16];
  std::snprintf(code, sizeof code, "HN%04d", 9901);
  info.trCode = code;
  info.msgId = MakeMessageId();
  info.tokenKey = token;
  info.version = version;
  info.host = host;
  info.port = port;
  info.path = path;
}

std::string UrlEncodeFormValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Works byte by byte as unsigned, so that the high half is a valid index into kHex and each byte
  // of a multi-byte character gets its own escape. "a b&" becomes "a%20b%26"; a space is never
  // written as "+".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Only the value is escaped; the name goes in as given. The trailing "&" lets the next field
// follow directly.
void AppendFormField(std::string& data, const std::string& name, const std::string& value) {
  data += name;
  data += '=';
  data += UrlEncodeFormValue(value);
  data += '&';
}

std::string BuildPostRequest(const HttpRequestInfo& info) {
  // A copy, so building the request twice does not add the four fields twice. Since they are
  // appended directly, info.data should be empty or end with "&", as AppendFormField leaves it.
  std::string body = info.data;
  AppendFormField(body, "requestBean.msgId", info.msgId);
  AppendFormField(body, "requestBean.tokenKey", info.tokenKey);
  AppendFormField(body, "requestBean.trCode", info.trCode);
  AppendFormField(body, "requestBean.version", info.version);

  std::string text;
  text.reserve(body.size() + 512);
  text += "POST " + info.path + " HTTP/1.1\r\n";
  text += "Host:" + info.host + ":" + std::to_string(info.port) + kCrLf;
  text += "User-Agent:Mozilla/5.0 (Windows NT 6.1; rv:10.0.2) Gecko/20100101 Firefox/10.0.2\r\n";
  text += "Accept:text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
  text += "Accept-Charset: utf-8;q=0.7,*;q=0.7\r\n";
  text += "Accept-Encoding:gzip, deflate\r\n";
  text += "Accept-Language:zh-cn,zh;q=0.5\r\n";
  text += "Connection:keep-alive\r\n";
  text += "Content-Type: application/x-www-form-urlencoded\r\n";
  // Taken after the last field is appended; anything added to body below this line would not be
  // counted.
  text += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  text += kCrLf;
  return text;
}

// Sends path and host only; the token, message id and form data in info play no part in a GET.
std::string BuildGetRequest(const HttpRequestInfo& info) {
  return "GET " + info.path + " HTTP/1.1\r\nHost: " + info.host + "\r\nUser-Agent: pwro\r\n\r\n";
}

bool SplitUrl(const std::string& url, std::string& host, int32_t& port, bool& secure, std::string& directory,
              std::string& file) {
  std::string u = url;
  secure = false;
  host.clear();
  directory.clear();
  file.clear();
  // The scheme counts only as the prefix of the address, never somewhere inside it.
  if (StartsWithNoCase(u, "http://")) {
    u = u.substr(7);
  } else if (StartsWithNoCase(u, "https://")) {
    u = u.substr(8);
    secure = true;
  }
  const size_t slash = u.find('/');
  if (slash != std::string::npos) host = u.substr(0, slash);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = std::atoi(host.c_str() + colon + 1);
    host = host.substr(0, colon);
  } else {
    port = secure ? 443 : 80;
  }
  if (slash != std::string::npos) {
    const size_t last = u.rfind('/');
    const std::string before = u.substr(0, last);
    const size_t first = before.find('/');
    // The directory has no trailing slash unless it is the root: for "h/x" the part before the
    // last slash is "h", which holds no slash, so the directory is "/".
    directory = first == std::string::npos ? std::string("/") : before.substr(first);
    file = u.substr(last + 1);
  }
  return !url.empty() && !host.empty() && !directory.empty() && !file.empty();
}

// For an announced length of 10, a body of 9 bytes is incomplete, 10 complete and 11 an overrun.
// Without a readable length the bytes alone cannot show the end, which is why kNoLength is a state
// of its own.
HttpAnswerState GetHttpAnswerState(const char* data, size_t length) {
  const std::string_view text(data, length);
  const size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) return HttpAnswerState::kIncomplete;
  // The two extra characters keep the CR LF that ends the last header line, or the status line
  // when there are no headers.
  const long long announced = FindContentLength(text.substr(0, blank + 2));
  if (announced < 0) return HttpAnswerState::kNoLength;
  const size_t body = length - (blank + 4);
  if (body == static_cast<unsigned long long>(announced)) return HttpAnswerState::kComplete;
  return body < static_cast<unsigned long long>(announced) ? HttpAnswerState::kIncomplete
                                                            : HttpAnswerState::kOverrun;
}

namespace {

// The value of the header name (given in lower case) in the header block, trimmed; empty when absent.
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t lineStart = head.find(kCrLf);
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    const size_t lineEnd = head.find(kCrLf, lineStart);
    std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                    : lineEnd - lineStart);
    const size_t colon = line.find(':');
    // The colon must follow the name at once, so a longer header name with the same beginning does
    // not match. The first match wins.
    if (colon != std::string_view::npos && colon == name.size() && StartsWithNoCase(line, name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    lineStart = lineEnd;
  }
  return std::string();
}

// Inflates a gzip, zlib or raw deflate body, never past kMaxDecodedBody; false on damage or excess.
bool Inflate(const std::string& in, int windowBits, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - zs.avail_out;
    // The limit is tested before the chunk is appended, so out never grows past it. Z_MEM_ERROR is
    // only borrowed here to leave the loop and fail the final check.
    if (out->size() + produced > kMaxDecodedBody) rc = Z_MEM_ERROR;
    else out->append(chunk, produced);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the body ended before the stream did
  }
  inflateEnd(&zs);
  // Success needs the end of the stream and no input left over, so extra bytes after the
  // compressed data also make it fail.
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

}  // namespace

bool DecodeHttpBody(const std::string& contentEncoding, std::string& body) {
  std::string encoding = contentEncoding;
  for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (encoding.empty() || encoding == "identity") return true;
  // Decoding goes into a separate string, so body is unchanged when false is returned.
  std::string decoded;
  if (encoding == "gzip" || encoding == "x-gzip") {
    if (!Inflate(body, 16 + MAX_WBITS, &decoded)) return false;
  } else if (encoding == "deflate") {
    // Meant as a zlib stream; some servers send the bare deflate data.
    if (!Inflate(body, MAX_WBITS, &decoded) && !Inflate(body, -MAX_WBITS, &decoded)) return false;
  } else {
    return false;  // an encoding this reader cannot undo
  }
  body.swap(decoded);
  return true;
}

// Replaces text with the decoded body, header removed, only on success. An answer that is partial,
// overlong, without a length or not decodable returns false and leaves text as it was.
bool IsHttpResponseComplete(std::string& text) {
  if (GetHttpAnswerState(text.data(), text.size()) != HttpAnswerState::kComplete) return false;
  const size_t blank = text.find("\r\n\r\n");
  const std::string encoding = HeaderValue(std::string_view(text).substr(0, blank + 2), "content-encoding");
  std::string body = text.substr(blank + 4);
  if (!DecodeHttpBody(encoding, body)) return false;
  text.swap(body);
  return true;
}

// Says only that waiting for more is pointless; a closed or overflowed link counts as done even if
// the answer is partial.
bool IsHttpAnswerDone(const CSocketLink& link) {
  const HttpAnswerState s = GetHttpAnswerState(link.Data(), static_cast<size_t>(link.ReceivedLength()));
  return s == HttpAnswerState::kComplete || s == HttpAnswerState::kOverrun || link.PeerClosed() || link.Overflowed();
}

// The timeout measures silence, not total time: with 5000 ms, an answer that brings a few bytes
// every four seconds is never timed out.
HttpReadResult ReadHttpAnswer(CSocketLink& link, uint32_t idleTimeoutMs, uint32_t pollMs) {
  uint32_t lastBytes = platform::GetTickCount();
  for (;;) {
    // Looked at before the link's own state, so an answer that arrived whole just before the peer
    // closed is still reported as complete. An answer without a length goes on until the peer
    // closes, the link overflows or the timeout passes.
    const HttpAnswerState s = GetHttpAnswerState(link.Data(), static_cast<size_t>(link.ReceivedLength()));
    if (s == HttpAnswerState::kComplete || s == HttpAnswerState::kOverrun) return HttpReadResult::kComplete;
    if (link.PeerClosed()) return HttpReadResult::kClosed;
    if (link.Overflowed()) return HttpReadResult::kTooLarge;
    if (platform::GetTickCount() - lastBytes > idleTimeoutMs) return HttpReadResult::kTimedOut;
    if (!link.WaitReady(CSocketLink::kWaitRead)) {
      // Nothing to read yet: after the pause the loop starts over, so closing, overflow and
      // timeout are checked again.
      platform::SleepMs(pollMs);
      continue;
    }
    const int32_t before = link.ReceivedLength();
    link.Receive();
    // Only growth of the buffer restarts the idle time; a Receive that adds nothing does not.
    if (link.ReceivedLength() != before) lastBytes = platform::GetTickCount();
  }
}

namespace {

// The deepest nesting of arrays and objects in text, counted outside strings; the reader recurses once
// per level, so an answer of nothing but "[" would overflow the stack long before any size bound.
size_t JsonNestingDepth(const std::string& text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool ParseJsonText(const std::string& text, boost::property_tree::ptree* tree) {
  if (tree == nullptr) return false;
  // Must come before read_json, which is where the recursion happens. It reads only the caller's
  // text and so needs no lock.
  if (JsonNestingDepth(text) > kMaxJsonDepth) return false;
  // Released when the scope ends, also when the parser throws; malformed text is reported as false
  // and no parser exception reaches the caller.
  platform::ScopedLock lock(ParseLock());
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, *tree);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes the same lock that ParseJsonText holds while parsing. Each call needs a matching
// LeaveParseLock, or parsing on other threads stays blocked.
void EnterParseLock() { ParseLock().Enter(); }
void LeaveParseLock() { ParseLock().Leave(); }

std::string ConvertUtf8ToAnsi(const std::string& text) { return WideToAnsi(Utf8ToWide(text)); }
