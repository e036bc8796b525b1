#include "core/remote/listing_check.h"

#include "core/tasks/remote_path.h"
#include "foundation/base/text_convert.h"
#include "foundation/xml/xml_document.h"

namespace {

bool EnterRoot(CXmlDocument& doc) {
  doc.ResetPos();
  return doc.FindElement(L"packetall") && doc.EnterElement();
}

// Every element named element must carry a listable name in attribute.
bool NamesListable(CXmlDocument& doc, const wchar_t* element, const wchar_t* attribute, std::string* why) {
  if (!EnterRoot(doc)) return false;
  while (doc.FindElement(element)) {
    const std::wstring name = doc.GetAttribute(attribute);
    if (!IsListableName(name)) {
      if (why) *why = "refused name \"" + WideToUtf8(name.substr(0, 200)) + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsListableName(const std::wstring& name) {
  if (!IsPlainRemoteName(name)) return false;
  for (wchar_t c : name)
    if (c < 0x20 || c == 0x7f || c == L':') return false;
  return true;
}

bool CheckFolderListing(const std::wstring& text, std::string* why) {
  CXmlDocument doc;
  if (!doc.ParseString(text)) {
    if (why) *why = "not a well-formed document";
    return false;
  }
  if (!EnterRoot(doc)) {
    if (why) *why = "no root \"packetall\"";
    return false;
  }
  return NamesListable(doc, L"folder", L"foldername", why) && NamesListable(doc, L"file", L"filename", why);
}
