#include "core/remote/transfer_operation.h"

#include <algorithm>

#include "core/tasks/file_packet.h"
#include "core/tasks/remote_path.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

namespace {

std::atomic<uint32_t> g_answerTimeoutMs{CTransferOperation::kAnswerTimeoutMs};

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

std::wstring WithBackslash(std::wstring path) {
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path;
}

}  // namespace

void CTransferOperation::SetAnswerTimeoutForTesting(uint32_t ms) { g_answerTimeoutMs.store(ms); }

CTransferOperation::CTransferOperation(ITransferCenter* center) : center_(center) {}

CTransferOperation::~CTransferOperation() { BeepOff(); }

bool CTransferOperation::BeepOn() {
  ITransConnection* connection = TakeConnection(center_, 0, this);
  if (connection == nullptr) return false;
  connection_.store(connection);
  threads_.AddSemaphoreTask(&WorkEntry, &workSemaphore_, this);
  // The time-out check: a quarter of the time-out is close enough, and at most a second.
  const uint32_t period = std::max<uint32_t>(10, std::min<uint32_t>(1000, g_answerTimeoutMs.load() / 4));
  ThreadTask check;
  check.callback = &CheckEntry;
  check.argument = this;
  check.kind = ThreadTask::kOnEventOrTimeout;
  check.event = &checkEvent_;
  check.interval = period;
  threads_.AddTask(check);
  started_.store(threads_.Start());
  LOG4("CreateThread:%s", started_.load() ? "ok" : "error");
  return started_.load();
}

bool CTransferOperation::BeepOff() {
  LOG4("Enter");
  threads_.Stop();
  started_.store(false);
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
  CFilePacket* packet = nullptr;
  {
    ScopedLock lock(lock_);
    packet = packet_;
    packet_ = nullptr;
    inFlight_ = Request::kNone;
    paths_.clear();
  }
  // Nobody receives a completion any more: the packet in hand is freed here.
  if (packet != nullptr) CFilePacketManager::Instance()->DeleteFilePacket(packet);
  busy_.store(false);
  LOG4("Out");
  return true;
}

void CTransferOperation::TransferStart(CFilePacket* packet) {
  if (packet == nullptr) return;
  busy_.store(true);
  ITransConnection* connection = connection_.load();
  // A connection that is not up yet (still being made, or rebuilt after a time-out) keeps the packet: the
  // library sends the request once the stream is up, and the answer's time-out bounds the wait. Dropped,
  // a rename or delete asked for right after the start would be lost without a word.
  if (connection == nullptr || !started_.load()) {
    LOG4("The Connection is invalid, Recycle the FilePacket.");
    CFilePacketManager::Instance()->DeleteFilePacket(packet);
    Finish(nullptr);
    return;
  }
  {
    ScopedLock lock(lock_);
    packet_ = packet;
    prepared_ = false;
    paths_.clear();
    inFlight_ = Request::kNone;
  }
  workSemaphore_.Release(1);
}

void CTransferOperation::TransferDone() {
  LOG4("Enter");
  {
    ScopedLock lock(lock_);
    packet_ = nullptr;
    inFlight_ = Request::kNone;
    paths_.clear();
  }
  busy_.store(false);
  LOG4("Out");
}

void CTransferOperation::Finish(CFilePacket* reported) {
  TransferDone();
  if (center_ != nullptr) center_->OnOperationComplete(reported);
}

void CTransferOperation::PreparePathsLocked() {
  if (prepared_) return;
  const std::wstring base = WithBackslash(packet_->remotePath);
  paths_.clear();
  for (const FileNameItem& item : packet_->fileList) {
    // A chosen name is joined to the folder's path: one that is no plain name would name another item
    // (an empty one the folder itself).
    std::wstring name = item.name;
    if (item.isFolder && !name.empty() && name.back() == L'\\') name.pop_back();
    if (!IsPlainRemoteName(name)) {
      LOG4("Refused chosen name (%s).", WideToUtf8(item.name).c_str());
      continue;
    }
    std::wstring path = base + item.name;
    if (item.isFolder) path = WithBackslash(path);
    paths_.push_back(path);
  }
  if (!packet_->fileList.empty()) {
    prepared_ = true;
    packet_->pathsPrepared.store(true);
  }
}

void CTransferOperation::DoWork() {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  CFilePacket* dropped = nullptr;
  Send send;
  {
    ScopedLock lock(lock_);
    if (packet_ == nullptr || inFlight_ != Request::kNone) return;  // one request at a time
    PreparePathsLocked();
    const int32_t kind = packet_->kind.load();
    switch (kind) {
      case enDeleteRemote:
        if (paths_.empty()) {
          dropped = packet_;
          break;
        }
        inFlight_ = Request::kDelete;
        inFlightPath_ = paths_.front();
        paths_.pop_front();
        break;
      case enRenameRemote:
        if (!IsPlainRemoteName(packet_->renameOldName) || !IsPlainRemoteName(packet_->renameNewName)) {
          LOG4("Rename refused: (%s) to (%s).", WideToUtf8(packet_->renameOldName).c_str(),
               WideToUtf8(packet_->renameNewName).c_str());
          dropped = packet_;
          break;
        }
        inFlight_ = Request::kRename;
        inFlightPath_ = WithBackslash(packet_->remotePath) + packet_->renameOldName;
        break;
      case enUnzipRemote:
        inFlight_ = Request::kUnzip;
        inFlightPath_ = packet_->remotePath;
        break;
      case enCreateRemoteFolder:
        // The typed path: each of its names is checked as a rename's new name is.
        if (!IsPlainRemotePath(packet_->remotePath)) {
          LOG4("Create folder refused: (%s).", WideToUtf8(packet_->remotePath).c_str());
          dropped = packet_;
          break;
        }
        inFlight_ = Request::kCreate;
        inFlightPath_ = packet_->remotePath;
        break;
      default:
        // No request exists for it: it ends at once rather than leave the object busy.
        LOG4("Operation kind %d has no request, ended.", kind);
        dropped = packet_;
        break;
    }
    if (dropped == nullptr) send = SendLocked();
  }
  // The request is marked in flight before it goes, so that even an instant answer finds it.
  if (send.kind != Request::kNone) Deliver(connection, send);
  if (dropped != nullptr) {
    CFilePacketManager::Instance()->DeleteFilePacket(dropped);
    Finish(nullptr);
  }
}

