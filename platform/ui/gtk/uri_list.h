#pragma once
// The paths of a text/uri-list, as a file manager offers them in a drag: only local file URIs count
// (no host, or "localhost"); they are percent-decoded into native paths of any length. Lines of other
// schemes, comments, relative or undecodable paths are left out, so a drop can only name local files.
#include <string>
#include <vector>

namespace platform::ui::gtk {

std::vector<std::wstring> FilePathsFromUriList(const std::string& uriList);

}  // namespace platform::ui::gtk
