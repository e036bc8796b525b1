#include "core/autodownload/auto_download_manager.h"

#include "core/scheduler/transfer_manager.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/transfer_msg.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

CAutoDownloadManager::~CAutoDownloadManager() { BeepOff(); }

uint32_t CAutoDownloadManager::Now() const {
  return clock_ != nullptr ? clock_->TickCount() : platform::GetTickCount();
}

void CAutoDownloadManager::AddFilePacket(CFilePacket* packet) {
  if (packet == nullptr) return;
  ScopedLock lock(lock_);
  // The creator handed the packet over once itself: the next hand-over is one interval from now.
  table_.emplace(packet, Now());
}

void CAutoDownloadManager::RemoveFilePacket(CFilePacket* packet) {
  if (packet == nullptr) return;
  ScopedLock lock(lock_);
  table_.erase(packet);
}

std::vector<CFilePacket*> CAutoDownloadManager::Packets() {
  ScopedLock lock(lock_);
  std::vector<CFilePacket*> packets;
  for (const auto& entry : table_) packets.push_back(entry.first);
  return packets;
}

void CAutoDownloadManager::BeepOff() {
  Stop();
  WaitForExit();
  ScopedLock lock(lock_);
  table_.clear();
}

void CAutoDownloadManager::DoWork() {
  ScopedLock lock(lock_);
  if (table_.empty()) return;
  ITransferManage* target = target_ != nullptr ? target_ : CTransferManager::Instance();
  // One time for the whole pass, so that packets that fell due together stay together.
  const uint32_t now = Now();
  for (auto& [packet, last] : table_) {
    if (now - last < interval_) continue;
    LOG4("AutoDownload FilePacket!");
    CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
    if (message == nullptr) continue;  // tried again next period
    message->Reset();
    message->type = enNewFilePacket;
    message->packet = packet;
    target->PostTransferMsg(message);
    last = now;
  }
}
