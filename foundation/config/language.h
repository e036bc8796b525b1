#pragma once
// The numbered user-interface texts. All languages of "languagepack.xml" (program folder) are loaded at
// process start; the setting "language" picks one by its number (0 English, 1 Chinese).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/singleton.h"

class CLanuageHelp : public TSingleton<CLanuageHelp> {
 public:
  struct Language {
    std::wstring name;
    int32_t number = 0;
    std::map<int32_t, std::wstring> texts;
  };

  CLanuageHelp() = default;
  ~CLanuageHelp() override;

  // Reads the pack of the program folder; false when it cannot be read or is not well formed.
  bool LoadLanguagePack();
  bool LoadLanguagePack(const std::wstring& path);
  void SelectLanguage(int32_t number);
  std::wstring GetText(int32_t id) const;
  void Clear();

  size_t LanguageCount() const { return languages_.size(); }
  const Language* LanguageAt(size_t position) const {
    return position < languages_.size() ? languages_[position].get() : nullptr;
  }
  size_t CurrentPosition() const { return current_; }

 private:
  std::vector<std::unique_ptr<Language>> languages_;
  size_t current_ = 0;
};
