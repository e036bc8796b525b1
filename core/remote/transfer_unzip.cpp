/*
 * Runs unzip requests one at a time over a single connection and ties the service's answers, which
 * carry no id, to the request in hand. AddRequest appends to the list and releases the semaphore;
 * DoWork then takes the front entry on the queue's thread, sends it and waits, while answers
 * arrive through the callback methods. Both sides meet in active_ and current_: an end answer, a
 * failure and the quiet limit each clear active_ under the state lock before reporting, so only
 * one of them ends a request.
 */
#include "core/remote/transfer_unzip.h"

#include <cwctype>

#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

namespace {

std::atomic<int32_t> g_unzipKind{CTransferUnzip::kConnectionKind};
std::atomic<uint32_t> g_quietLimitMs{CTransferUnzip::kQuietLimitMs};

// The most characters a percentage takes before its "%" ("100.00 "), so the scan stays bounded.
constexpr size_t kPercentSpan = 8;

std::string Shown(const std::wstring& text) { return WideToUtf8(text.substr(0, 200)); }

}  // namespace

// In "Unzipping  42 %" the sign is at index 14; the scan steps back over the space to 13, then
// over the digits to 11, and reads 42.
bool ParseUnzipPercent(const std::wstring& text, int32_t* percent) {
  const size_t sign = text.find(L'%');
  if (sign == std::wstring::npos) return false;
  size_t end = sign;
  const size_t floor = sign > kPercentSpan ? sign - kPercentSpan : 0;
  while (end > floor && text[end - 1] == L' ') --end;
  size_t start = end;
  while (start > floor && (std::iswdigit(text[start - 1]) || text[start - 1] == L'.')) --start;
  // The whole part: the digits up to the first point.
  int32_t value = 0;
  // Stays false for ".5%", where the scan starts at the point and there is no whole part.
  bool digits = false;
  for (size_t i = start; i < end && text[i] != L'.'; ++i) {
    digits = true;
    value = value * 10 + static_cast<int32_t>(text[i] - L'0');
  }
  if (!digits) return false;
  if (percent) *percent = value > 100 ? 100 : value;
  return true;
}

void CTransferUnzip::SetConnectionKindForTesting(int32_t kind) { g_unzipKind.store(kind); }
void CTransferUnzip::SetQuietLimitForTesting(uint32_t ms) { g_quietLimitMs.store(ms); }

CTransferUnzip::~CTransferUnzip() { BeepOff(); }

bool CTransferUnzip::BeepOn(ITransferCenter* center) {
  if (center == nullptr) return false;
  // Read at the start, not at construction: the scheduler that embeds the queue outlives a sign-in.
  userId_.store(CConfigDb::Instance()->GetLoginUserId());
  ITransConnection* connection = TakeConnection(center, g_unzipKind.load(), this);
  if (connection == nullptr) return false;
  connection_.store(connection);
  // The connection may have come up before the callback was registered.
  if (connection->IsConnected() && !connected_.exchange(true)) connectedEvent_.Set();
  // BeepOff leaves the stop set; without this reset DoWork would return at once after a restart.
  stopEvent_.Reset();
  if (!started_.load()) {
    threads_.AddSemaphoreTask(&WorkEntry, &workSemaphore_, this);
    started_.store(threads_.Start());
    LOG4("CreateThread:%s", started_.load() ? "ok" : "error");
  }
  return started_.load();
}

void CTransferUnzip::BeepOff() {
  LOG4("Enter");
  // The stop first: a thread waiting for a request's end wakes on it and takes nothing more.
  stopEvent_.Set();
  endEvent_.Set();
  // The thread stops before the connection is given up, because DoWork uses the raw pointer it
  // loaded from connection_.
  if (started_.load()) threads_.Stop();
  started_.store(false);
  if (ITransConnection* connection = connection_.exchange(nullptr)) connection->BeepOff();
  connected_.store(false);
  connectedEvent_.Reset();
  {
    ScopedLock lock(queueLock_);
    // Requests dropped here get no report, nor does one cut off by the stop.
    queue_.clear();
  }
  {
    ScopedLock lock(stateLock_);
    active_ = false;
  }
  LOG4("Out");
}

bool CTransferUnzip::AddRequest(const std::wstring& path, int32_t projectId, UnzipRequestId id) {
  if (connection_.load() == nullptr || !started_.load()) {
    LOG4("No unzip connection, request (%s) refused.", Shown(path).c_str());
    return false;
  }
  {
    ScopedLock lock(queueLock_);
    queue_.push_back(UnzipRequest{path, projectId, id});
  }
  // Released after the push: a thread woken earlier could find the list empty and use up the
  // count.
  workSemaphore_.Release(1);
  return true;
}

