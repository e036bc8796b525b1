#pragma once
// Where local paths (native "/") and the service's remote paths (backslashes) meet. The workers build
// remote paths from local folders and local paths from remote listings; names that come from the service
// are checked here before they become part of a local path.
#include <string>

// The same relative path with every "/" turned into "\" (local to remote) or back (remote to local).
std::wstring LocalToRemoteSeparators(std::wstring path);
std::wstring RemoteToLocalSeparators(std::wstring path);

// A name that can be used safely as one remote or local path component: not empty, not "." or "..", no
// separator of either kind, no control character. Any other character (":" among them) is ordinary.
bool IsPlainRemoteName(const std::wstring& name);

// A relative remote path ("proj\\sub\\name", one trailing backslash allowed) whose every step passes
// IsPlainRemoteName.
bool IsPlainRemotePath(const std::wstring& path);

// True when path, read lexically with "." and ".." steps resolved, stays at or under root.
bool IsLocalPathUnder(const std::wstring& root, const std::wstring& path);

// The text after the last "\" or "/" (all of it when there is none).
std::wstring LastPathPart(const std::wstring& path);
