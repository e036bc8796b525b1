#include "core/tasks/remote_path.h"

#include <filesystem>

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
  const fs::path base = fs::path(root).lexically_normal();
  const fs::path full = fs::path(path).lexically_normal();
  const fs::path relative = full.lexically_relative(base);
  if (relative.empty()) return false;
  const auto first = *relative.begin();
  return first != fs::path("..");
}

std::wstring LastPathPart(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}
