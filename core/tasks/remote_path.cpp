/*
 * Converts separators and checks, on the text alone, that names and paths stay where they belong.
 * Nothing here looks at the disk, so symbolic links are not followed.
 */
#include "core/tasks/remote_path.h"

#include <filesystem>

#include "foundation/base/text_convert.h"

namespace fs = std::filesystem;

std::wstring LocalToRemoteSeparators(std::wstring path) {
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

std::wstring RemoteToLocalSeparators(std::wstring path) {
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  return path;
}

bool IsPlainRemoteName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool IsPlainRemotePath(const std::wstring& path) {
  std::wstring rest = path;
  // Only one trailing backslash is dropped: "proj\sub\" passes, while a second one leaves an empty
  // last step, which is refused.
  if (!rest.empty() && rest.back() == L'\\') rest.pop_back();
  if (rest.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find(L'\\', start);
    if (!IsPlainRemoteName(rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start)))
      return false;
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

bool IsLocalPathUnder(const std::wstring& root, const std::wstring& path) {
  if (root.empty() || path.empty()) return false;
  // Narrow (UTF-8) paths: the library's own wide conversion depends on the locale.
  const fs::path base = fs::path(WideToUtf8(root)).lexically_normal();
  const fs::path full = fs::path(WideToUtf8(path)).lexically_normal();
  // With root "/a/b", the path "/a/b/../c" becomes "/a/c" and then "../c", which is refused; the
  // root itself gives "." and passes. An absolute path against a relative one gives an empty
  // result.
  const fs::path relative = full.lexically_relative(base);
  if (relative.empty()) return false;
  const auto first = *relative.begin();
  return first != fs::path("..");
}

std::wstring LastPathPart(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}
