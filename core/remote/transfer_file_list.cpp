#include "core/remote/transfer_file_list.h"

#include <utility>
#include <vector>

#include "core/remote/listing_check.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"

using platform::ScopedLock;

namespace {
std::atomic<uint32_t> g_answerTimeoutMs{CTransferFileList::kAnswerTimeoutMs};
}

void CTransferFileList::SetAnswerTimeoutForTesting(uint32_t ms) { g_answerTimeoutMs.store(ms); }

CTransferFileList::CTransferFileList(ITransferCenter* center) : center_(center) {
  // The first request: the remote root, which names the user's projects.
  CFilePacket* root = CFilePacketManager::Instance()->CreateFilePacket();
  if (root == nullptr) {
    LOG4("Create filepacket failed.");
    return;
  }
  root->kind.store(enGetFolder);
  root->projectId = 0;
  root->userId = CConfigDb::Instance()->GetLoginUserId();
  current_ = root;
}

CTransferFileList::~CTransferFileList() {
  BeepOff();
  ScopedLock lock(lock_);
  FreePacket(current_);
  FreePacket(next_);
  current_ = next_ = nullptr;
}

void CTransferFileList::FreePacket(CFilePacket* packet) {
  if (packet != nullptr) CFilePacketManager::Instance()->DeleteFilePacket(packet);
}

bool CTransferFileList::BeepOn() {
  ITransConnection* connection = TakeConnection(center_, 0, this);
  if (connection == nullptr) return false;
  connection->SetAgentFailover(true);
  connection_.store(connection);
  stopEvent_.Reset();
  threads_.AddSemaphoreTask(&TaskEntry, &taskSemaphore_, this);
  if (!threads_.Start()) {
    LOG4("CreateThread error");
    return false;
  }
  started_ = true;
  // The connection may have come up before the callback was registered.
  taskSemaphore_.Release(1);
  return true;
}

bool CTransferFileList::BeepOff() {
  LOG4("Enter");
  stopEvent_.Set();
  if (started_) threads_.Stop();
  started_ = false;
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
  {
    ScopedLock lock(lock_);
    waiting_ = false;
  }
  LOG4("Out");
  return true;
}

void CTransferFileList::TransferStart(CFilePacket* packet) {
  if (packet == nullptr) return;
  // Without a connection object nothing can ever be sent. A connection that is not up yet (at the start)
  // or is being rebuilt keeps the newest request and sends it once it is up: dropped, it would leave the
  // folder view without the listing it asked for, and a newer tick would hide the one the client sends.
  if (connection_.load() == nullptr) {
    LOG4("The Connection is invalid, Recycle the FilePacket.");
    FreePacket(packet);
    return;
  }
  ScopedLock lock(lock_);
  if (waiting_ && current_ != nullptr) {
    if (packet->projectId == current_->projectId && packet->remotePath == current_->remotePath) {
      // Asks for what is already on its way; the answer must count as the newer request's.
      current_->listingTick = packet->listingTick;
      FreePacket(packet);
      return;
    }
    if (next_ != nullptr && next_ != packet) FreePacket(next_);
    next_ = packet;
    taskSemaphore_.Release(1);
    return;
  }
  // Nothing is out: an unsent request and a waiting one are older than this one.
  if (current_ != nullptr && current_ != packet) FreePacket(current_);
  if (next_ != nullptr && next_ != packet) FreePacket(next_);
  next_ = nullptr;
  current_ = packet;
  taskSemaphore_.Release(1);
}

void CTransferFileList::TransferDone() {
  ScopedLock lock(lock_);
  current_ = nullptr;
}

