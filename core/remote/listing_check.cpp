#include "core/remote/listing_check.h"

#include <utility>

#include "core/tasks/remote_path.h"
#include "foundation/xml/xml_document.h"

namespace {

constexpr const wchar_t* kElements[][2] = {{L"folder", L"foldername"}, {L"file", L"filename"}};

bool EnterRoot(CXmlDocument& doc) {
  doc.ResetPos();
  return doc.FindElement(L"packetall") && doc.EnterElement();
}

// Removes the first element whose name is unusable; false when none is left.
bool RemoveOneUnusable(CXmlDocument& doc, std::vector<std::wstring>* leftOut) {
  for (const auto& element : kElements) {
    if (!EnterRoot(doc)) return false;
    while (doc.FindElement(element[0])) {
      const std::wstring name = doc.GetAttribute(element[1]);
      if (IsPlainRemoteName(name)) continue;
      if (leftOut) leftOut->push_back(name);
      doc.RemoveElement();
      return true;
    }
  }
  return false;
}

bool AllUsable(CXmlDocument& doc) {
  for (const auto& element : kElements) {
    if (!EnterRoot(doc)) return false;
    while (doc.FindElement(element[0]))
      if (!IsPlainRemoteName(doc.GetAttribute(element[1]))) return false;
  }
  return true;
}

}  // namespace

bool FilterFolderListing(std::wstring text, std::wstring* kept, std::vector<std::wstring>* leftOut, std::string* why) {
  CXmlDocument doc;
  if (!doc.ParseString(std::move(text))) {
    if (why) *why = "not a well-formed document";
    return false;
  }
  if (!EnterRoot(doc)) {
    if (why) *why = "no root \"packetall\"";
    return false;
  }
  if (!AllUsable(doc)) {
    // Removing moves the cursor: start over after each removal until none is left.
    while (RemoveOneUnusable(doc, leftOut)) {
    }
  }
  // The document is done with: its text is the listing as kept.
  if (kept) *kept = doc.TakeDoc();
  return true;
}
