#pragma once
// The service's listing of a remote folder: a document with the root "packetall", whose "folder" children
// name sub-folders ("foldername", and "projectid" in the listing of the remote root) and whose "file"
// children name files ("filename"). Names are handed out as the service wrote them; callers check them
// before a name becomes part of a local path.
#include <string>
#include <vector>

struct ListedFolder {
  std::wstring name;
  std::wstring projectId;
};

// Folders then files, each in document order; false when the text has no root "packetall".
bool ReadFolderListing(const std::wstring& text, std::vector<ListedFolder>* folders, std::vector<std::wstring>* files);

// The listing without the folder elements named name; false when the text has no root "packetall".
bool RemoveListedFolder(const std::wstring& text, const std::wstring& name, std::wstring* edited);
