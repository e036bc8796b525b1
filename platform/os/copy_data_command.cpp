/*
 * Converts between wide strings and the fixed UTF-16 path fields of the command record.
 * MakeCopyDataCommand fills a record for the sender, and CopyDataPath reads a field back on the
 * receiving side.
 */
#include "platform/os/copy_data_command.h"

#include <cstring>

namespace platform {
namespace {

// UTF-16 of a wide text; false when it needs more than limit units.
bool ToUtf16(const std::wstring& text, char16_t* out, size_t limit) {
  size_t n = 0;
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      if (n + 2 > limit) return false;
      // U+1F600 leaves 0xF600 after the subtraction, giving the pair 0xD83D, 0xDE00.
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      if (n + 1 > limit) return false;
      out[n++] = c > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(c);
    }
  }
  return true;
}

}  // namespace

bool MakeCopyDataCommand(int32_t command, const std::wstring& first, const std::wstring& second,
                         CopyDataCommand* out) {
  // Zeroing everything first also supplies the terminators, since ToUtf16 writes none.
  std::memset(out, 0, sizeof *out);
  out->command = command;
  // Other commands carry no paths, so the arguments are ignored.
  if (command < enCmdUploadFile || command > enCmdDownloadFolder) return true;
  const size_t limit = CopyDataCommand::kPathUnits - 1;
  if (ToUtf16(first, out->firstPath, limit) && ToUtf16(second, out->secondPath, limit)) return true;
  // One path may already be written, wholly or in part, when the other proves too long.
  std::memset(out->firstPath, 0, sizeof out->firstPath);
  std::memset(out->secondPath, 0, sizeof out->secondPath);
  return false;
}

std::wstring CopyDataPath(const char16_t (&field)[CopyDataCommand::kPathUnits]) {
  std::wstring out;
  for (size_t i = 0; i < CopyDataCommand::kPathUnits && field[i] != 0; ++i) {
    const uint32_t c = field[i];
    // The bound on i + 1 keeps a high surrogate in the last unit from reading past the field.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < CopyDataCommand::kPathUnits && field[i + 1] >= 0xDC00 &&
        field[i + 1] < 0xE000) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (field[i + 1] - 0xDC00)));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      out.push_back(L'\uFFFD');  // a lone surrogate
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

}  // namespace platform
