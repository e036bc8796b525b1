/*
 * Answers update checks and setup downloads from the storage root, with optional faults for
 * testing clients. UpdateRoutes binds the paths to handlers; ServeDescription builds its XML
 * around the digest of the setup program in the same folder, and ServeSetup has PickByteRange
 * choose the bytes before it streams them. Both find the setup program through StoredPath. The
 * handlers share the service context by pointer, so it must outlive the server.
 */
#include "service/update/update_routes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "service/http/documents.h"
#include "service/http/http_site.h"

namespace service {
namespace {

// Upper bound for setup_pause, since the sleep holds up the thread that is sending the answer.
constexpr long kMaxPauseMs = 10000;
constexpr size_t kChunk = 16384;

std::string EscapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Works character by character, so the ampersand of an entity just written is not escaped
    // again. Quotes stay as they are, which is enough for element text but not for attribute
    // values.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The storage-root file for a request path, when the path stays inside the root.
std::optional<std::string> StoredPath(const ServiceContext& context, const std::string& requestPath) {
  const auto clean = CleanRequestPath(requestPath);
  // Without a storage root the joined path would begin at the root of the file system, so that
  // case is refused as well.
  if (!clean || clean->empty() || context.storageRoot.empty()) return std::nullopt;
  return context.storageRoot + "/" + *clean;
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("not found", "text/plain;charset=UTF-8");
}

void ServeDescription(const ServiceContext& context, const httplib::Request& req, httplib::Response& res) {
  const std::string version = context.Option("update_version");
  if (version.empty()) {
    const auto doc = FindDocument(context, "GET", req.path);
    if (!doc) return NotFound(res);
    res.set_content(doc->body, doc->contentType);
    return;
  }
  std::string md5;
  // The route matches only paths that end in /update.xml, so the subtraction cannot wrap. For
  // /client/update.xml the folder is /client/, with its slash kept for the name appended next.
  const std::string folder = req.path.substr(0, req.path.size() - std::string("update.xml").size());
  std::string setup;
  // A setup program that is missing or cannot be read does not fail the request: the description
  // goes out with an empty md5 element.
  if (const auto path = StoredPath(context, folder + "corvanesync_setup.exe"); path && ReadWholeFile(*path, &setup))
    md5 = Md5Hex(setup);
  res.set_content(BuildUpdateDescription(version, context.Option("update_miniversion"), context.Option("update_log_en"),
                                         context.Option("update_log_ch"), md5),
                  "application/xml;charset=UTF-8");
}

void ServeSetup(const ServiceContext& context, const httplib::Request& req, httplib::Response& res) {
  // Shared, because the content provider below runs after this function has returned and its copy
  // keeps the bytes alive.
  auto body = std::make_shared<std::string>();
  const auto path = StoredPath(context, req.path);
  if (!path || !ReadWholeFile(*path, body.get())) return NotFound(res);
  const auto range = PickByteRange(req.get_header_value("Range"), body->size());
  // The range is answered here; the server library must not cut the answer again.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (!range) {
    res.status = 416;
    // A 416 names the full size in this form, so the client can correct its request.
    res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
    res.set_content("", "text/plain;charset=UTF-8");
    return;
  }
  // A range that covers the whole file, such as 0-99 of 100 bytes, is answered as a plain full
  // download and not as 206.
  const bool partial = req.has_header("Range") && (range->first > 0 || range->length < body->size());
  if (partial) {
    res.status = 206;
    // The header's end is inclusive: first 6 and length 4 of a 10-byte file give 6-9/10.
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                        std::to_string(range->first + range->length - 1) + "/" +
                                        std::to_string(body->size()));
  }
  // Minus one switches a fault off. An answer that starts later is not cut, so a client that
  // resumes after the break can get the rest.
  const long cut = range->first == 0 ? context.OptionInt("setup_cut", -1) : -1;
  const long pauseAt = context.OptionInt("setup_pause_at", -1);
  const long pauseMs = std::min(context.OptionInt("setup_pause", 0), kMaxPauseMs);
  const size_t first = range->first;
  const size_t length = range->length;
  res.set_content_provider(
      length, "application/octet-stream",
      [body, first, length, cut, pauseAt, pauseMs, paused = false](size_t offset, size_t, httplib::DataSink& sink) mutable {
        // Offsets count from the start of this answer, not of the file; first is added only when
        // the bytes are taken from the body.
        if (offset >= length) return true;
        if (!paused && pauseAt >= 0 && offset >= static_cast<size_t>(pauseAt)) {
          paused = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        size_t n = std::min(kChunk, length - offset);
        // Ends the chunk exactly at the pause point. With setup_pause_at 20000 and a longer
        // answer, the chunks are 16384 and 3616 bytes, then comes the pause; the flag keeps it to
        // one per answer.
        if (!paused && pauseAt >= 0 && offset < static_cast<size_t>(pauseAt))
          n = std::min(n, static_cast<size_t>(pauseAt) - offset);
        if (cut >= 0) {
          if (offset >= static_cast<size_t>(cut)) return false;  // drops the connection mid-answer
          n = std::min(n, static_cast<size_t>(cut) - offset);
        }
        return sink.write(body->data() + first + offset, n);
      });
}

}  // namespace

