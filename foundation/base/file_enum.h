#pragma once
// Directory enumeration for the local folder walk, the trailing-separator helpers and the narrow
// folder-chain creator.
#include <dirent.h>

#include <string>

#include "platform/os/paths.h"

class CFileEnum {
 public:
  // kDirectoryLink: a symbolic link to a folder. A walk that follows it may loop or leave the tree it was
  // given, so it is neither a folder nor a file; a link to a file reads as that file.
  enum Result { kFile = 0, kDirectory = 1, kDotEntry = 2, kEnded = 3, kDirectoryLink = 4 };

  CFileEnum() = default;
  ~CFileEnum() { Close(); }
  CFileEnum(const CFileEnum&) = delete;
  CFileEnum& operator=(const CFileEnum&) = delete;

  // Opens folder (with or without a trailing separator); false when it is missing or unreadable,
  // errno then tells why.
  bool Open(const std::wstring& folder);
  // Reports the current entry and advances: 0 a file, 1 a folder, 2 "." or "..", 3 ended, 4 a link to a
  // folder. Names are native bytes, converted without loss (AnsiToWide). Every regular
  // file carries the archive attribute here, so a file with a dot in its name is split into name and
  // extension at the last dot.
  int Next(std::wstring& name, std::wstring& extension);
  void Close();

 private:
  bool Advance();
  DIR* dir_ = nullptr;
  std::string current_;
};

// Append one separator to a non-empty path that lacks it / drop exactly one trailing separator.
// Local paths use the native separator; the service's remote paths pass L'\\'.
void AddTrailingBackslash(std::wstring& path, wchar_t sep = platform::kPathSepW);
void RemoveTrailingBackslash(std::wstring& path, wchar_t sep = platform::kPathSepW);

// Creates every missing folder along path; false when one could not be created.
bool CreateDirectoryTreeA(std::string path);
