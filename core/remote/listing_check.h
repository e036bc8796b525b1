#pragma once
// The check a remote listing passes before it is shown. The listing is the service's answer, so it is
// outside input: names from it end up in remote paths the user acts on and in local download paths. A
// document that is not one well-formed "packetall" listing is refused as a whole, so that a cut answer
// never shows part of a folder as if it were all of it. Inside a good document, a name that cannot be
// used safely (IsPlainRemoteName) is left out on its own and the rest of the folder lists.
#include <string>
#include <vector>

// False, with a short reason in why, when text is not a well-formed "packetall" listing. Otherwise true,
// with the listing in kept: text itself when every name is usable, else text without the folder and file
// elements whose names are not, those names in leftOut. The text is taken, not copied: a listing of a
// large folder is megabytes.
bool FilterFolderListing(std::wstring text, std::wstring* kept, std::vector<std::wstring>* leftOut, std::string* why);
