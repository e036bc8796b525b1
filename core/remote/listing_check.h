#pragma once
// The check a remote listing passes before it is shown. The listing is the service's answer, so it is
// outside input: names from it end up in remote paths the user acts on and in local download paths, and
// the folder view trusts what it is given. One well-formed "packetall" document whose every folder and
// file name is a plain name passes; anything else is refused as a whole, so that a bad answer can never
// show part of a folder as if it were all of it.
#include <string>

// A name as a listing may carry it: a plain remote name (no separator, not "." or "..") with no control
// character and no ":" (drive forms and streams).
bool IsListableName(const std::wstring& name);

// True when text is a well-formed "packetall" listing whose names all pass IsListableName; otherwise
// false with a short reason in why.
bool CheckFolderListing(const std::wstring& text, std::string* why);
