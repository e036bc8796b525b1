/*
 * Checks the HTTP text functions without a network. Built requests are compared with literal
 * strings, URLs and answers run through tables, and JSON texts and compressed bodies are tried
 * both intact and damaged. FixedInfo supplies the values the POST tests share, so a change there
 * must be repeated in the strings they expect. The tests keep no state for one another and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "foundation/net/http_text.h"

namespace {

// The message id is a constant here because a generated one would differ on each run. data stays
// empty, so each test appends the fields it needs.
HttpRequestInfo FixedInfo() {
  HttpRequestInfo info;
  info.trCode = "HN9901";
  info.msgId = "2026122117203012312345";
  info.version = "1.0.3";
  info.tokenKey = "tok42";
  info.host = "login.example";
  info.port = 8080;
  info.path = "/user/doLogin.action";
  return info;
}

}  // namespace

TEST(HttpText, PostRequestIsByteExact) {
  HttpRequestInfo info = FixedInfo();
  AppendFormField(info.data, "requestBean.data.userName", "ann");
  // The job's own field comes first, then msgId, tokenKey, trCode and version, each ending in "&",
  // the last one included.
  const std::string body =
      "requestBean.data.userName=ann&requestBean.msgId=2026122117203012312345&requestBean.tokenKey=tok42&"
      "requestBean.trCode=HN9901&requestBean.version=1.0.3&";
  // The blank after the colon is present in some headers and absent in others, and the comparison
  // holds it that way. Content-Length counts the body alone, although two more bytes, the closing
  // CRLF, follow it.
  const std::string expected =
      "POST /user/doLogin.action HTTP/1.1\r\n"
      "Host:login.example:8080\r\n"
      "User-Agent:Mozilla/5.0 (Windows NT 6.1; rv:10.0.2) Gecko/20100101 Firefox/10.0.2\r\n"
      "Accept:text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Charset: utf-8;q=0.7,*;q=0.7\r\n"
      "Accept-Encoding:gzip, deflate\r\n"
      "Accept-Language:zh-cn,zh;q=0.5\r\n"
      "Connection:keep-alive\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
  EXPECT_EQ(BuildPostRequest(info), expected);
}

TEST(HttpText, PostWithEmptyDataStartsWithMsgIdAndCountsTheBodyOnly) {
  HttpRequestInfo info = FixedInfo();
  info.tokenKey.clear();
  const std::string text = BuildPostRequest(info);
  const size_t blank = text.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // Skips the 4 bytes of the blank line and leaves out the 2 bytes of the closing CRLF.
  const std::string body = text.substr(blank + 4, text.size() - blank - 4 - 2);
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(body.rfind("requestBean.msgId=", 0), 0u);
  // An empty token is still sent, as a field with no value.
  EXPECT_NE(body.find("&requestBean.tokenKey=&"), std::string::npos);
  EXPECT_EQ(body.back(), '&');
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_NE(text.find("Content-Length:" + std::to_string(body.size()) + "\r\n\r\n"), std::string::npos);
}

TEST(HttpText, FormValuesArePercentEncoded) {
  // A password with form syntax in it must arrive as it is, and a crafted name must add no field.
  std::string data;
  AppendFormField(data, "requestBean.data.userName", "bob&requestBean.data.type=admin");
  AppendFormField(data, "requestBean.data.password", "a+b=c%d &\xe4\xb8\xad");
  // Encoding works byte by byte with upper-case hex, so the three-byte character becomes
  // %E4%B8%AD, and a blank becomes %20 rather than "+". The "&" and "=" inside the name become %26
  // and %3D, which keeps it a single value.
  EXPECT_EQ(data,
            "requestBean.data.userName=bob%26requestBean.data.type%3Dadmin&"
            "requestBean.data.password=a%2Bb%3Dc%25d%20%26%E4%B8%AD&");
  EXPECT_EQ(UrlEncodeFormValue("AZaz09-._~"), "AZaz09-._~");
  // The fixed fields are encoded too: a token with "&" cannot split off a field of its own.
  HttpRequestInfo info = FixedInfo();
  info.tokenKey = "t&x=1";
  EXPECT_NE(BuildPostRequest(info).find("requestBean.tokenKey=t%26x%3D1&"), std::string::npos);
}

TEST(HttpText, GetRequestHasExactlyFourLines) {
  HttpRequestInfo info;
  info.host = "h";
  info.port = 8080;
  info.path = "/a/list.xml";
  // The port is left out of the Host line here, unlike in the POST, even though info.port is 8080.
  EXPECT_EQ(BuildGetRequest(info), "GET /a/list.xml HTTP/1.1\r\nHost: h\r\nUser-Agent: pwro\r\n\r\n");
}

TEST(HttpText, MakeRequestHeaderFillsTheFixedFields) {
  HttpRequestInfo info;
  MakeRequestHeader("/p", "2.1", info, "h", 443, "tk");
  EXPECT_EQ(info.trCode, "HN9901");
  // Only the length is checked, since the id depends on the clock.
  EXPECT_EQ(info.msgId.size(), 22u);
  EXPECT_EQ(info.version, "2.1");
  EXPECT_EQ(info.tokenKey, "tk");
  EXPECT_EQ(info.host, "h");
  EXPECT_EQ(info.port, 443);
  EXPECT_EQ(info.path, "/p");
}

TEST(HttpText, MessageIdIsDateTimeAndRandom) {
  const std::string a = MakeMessageId();
  const std::string b = MakeMessageId();
  ASSERT_TRUE(std::regex_match(a, std::regex("[0-9]{22}"))) << a;
  ASSERT_TRUE(std::regex_match(b, std::regex("[0-9]{22}"))) << b;
  // Within one second the random part repeats (the generator is seeded with the second).
  if (a.substr(0, 14) == b.substr(0, 14)) {
    // The id holds 14 digits of date and time, 3 of milliseconds and 5 random ones, so offset 17
    // is where the random part begins. If the second changes between the two calls, the comparison
    // is skipped.
    EXPECT_EQ(a.substr(17), b.substr(17));
  }
  // Guards against a zero-based month, which would read 00 in January.
  const int month = std::stoi(a.substr(4, 2));
  EXPECT_GE(month, 1);
  EXPECT_LE(month, 12);
}

TEST(HttpText, SplitUrlTable) {
  // The port defaults to 443 for https and to 80 otherwise. The directory has no trailing slash
  // unless it is the root, and a URL without a file name fails but still yields its host, port and
  // directory.
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool secure;
    const char* directory;
    const char* file;
  } cases[] = {
      {"http://h:8080/x/y.xml", true, "h", 8080, false, "/x", "y.xml"},
      {"https://h/a/b/list.xml", true, "h", 443, true, "/a/b", "list.xml"},
      {"https://h:8443/a/b/list.xml", true, "h", 8443, true, "/a/b", "list.xml"},
      {"http://h/list.xml", true, "h", 80, false, "/", "list.xml"},
      {"http://h/x/", false, "h", 80, false, "/x", ""},
      {"h:81/d/f.xml", true, "h", 81, false, "/d", "f.xml"},
      {"HTTPS://h/d/f", true, "h", 443, true, "/d", "f"},
      // The scheme counts only as a prefix: an address that merely holds "http://" is no plain URL.
      {"https://h/redirect?to=http://evil/x.xml", true, "h", 443, true, "/redirect?to=http://evil", "x.xml"},
      {"", false, "", 80, false, "", ""},
  };
  for (const auto& c : cases) {
    // Every output starts with a wrong value, secure with the opposite of what is expected, so a
    // row passes only if SplitUrl writes all of them, on failure too.
    std::string host = "stale", directory = "stale", file = "stale";
    int32_t port = -1;
    bool secure = !c.secure;
    EXPECT_EQ(SplitUrl(c.url, host, port, secure, directory, file), c.ok) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(secure, c.secure) << c.url;
    EXPECT_EQ(directory, c.directory) << c.url;
    EXPECT_EQ(file, c.file) << c.url;
  }
}

TEST(HttpText, ResponseCompletenessTable) {
  // after is the text expected once the call returns: the bare body on success, while nullptr
  // means the text must be left as it was.
  struct Case {
    const char* text;
    bool complete;
    const char* after;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", false, nullptr},
      {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhello", true, "hello"},    // any case, no blank
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH :  0\r\n\r\n", true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello!", false, nullptr},  // overrun
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello", false, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, nullptr},           // head not ended
      // A body that mentions the header is no header: only the header block counts.
      {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\nContent-Length: 3\r\nabc", false, nullptr},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(IsHttpResponseComplete(text), c.complete) << c.text;
    EXPECT_EQ(text, c.after ? std::string(c.after) : std::string(c.text)) << c.text;
  }
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The bool result cannot tell an answer without a length from one still under way; the state
  // can.
  EXPECT_EQ(GetHttpAnswerState(chunked.data(), chunked.size()), HttpAnswerState::kNoLength);
}

TEST(HttpText, ParseJsonReadsDottedPathsAndRejectsBadText) {
  boost::property_tree::ptree tree;
  ASSERT_TRUE(ParseJsonText(R"({"reCode":"00000","data":{"tokenKey":"t1","id":"42","blockSize":4096}})", &tree));
  EXPECT_EQ(tree.get<std::string>("reCode"), "00000");
  EXPECT_EQ(tree.get<std::string>("data.tokenKey"), "t1");
  // The JSON number is converted when it is read, so the same tree serves strings and integers.
  EXPECT_EQ(tree.get<int>("data.blockSize"), 4096);
  EXPECT_FALSE(ParseJsonText("{\"a\":", &tree));
  EXPECT_FALSE(ParseJsonText("{}", nullptr));
  // Deep nesting is refused without reaching the reader's recursion; brackets inside strings do not count.
  EXPECT_FALSE(ParseJsonText(std::string(100000, '['), &tree));
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The outer object is a level of its own: 255 arrays inside it make 256, the limit, and one more
  // is refused.
  EXPECT_TRUE(ParseJsonText("{\"a\":" + nested(kMaxJsonDepth - 1) + "}", &tree));
  EXPECT_FALSE(ParseJsonText("{\"a\":" + nested(kMaxJsonDepth) + "}", &tree));
  // The escaped quote does not end the string, so the "{" after it is still text and adds no
  // depth.
  EXPECT_TRUE(ParseJsonText("{\"a\":\"" + std::string(1000, '[') + "\\\"{\"}", &tree));
  // The lock is released on the failed path: another thread reads at once.
  std::atomic<bool> done{false};
  std::thread other([&] {
    boost::property_tree::ptree t;
    done = ParseJsonText("{\"b\":1}", &t);
  });
  // If the failed parses above had kept the lock, this join would never return.
  other.join();
  EXPECT_TRUE(done);
}

TEST(HttpText, Utf8ToAnsiIsIdentityHere) {
  EXPECT_EQ(ConvertUtf8ToAnsi("a\xe4\xb8\xad"), "a\xe4\xb8\xad");
}

TEST(HttpText, BodyDecodingRefusesWhatItCannotUndo) {
  std::string plain = "as it came";
  EXPECT_TRUE(DecodeHttpBody("", plain));
  EXPECT_TRUE(DecodeHttpBody("identity", plain));
  EXPECT_EQ(plain, "as it came");
  // gzip -c of "hello\n", whole and cut short; a raw deflate body under "deflate".
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00", 26);
  // Decoding rewrites the body in place, so each case starts from a new copy. gz is built with its
  // length of 26 because it contains zero bytes, at which a plain C string would end.
  std::string body = gz;
  // The upper-case name shows that the encoding is matched in any case.
  EXPECT_TRUE(DecodeHttpBody("GZIP", body));
  EXPECT_EQ(body, "hello\n");
  // The member is a 10-byte header, 8 bytes of deflate data and an 8-byte trailer, so 20 bytes
  // hold all the data but cut the trailer short.
  body = gz.substr(0, 20);
  EXPECT_FALSE(DecodeHttpBody("gzip", body));
  // Bytes after the end of the member are refused as well, not ignored.
  body = gz + "trailing";
  EXPECT_FALSE(DecodeHttpBody("gzip", body));
  body = gz.substr(10, 8);  // the deflate data inside the gzip member
  EXPECT_TRUE(DecodeHttpBody("deflate", body));
  EXPECT_EQ(body, "hello\n");
  body = "x";
  EXPECT_FALSE(DecodeHttpBody("br", body));
}
