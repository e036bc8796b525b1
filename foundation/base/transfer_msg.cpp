/*
 * Blanks a message record for reuse, dropping the packet pointer without freeing the packet.
 */
#include "foundation/base/transfer_msg.h"

void CTransferMsg::Reset() {
  type = 0;
  param1 = 0;
  param2 = 0;
  spare1 = 0;
  spare2 = 0;
  packet = nullptr;
  subtype = 0;
  value1 = 0;
  value2 = 0;
  text1.clear();
  text2.clear();
  path.clear();
}
