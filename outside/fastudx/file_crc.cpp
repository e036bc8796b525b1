/*
 * Continues a CRC-32 over one more block by handing it to ISA-L.
 */
#include "outside/fastudx/file_crc.h"

#include <isa-l/crc.h>

namespace fastudx {

uint32_t FileCrc(uint32_t crc, const void* data, size_t length) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), length);
}

}  // namespace fastudx
