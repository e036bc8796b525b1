#pragma once
// The per-user folders that hold what only this user's processes may touch: the single-instance lock,
// the channel between instances, downloads that will be run. A folder that another user created (as
// after a reboot emptied a shared folder), a link in its place or a folder that others may enter is
// refused, never taken over or closed up: whatever was planted in it would stay. A refusal says why.
#include <string>

namespace platform {

// Makes path with mode 0700 when missing (its parents as ordinary folders) and checks that it is
// private: a folder, not a link, owned by the effective user, no access for group or others. False with
// the reason in *error (when given) otherwise.
bool MakePrivateFolder(const std::string& path, std::string* error);

// relative below the per-user temporary folder (TempDir), every level from the temporary folder down
// made and checked by MakePrivateFolder; with a trailing "/", or empty with the reason in *error.
std::string PrivateTempFolder(const std::string& relative, std::string* error);

// The temporary folder itself, checked as above; empty when it is not private.
std::string PrivateRuntimeDir();

}  // namespace platform
