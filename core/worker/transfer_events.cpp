// The connection's callbacks, queued on the library's threads and handled on the callback thread.
#include <string>

#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/tasks/transfer_interfaces.h"
#include "core/worker/transfer_module.h"
#include "core/worker/worker_log.h"
#include "foundation/base/transfer_msg.h"

using platform::ScopedLock;

namespace {
// Building a std::wstring from a null pointer is undefined, so null becomes the empty string here.
std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// A file below a folder (either separator), not the folder itself.
bool IsBelow(const std::wstring& folder, const std::wstring& file) {
  // A shared prefix is not enough, the border must fall on a separator: "/d/a" holds "/d/a/x", but
  // neither "/d/ab" nor "/d/a" itself. An empty folder holds nothing.
  if (folder.empty() || file.size() <= folder.size() || file.compare(0, folder.size(), folder) != 0) return false;
  const auto separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
  return separator(folder.back()) || separator(file[folder.size()]);
}
}  // namespace

// ---- callbacks --------------------------------------------------------------------------------------

void CTransferModule::QueueCallback(CallbackInfo info) {
  // Takes queueLock_ and not workLock_, so a library thread does not have to wait while an earlier
  // event is being handled.
  ScopedLock lock(queueLock_);
  if (done_.load() || !callbackSemaphore_) return;
  // Stamps the event with the task of this moment; DoWork_CallBackThread compares the stamp and
  // drops the event if the task has changed by then.
  info.taskState = taskState_.load();
  queue_.push_back(std::move(info));
  // One release for each queued event, as the callback thread takes a single event per wake-up.
  callbackSemaphore_->Release(1);
}

void CTransferModule::OnConnecting() {
  CallbackInfo info;
  info.code = kCbConnecting;
  QueueCallback(std::move(info));
}

void CTransferModule::OnConnectOk() {
  WLOG(":OnConnectOk");
  CallbackInfo info;
  info.code = kCbConnectOk;
  QueueCallback(std::move(info));
}

void CTransferModule::OnConnectError() {
  CallbackInfo info;
  info.code = kCbConnectError;
  QueueCallback(std::move(info));
}

