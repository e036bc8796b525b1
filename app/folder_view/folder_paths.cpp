/*
 * Works out the values the folder page needs from plain text: byte counts from size texts, remote
 * folders from local paths, and a text number for a local folder that cannot be used. Nothing is
 * kept between calls, and only FolderProblemText asks the file system. For the web mapping
 * ParseMounts comes first, and its list then goes to BuildWebRemotePath, which finds the mount
 * holding a file and appends the mirrored folder to the remote path.
 */
#include "app/folder_view/folder_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <sstream>

#include "core/tasks/remote_path.h"
#include "foundation/base/text_convert.h"

int64_t ParseSizeText(const std::wstring& text) {
  struct Unit {
    const wchar_t* name;
    double factor;
  };
  // Order matters, because the first unit found anywhere in the text wins. "B" stands last since
  // the other four names contain it: tried earlier, it would match "12.5 KB" and give 12 instead
  // of 12800.
  static const Unit kUnits[] = {{L"KB", 1024.0},
                                {L"MB", 1024.0 * 1024.0},
                                {L"GB", 1024.0 * 1024.0 * 1024.0},
                                {L"TB", 1024.0 * 1024.0 * 1024.0 * 1024.0},
                                {L"B", 1.0}};
  for (const Unit& unit : kUnits) {
    const size_t at = text.find(unit.name);
    if (at == std::wstring::npos) continue;
    // Everything before the unit is the number. wcstod stops at the first character it cannot use
    // and gives 0 when there is no number at all, so " B" counts as 0 bytes.
    const std::wstring number = text.substr(0, at);
    // Stored as a float first, as the listing's sizes always were: 2.3 MB is 2411724, not 2411725.
    const float value = static_cast<float>(std::wcstod(number.c_str(), nullptr));
    return static_cast<int64_t>(static_cast<double>(value) * unit.factor);
  }
  return 0;
}

// The comparison is exact, so "a.TUDX" and a bare "TUDX" match while "a.tudx" and "TUDX.zip" do
// not.
bool IsTudxFile(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return (dot == std::wstring::npos ? name : name.substr(dot + 1)) == L"TUDX";
}

std::wstring LocalFolderOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// With type 1, base "Project\old\" and local folder "/home/a/" give "Project\home\a\": only the
// first folder of base survives. A base without a backslash contributes nothing, and the mirrored
// folder stands alone.
std::wstring UploadRemotePath(const std::wstring& base, const std::wstring& localFolder, int32_t transferPathType) {
  if (transferPathType != 1) return base;
  const size_t first = base.find(L'\\');
  std::wstring remote = first == std::wstring::npos ? std::wstring() : base.substr(0, first + 1);
  std::wstring mirror;
  for (wchar_t c : LocalToRemoteSeparators(localFolder))
    if (c != L':') mirror += c;
  // Doubled separators would read as an empty folder name, so each pair becomes "__". This must
  // run before the leading separator is dropped: "//srv/x/" becomes "__srv\x\", whereas dropping
  // first would leave no pair to find.
  for (size_t at = mirror.find(L"\\\\"); at != std::wstring::npos; at = mirror.find(L"\\\\", at + 2))
    mirror.replace(at, 2, L"__");
  if (!mirror.empty() && mirror.front() == L'\\') mirror.erase(0, 1);
  return remote + mirror;
}

std::vector<_DriveItem> ParseMounts(const std::string& mountsText) {
  static const char* const kFixed[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "jfs", "reiserfs", "overlay"};
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p"};
  std::vector<_DriveItem> drives;
  std::istringstream lines(mountsText);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, point, type;
    // A line with fewer than three fields, such as an empty one, is skipped.
    if (!(fields >> source >> point >> type)) continue;
    // The kernel writes blanks in mount points as octal escapes.
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      // An escape needs three more characters after the backslash, so a short tail is copied as it
      // stands. "My\040Disk" becomes "My Disk", since octal 040 is 32, the blank. Decoding works
      // on bytes and therefore comes before the conversion to wide text.
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string digits = point.substr(i + 1, 3);
        if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
          unescaped += static_cast<char>(std::stoi(digits, nullptr, 8));
          i += 3;
          continue;
        }
      }
      unescaped += point[i];
    }
    _DriveItem drive;
    drive.letter = AnsiToWide(unescaped);
    for (const char* t : kFixed)
      if (type == t) drive.driveType = _DriveItem::kFixed;
    for (const char* t : kNetwork)
      if (type == t) {
        drive.driveType = _DriveItem::kNetwork;
        drive.networkPath = AnsiToWide(source);
      }
    // Mounts of other types stay in the list with driveType 0. BuildWebRemotePath needs them: a
    // tmpfs on "/tmp" must hide the fixed "/" below it, or files there would be mirrored as if
    // they lay on the disk.
    drives.push_back(drive);
  }
  return drives;
}

