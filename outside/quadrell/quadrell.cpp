// The skin loader over libzip and gdk-pixbuf.
#define QUADRELL_BUILD
#include "outside/quadrell/quadrell.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <string>
#include <vector>

#include "foundation/base/text_convert.h"

namespace {
// An entry larger than this is not an image of a skin; it is skipped rather than read.
constexpr zip_uint64_t kMaxEntrySize = 64u << 20;
}  // namespace

// An entry that cannot be used is passed over and the load goes on, so the result counts only
// images handed out. The name pointer holds only during the callback; the image is the caller's
// from then on.
QUADRELL_API int Vtx_LoadSkinRes(const wchar_t* path, VtxImageCallback callback, void* context) {
  if (path == nullptr || callback == nullptr) return -1;
  const int fd = open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int error = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &error);  // takes the descriptor
  if (archive == nullptr) {
    // When zip_fdopen fails the descriptor is still ours to close.
    close(fd);
    return -1;
  }
  int handed = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<unsigned char> data;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, ZIP_FL_ENC_GUESS, &st) != 0 || st.name == nullptr) continue;
    const std::string name = st.name;
    // Names ending in a slash are directories. The size must be known and bounded before it sets
    // the buffer's length.
    if (name.empty() || name.back() == '/' || !(st.valid & ZIP_STAT_SIZE) || st.size == 0 || st.size > kMaxEntrySize)
      continue;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) continue;
    data.resize(st.size);
    zip_uint64_t got = 0;
    // zip_fread may give less than asked for, so it is repeated; an entry that ends early is
    // skipped.
    while (got < st.size) {
      const zip_int64_t n = zip_fread(file, data.data() + got, st.size - got);
      if (n <= 0) break;
      got += static_cast<zip_uint64_t>(n);
    }
    zip_fclose(file);
    if (got != st.size) continue;
    gfx::Image* image = gfx::Image::FromMemory(data.data(), data.size());
    if (!image->Ok()) {
      delete image;
      continue;
    }
    const std::wstring wide = Utf8ToWide(name);
    callback(wide.c_str(), image, context);
    ++handed;
  }
  // Ends the use of the archive without writing anything back.
  zip_discard(archive);
  return handed;
}

QUADRELL_API int Vtx_FreeImageRes(gfx::Image* image) {
  delete image;
  return 0;
}
