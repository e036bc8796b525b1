#pragma once
// The HTTP/1.1 text the network request jobs send and read themselves: the service's form POST with its
// fixed request fields, the minimal GET for XML documents, URL splitting, answer completeness, and JSON
// answers read into a property tree under one process-wide lock.
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

class CSocketLink;

struct HttpRequestInfo {
  std::string trCode;
  std::string msgId;
  std::string version;
  std::string tokenKey;
  std::string data;  // the job's own form fields, each ending in "&" (see AppendFormField)
  std::string host;
  int32_t port = 0;
  std::string path;
};

// Local date and time to the millisecond and a 5-digit random number: 22 decimal digits.
std::string MakeMessageId();
void MakeRequestHeader(const std::string& path, const std::string& version, HttpRequestInfo& info,
                       const std::string& host, int32_t port, const std::string& token);

// Percent-encodes a form value: everything but letters, digits and "-._~" becomes %XX, so "&", "=",
// "+" and "%" in a password or name reach the service unchanged.
std::string UrlEncodeFormValue(const std::string& value);
// Appends name=<encoded value>& to data.
void AppendFormField(std::string& data, const std::string& name, const std::string& value);

std::string BuildPostRequest(const HttpRequestInfo& info);
std::string BuildGetRequest(const HttpRequestInfo& info);

bool SplitUrl(const std::string& url, std::string& host, int32_t& port, bool& secure, std::string& directory,
              std::string& file);

// How far an answer has come: the header block ends and its Content-Length (found in the header block
// only, in any case) is met exactly, not yet, or overrun; or no length is announced.
enum class HttpAnswerState { kIncomplete, kComplete, kNoLength, kOverrun };
HttpAnswerState GetHttpAnswerState(const char* data, size_t length);

// True when the answer carries a body of exactly its announced length and that body could be decoded;
// text then becomes the body. The request announces gzip and deflate, so a body in either is inflated
// here, before anyone reads it; one that is damaged, in another encoding or inflates past
// kMaxDecodedBody makes the answer unusable.
constexpr size_t kMaxDecodedBody = 16u << 20;
bool IsHttpResponseComplete(std::string& text);
// Undoes a Content-Encoding (empty or "identity": nothing to do); false when it cannot.
bool DecodeHttpBody(const std::string& contentEncoding, std::string& body);

// For a step loop that reads a little at a time: true once no further read is needed, because the
// answer has met (or overrun) its Content-Length, the peer has closed, or the link's bound is reached.
bool IsHttpAnswerDone(const CSocketLink& link);

// Reads an answer until its Content-Length is met, the peer closes, the link's bound is reached, or no
// byte has come for idleTimeoutMs. The answer stays in the link's buffer.
enum class HttpReadResult { kComplete, kClosed, kTimedOut, kTooLarge };
HttpReadResult ReadHttpAnswer(CSocketLink& link, uint32_t idleTimeoutMs, uint32_t pollMs = 5);

// Nesting deeper than kMaxJsonDepth is refused before the reader sees it.
constexpr size_t kMaxJsonDepth = 256;
bool ParseJsonText(const std::string& text, boost::property_tree::ptree* tree);
void EnterParseLock();
void LeaveParseLock();

// Received UTF-8 to the system code page (which is UTF-8 here).
std::string ConvertUtf8ToAnsi(const std::string& text);
