#include <gtest/gtest.h>

#include <cstdlib>

#include "outside/quadrell/quadrell.h"
#include "platform/ui/headless/headless.h"
#include "uikit/resources/icon_help.h"
#include "uikit/resources/skin_help.h"

namespace {

class ProgramDir {
 public:
  explicit ProgramDir(const char* dir) { setenv("CORVANE_PROGRAM_DIR", dir, 1); }
  ~ProgramDir() { unsetenv("CORVANE_PROGRAM_DIR"); }
};

}  // namespace

TEST(SkinHelp, FirstImageOfANameStaysAndNamesAreCaseSensitive) {
  DeleteSkinHelp();
  EXPECT_EQ(GetSkinImage(nullptr), nullptr);
  ASSERT_NE(SkinHelpInstance(), nullptr);  // even a null lookup creates the empty store
  EXPECT_EQ(GetSkinImage(L"ok.png"), nullptr);

  CSkinHelp* store = SkinHelpInstance();
  store->commonSet = new CSkinImageSet();
  auto* first = new gfx::Image(1, 1);
  auto* second = new gfx::Image(2, 2);
  CSkinHelp::OnSkinImage(L"ok.png", first, store->commonSet);
  CSkinHelp::OnSkinImage(L"ok.png", second, store->commonSet);  // given back to the loader at once
  CSkinHelp::OnSkinImage(L"theme:x.png", new gfx::Image(1, 1), store->commonSet);
  CSkinHelp::OnSkinImage(L"lost.png", new gfx::Image(1, 1), nullptr);  // no set: not stored
  EXPECT_EQ(GetSkinImage(L"ok.png"), first);
  EXPECT_EQ(GetSkinImage(L"OK.png"), nullptr);
  // The theme set stays empty, so a prefixed name is found whole in the common set.
  EXPECT_NE(GetSkinImage(L"theme:x.png"), nullptr);
  EXPECT_EQ(GetSkinImage(L"x.png"), nullptr);
  store->themeSet = new CSkinImageSet();
  auto* themed = new gfx::Image(3, 3);
  store->themeSet->images[L"x.png"] = themed;
  EXPECT_EQ(GetSkinImage(L"Theme:x.png"), themed);
  FreeSkinImages();
  EXPECT_EQ(GetSkinImage(L"ok.png"), nullptr);
  DeleteSkinHelp();
  EXPECT_EQ(SkinHelpInstance(), nullptr);
}

TEST(SkinHelp, LoadsTheBuiltArchiveFromTheProgramFolder) {
  {
    ProgramDir dir(CORVANE_TEST_DIST_DIR);
    LoadSkinImages();
  }
  gfx::Image* dialog = GetSkinImage(L"CommonDialog.png");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->GetWidth(), 64);
  gfx::Image* logo = GetSkinImage(L"logo.bmp");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->GetPixel(0, 0) >> 24, 255u);
  EXPECT_NE(GetSkinImage(L"filetype\\file.png"), nullptr);
  EXPECT_NE(GetSkinImage(L"waiting.png"), nullptr);
  DeleteSkinHelp();
  {
    ProgramDir dir("/nonexistent");
    LoadSkinImages();  // a missing archive leaves the set empty
  }
  EXPECT_EQ(GetSkinImage(L"CommonDialog.png"), nullptr);
  DeleteSkinHelp();
}

TEST(IconHelp, OneEntryPerCaseSensitiveLastExtension) {
  struct Case {
    const wchar_t* name;
    const wchar_t* key;
  } cases[] = {{L"report.TXT", L".TXT"}, {L"notes.txt", L".txt"}, {L"file.", L"."},
               {L"archive.tar.gz", L".gz"}, {L"README", L"xx"}, {L"", L"xx"}};
  for (const Case& c : cases) EXPECT_EQ(CIconHelp::KeyOf(c.name), c.key) << c.name;
}

TEST(IconHelp, AsksOncePerKeyAndFallsBackToTheSkinWithoutADisplay) {
  {
    ProgramDir dir(CORVANE_TEST_DIST_DIR);
    LoadSkinImages();
  }
  CIconHelp::Destroy();
  CIconHelp* icons = CIconHelp::Instance();
  gfx::Image* txt = icons->GetIcon(L"notes.txt");
  ASSERT_NE(txt, nullptr);
  EXPECT_TRUE(txt->Ok());
  EXPECT_EQ(txt->GetWidth(), 16);
  EXPECT_EQ(icons->GetIcon(L"other.txt"), txt);
  EXPECT_NE(icons->GetIcon(L"REPORT.TXT"), txt);
  icons->GetIcon(L"noext");
  icons->GetIcon(L"again");
  EXPECT_EQ(icons->Lookups(), 3);
  EXPECT_EQ(icons->ThemeAnswers(), 0);  // no display, no theme
  EXPECT_EQ(icons->CachedCount(), 3u);
  // The cache owns copies: freeing the skin leaves its icons intact.
  DeleteSkinHelp();
  EXPECT_EQ(txt->GetWidth(), 16);
  // No skin and no theme: a failed image is cached and returned like any other.
  gfx::Image* none = icons->GetIcon(L"x.zip");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->Ok());
  EXPECT_EQ(icons->GetIcon(L"y.zip"), none);
  CIconHelp::Destroy();
}
