#pragma once
// The status bar's version text: a language text, ":" and the program's version. Every way the text is
// set (the language key, a language change, a new version) goes through SetText, which appends the
// version, so the version survives language changes.
#include <string>

#include "uikit/controls/image_controls.h"

class CWindowLessStaticVersion : public CWindowLessStatic {
 public:
  explicit CWindowLessStaticVersion(CWindowLessContainer* container) : CWindowLessStatic(container) {}
  ~CWindowLessStaticVersion() override = default;

  void SetText(const wchar_t* text) override;
  void SetVersion(const wchar_t* version);
  const std::wstring& Version() const { return version_; }

 private:
  std::wstring version_;
};
