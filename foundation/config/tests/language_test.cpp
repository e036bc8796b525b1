/*
 * Small language packs are built as XML, written to a temporary file and loaded, and the texts are
 * then asked for by number in the selected language. The tests fix the two ways a language is
 * found: selection goes by the number in its itemid, while a text's itemid is the position in the
 * list of loaded languages. A pack is read in document order and later loads add to what is there.
 * The last test loads the shipped pack through the singleton.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/base/text_convert.h"
#include "foundation/config/language.h"
#include "foundation/testing/temp_dir.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// A null argument leaves its element out, which is how an entry without an itemid is made.
std::string Item(const char* tag, const char* name, const char* itemid, const char* use) {
  std::string s = std::string("<") + tag + ">";
  if (name) s += std::string("<name>") + name + "</name>";
  if (itemid) s += std::string("<itemid>") + itemid + "</itemid>";
  if (use) s += std::string("<use>") + use + "</use>";
  return s + "</" + tag + ">";
}

std::string Text(int number, const std::string& body) {
  return "<text number=\"" + std::to_string(number) + "\">" + body + "</text>";
}

std::string In(int itemid, const char* text) {
  return "<t itemid=\"" + std::to_string(itemid) + "\">" + text + "</t>";
}

class LanguagePack : public ::testing::Test {
 protected:
  bool Load(const std::string& xml) {
    // Successive loads overwrite the same file but go into the same object, so a second call tests
    // adding and not replacing.
    WriteFile(dir / "pack.xml", xml);
    return help.LoadLanguagePack(Utf8ToWide(dir / "pack.xml"));
  }
  std::string Get(int id) { return WideToUtf8(help.GetText(id)); }

  TempDir dir;
  CLanuageHelp help;
};

}  // namespace

TEST_F(LanguagePack, LanguagesInOrderAndTextsByPosition) {
  // Text 1 repeats itemid 0 to show that the first entry wins. Text 3 names position 5, which no
  // language has, and gives an empty text for position 0.
  ASSERT_TRUE(Load("<languagepack><languageitem>" + Item("en", "English", "0", "1") + Item("zh", "Chinese", "1", "1") +
                   Item("xx", "Off", "2", "0") + "</languageitem><languageinfo>" +
                   Text(1, In(0, "one") + In(1, "yi") + In(0, "again")) + Text(2, In(1, "er")) +
                   Text(3, In(5, "none") + In(0, "")) + "</languageinfo></languagepack>"));
  ASSERT_EQ(help.LanguageCount(), 2u);
  EXPECT_EQ(help.LanguageAt(1)->name, L"Chinese");
  EXPECT_EQ(Get(1), "one");  // the first text of a number stays
  EXPECT_EQ(Get(2), "");     // only the other language has it
  EXPECT_EQ(Get(3), "");
  help.SelectLanguage(1);
  EXPECT_EQ(Get(1), "yi");
  EXPECT_EQ(Get(2), "er");
  help.SelectLanguage(2);  // not loaded (use 0): the current language stays
  EXPECT_EQ(Get(2), "er");

  // A second load adds nothing.
  ASSERT_TRUE(Load("<languagepack><languageitem>" + Item("en", "E", "0", "1") + Item("fr", "F", "2", "1") +
                   "</languageitem><languageinfo>" + Text(1, In(0, "changed") + In(1, "new")) +
                   Text(9, In(0, "nine")) + "</languageinfo></languagepack>"));
  EXPECT_EQ(help.LanguageCount(), 3u);  // "F" lands at position 2, which was free
  help.SelectLanguage(0);
  EXPECT_EQ(Get(1), "one");
  EXPECT_EQ(Get(9), "nine");
}

TEST_F(LanguagePack, NumbersOutOfOrder) {
  // "One" becomes position 0 although its number is 1, so "Zero" with number 0 is refused. The
  // entry without an itemid is not added either, and -3 goes to position 1.
  ASSERT_TRUE(Load("<languagepack><languageitem>" + Item("a", "One", "1", "1") + Item("b", "Zero", "0", "1") +
                   Item("c", "NoId", nullptr, "1") + Item("d", "Neg", "-3", "1") + "</languageitem><languageinfo>" +
                   Text(5, In(0, "to one") + In(1, "skipped")) + "</languageinfo></languagepack>"));
  ASSERT_EQ(help.LanguageCount(), 2u);  // "Zero" finds position 0 taken; a negative number is taken
  EXPECT_EQ(help.LanguageAt(0)->number, 1);
  EXPECT_EQ(help.LanguageAt(1)->number, -3);
  help.SelectLanguage(1);
  // Texts go by position: itemid 0 lands in the language numbered 1, and itemid 1 in the one
  // numbered -3.
  EXPECT_EQ(Get(5), "to one");
  help.SelectLanguage(-3);
  EXPECT_EQ(Get(5), "skipped");
}

TEST_F(LanguagePack, TextsBeforeLanguagesAndBrokenPacks) {
  // The text comes before its language, so there is no position 0 to put it in, and it is not kept
  // for later.
  ASSERT_TRUE(Load("<languagepack><languageinfo>" + Text(1, In(0, "lost")) + "</languageinfo><languageitem>" +
                   Item("en", "E", "0", "1") + "</languageitem></languagepack>"));
  EXPECT_EQ(help.LanguageCount(), 1u);
  EXPECT_EQ(Get(1), "");

  CLanuageHelp other;
  // The languageitem element is not closed, so the pack is not well-formed; the language in it
  // must not be added.
  WriteFile(dir / "bad.xml", "<languagepack><languageitem>" + Item("en", "E", "0", "1") + "</languagepack>");
  EXPECT_FALSE(other.LoadLanguagePack(Utf8ToWide(dir / "bad.xml")));
  EXPECT_FALSE(other.LoadLanguagePack(Utf8ToWide(dir / "missing.xml")));
  EXPECT_EQ(other.LanguageCount(), 0u);
  EXPECT_EQ(other.GetText(1), L"");
  // Selecting from an empty list must leave lookups answering with an empty text.
  other.SelectLanguage(0);
  EXPECT_EQ(other.GetText(1), L"");
}

TEST(ShippedLanguagePack, AnswersInBothLanguages) {
  setenv("CORVANE_PROGRAM_DIR", CORVANE_LANG_DIR, 1);
  CLanuageHelp* help = CLanuageHelp::Instance();
  ASSERT_TRUE(help->LoadLanguagePack());
  // The texts are in memory by now, so the folder variable can be removed before they are asked
  // for.
  unsetenv("CORVANE_PROGRAM_DIR");
  ASSERT_EQ(help->LanguageCount(), 2u);
  for (int id : {10192, 10193}) {
    help->SelectLanguage(0);
    const std::wstring english = help->GetText(id);
    help->SelectLanguage(1);
    const std::wstring chinese = help->GetText(id);
    EXPECT_FALSE(english.empty()) << id;
    EXPECT_FALSE(chinese.empty()) << id;
    // Catches a text that was copied to the other language without being translated.
    EXPECT_NE(english, chinese) << id;
  }
  EXPECT_EQ(help->GetText(0), L"");
  help->Clear();
  EXPECT_EQ(help->GetText(10193), L"");
  CLanuageHelp::Destroy();
}
