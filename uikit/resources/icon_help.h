#pragma once
// The file-type icon cache: one small icon per file-name extension, asked of the icon theme once and
// kept for the run. Without a display (headless runs) the skin's own file-type pictures stand in.
#include <map>
#include <string>

#include "foundation/base/singleton.h"
#include "platform/gfx/gfx.h"

class CIconHelp : public TSingleton<CIconHelp> {
 public:
  ~CIconHelp() override;
  // The icon for the name's extension, owned by the cache; a failed image when no icon was found.
  gfx::Image* GetIcon(const wchar_t* fileName);
  // The key of a file name: its extension from the last "." (the dot included), "xx" without one.
  static std::wstring KeyOf(const std::wstring& fileName);
  size_t CachedCount() const { return icons_.size(); }
  // How many times the icon source was asked (once per distinct key).
  int Lookups() const { return lookups_; }
  // How many of them the icon theme answered (the rest came from the skin's pictures).
  int ThemeAnswers() const { return fromTheme_; }

 private:
  gfx::Image* Lookup(const std::wstring& key);
  std::map<std::wstring, gfx::Image*> icons_;
  int lookups_ = 0;
  int fromTheme_ = 0;
};