bool CTransferUnzip::RemoveRequest(UnzipRequestId id) {
  ScopedLock lock(queueLock_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->requestId == id) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

size_t CTransferUnzip::QueuedCount() {
  ScopedLock lock(queueLock_);
  return queue_.size();
}

bool CTransferUnzip::SetCallback(IUnzipCallback* sink) {
  ScopedLock lock(sinkLock_);
  sink_ = sink;
  // OnConnectOk stores connected_ before it takes the sink lock, so a sink registered meanwhile
  // gets true here or the call, perhaps both.
  return connected_.load();
}

bool CTransferUnzip::WaitConnected(ITransConnection* connection) {
  if (connection->IsConnected()) return true;
  platform::WaitAny({&stopEvent_, &connectedEvent_}, kConnectWaitMs);
  // Checks the state afresh, so a timeout, a stop and a link lost again after the event all give
  // false.
  return !stopEvent_.IsSet() && connection->IsConnected();
}

bool CTransferUnzip::EndRequest(UnzipRequestId id) {
  ScopedLock lock(stateLock_);
  if (!active_ || current_ != id) return false;
  active_ = false;
  return true;
}

void CTransferUnzip::DoWork() {
  if (stopEvent_.IsSet()) return;
  UnzipRequest request;
  {
    ScopedLock lock(queueLock_);
    // RemoveRequest takes an entry out but leaves its semaphore count, so a wake can find nothing
    // to do.
    if (queue_.empty()) return;
    request = queue_.front();
    queue_.pop_front();
  }
  ITransConnection* connection = connection_.load();
  if (connection == nullptr) return;
  const UnzipRequestId id = request.requestId;
  if (!WaitConnected(connection)) {
    if (stopEvent_.IsSet()) return;
    LOG4("Unzip connection is down, request (%s) failed.", Shown(request.path).c_str());
    ScopedLock lock(sinkLock_);
    // This failure comes without an OnUnzipBegin, since the request was never sent.
    if (sink_) sink_->OnUnzipProgress(id, L"", false);
    return;
  }
  {
    ScopedLock lock(stateLock_);
    current_ = id;
    active_ = true;
    lastActivity_ = platform::GetTickCount();
    // An answer clears active_ before it sets the event, so the loop may have ended first and left
    // a signal over.
    endEvent_.Reset();
  }
  // Its begin is told before it is sent: a quick answer, read on the connection's thread, is told after it.
  {
    ScopedLock lock(sinkLock_);
    if (sink_) sink_->OnUnzipBegin(id);
  }
  connection->UnzipRemote(request.path.c_str(), userId_.load(), request.projectId);
  for (;;) {
    uint32_t wait = 0;
    {
      ScopedLock lock(stateLock_);
      if (!active_) break;
      // Unsigned subtraction survives the tick's wrap: from 0xFFFFFF00 to 0x00000100 gives 512 ms.
      const uint32_t quiet = platform::GetTickCount() - lastActivity_;
      const uint32_t limit = g_quietLimitMs.load();
      // Progress does not wake the wait. With 1200 ms quiet the wait is 3800; if a result comes
      // 3000 ms into it, the next pass finds 800 ms quiet and waits 4200 more.
      wait = quiet >= limit ? 0 : limit - quiet;
    }
    if (wait == 0) {
      // False when an answer ended the request since the check above; that side reports it.
      if (!EndRequest(id)) break;
      LOG4("Unzip of (%s) had no result for %u ms, ended.", Shown(request.path).c_str(), g_quietLimitMs.load());
      {
        ScopedLock lock(sinkLock_);
        if (sink_) sink_->OnUnzipFinished(id);
      }
      // Its late results must not reach the next request: they die with the old stream.
      connected_.store(false);
      // Reset before ReConnect, so that the new connection's signal is not wiped out.
      connectedEvent_.Reset();
      connection->ReConnect();
      break;
    }
    const int woke = platform::WaitAny({&stopEvent_, &endEvent_}, wait);
    if (woke == 0) return;
  }
}

void CTransferUnzip::OnUnzipResult(const wchar_t* text, bool ok) {
  const std::wstring shown = text ? text : L"";
  UnzipRequestId id = 0;
  {
    ScopedLock lock(stateLock_);
    if (!active_) {
      LOG4("Unzip result without a request, dropped.");
      return;
    }
    id = current_;
    lastActivity_ = platform::GetTickCount();
    int32_t percent = 0;
    // The number only proves the text is progress; the sink gets the whole text. Null text counts
    // as empty and so fails here.
    if (ok && !ParseUnzipPercent(shown, &percent)) {
      LOG4("Unzip progress without a number refused: %s", Shown(shown).c_str());
      ok = false;
    }
    if (!ok) active_ = false;
  }
  if (!ok) LOG4("Unzip request %llu failed.", static_cast<unsigned long long>(id));
  {
    ScopedLock lock(sinkLock_);
    if (sink_) sink_->OnUnzipProgress(id, shown, ok);
  }
  // A failure ends the request; the report above comes before the next request's begin.
  if (!ok) endEvent_.Set();
}

// Progress of 100 % leaves the request active; this answer is what finishes it normally.
void CTransferUnzip::OnUnzipEnd() {
  UnzipRequestId id = 0;
  {
    ScopedLock lock(stateLock_);
    if (!active_) {
      LOG4("Unzip end without a request, dropped.");
      return;
    }
    // Copied out so that the sink is called without the state lock.
    id = current_;
    active_ = false;
  }
  {
    ScopedLock lock(sinkLock_);
    if (sink_) sink_->OnUnzipFinished(id);
  }
  endEvent_.Set();
}

void CTransferUnzip::OnConnectOk() {
  connected_.store(true);
  connectedEvent_.Set();
  ScopedLock lock(sinkLock_);
  if (sink_) sink_->OnConnectOk();
}

void CTransferUnzip::OnConnectError() {
  connected_.store(false);
  connectedEvent_.Reset();
  ScopedLock lock(sinkLock_);
  if (sink_) sink_->OnConnectError();
}

void CTransferUnzip::OnConnectBroken() {
  connected_.store(false);
  // A request in hand stays active; if no more results come, the quiet limit ends it.
  connectedEvent_.Reset();
  ScopedLock lock(sinkLock_);
  if (sink_) sink_->OnConnectBroken();
}