namespace {

// The character after the mount point must be a slash, so "/mnt/a" holds "/mnt/a/x" but neither
// "/mnt/ab/x" nor "/mnt/a" itself. The root needs its own case because its slash is already part
// of the point.
bool IsUnder(const std::wstring& point, const std::wstring& path) {
  if (point == L"/") return !path.empty() && path.front() == L'/';
  return path.compare(0, point.size(), point) == 0 && path.size() > point.size() && path[point.size()] == L'/';
}

}  // namespace

void BuildWebRemotePath(std::wstring& remote, const std::wstring& local, const std::vector<_DriveItem>& drives) {
  if (!remote.empty() && remote.back() != L'\\') remote += L'\\';
  // The innermost mount that holds the path decides (a later line of the same point mounts over it).
  const _DriveItem* drive = nullptr;
  for (const _DriveItem& d : drives)
    if (IsUnder(d.letter, local) && (drive == nullptr || d.letter.size() >= drive->letter.size())) drive = &d;
  if (drive == nullptr) return;
  // A matching mount means that local contains a slash, so the folder is not empty and the substr
  // calls below stay in range.
  const std::wstring folder = LocalToRemoteSeparators(LocalFolderOf(local));
  if (drive->driveType == _DriveItem::kFixed) {
    remote += folder.substr(1);
  } else if (drive->driveType == _DriveItem::kNetwork) {
    std::wstring share = drive->networkPath;
    // Separators in the share name would open new folder levels, so "//srv/data" becomes
    // "__srv_data" and stays within one folder name.
    for (wchar_t& c : share)
      if (c == L'\\' || c == L'/') c = L'_';
    // Skips the mount point and the separator after it. For "/mnt/nas" and "/mnt/nas/job/a.txt"
    // the folder is "\mnt\nas\job\", and cutting 8 + 1 characters leaves "job\". A file directly
    // in the mount leaves an empty text.
    const std::wstring inside = drive->letter == L"/" ? folder.substr(1) : folder.substr(drive->letter.size() + 1);
    remote += LastPathPart(drive->letter) + L"(" + share + L")\\" + inside;
  }
}

// Only the first folder changes: "OUTPUT\a" becomes "Output\a" and "foo\a" becomes "Project\a". An
// empty path becomes "Project".
void NormalizeRemoteTopFolder(std::wstring& path) {
  const size_t slash = path.find(L'\\');
  std::wstring first = slash == std::wstring::npos ? path : path.substr(0, slash);
  for (wchar_t& c : first) c = static_cast<wchar_t>(std::towlower(c));
  const wchar_t* top = first == L"output" ? L"Output" : L"Project";
  if (slash == std::wstring::npos) {
    path = top;
  } else {
    path.replace(0, slash, top);
  }
}

int32_t FolderProblemTextOf(int error, bool forWriting) {
  switch (error) {
    case 0: return 0;
    case ENOENT:
    case ENOTDIR: return 10311;
    case EACCES:
    case EPERM: return forWriting ? 10313 : 10312;
    case EROFS: return 10314;
    case ENAMETOOLONG: return 10315;
    default: return 10316;
  }
}

// The checks run from existence to kind to permission, so the first cause met is the one reported.
// A plain file counts as ENOTDIR and gets the same text as a missing folder.
int32_t FolderProblemText(const std::wstring& folder, bool forWriting) {
  const std::string path = WideToAnsi(folder);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FolderProblemTextOf(errno, forWriting);
  if (!S_ISDIR(st.st_mode)) return FolderProblemTextOf(ENOTDIR, forWriting);
  // Execute permission on a directory is what allows reaching the entries in it, so both
  // directions ask for it besides write or read. errno is read right after the failing call,
  // before anything else can change it.
  if (access(path.c_str(), forWriting ? W_OK | X_OK : R_OK | X_OK) != 0) return FolderProblemTextOf(errno, forWriting);
  return 0;
}
