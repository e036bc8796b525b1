// Reaches fields, the loss lists and the send and receive queues of UDT's connection object. UDT is linked statically
// into the library (from libudt-dev), so its internal layout here is the one it was compiled with.
#include "outside/fastudx/udt_access.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include <udt/udt.h>
#include <udt/ccc.h>

// Only this file looks inside; the definitions stay as compiled.
#define private public
#define protected public
#include <udt/core.h>
#include <udt/buffer.h>
#include <udt/queue.h>
#undef protected
#undef private

namespace fastudx {

void* TransportOf(int socket) {
  // The lookup throws for a socket the transport has already dropped (a peer that went away).
  try {
    return CUDT::getUDTHandle(socket);
  } catch (CUDTException&) {
    return nullptr;
  }
}

int32_t FirstUnacked(void* transport) { return static_cast<CUDT*>(transport)->m_iSndLastAck; }

int32_t LastSent(void* transport) { return static_cast<CUDT*>(transport)->m_iSndCurrSeqNo; }

void Resend(void* transport, int32_t first, int32_t last) {
  static_cast<CUDT*>(transport)->m_pSndLossList->insert(first, last);
}

void Schedule(void* transport) {
  CUDT* u = static_cast<CUDT*>(transport);
  u->m_pSndQueue->m_pSndUList->update(u, false);
}

void SendSoon(void* transport, int burst, int64_t idleUs) {
  CUDT* u = static_cast<CUDT*>(transport);
  if (!u || !u->m_pSndBuffer || !u->m_pSndQueue || idleUs <= 0) return;
  int flight = CSeqNo::seqoff(u->m_iSndLastAck, u->m_iSndCurrSeqNo) + 1;
  int unsent = u->m_pSndBuffer->getCurrBufSize() - std::max(flight, 0);
  if (unsent <= 0 || unsent > burst) return;
  // The ceiling in packets of the transport's size, as the transport itself bounds its period by it.
  double packets = unsent;
  if (u->m_llMaxBW > 0) {
    const double packetUs = 1e6 * static_cast<double>(u->m_iMSS) / static_cast<double>(u->m_llMaxBW);
    packets = std::min(packets, static_cast<double>(idleUs) / packetUs);
  }
  if (packets < 1) return;  // the ceiling allows none yet: the transport's own schedule holds
  // A word the sending thread also writes; losing the credit to its write only costs the wait.
  uint64_t credit = static_cast<uint64_t>(packets) * u->m_ullInterval;
  if (u->m_ullTimeDiff < credit) u->m_ullTimeDiff = credit;
  u->m_pSndQueue->m_pSndUList->update(u, true);
}

void ForgetConnect(void* transport) {
  CUDT* u = static_cast<CUDT*>(transport);
  if (!u || u->m_bConnected || !u->m_pRcvQueue) return;
  // Safe when the attempt is no longer listed: the transport drops a finished one the same way.
  u->m_pRcvQueue->removeConnector(u->m_SocketID);
}

int PendingConnects(int socket) {
  CUDT* u = static_cast<CUDT*>(TransportOf(socket));
  if (!u || !u->m_pRcvQueue || !u->m_pRcvQueue->m_pRendezvousQueue) return -1;
  CRendezvousQueue* pending = u->m_pRcvQueue->m_pRendezvousQueue;
  pthread_mutex_lock(&pending->m_RIDVectorLock);
  int count = static_cast<int>(pending->m_lRendezvousID.size());
  pthread_mutex_unlock(&pending->m_RIDVectorLock);
  return count;
}

int ReceiverGaps(void* transport, int32_t* out, int limit) {
  CRcvLossList* gaps = static_cast<CUDT*>(transport)->m_pRcvLossList;
  if (!gaps || gaps->getLossLength() == 0) return 0;
  int len = 0;
  gaps->getLossArray(out, len, limit);
  return len;
}

bool SetCloseOnExec(int socket) {
  CUDT* u = static_cast<CUDT*>(TransportOf(socket));
  if (!u || !u->m_pSndQueue || !u->m_pSndQueue->m_pChannel) return false;
  int fd = u->m_pSndQueue->m_pChannel->m_iSocket;
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace fastudx