CTransferOperation::Send CTransferOperation::SendLocked() {
  sentAt_ = platform::GetTickCount();
  Send send;
  send.kind = inFlight_;
  send.path = inFlightPath_;
  if (inFlight_ == Request::kRename) send.newPath = WithBackslash(packet_->remotePath) + packet_->renameNewName;
  send.userId = packet_->userId;
  send.projectId = packet_->projectId;
  return send;
}

void CTransferOperation::Deliver(ITransConnection* connection, const Send& send) {
  switch (send.kind) {
    case Request::kDelete:
      connection->DeleteRemote(send.path.c_str(), send.userId, send.projectId);
      break;
    case Request::kRename:
      connection->RenameRemote(send.path.c_str(), send.newPath.c_str(), send.userId, send.projectId);
      break;
    case Request::kUnzip:
      connection->UnzipRemote(send.path.c_str(), send.userId, send.projectId);
      break;
    case Request::kCreate:
      connection->CreateRemoteDir(send.path.c_str(), send.userId, send.projectId);
      break;
    case Request::kNone:
      break;
  }
}

void CTransferOperation::OnAnswer(Request kind, const std::wstring& path, bool ok, const char* what) {
  CFilePacket* finished = nullptr;
  {
    ScopedLock lock(lock_);
    if (inFlight_ != kind || packet_ == nullptr || (kind != Request::kUnzip && path != inFlightPath_)) {
      LOG4("%s answer (%s) is not the request's in flight, dropped.", what, WideToUtf8(path).c_str());
      return;
    }
    LOG4("%s:%s %s", what, WideToUtf8(path).c_str(), OkText(ok));
    inFlight_ = Request::kNone;
    if (!ok) packet_->refused.store(true);
    if (kind == Request::kDelete && !paths_.empty()) {
      // A failed delete goes on with the next path.
      workSemaphore_.Release(1);
      return;
    }
    finished = packet_;
  }
  Finish(finished);
}

void CTransferOperation::OnDeleteRemote(const wchar_t* path, bool ok) {
  OnAnswer(Request::kDelete, Text(path), ok, "Delete Remote");
}

void CTransferOperation::OnRenameRemote(const wchar_t* path, bool ok) {
  OnAnswer(Request::kRename, Text(path), ok, "Rename Remote");
}

void CTransferOperation::OnCreateDir(const wchar_t* path, bool ok) {
  OnAnswer(Request::kCreate, Text(path), ok, "CreateDir");
}

void CTransferOperation::OnUnzipRemote(const wchar_t* path, bool ok) {
  OnAnswer(Request::kUnzip, Text(path), ok, "Unzip Remote");
}

void CTransferOperation::OnUnzipResult(const wchar_t* text, bool ok) {
  if (!ok) {
    OnAnswer(Request::kUnzip, L"", false, "Unzip Remote");
    return;
  }
  // Progress: the unzip goes on, and the time-out counts from here.
  ScopedLock lock(lock_);
  if (inFlight_ == Request::kUnzip) sentAt_ = platform::GetTickCount();
  (void)text;
}

void CTransferOperation::OnUnzipEnd() { OnAnswer(Request::kUnzip, L"", true, "Unzip Remote"); }

void CTransferOperation::OnConnectOk() {
  LOG4("File List Connected ok.");
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  Send send;
  {
    ScopedLock lock(lock_);
    if (packet_ == nullptr) return;
    if (inFlight_ == Request::kNone) {
      workSemaphore_.Release(1);
      return;
    }
    // The library keeps the other requests and sends them again on the new stream; an unzip it sends
    // once, so it goes again from here.
    if (inFlight_ == Request::kUnzip) send = SendLocked();
  }
  if (send.kind != Request::kNone) Deliver(connection, send);
}

void CTransferOperation::CheckTimeout() {
  CFilePacket* finished = nullptr;
  bool next = false;
  {
    ScopedLock lock(lock_);
    if (inFlight_ == Request::kNone || packet_ == nullptr) return;
    if (platform::GetTickCount() - sentAt_ < g_answerTimeoutMs.load()) return;
    LOG4("No answer for (%s) within %u ms, the request counts as done.", WideToUtf8(inFlightPath_).c_str(),
         g_answerTimeoutMs.load());
    inFlight_ = Request::kNone;
    if (packet_->kind.load() == enDeleteRemote && !paths_.empty()) {
      next = true;
    } else {
      finished = packet_;
    }
  }
  // Answers name no request beyond the library's current task, so a late answer to this one would be
  // taken for the next: the library forgets it and the stream is rebuilt, and the late answer dies with
  // the old stream.
  if (ITransConnection* connection = connection_.load()) {
    connection->ClearTask();
    connection->ReConnect();
  }
  if (next) {
    workSemaphore_.Release(1);
  } else {
    Finish(finished);
  }
}
