#pragma once
// Local names are bytes and need not be UTF-8. Both engines' tests send such files up and fetch them
// back; they start from the same folder, and from the names the folder walk (the walk a user's chosen
// folder goes through) finds in it.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/file_enum.h"
#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"

namespace transfer_test {

// Latin-1 bytes, a lone continuation byte, and the UTF-8 of U+FFFD, which the other two's invalid bytes
// become in a UTF-8 name.
inline const std::vector<std::string> kNonUtf8Names = {"caf\xe9.max", "lone\x80.bin", "\xef\xbf\xbd.txt"};

// Writes a file of each name into tree (made as needed) and returns the names the walk finds there; the
// caller checks that it found them all.
inline std::vector<std::wstring> WriteNonUtf8Tree(const std::string& tree) {
  std::filesystem::create_directories(tree);
  for (size_t i = 0; i < kNonUtf8Names.size(); ++i)
    testing_support::WriteFile(tree + "/" + kNonUtf8Names[i], testing_support::RandomBytes(5000 + i, 40 + i));
  std::vector<std::wstring> found;
  CFileEnum walk;
  if (!walk.Open(Utf8ToWide(tree))) return found;
  for (int i = 0; i < 10; ++i) {
    std::wstring name, ext;
    const int r = walk.Next(name, ext);
    if (r == CFileEnum::kEnded) break;
    if (r == CFileEnum::kFile) found.push_back(ext.empty() ? name : name + L"." + ext);
  }
  return found;
}

}  // namespace transfer_test
