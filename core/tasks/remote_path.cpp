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
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

bool IsLocalPathUnder(const std::wstring& root, const std::wstring& path) {
  if (root.empty() || path.empty()) return false;
  // Narrow (UTF-8) paths: the library's own wide conversion depends on the locale.
  const fs::path base = fs::path(WideToUtf8(root)).lexically_normal();
  const fs::path full = fs::path(WideToUtf8(path)).lexically_normal();
  const fs::path relative = full.lexically_relative(base);
  if (relative.empty()) return false;
  const auto first = *relative.begin();
  return first != fs::path("..");
}

std::wstring LastPathPart(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}
