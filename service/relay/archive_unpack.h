#pragma once
// The relay data server's unzip: unpacks a zip archive that lies in a user's storage into the folder
// that holds it. Entry names come from whoever made the archive, so every entry is checked before
// anything is written: a name that climbs out ("..", an absolute or drive form), a link entry, or a path
// through a link already in the folder makes the whole archive refused, and files are opened without
// following links, so nothing is ever written outside the target folder.
//
// An archive may also unpack to far more than it holds (a small archive of many gigabytes): the bytes
// unpacked are capped, in all and as a multiple of the archive's size, by what the entries declare
// before anything is written and by what they really give while written. Each file is written under a
// temporary name beside its place and renamed there only when whole, so a damaged or capped entry never
// leaves a part of itself under the entry's name.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace relay_service {

struct UnpackLimits {
  uint64_t maxBytes = uint64_t{2} << 30;  // all entries together
  // Unpacked bytes per archive byte; an archive may always unpack to ratioFloorBytes.
  uint64_t maxRatio = 200;
  uint64_t ratioFloorBytes = uint64_t{16} << 20;
};

// progress gets a percentage now and then (at most every periodMs, and after each entry); stop ends the
// unpacking early. False with a reason in error when the archive is refused or cannot be read or written.
bool UnpackArchive(const std::string& archive, const std::string& target, const std::function<void(int)>& progress,
                   const std::atomic<bool>& stop, uint32_t periodMs, std::string* error,
                   const UnpackLimits& limits = UnpackLimits());

}  // namespace relay_service
