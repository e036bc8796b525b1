/*
 * Joins text, colon and version: "Ready" with "1.2" gives "Ready:1.2"; a null text or version
 * counts as empty.
 */
#include "app/main_window/version_label.h"

void CWindowLessStaticVersion::SetText(const wchar_t* shown) {
  CWindowLessStatic::SetText((std::wstring(shown ? shown : L"") + L":" + version_).c_str());
}

void CWindowLessStaticVersion::SetVersion(const wchar_t* version) {
  version_ = version ? version : L"";
  if (languageKey != -1) SetText(GetUiText(languageKey).c_str());
}
