#pragma once
// MD5 digest of a file as 32 lowercase hexadecimal digits, for comparing a held setup program with the
// checksum the update description names.
#include <string>

class MD5 {
 public:
  MD5() = default;
  virtual ~MD5() = default;

  // Empty text on every failure: missing or unreadable file, a read that fails part-way, or a wide path
  // that holds no valid characters to name a file with.
  std::string GetFileMD5(const std::wstring& path);
  std::string GetFileMD5(const std::string& path);
};