void CTransferModule::OnConnectBroken() {
  CallbackInfo info;
  info.code = kCbConnectBroken;
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileBegin(const wchar_t* path, uint64_t size) {
  CallbackInfo info;
  info.code = kCbFileBegin;
  info.text1 = Text(path);
  // Only backslashes are left in the name that goes on to the task and the log: "a/b.txt" becomes
  // "a\b.txt".
  for (auto& c : info.text1)
    if (c == L'/') c = L'\\';
  info.value = size;
  // Stored at once and not when the event is handled, so that the timer thread can already work
  // out the fraction for this file.
  currentFileSize_.store(size);
  QueueCallback(std::move(info));
}

// An empty or null path has a meaning of its own: with an engine other than 0 it marks one file of
// a session, not the session's end.
void CTransferModule::OnFileDone(const wchar_t* path) {
  CallbackInfo info;
  info.code = kCbFileDone;
  info.text1 = Text(path);
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileError(const wchar_t* path, const wchar_t* text) {
  CallbackInfo info;
  info.code = kCbFileError;
  info.text1 = Text(path);
  info.text3 = Text(text);
  QueueCallback(std::move(info));
}

void CTransferModule::OnFileList(const wchar_t* listing) {
  CallbackInfo info;
  info.code = kCbFileList;
  info.text2 = Text(listing);
  QueueCallback(std::move(info));
}

void CTransferModule::OnCreateDir(const wchar_t* path, bool ok) {
  CallbackInfo info;
  info.code = kCbCreateDir;
  info.text1 = Text(path);
  info.flag = ok;
  QueueCallback(std::move(info));
}

// Bypasses the queue on purpose. AwaitRemoteCount may be blocking the callback thread with
// workLock_ held, and a queued answer could not be handled until that wait had run out.
void CTransferModule::OnRemoteProgress(uint64_t files, uint64_t bytes, int32_t /*code*/) {
  CTaskState* task = taskState_.load();
  if (task == nullptr) return;
  // Compared before the new figures are stored: a file or byte count equal to the last one means
  // the remote count has stopped growing, and the count thread stops asking.
  if (files == task->fileCount.load() || bytes == task->totalBytes.load()) remoteCountSettled_.store(true);
  task->fileCount.store(files);
  task->totalBytes.store(bytes);
  // Set last, so that a waiting AwaitRemoteCount finds the new totals in place.
  countAnswered_.Set();
}

void CTransferModule::OnCancelFile(const wchar_t* path, bool isUpload) {
  CallbackInfo info;
  info.code = kCbCancelFile;
  info.text1 = Text(path);
  info.upload = isUpload;
  QueueCallback(std::move(info));
}

void CTransferModule::OnSetRemoteDir(const wchar_t* folder, const wchar_t* text, int32_t value) {
  CallbackInfo info;
  info.code = kCbSetRemoteDir;
  info.text1 = Text(text);
  info.text2 = Text(folder);
  // Only the low byte decides: 1 is a success, while 0 and 0x100 are both failures.
  info.flag = (value & 0xFF) != 0;
  QueueCallback(std::move(info));
}

void CTransferModule::OnCancelAck(const wchar_t* path, bool isUpload) {
  CallbackInfo info;
  info.code = kCbCancelAck;
  info.text1 = Text(path);
  info.upload = isUpload;
  QueueCallback(std::move(info));
}

void CTransferModule::OnCheckFileBegin(const wchar_t* path) {
  CallbackInfo info;
  info.code = kCbCheckBegin;
  info.text1 = Text(path);
  QueueCallback(std::move(info));
}

void CTransferModule::OnCheckFileEnd(const wchar_t* path, int32_t error) {
  CallbackInfo info;
  info.code = kCbCheckEnd;
  info.text1 = Text(path);
  info.flag = error != 0;
  QueueCallback(std::move(info));
}

// Handles one event per wake-up. queueLock_ is released before workLock_ is taken, so new events
// can be queued during the handling.
void CTransferModule::DoWork_CallBackThread() {
  CallbackInfo info;
  {
    ScopedLock lock(queueLock_);
    // Clearing the queue below does not take back the semaphore's count, so later wake-ups can
    // find nothing here.
    if (queue_.empty()) return;
    info = std::move(queue_.front());
    queue_.pop_front();
  }
  CFilePacket* stopped = nullptr;
  bool report = false;
  {
    ScopedLock lock(workLock_);
    // An event queued before a stop or for an earlier run belongs to no packet in hand now.
    if (!done_.load() && info.taskState == taskState_.load()) report = HandleEvent(info, &stopped);
  }
  // Called after workLock_ has been released, so the center does not run inside this worker's
  // lock.
  if (report && center_) center_->OnTaskStopped(stopped);
  ScopedLock lock(queueLock_);
  // Once the run is over, the events still waiting belong to it and are thrown away together.
  if (done_.load() && !queue_.empty()) {
    WLOG(":bDone=%s, clear other callbackinfo.", "true");
    queue_.clear();
  }
}

// Tells a single failed file inside a folder from the failure of the whole entry. The name may be
// local or remote, so both are compared. An empty remote file has to be ruled out first, as
// OxtpRemotePath would turn it into the user's own folder, which matches any of that user's files.
bool CTransferModule::IsFileOfOxtpFolder(const std::wstring& name) const {
  if (engine_.load() == 0) return false;
  return IsBelow(currentLocalFile_, name) || (!currentRemoteFile_.empty() && IsBelow(OxtpRemotePath(currentRemoteFile_), name));
}

// Expects workLock_ to be held. True means the center must hear of a stop, with the packet in
// *stopped; it is passed out because TransferDone has already cleared packet_.
bool CTransferModule::HandleEvent(const CallbackInfo& info, CFilePacket** stopped) {
  CTaskState* ts = info.taskState;
  CFilePacket* packet = packet_.load();
  switch (info.code) {
    case kCbConnecting:
      if (ts) ts->SetCurrentState(enTaskConnecting);
      WLOG(":Session Connecting");
      break;
    case kCbConnectOk:
      if (ts) ts->SetCurrentState(enTaskConnected);
      // Stored directly, since SetWorkSatet refuses a change without a packet and a connection may
      // come up while the worker is idle.
      workState_.store(packet ? enWorkConnectOk : enWorkIdle);
      WLOG(":Session ConnectedOk");
      break;
    case kCbConnectError:
      if (ts) ts->SetCurrentState(enTaskConnectError);
      WLOG(":Session ConnectedError");
      break;
    case kCbConnectBroken:
      WLOG(":Session ConnectedBroken");
      break;
    case kCbFileBegin:
      // The timer thread passes this token back with each progress report, to name the file the
      // figures belong to.
      if (ts) fileToken_.store(ts->BeginFile(info.text1, info.value));
      // With the other engine the path set when sending is kept, because IsFileOfOxtpFolder needs
      // the chosen folder and not the file inside it.
      if (engine_.load() == 0) currentLocalFile_ = info.text1;
      // Set before the totals are raised, as RaiseDownloadTotals counts the open file as one more.
      fileOpen_ = true;
      openFileSize_ = info.value;
      RaiseDownloadTotals(info.value);
      SetWorkSatet(enWorkProgress);
      // From here on the timer thread takes samples; until then it returns early.
      transferring_ = true;
      if (center_) {
        CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
        if (message) {
          message->Reset();
          message->type = enFileMsg;
          message->subtype = enFileBegin;
          message->packet = packet;
          center_->PostTransferMsg(message);
        }
      }
      WLOG(":File:%s, size:%llu. Begin.", U8(info.text1).c_str(), static_cast<unsigned long long>(info.value));
      break;
    case kCbFileDone:
      WLOG(":file:%s Done.", U8(info.text1).c_str());
      SetWorkSatet(enWorkTransferDone);
      currentRemoteFile_.clear();
      sampleCount_ = 0;
      resetSamples_ = true;
      // The OXTP engine ends each file of a session without a name, and the session with its path.
      if (engine_.load() != 0 && info.text1.empty()) {
        CountFileFinished();
        break;
      }
      TransferNextFile(false);
      break;
    case kCbFileError:
      WLOG(":File: %s, Err:%s", U8(info.text1).c_str(), U8(info.text3).c_str());
      sampleCount_ = 0;
      resetSamples_ = true;
      // The failed file is about to be counted as an error; left open, it would be counted a
      // second time in the totals.
      fileOpen_ = false;
      CountFailure(info.text1, info.text3);
      // The OXTP engine reports each failed file of a folder by its own name; the folder goes on.
      if (IsFileOfOxtpFolder(info.text1)) break;
      currentRemoteFile_.clear();
      TransferNextFile(true);
      break;
    case kCbFileList:
      if (packet == nullptr) break;
      // True means files are ready and the task thread can fetch them. After an empty or
      // unreadable listing the walk has to move on by itself.
      if (walk_.ParseListing(info.text2)) {
        if (taskEvent_) taskEvent_->Set();
      } else {
        FinishOrContinue();
      }
      break;
    case kCbCreateDir:
      WLOG(":CreateRemoteDir:%s,%s", U8(info.text1).c_str(), info.flag ? "ok" : "error");
      // Clears the pending mark before going on, or the task thread would request the same folder
      // again.
      walk_.RemoteFolderCreated();
      FinishOrContinue();
      break;
    case kCbCancelFile:
      WLOG(":Cancel file :%s ,%s", U8(info.text1).c_str(), info.upload ? "Upload" : "Download");
      if (packet) {
        // Kept as a stop keeps it, and the scheduler told, so the packet can be run again.
        SaveRemainingWork(packet);
        // Makes the next TransferStart restore the saved work. The saving had to come before
        // TransferDone, which resets the walk.
        packet->stopFlag.store(true);
        if (ts) ts->SetCurrentState(enTaskStopped);
        TransferDone();
        WLOG(":Packet StopFlag=true, Leave Workspace");
        *stopped = packet;
        return true;
      }
      if (ts) ts->SetCurrentState(enTaskStopped);
      TransferDone();
      WLOG(":Packet = null, Leave Workspace");
      break;
    case kCbSetRemoteDir:
      WLOG(":SetRemoteDir:%s, File:%s, %s", U8(info.text2).c_str(), U8(info.text1).c_str(), info.flag ? "Ok" : "Error");
      if (!info.flag) {
        // The file cannot go to its folder: it failed, and the next one follows.
        CountFailure(walk_.HasFile() ? walk_.FrontFile() : info.text2, L"cannot set the remote folder");
        // Passing true drops the front file without asking the connection whether it arrived. The
        // failure was counted first because its name is read from the front.
        TransferNextFile(true);
      }
      break;
    case kCbCancelAck:
      WLOG(":Ack Cancel file :%s ,%s", U8(info.text1).c_str(), info.upload ? "Upload" : "Download");
      if (packet) {
        if (packet->stopFlag.load() && ts) ts->SetCurrentState(enTaskStopped);
        WLOG(":Packet StopFlag=true, Leave Workspace");
      } else {
        if (ts) ts->SetCurrentState(enTaskStopped);
        WLOG(":Packet = null, Leave Workspace");
      }
      TransferDone();
      *stopped = packet;
      return true;
    case kCbCheckBegin:
      WLOG(":Check file begin:%s", U8(info.text1).c_str());
      SetWorkSatet(enWorkCheckFileBegin);
      break;
    case kCbCheckEnd:
      WLOG(":Check file end:%s", U8(info.text1).c_str());
      SetWorkSatet(enWorkCheckFileEnd);
      if (info.flag) WLOG(":Check file Error:%s,Errid:%d", U8(info.text1).c_str(), 1);
      break;
    default:
      break;
  }
  return false;
}
