#pragma once
// The relay data server's unzip: unpacks a zip archive that lies in a user's storage into the folder
// that holds it. Entry names come from whoever made the archive, so every entry is checked before
// anything is written: a name that climbs out ("..", an absolute or drive form), a link entry, or a path
// through a link already in the folder makes the whole archive refused, and files are opened without
// following links, so nothing is ever written outside the target folder.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace relay_service {

// progress gets a percentage now and then (at most every periodMs, and after each entry); stop ends the
// unpacking early. False with a reason in error when the archive is refused or cannot be read or written.
bool UnpackArchive(const std::string& archive, const std::string& target, const std::function<void(int)>& progress,
                   const std::atomic<bool>& stop, uint32_t periodMs, std::string* error);

}  // namespace relay_service
