/*
 * Seals a file chunk by chunk under a key derived from a passphrase, and opens one from pieces of
 * any size. Start comes before SealChunk: it derives the key and fixes the header that is bound
 * into each chunk. The opener gathers bytes in pending_ until the header is whole, tests the
 * passphrase, then passes records to OpenChunks; a failure is final.
 */
#include "service/peers/oxcp/file_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "service/peers/oxcp/oxtp_wire.h"

namespace oxtpwire {

namespace {

const char kMagic[8] = {'O', 'X', 'F', 'C', 'R', 'Y', 'P', 'T'};
const unsigned char kZeroSalt[4] = {0, 0, 0, 0};

bool DeriveKey(const std::string& passphrase, const unsigned char* salt, uint32_t iterations, unsigned char key[16],
               unsigned char check[16]) {
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, 16, static_cast<int>(iterations),
                        EVP_sha256(), 16, key) != 1)
    return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kCheck[] = "oxfc check";
  // sizeof kCheck - 1 keeps the string's closing zero out of the MAC.
  if (!HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(kCheck), sizeof kCheck - 1, mac, &len)) return false;
  std::memcpy(check, mac, 16);
  OPENSSL_cleanse(mac, sizeof mac);
  return true;
}

uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string Aad(const std::string& header, bool last) { return header + std::string(1, last ? '\1' : '\0'); }

}  // namespace

// An empty file takes 64 + 0 + 16 = 80 bytes; 65537 bytes need two chunks, so 64 + 65537 + 32 =
// 65633.
uint64_t CryptStoredSize(uint64_t plainSize) {
  const uint64_t chunks = plainSize == 0 ? 1 : (plainSize + kCryptChunk - 1) / kCryptChunk;
  return kCryptHeaderSize + plainSize + chunks * kTagSize;
}

FileSealer::~FileSealer() { OPENSSL_cleanse(key_, sizeof key_); }

bool FileSealer::Start(const std::string& passphrase, std::string* header) {
  const std::string salt = RandomBytes(16);
  unsigned char check[16];
  if (!DeriveKey(passphrase, reinterpret_cast<const unsigned char*>(salt.data()), kCryptIterations, key_, check)) return false;
  Writer w;
  w.U8(1).U8(1).U32(kCryptIterations).U32(static_cast<uint32_t>(kCryptChunk));
  header_ = std::string(kMagic, 8) + w.Bytes() + salt + std::string(reinterpret_cast<char*>(check), 16);
  // The fields fill 50 bytes (8 + 10 + 16 + 16). Feed reads them at fixed offsets, so both must
  // change together.
  header_.resize(kCryptHeaderSize, '\0');
  *header = header_;
  return true;
}

// index_ gives each chunk its own nonce under the key, so chunks must be sealed in file order.
bool FileSealer::SealChunk(const std::string& plain, bool last, std::string* out) {
  return Seal(key_, kZeroSalt, index_++, Aad(header_, last), plain.data(), plain.size(), out);
}

FileOpener::~FileOpener() { OPENSSL_cleanse(key_, sizeof key_); }

FileOpener::Result FileOpener::Feed(const std::string& passphrase, const char* data, size_t length, std::string* out) {
  if (failed_) return kDamaged;
  if (taken_ + length > stored_) return failed_ = true, kDamaged;
  taken_ += length;
  pending_.append(data, length);
  if (!keyed_) {
    if (pending_.size() < kCryptHeaderSize) return taken_ == stored_ ? (failed_ = true, kDamaged) : kNeedMore;
    header_ = pending_.substr(0, kCryptHeaderSize);
    pending_.erase(0, kCryptHeaderSize);
    const uint32_t iterations = U32At(header_, 10);
    chunk_ = U32At(header_, 14);
    // Checked before the key is derived, so a damaged header cannot demand endless hashing or huge
    // records.
    if (std::memcmp(header_.data(), kMagic, 8) != 0 || header_[8] != 1 || header_[9] != 1 || iterations == 0 ||
        iterations > 10000000 || chunk_ == 0 || chunk_ > (16u << 20))
      return failed_ = true, kDamaged;
    unsigned char check[16];
    if (!DeriveKey(passphrase, reinterpret_cast<const unsigned char*>(header_.data()) + 18, iterations, key_, check))
      return failed_ = true, kDamaged;
    const bool right = CRYPTO_memcmp(check, header_.data() + 34, 16) == 0;
    OPENSSL_cleanse(check, sizeof check);
    if (!right) return failed_ = true, kBadPassphrase;
    keyed_ = true;
  }
  return OpenChunks(taken_ == stored_, out);
}

// With 65536-byte chunks, exactly 65552 pending bytes still wait: whether they are the last chunk
// shows only when more arrives or the file ends. Text reaches out before the end is proven, so
// callers hold it back until kOk.
FileOpener::Result FileOpener::OpenChunks(bool atEnd, std::string* out) {
  const size_t record = chunk_ + kTagSize;
  std::string plain;
  // A whole record is the last one only when the file ends with it.
  while (pending_.size() > record || (atEnd && !pending_.empty() && !done_)) {
    const size_t take = std::min(record, pending_.size());
    const bool last = atEnd && take == pending_.size();
    if (!Open(key_, kZeroSalt, index_++, Aad(header_, last), pending_.data(), take, &plain)) return failed_ = true, kDamaged;
    out->append(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    pending_.erase(0, take);
    if (last) done_ = true;
  }
  return atEnd ? (done_ ? kOk : (failed_ = true, kDamaged)) : kNeedMore;
}

// After a wrong passphrase this says kDamaged; only the Feed that found it returns kBadPassphrase.
FileOpener::Result FileOpener::Finish() const { return failed_ ? kDamaged : done_ ? kOk : kDamaged; }

}  // namespace oxtpwire
