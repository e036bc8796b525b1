#pragma once
// The command record that one process hands a running main program: a second instance passes on its
// transfer request or asks the running one to quit, and the updater asks it to quit before a new
// version is installed. Its layout is fixed (1044 bytes, two paths of 260 UTF-16 units and a 32-bit
// command, little-endian) because it is what the peers exchange.
#include <cstdint>
#include <string>

namespace platform {

enum CopyDataCommandKind : int32_t {
  enCmdUploadFile = 0,
  enCmdUploadFolder = 1,
  enCmdDownloadFile = 2,
  enCmdDownloadFolder = 3,
  enCmdQuit = 4,
};

struct CopyDataCommand {
  static constexpr size_t kPathUnits = 260;  // 259 characters and the terminating zero

  char16_t firstPath[kPathUnits];   // a transfer's source
  char16_t secondPath[kPathUnits];  // a transfer's destination
  int32_t command;                  // CopyDataCommandKind; -1 when a request named no kind
};
static_assert(sizeof(CopyDataCommand) == 1044, "the peers exchange exactly 1044 bytes");

// A zero-filled record with the command and, for the transfer kinds, the two paths. False (and a record
// with empty paths) when a path does not fit: a shortened path would name another file.
bool MakeCopyDataCommand(int32_t command, const std::wstring& first, const std::wstring& second,
                         CopyDataCommand* out);
// A path of the record; text after the first zero is ignored, and a path without one ends at the field.
std::wstring CopyDataPath(const char16_t (&field)[CopyDataCommand::kPathUnits]);

}  // namespace platform
