#pragma once
// The text rules of the folder view that need no window: size texts, the hidden transfer files, the
// remote path an upload gets, the local machine's mounts as the web requests map them, and the two top
// folders of the remote storage. Kept apart from the page so that each rule is tested on its own.
//
// Local paths are native ("/"); remote paths keep their backslashes. A web request names a local path,
// and its upload mirrors where that path lies: on the machine's own file system, or on a network share
// (named by the share it is mounted from), under the remote destination.
#include <cstdint>
#include <string>
#include <vector>

// One mounted file system, the machine's counterpart of a drive.
struct _DriveItem {
  static constexpr int32_t kFixed = 3;
  static constexpr int32_t kNetwork = 4;
  std::wstring letter;       // the mount point ("/" for the root file system)
  int32_t driveType = 0;     // kFixed, kNetwork, or another value (removable, memory): not mirrored
  std::wstring networkPath;  // for a network mount, the share it is mounted from
};

// Byte count of a size text such as "12.5 KB" (units KB, MB, GB, TB, B, exact case); 0 without a unit.
int64_t ParseSizeText(const std::wstring& text);

// True for the names the listing hides: extension (or the whole name) exactly "TUDX".
bool IsTudxFile(const std::wstring& name);

// The folder of a local path up to and including its last "/" (empty when it has none).
std::wstring LocalFolderOf(const std::wstring& path);

// The remote folder an upload goes to. Transfer path type 1 mirrors the local folder under the project
// folder of base (":" removed, "/" turned into "\"); any other type keeps base.
std::wstring UploadRemotePath(const std::wstring& base, const std::wstring& localFolder, int32_t transferPathType);

// The mounts of a /proc/self/mounts text: ext and similar file systems fixed, NFS, SMB and SSH mounts
// network (their source as network path), everything else another type.
std::vector<_DriveItem> ParseMounts(const std::string& mountsText);

// Appends to remote (given a trailing "\") where local lies: the folder below "/" for a fixed mount, the
// mount's name and its share for a network mount; nothing for other mounts.
void BuildWebRemotePath(std::wstring& remote, const std::wstring& local, const std::vector<_DriveItem>& drives);

// Why a local folder cannot be used for a transfer: 0 when it can, else the number of the language
// pack's text for the cause (missing, no permission, read-only disk, a path too long for the system). A
// download target must take new files, an upload source must be readable.
int32_t FolderProblemText(const std::wstring& folder, bool forWriting);
// The text number for a cause given as an errno value: 0 for none, a general one for a cause without
// a text of its own.
int32_t FolderProblemTextOf(int error, bool forWriting);

// Maps the first folder of a remote path to "Output" (when it is "output" in any case) or "Project".
void NormalizeRemoteTopFolder(std::wstring& path);