std::optional<ByteRange> PickByteRange(const std::string& rangeHeader, size_t size) {
  ByteRange whole{0, size};
  unsigned long long first = 0, last = 0;
  char tail = 0;
  // The trailing %c detects leftovers: 10-19 yields two values, while 1-2,5-6 yields three, fails
  // both patterns and falls through to the whole file.
  if (std::sscanf(rangeHeader.c_str(), "bytes=%llu-%llu%c", &first, &last, &tail) == 2) {
    // Checked before size - 1 is computed, so an empty file cannot make that wrap.
    if (first >= size || last < first) return std::nullopt;
    last = std::min<unsigned long long>(last, size - 1);
    return ByteRange{static_cast<size_t>(first), static_cast<size_t>(last - first + 1)};
  }
  // Here the %c must find nothing: 40- yields one value and, for 100 bytes, a length of 60.
  if (std::sscanf(rangeHeader.c_str(), "bytes=%llu-%c", &first, &tail) == 1) {
    if (first >= size) return std::nullopt;
    return ByteRange{static_cast<size_t>(first), static_cast<size_t>(size - first)};
  }
  return whole;
}

std::string BuildUpdateDescription(const std::string& version, const std::string& miniVersion,
                                   const std::string& logEn, const std::string& logCh, const std::string& md5) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>\n";
  xml += "  <version>" + EscapeXml(version) + "</version>\n";
  if (!miniVersion.empty()) xml += "  <miniversion>" + EscapeXml(miniVersion) + "</miniversion>\n";
  xml += "  <log_EN>" + EscapeXml(logEn) + "</log_EN>\n";
  xml += "  <log_CH>" + EscapeXml(logCh) + "</log_CH>\n";
  xml += "  <md5>" + EscapeXml(md5) + "</md5>\n";
  xml += "</update>\n";
  return xml;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives an empty string, which the description shows like a missing setup
  // program.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return std::string();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace service

CORVANE_HTTP_ROUTES(UpdateRoutes)

void UpdateRoutes(httplib::Server& server, const service::ServiceContext& context) {
  const service::ServiceContext* ctx = &context;
  server.Get(R"((/.*)?/update\.xml)", [ctx](const httplib::Request& req, httplib::Response& res) {
    service::ServeDescription(*ctx, req, res);
  });
  server.Get(R"((/.*)?/corvanesync_setup\.exe)", [ctx](const httplib::Request& req, httplib::Response& res) {
    service::ServeSetup(*ctx, req, res);
  });
  server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("to")) return service::NotFound(res);
    res.set_redirect(req.get_param_value("to"), 302);
  });
}

