#include "foundation/system/md5.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "foundation/base/text_convert.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string MD5::GetFileMD5(const std::wstring& path) {
  // The conversion would turn such values into U+FFFD, or stop at a NUL, and name another file.
  if (!IsExactNativeText(path)) return std::string();
  return GetFileMD5(WideToAnsi(path));
}

std::string MD5::GetFileMD5(const std::string& path) {
  if (path.empty()) return std::string();
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::string();
  struct stat atOpen{};
  if (::fstat(::fileno(file.get()), &atOpen) != 0) return std::string();
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::string();
  unsigned char chunk[4096];
  uint64_t total = 0;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), chunk, n) != 1) return std::string();
    total += n;
    if (n < sizeof chunk) {
      // A digest of part of the file would pass for the whole; a failed read gives no digest.
      if (std::ferror(file.get())) return std::string();
      break;
    }
  }
  // A short read without an error is not proof of the end: a file cut short (or grown) while it was
  // read, or one whose size the system does not know, gives no digest either.
  if (S_ISREG(atOpen.st_mode)) {
    struct stat atEnd{};
    if (::fstat(::fileno(file.get()), &atEnd) != 0) return std::string();
    if (total != static_cast<uint64_t>(atOpen.st_size) || total != static_cast<uint64_t>(atEnd.st_size))
      return std::string();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}
