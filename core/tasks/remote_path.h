#pragma once
// Where local paths (native "/") and the service's remote paths (backslashes) meet. The workers build
// remote paths from local folders and local paths from remote listings; names that come from the service
// are checked here before they become part of a local path.
#include <string>

// The same relative path with every "/" turned into "\" (local to remote) or back (remote to local).
std::wstring LocalToRemoteSeparators(std::wstring path);
std::wstring RemoteToLocalSeparators(std::wstring path);

// A plain name from a listing: not empty, not "." or "..", no separator of either kind, no NUL.
bool IsPlainRemoteName(const std::wstring& name);

// True when path, read lexically with "." and ".." steps resolved, stays at or under root.
bool IsLocalPathUnder(const std::wstring& root, const std::wstring& path);

// The text after the last "\" or "/" (all of it when there is none).
std::wstring LastPathPart(const std::wstring& path);
