/*
 * Loads the user-interface texts of the enabled languages from an XML pack and hands them out by
 * number. Loading takes two passes in a fixed order: the first builds the list of languages, the
 * second attaches each text to a language by its position in that list. SelectLanguage then turns
 * a language number into a position, and GetText reads from the language at that position. It
 * therefore has to run after the pack is loaded.
 */
#include "foundation/config/language.h"

#include <cwchar>

#include "foundation/base/text_convert.h"
#include "foundation/xml/xml_document.h"
#include "foundation/system/system_util.h"

namespace {

// The C library's wide decimal conversion: blanks, a sign, leading digits; 0 without digits.
int32_t WideDecimal(const std::wstring& text) {
  // wcstoll stops at the limits of long long and the checks below cut to 32 bits, so "99999999999"
  // gives INT32_MAX instead of a wrapped number.
  const long long v = wcstoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

CLanuageHelp::~CLanuageHelp() { Clear(); }

bool CLanuageHelp::LoadLanguagePack() {
  return LoadLanguagePack(GetModuleDir(L"languagepack.xml"));
}

bool CLanuageHelp::LoadLanguagePack(const std::wstring& path) {
  CXmlDocument doc;
  // Each failure up to the root element returns before the list is touched, so languages loaded
  // earlier stay.
  if (!CXmlDocument::ReadFileToText(path, doc.DocText(), &doc.resultLog, &doc.DocFlags())) return false;
  if (!doc.Parse()) return false;
  if (!doc.FindElement(L"languagepack") || !doc.EnterElement()) return false;

  if (doc.FindElement(L"languageitem") && doc.EnterElement()) {
    while (doc.FindElement()) {
      if (!doc.EnterElement()) continue;
      std::wstring name;
      int32_t number = -1;
      bool use = false;
      if (doc.FindElement(L"name")) name = doc.GetElementText();
      if (doc.FindElement(L"itemid")) number = WideDecimal(doc.GetElementText());
      if (doc.FindElement(L"use")) use = WideDecimal(doc.GetElementText()) > 0;
      doc.LeaveElement();
      // Texts are attached by list position, so a number whose position is taken is not accepted.
      const bool positionTaken = number >= 0 && static_cast<size_t>(number) < languages_.size();
      // A number of -1 means the item has no itemid, and a use of 0 or less turns it off. With 0
      // and 1 in the list its size is 2, so a second 1 is refused and 2 is accepted.
      if (number == -1 || !use || positionTaken) continue;
      auto language = std::make_unique<Language>();
      language->name = name;
      language->number = number;
      languages_.push_back(std::move(language));
    }
    doc.LeaveElement();
  }

  if (doc.FindElement(L"languageinfo") && doc.EnterElement()) {
    while (doc.FindElement()) {
      // The number on the outer element is the id of the text; the itemid on each child is the
      // position of the language it is written in.
      const int32_t number = WideDecimal(doc.GetAttribute(L"number"));
      if (!doc.EnterElement()) continue;
      while (doc.FindElement()) {
        const int32_t position = WideDecimal(doc.GetAttribute(L"itemid"));
        const std::wstring text = doc.GetElementText();
        // Texts for a position past the list are dropped. Empty ones are skipped as well, so that
        // a later non-empty text with the same number can still be stored.
        if (position < 0 || static_cast<size_t>(position) >= languages_.size() || text.empty()) continue;
        languages_[static_cast<size_t>(position)]->texts.emplace(number, text);  // the first one stays
      }
      doc.LeaveElement();
    }
    doc.LeaveElement();
  }
  doc.LeaveElement();
  // A pack that lacks either section still counts as loaded.
  return true;
}

void CLanuageHelp::SelectLanguage(int32_t number) {
  // An unknown number keeps the current selection.
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i]->number == number) {
      current_ = i;
      return;
    }
  }
}

std::wstring CLanuageHelp::GetText(int32_t id) const {
  // Clear empties the list but leaves current_ alone; this check makes every lookup give an empty
  // text until languages are loaded again.
  if (current_ >= languages_.size()) return std::wstring();
  const auto& texts = languages_[current_]->texts;
  const auto it = texts.find(id);
  if (it == texts.end()) return std::wstring();
  return std::wstring(it->second.c_str());  // up to its first NUL
}

void CLanuageHelp::Clear() { languages_.clear(); }
