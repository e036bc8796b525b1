/*
 * Runs remote folder listings one at a time and holds the connection for unzip requests. A listing
 * packet enters through TransferStart, waits until no other request is in flight, and leaves as an
 * enFileList message when OnFileList brings its answer, which also lets the next request go out.
 * BeepOn has to come first, because packets stay queued while there is no connection.
 */
#include "core/scheduler/transfer_clients.h"

#include "core/tasks/file_packet.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"

using platform::ScopedLock;

namespace {
// Read when CTransferUnzip::BeepOn asks for its connection, so a changed value counts only from
// the next start.
std::atomic<int32_t> g_unzipKind{CTransferUnzip::kConnectionKind};
}

// ---- listing client ---------------------------------------------------------------------------------

CTransferFileList::~CTransferFileList() { BeepOff(); }

bool CTransferFileList::BeepOn() {
  if (center_ == nullptr) return false;
  ITransConnection* connection = center_->GetConnection(0);
  if (connection == nullptr) {
    LOG4("GetConnection error, return null.");
    return false;
  }
  // The callback is in place before the pointer is published, since a request may go out as soon
  // as connection_ is set.
  connection->SetCallback(this);
  connection_.store(connection);
  return true;
}

void CTransferFileList::BeepOff() {
  // The exchange lets one caller take the pointer, so the destructor closes nothing a second time
  // after an explicit stop.
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
  ScopedLock lock(lock_);
  // Listing packets belong to the manager; those never answered are its to free at its end.
  waiting_.clear();
  current_ = nullptr;
}

void CTransferFileList::TransferStart(CFilePacket* packet) {
  if (packet == nullptr) return;
  ScopedLock lock(lock_);
  waiting_.push_back(packet);
  if (current_ == nullptr) SendNextLocked();
}

void CTransferFileList::SendNextLocked() {
  ITransConnection* connection = connection_.load();
  // Nothing is popped without a connection, so a waiting packet keeps its place.
  if (connection == nullptr || waiting_.empty()) return;
  current_ = waiting_.front();
  waiting_.pop_front();
  connection->GetFolder(current_->remotePath.c_str(), current_->userId, current_->projectId);
}

void CTransferFileList::Post(int32_t subtype, CFilePacket* packet, const std::wstring& text) {
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr || center_ == nullptr) return;
  message->Reset();
  message->type = enFileList;
  message->subtype = subtype;
  message->packet = packet;
  message->path = text;
  center_->PostTransferMsg(message);
}

void CTransferFileList::OnConnectOk() { Post(enListConnected, nullptr, L""); }
void CTransferFileList::OnConnectError() { Post(enListConnectFailed, nullptr, L""); }
void CTransferFileList::OnConnectBroken() { Post(enListConnectBroken, nullptr, L""); }

void CTransferFileList::OnFileList(const wchar_t* listing) {
  CFilePacket* packet = nullptr;
  {
    // The slot is emptied before the message is posted, because the manager deletes the packet
    // once it has handled the answer. An answer with no request in flight is dropped.
    ScopedLock lock(lock_);
    packet = current_;
    current_ = nullptr;
  }
  if (packet != nullptr) {
    const std::wstring text = listing ? listing : L"";
    Post(text.empty() ? enListEmpty : enListReceived, packet, text);
  }
  ScopedLock lock(lock_);
  // TransferStart may have sent a request since the slot was emptied; the test keeps it at one in
  // flight.
  if (current_ == nullptr) SendNextLocked();
}

// ---- operation object -------------------------------------------------------------------------------

bool CTransferOperation::BeepOn() { return center_ != nullptr; }

void CTransferOperation::BeepOff() { busy_.store(false); }

void CTransferOperation::TransferStart(CFilePacket* packet) {
  if (packet == nullptr || center_ == nullptr) return;
  LOG4("Operation kind %d taken", packet->kind.load());
  packet->pathsPrepared.store(true);
  // Reported from within this call, so any lock the caller holds is still held in
  // OnOperationComplete.
  center_->OnOperationComplete(packet);
}

// ---- unzip queue ------------------------------------------------------------------------------------

void CTransferUnzip::SetConnectionKindForTesting(int32_t kind) { g_unzipKind.store(kind); }

bool CTransferUnzip::BeepOn(ITransferCenter* center) {
  if (center == nullptr) return false;
  // Stored before the connection, so whoever sees a connection also finds the user id.
  userId_.store(CConfigDb::Instance()->GetLoginUserId());
  ITransConnection* connection = center->GetConnection(g_unzipKind.load());
  if (connection == nullptr) {
    LOG4("GetConnection error, return null.");
    return false;
  }
  connection->SetCallback(this);
  connection_.store(connection);
  return true;
}

void CTransferUnzip::BeepOff() {
  connected_.store(false);
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
}
