/*
 * Plain string work that never touches the disk.
 */
#include "transfer/library/names.h"

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 keeps the NUL in the set, which a plain literal would lose.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::wstring BaseNameOf(const std::wstring& path) {
  const auto cut = path.find_last_of(L"/\\");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring WithTrailingSlash(std::wstring folder) {
  if (folder.empty() || folder.back() != L'/') folder.push_back(L'/');
  return folder;
}
