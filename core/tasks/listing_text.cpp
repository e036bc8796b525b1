/*
 * Reads and edits folder listings by moving the cursor of an XML document. Each walk starts with
 * EnterRoot, which rewinds the cursor and steps inside the root, because a finished or interrupted
 * walk leaves it elsewhere.
 */
#include "core/tasks/listing_text.h"

#include "foundation/xml/xml_document.h"

namespace {

bool EnterRoot(CXmlDocument& doc) {
  doc.ResetPos();
  return doc.FindElement(L"packetall") && doc.EnterElement();
}

}  // namespace

bool ReadFolderListing(const std::wstring& text, std::vector<ListedFolder>* folders, std::vector<std::wstring>* files) {
  CXmlDocument doc;
  doc.ParseString(text);
  if (!EnterRoot(doc)) return false;
  while (doc.FindElement(L"folder"))
    if (folders) folders->push_back(ListedFolder{doc.GetAttribute(L"foldername"), doc.GetAttribute(L"projectid")});
  // The folder walk has used up the cursor; without this rewind, files that stand before or
  // between the folders would be missed.
  if (!EnterRoot(doc)) return false;
  while (doc.FindElement(L"file"))
    if (files) files->push_back(doc.GetAttribute(L"filename"));
  return true;
}

bool RemoveListedFolder(const std::wstring& text, const std::wstring& name, std::wstring* edited) {
  CXmlDocument doc;
  doc.ParseString(text);
  if (!EnterRoot(doc)) return false;
  // Removing moves the cursor; start over after each removal until none is left.
  for (bool removed = true; removed;) {
    removed = false;
    if (!EnterRoot(doc)) break;
    while (doc.FindElement(L"folder")) {
      if (doc.GetAttribute(L"foldername") == name) {
        doc.RemoveElement();
        removed = true;
        break;
      }
    }
  }
  *edited = doc.GetDoc();
  return true;
}
