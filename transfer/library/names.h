#pragma once
// Names and paths that cross between the relay server, the engine and the local disk.
#include <string>

// True for a plain file name: not empty, not "." or "..", no separator, no NUL. A name handed over by
// a relay server must be one before it is joined to a local folder.
bool IsPlainFileName(const std::string& name);
// The part after the last "/" or "\".
std::wstring BaseNameOf(const std::wstring& path);
// The folder with a trailing "/" when it has none.
std::wstring WithTrailingSlash(std::wstring folder);
