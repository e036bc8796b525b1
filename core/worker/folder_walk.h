#pragma once
// The folder walk of one upload or download packet: the files to send now and the folders still to open.
// A folder is opened only once the files before it are sent, so the lists stay one folder deep. Uploads
// read the disk themselves; downloads ask for a listing through the sink and are given its text. The walk
// has no lock and no thread of its own: the worker calls it under its work lock.
#include <cstdint>
#include <deque>
#include <string>

class CFilePacket;

// What the walk asks of its worker.
class IFolderWalkSink {
 public:
  // A file (or folder) that cannot be sent counts as failed.
  virtual void CountFailure(const std::wstring& name, const std::wstring& error) = 0;
  // Asks the service for the listing of one remote folder; its text comes back to ParseListing.
  virtual void RequestListing(const std::wstring& remoteFolder) = 0;

 protected:
  ~IFolderWalkSink() = default;
};

class CFolderWalk {
 public:
  explicit CFolderWalk(IFolderWalkSink* sink) : sink_(sink) {}
  // The worker's number in the walk's log lines.
  void SetId(int32_t id) { id_ = id; }

  // Forgets every list; the walk then belongs to packet (null for none).
  void Reset(CFilePacket* packet);
  // The lists of a stopped run, taken out of the packet so that a later run does not restore them twice.
  void Restore(CFilePacket* packet);
  // The rest of the work into the packet, for a later restart.
  void Save(CFilePacket* packet) const;

  // The packet's chosen items into the lists; over the UDP engine folders are walked here, over the OXTP
  // engine a folder is sent whole.
  void Prepare(bool udx);
  // Completion test: true when nothing is left to send or wait for. Opens the next folder otherwise.
  bool NextStep();
  // The listing of the folder last asked for; true when it gave files to send.
  bool ParseListing(const std::wstring& text);

  // The local folder of the current relative folder of a download, checked to stay under the packet's
  // local path; empty when it would not.
  std::wstring DownloadFolder() const;

  bool HasFile() const { return !files_.empty(); }
  const std::wstring& FrontFile() const { return files_.front(); }
  void PopFile() { files_.pop_front(); }
  bool HasFolders() const { return !folders_.empty(); }
  // An upload's empty folder waits to be made remotely.
  bool CreateRemoteFolderPending() const { return createRemoteFolder_; }
  void RemoteFolderCreated() { createRemoteFolder_ = false; }
  // A download waits for a listing.
  bool ListingPending() const { return !listedFolder_.empty(); }
  // Remote separators ("\sub\"), empty at the top level.
  const std::wstring& RelativeFolder() const { return relativeFolder_; }

 private:
  void AnalyzeNextFolder();
  void RequestNextFolder();
  bool IsUpload() const;

  IFolderWalkSink* const sink_;
  int32_t id_ = 0;
  CFilePacket* packet_ = nullptr;
  std::deque<std::wstring> files_;
  std::deque<std::wstring> folders_;
  std::wstring relativeFolder_;
  bool createRemoteFolder_ = false;
  std::wstring listedFolder_;
};

// base and rel joined by one backslash; no leading backslash when base is empty.
std::wstring JoinRemote(const std::wstring& base, std::wstring rel);
// path without its trailing separators (one is kept for the root).
std::wstring WithoutTrailing(std::wstring path, wchar_t sep);
// What lstat says of a path: 0 missing or other, 1 folder (not a link), 2 file (or a link to one),
// 3 a link to a folder (never followed).
int EntryKind(const std::wstring& path);
