#pragma once
// The update service of the local service, added to the "http" and "https" parts: the update description
// and the setup program below any folder of the storage root, and a redirect for the download tests.
//
//   GET <folder>/update.xml             with option update_version: a description built from the options
//                                       (update_version, update_miniversion, update_log_en, update_log_ch)
//                                       and the MD5 of the setup program beside it; else the stored document
//   GET <folder>/corvanesync_setup.exe  the stored file, with byte ranges (206, or 416 past its end)
//   GET /redirect?to=URL                302 to URL
//
// Misbehaviour on purpose, by option of the serving part:
//   setup_cut=N                         an answer that starts at the file's first byte breaks off after N
//                                       bytes, its announced length whole (a download cut half-way)
//   setup_pause_at=N setup_pause=MS     an answer pauses MS ms (at most 10000) once N of its bytes are out
#include <optional>
#include <string>

namespace service {

struct ByteRange {
  size_t first = 0;
  size_t length = 0;
};

// The part of a file of size bytes that a Range header value asks for: nullopt when it asks for
// nothing that exists (416); the whole file when the value is empty or not one byte range.
std::optional<ByteRange> PickByteRange(const std::string& rangeHeader, size_t size);

std::string BuildUpdateDescription(const std::string& version, const std::string& miniVersion,
                                   const std::string& logEn, const std::string& logCh, const std::string& md5);

// Lowercase hexadecimal MD5 of a whole text.
std::string Md5Hex(const std::string& data);

}  // namespace service
