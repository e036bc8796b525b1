/*
 * Derives project ids from folder names and collects those names from the storage tree; neither
 * function keeps state, so equal names give equal ids in every process.
 */
#include "service/accounts/project_ids.h"

#include <filesystem>
#include <set>

namespace service {

int32_t ProjectIdOf(const std::string& folderName) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : folderName) hash = (hash ^ c) * 16777619u;
  // The result lies between 1000 and 1000000999, so it fits int32_t; an empty name gives
  // 166137261.
  return static_cast<int32_t>(1000 + hash % 1000000000u);
}

std::vector<std::string> ProjectFolderNames(const std::string& root) {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::error_code ec;
  // A root that cannot be opened yields an empty list.
  for (const auto& user : fs::directory_iterator(root, ec)) {
    const std::string name = user.path().filename().string();
    if (name.size() < 2 || name[0] != 'u' || !user.is_directory(ec)) continue;
    std::error_code inner;
    for (const auto& project : fs::directory_iterator(user.path(), inner))
      if (project.is_directory(inner) && !project.is_symlink(inner)) names.insert(project.path().filename().string());
  }
  return {names.begin(), names.end()};
}

}  // namespace service
