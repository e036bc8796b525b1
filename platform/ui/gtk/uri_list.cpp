/*
 * Splits a URI list into lines, lets GLib decode each file URI, and widens those that are local,
 * absolute and valid UTF-8. A line that fails is skipped without ending the scan.
 */
#include "platform/ui/gtk/uri_list.h"

#include <glib.h>

namespace platform::ui::gtk {

namespace {

// Needs valid UTF-8, since g_utf8_next_char trusts the lead byte for its step; the caller
// validates first.
std::wstring WideOfUtf8(const char* utf8) {
  std::wstring out;
  for (const char* p = utf8; *p; p = g_utf8_next_char(p)) out += static_cast<wchar_t>(g_utf8_get_char(p));
  return out;
}

}  // namespace

std::vector<std::wstring> FilePathsFromUriList(const std::string& uriList) {
  std::vector<std::wstring> paths;
  size_t start = 0;
  while (start < uriList.size()) {
    size_t end = uriList.find('\n', start);
    // A last line without a line break runs to the end of the text.
    if (end == std::string::npos) end = uriList.size();
    std::string line = uriList.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
    // A decoded %00 would cut the path short; g_filename_from_uri refuses it, and the path must be whole UTF-8.
    if (path != nullptr && local && path[0] == '/' && g_utf8_validate(path, -1, nullptr)) paths.push_back(WideOfUtf8(path));
    // Both may be null here, which g_free accepts.
    g_free(path);
    g_free(host);
  }
  return paths;
}

}  // namespace platform::ui::gtk
