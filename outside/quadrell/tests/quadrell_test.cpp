/*
 * Builds a small skin archive with libzip, loads it through Quadrell and checks which images come
 * out and under what names. The helpers make the image bytes and add them as entries; Collect then
 * gathers the images by name in a Got. Those images belong to the test, which gives them back
 * after the last check.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "foundation/base/text_convert.h"
#include "outside/quadrell/quadrell.h"

namespace {

// A 2x1 24-bit bottom-up BMP: a blue pixel and a red one.
std::string TinyBmp() {
  const unsigned char bytes[] = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                                 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 255, 0, 0, 0, 0, 255, 0, 0};  // B G R, B G R, row padding
  // The length is passed because the bytes hold zeros, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// Goes through a file in the given directory. Its width of 3 tells it from the BMP, which is 2
// wide.
std::string TinyPng(const std::string& dir) {
  gfx::Image img(3, 2);
  gfx::Graphics g(&img);
  g.Clear(0xFF00FF00);
  const std::string path = dir + "/t.png";
  img.SavePng(path);
  return testing_support::ReadFile(path);
}

// libzip reads the data only in zip_close, after the caller's string may be gone. It therefore
// gets a malloc copy, and the last argument of 1 lets it free that copy.
void AddEntry(zip_t* z, const std::string& name, const std::string& data) {
  auto* copy = static_cast<char*>(malloc(data.size()));
  memcpy(copy, data.data(), data.size());
  zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
}

struct Got {
  std::map<std::wstring, gfx::Image*> images;
};

void Collect(const wchar_t* name, gfx::Image* image, void* ctx) { static_cast<Got*>(ctx)->images[name] = image; }

}  // namespace

TEST(Quadrell, HandsEveryImageWithItsStoredNameAndSkipsTheRest) {
  testing_support::TempDir dir;
  const std::string archive = dir / "skin.vtx";
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  AddEntry(z, "ok.png", TinyPng(dir.path()));
  // The backslash must come through as part of the name, not as a folder separator.
  AddEntry(z, "icons\\bmp.bmp", TinyBmp());
  AddEntry(z, "readme.txt", "not an image");
  zip_dir_add(z, "folder", ZIP_FL_ENC_UTF_8);
  ASSERT_EQ(zip_close(z), 0);

  Got got;
  const std::wstring path(archive.begin(), archive.end());
  EXPECT_EQ(Vtx_LoadSkinRes(path.c_str(), Collect, &got), 2);
  ASSERT_EQ(got.images.size(), 2u);
  ASSERT_TRUE(got.images.count(L"ok.png"));
  ASSERT_TRUE(got.images.count(L"icons\\bmp.bmp"));
  EXPECT_EQ(got.images[L"ok.png"]->GetWidth(), 3);
  gfx::Image* bmp = got.images[L"icons\\bmp.bmp"];
  EXPECT_EQ(bmp->GetWidth(), 2);
  EXPECT_EQ(bmp->GetPixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(bmp->GetPixel(1, 0), 0xFFFF0000u);
  // Frees bmp as well, so it comes after the pixel checks.
  for (auto& [name, image] : got.images) EXPECT_EQ(Vtx_FreeImageRes(image), 0);

  Got none;
  EXPECT_EQ(Vtx_LoadSkinRes(L"/nonexistent/skin.vtx", Collect, &none), -1);
  EXPECT_TRUE(none.images.empty());
  testing_support::WriteFile(dir / "junk.vtx", "junk");
  // This file opens but is not a zip, so the load fails a step later than for the missing path.
  EXPECT_EQ(Vtx_LoadSkinRes(Utf8ToWide(dir / "junk.vtx").c_str(), Collect, &none), -1);
}
