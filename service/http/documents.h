#pragma once
// Where a request path's document lies: the fixture folder's <METHOD>/<path> first, then (for GET) the
// storage root's <path>. Paths are taken apart at "/" with empty steps dropped, so the client's "//a.xml"
// for a top-level file finds a.xml; a "." or ".." step or a NUL never leaves the folders.
#include <optional>
#include <string>

#include "service/core/service_part.h"

namespace service {

// The path's steps joined with "/" (no leading one); nullopt when a step is "." or "..", or holds a NUL or "\".
std::optional<std::string> CleanRequestPath(const std::string& path);

struct Document {
  std::string body;
  std::string contentType;
};

std::optional<Document> FindDocument(const ServiceContext& context, const std::string& method, const std::string& path);

// By extension; the types carry a charset so that no server library takes them for compressible text.
std::string ContentTypeFor(const std::string& relativePath);

bool ReadWholeFile(const std::string& path, std::string* out);

}  // namespace service
