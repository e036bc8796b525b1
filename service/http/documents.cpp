#include "service/http/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {

std::optional<std::string> CleanRequestPath(const std::string& path) {
  std::string clean;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string step = path.substr(start, slash - start);
    if (!step.empty()) {
      if (step == "." || step == ".." || step.find('\0') != std::string::npos || step.find('\\') != std::string::npos)
        return std::nullopt;
      if (!clean.empty()) clean += '/';
      clean += step;
    }
    start = slash + 1;
  }
  return clean;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string ContentTypeFor(const std::string& relativePath) {
  const size_t dot = relativePath.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : relativePath.substr(dot + 1);
  if (ext == "xml") return "application/xml;charset=UTF-8";
  if (ext == "json" || ext == "action") return "application/json;charset=UTF-8";
  if (ext == "html" || ext == "htm") return "text/html;charset=UTF-8";
  if (ext == "txt") return "text/plain;charset=UTF-8";
  return "application/octet-stream";
}

std::optional<Document> FindDocument(const ServiceContext& context, const std::string& method, const std::string& path) {
  const auto clean = CleanRequestPath(path);
  if (!clean || clean->empty()) return std::nullopt;
  Document doc;
  doc.contentType = ContentTypeFor(*clean);
  if (!context.fixtureDir.empty() && ReadWholeFile(context.fixtureDir + "/" + method + "/" + *clean, &doc.body))
    return doc;
  if ((method == "GET" || method == "HEAD") && !context.storageRoot.empty() &&
      ReadWholeFile(context.storageRoot + "/" + *clean, &doc.body))
    return doc;
  return std::nullopt;
}

}  // namespace service
