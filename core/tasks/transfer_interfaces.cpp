/*
 * Looks at the scheduler first and then at the connection, so the callback is attached only to a
 * connection that exists; callers must test the result for null before use.
 */
#include "core/tasks/transfer_interfaces.h"

#include "foundation/base/logger.h"
#include "transfer/library/corvane_transfer.h"

ITransConnection* TakeConnection(ITransferCenter* center, int32_t kind, ITransCallback* callback,
                                 const char* logPrefix) {
  if (center == nullptr) {
    LOG4("%sTransferCenter is null.", logPrefix);
    return nullptr;
  }
  ITransConnection* connection = center->GetConnection(kind);
  if (connection == nullptr) {
    LOG4("%sGetConnection error, return null.", logPrefix);
    return nullptr;
  }
  connection->SetCallback(callback);
  return connection;
}