void CTransferFileList::DoWork_TaskThread() {
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  std::wstring path;
  int32_t userId = 0, projectId = 0;
  {
    ScopedLock lock(lock_);
    if (waiting_) return;  // one request at a time; its end looks again
    if (current_ == nullptr && next_ != nullptr) {
      current_ = next_;
      next_ = nullptr;
    }
    if (current_ != nullptr && current_->kind.load() != enGetFolder) {
      // Not a listing: it would hold the client for good.
      LOG4("Not a listing packet (kind %d), dropped.", current_->kind.load());
      FreePacket(current_);
      current_ = nullptr;
    }
    if (current_ == nullptr) return;
    // Sent when the connection is up (OnConnectOk counts again).
    if (!connection->IsConnected()) return;
    waiting_ = true;
    answered_ = false;
    answer_.clear();
    answerEvent_.Reset();
    path = current_->remotePath;
    userId = current_->userId;
    projectId = current_->projectId;
  }
  connection->GetFolder(path.c_str(), userId, projectId);

  const int woke = platform::WaitAny({&stopEvent_, &answerEvent_}, g_answerTimeoutMs.load());
  if (woke == 0) return;
  CFilePacket* answered = nullptr;
  std::wstring text;
  bool broken = false;
  {
    ScopedLock lock(lock_);
    if (answered_) {
      answered = current_;
      current_ = nullptr;
      text.swap(answer_);
      answered_ = false;
      timeouts_ = 0;
    } else {
      LOG4("Wait FileList Ret Timeout.");
      if (next_ != nullptr) {
        LOG4("Destory FilePacket.");
        FreePacket(current_);
        current_ = next_;
        next_ = nullptr;
      }
      if (++timeouts_ >= kTimeoutsBeforeBroken) {
        timeouts_ = 0;
        broken = true;
      }
    }
    waiting_ = false;
    answerEvent_.Reset();
  }
  if (answered != nullptr) {
    // An answered request is not to be sent again by the library on a later stream.
    connection->ClearTask();
    HandOn(answered, std::move(text));
    taskSemaphore_.Release(1);  // a request that came meanwhile goes now
    return;
  }
  if (broken) OnConnectBroken();
  // A late answer to the request that timed out must not be taken for the next one: it dies with the
  // old stream. The request is sent again once the new stream is up.
  connection->ClearTask();
  connection->ReConnect();
}

void CTransferFileList::HandOn(CFilePacket* packet, std::wstring text) {
  if (text.empty()) {
    Post(enListEmpty, packet, L"");
    return;
  }
  std::string why;
  std::wstring kept;
  std::vector<std::wstring> leftOut;
  if (!FilterFolderListing(std::move(text), &kept, &leftOut, &why)) {
    LOG4("Refused listing of (%s): %s", WideToUtf8(packet->remotePath).c_str(), why.c_str());
    Post(enListEmpty, packet, L"");
    return;
  }
  for (const std::wstring& name : leftOut)
    LOG4("Left out of the listing of (%s): unusable name (%s)", WideToUtf8(packet->remotePath).c_str(),
         WideToUtf8(name.substr(0, 200)).c_str());
  Post(enListReceived, packet, std::move(kept));
}

void CTransferFileList::Post(int32_t subtype, CFilePacket* packet, std::wstring text) {
  if (center_ == nullptr) {
    FreePacket(packet);
    return;
  }
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr) {
    FreePacket(packet);
    return;
  }
  message->Reset();
  message->type = enFileList;
  message->subtype = subtype;
  message->packet = packet;
  message->path = std::move(text);
  center_->PostTransferMsg(message);
}

void CTransferFileList::OnConnectOk() {
  LOG4("File List Connected ok.");
  Post(enListConnected, nullptr, L"");
  if (ITransConnection* connection = connection_.load()) {
    CConfigDb* config = CConfigDb::Instance();
    connection->SendLogin(config->GetLoginUserId(), config->GetUserName());
  }
  // An awaited request is sent again by the library on the new stream; anything else is sent now.
  taskSemaphore_.Release(1);
}

void CTransferFileList::OnConnectError() { Post(enListConnectFailed, nullptr, L""); }

void CTransferFileList::OnConnectBroken() { Post(enListConnectBroken, nullptr, L""); }

void CTransferFileList::OnFileList(const wchar_t* listing) {
  ScopedLock lock(lock_);
  if (!waiting_ || answered_) {
    LOG4("FileList answer without a request, dropped.");
    return;
  }
  answer_ = listing ? listing : L"";
  answered_ = true;
  answerEvent_.Set();
}
