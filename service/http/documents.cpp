/*
 * Turns a request's method and path into a file's content and its type. FindDocument cleans the
 * path, then tries the fixture folder and after it the storage root, each through ReadWithin. Two
 * checks keep a request inside a folder: CleanRequestPath looks at the text of the path, and
 * ReadWithin at where the file really lies once links are followed.
 */
#include "service/http/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace service {

// "//a/b/" gives "a/b", "/" gives an empty string and "/a/../b" gives nullopt.
std::optional<std::string> CleanRequestPath(const std::string& path) {
  std::string clean;
  size_t start = 0;
  // start may equal the size, which yields one last empty step; the next start is past the end and
  // stops the loop.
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
  // The opened file is examined, not its path, so the check and the reading concern the same file.
  // A folder can be opened for reading too and is turned away here.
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

// Reads root/relative only when its real path, links resolved, lies under the real root: a link in the
// folder must not hand out a file from elsewhere.
bool ReadWithin(const std::string& root, const std::string& relative, std::string* out) {
  char realRoot[PATH_MAX];
  char realFile[PATH_MAX];
  if (::realpath(root.c_str(), realRoot) == nullptr) return false;
  if (::realpath((root + "/" + relative).c_str(), realFile) == nullptr) return false;
  // The slash at the end keeps "/srv/doc" from matching "/srv/docs/a.xml"; a root of "/" already
  // has it.
  const std::string base = std::string(realRoot) == "/" ? std::string("/") : std::string(realRoot) + "/";
  if (std::string(realFile).compare(0, base.size(), base) != 0) return false;
  return ReadWholeFile(realFile, out);
}

std::string ContentTypeFor(const std::string& relativePath) {
  // The part after the last dot decides, in lower case only: "a.XML" is sent as plain bytes.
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
  // GET of "/a.xml" looks for GET/a.xml in the fixture folder, so each method can have its own
  // answer. The storage root answers only GET and HEAD.
  if (!context.fixtureDir.empty() && ReadWithin(context.fixtureDir + "/" + method, *clean, &doc.body)) return doc;
  if ((method == "GET" || method == "HEAD") && !context.storageRoot.empty() &&
      ReadWithin(context.storageRoot, *clean, &doc.body))
    return doc;
  return std::nullopt;
}

}  // namespace service
