#pragma once
// The projects of the local service. A project is a folder of a user's storage (<root>/u<id>/<name>),
// and its id comes from the folder's name alone, so that every part gives one project the same id: the
// relay servers in their listings, the site list for the project's OXTP account. The client keys the
// OXTP account of a transfer by the project id of the listing it came from.
#include <cstdint>
#include <string>
#include <vector>

namespace service {

// The project id of a folder name: stable, never 0 (0 is a root folder without a project).
int32_t ProjectIdOf(const std::string& folderName);
// The names of the project folders of every user's storage below root (no links), once each, sorted.
std::vector<std::string> ProjectFolderNames(const std::string& root);

}  // namespace service
