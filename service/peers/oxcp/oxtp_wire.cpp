/*
 * Defines how the two ends talk: big-endian fields, frames of a type, a length and a payload, a
 * sign-in with a fresh X25519 exchange, and AES-128-GCM sealing under keys derived from it.
 * ClientSignIn reads the service's hello, proves the password or signs with a key file, and starts
 * the ControlChannel that carries later frames. Each direction has its own key and its own frame
 * counter, so both ends must seal and open in the same order. File digests, block-sized disk
 * writes and guarded opening of files stand beside the protocol.
 */
#include "service/peers/oxcp/oxtp_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "outside/orvixutil/orvix_util.h"
#include "oxtp/mgmt_message.h"

namespace oxtpwire {

Writer& Writer::U8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

// Most significant byte first, whatever the machine's own order: 0x01020304 goes out as 01 02 03
// 04. Reader::U32 relies on this.
Writer& Writer::U32(uint32_t v) {
  for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}

// The length goes first and no terminator follows, so nonces and digests with zero bytes pass
// unchanged. "ab" becomes 00 00 00 02 61 62.
Writer& Writer::Str(const std::string& s) {
  U32(static_cast<uint32_t>(s.size()));
  buf_ += s;
  return *this;
}

// A failure sticks: after one short read each later read yields 0 or an empty string, so a caller
// can read a whole message and test ok() once at the end. The subtraction cannot wrap, because
// pos_ never passes the end of the payload.
bool Reader::Take(size_t n) {
  if (!ok_ || p_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Reader::U8() {
  if (!Take(1)) return 0;
  return static_cast<uint8_t>(p_[pos_++]);
}

uint32_t Reader::U32() {
  if (!Take(4)) return 0;
  uint32_t v = 0;
  // The cast keeps a byte such as 0x80 from being sign-extended, where char is signed, and setting
  // all the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p_[pos_++]);
  return v;
}

uint64_t Reader::U64() {
  if (!Take(8)) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p_[pos_++]);
  return v;
}

std::string Reader::Str() {
  const uint32_t n = U32();
  // If the length itself was cut short, n is 0, but Take still fails because ok_ is already false.
  // Only ok() tells that case from a string that is really empty.
  if (!Take(n)) return std::string();
  std::string s = p_.substr(pos_, n);
  pos_ += n;
  return s;
}

// Without a read block, a chunk is a twentieth of a second at the given rate: 10000 kbit/s gives
// 62500 bytes before the upper cap, and 500 kbit/s gives 3125, raised to 4096. A given read block
// is only capped, never raised.
size_t DataChunk(uint64_t kbps, uint64_t readBlock) {
  constexpr uint64_t kMinDataChunk = 4 * 1024;
  if (readBlock) return static_cast<size_t>(std::min<uint64_t>(readBlock, kMaxDataChunk));
  return static_cast<size_t>(std::clamp<uint64_t>(kbps * 1000 / 8 / 20, kMinDataChunk, kMaxDataChunk));
}

bool SendFrame(int sock, uint8_t type, const std::string& payload) {
  // Refused before anything is written, so the peer still stands at a frame boundary.
  if (payload.size() > kMaxPayload) return false;
  // One write: a header sent apart would wait for the peer's delayed acknowledgement (Nagle), 40 ms
  // on every request.
  std::string frame;
  frame.reserve(5 + payload.size());
  frame.push_back(static_cast<char>(type));
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += payload;
  return orvix::SendAll(sock, frame.data(), frame.size());
}

// After false, part of a frame may have been consumed and the next read would not start at a
// header, so the connection is of no further use.
bool RecvFrame(int sock, Frame* frame) {
  unsigned char head[5];
  if (!orvix::RecvAll(sock, head, sizeof head)) return false;
  // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  const uint32_t n = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
  // Checked before the resize, so that a length sent by the peer cannot demand more memory than
  // kMaxPayload.
  if (n > kMaxPayload) return false;
  frame->type = head[0];
  frame->payload.resize(n);
  return n == 0 || orvix::RecvAll(sock, frame->payload.data(), n);
}

// Asks without waiting and without taking anything: MSG_PEEK leaves the byte for the next
// RecvFrame. A read of 0 is the peer's close. Unread data counts as still connected, even when a
// close follows behind it.
bool ControlGone(int sock) {
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool SendErr(int sock, uint32_t code, const std::string& text) {
  return SendFrame(sock, kErr, Writer().U32(code).Str(text).Bytes());
}

// The time taken does not show how many leading bytes of a proof were right. Only a difference in
// length returns early.
bool EqualConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  // Ends the process instead of returning bytes that could be predicted, since nonces are made
  // from them.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) std::abort();
  return s;
}

namespace {

bool Hkdf(const std::string& secret, const std::string& salt, const std::string& info, unsigned char* out, size_t n) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  size_t len = n;
  // The chain stops at the first call that fails. A context starts in extract-and-expand mode, so
  // secret and salt are condensed first and then stretched to n bytes; info separates keys made
  // for different uses.
  const bool ok =
      EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size())) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size())) > 0 &&
      EVP_PKEY_derive(ctx, out, &len) > 0 && len == n;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// GCM takes a 12-byte nonce: here 4 bytes of salt and the 8-byte sequence number, so 258 ends in
// 01 02. The salt is fixed for a key, so the number alone must differ for each message; one nonce
// used twice under a key breaks GCM's secrecy and its tags.
std::string Nonce12(const unsigned char salt[4], uint64_t seq) {
  std::string iv(reinterpret_cast<const char*>(salt), 4);
  for (int i = 7; i >= 0; --i) iv.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  return iv;
}

}  // namespace

// Sets both contexts or neither. A failed setup shows only later, when SealTo and Open return
// false. Freeing a null context is allowed.
GcmKey::GcmKey(const unsigned char key[16], const unsigned char salt[4]) {
  std::memcpy(salt_, salt, 4);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  // The key's schedule is made once here; each message then sets only its nonce.
  if (seal && open && EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1 &&
      EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1) {
    seal_ = seal;
    open_ = open;
  } else {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
}

GcmKey::~GcmKey() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(seal_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(open_));
  OPENSSL_cleanse(salt_, sizeof salt_);
}

// Writes the sealed text and then the tag, so out needs room for length + kTagSize bytes. The
// context is changed by each call, so two threads must not seal with one object at the same time.
bool GcmKey::SealTo(uint64_t seq, const char* aad, size_t aadLen, const char* text, size_t length, char* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(seal_);
  if (!ctx) return false;
  const std::string iv = Nonce12(salt_, seq);
  auto* o = reinterpret_cast<unsigned char*>(out);
  int n = 0;
  // Null for cipher and key keeps those set in the constructor and changes only the nonce.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.data())) == 1;
  // A null output marks the bytes as associated data: covered by the tag, but not enciphered.
  if (ok && aadLen > 0)
    ok = EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad), static_cast<int>(aadLen)) == 1;
  if (ok && length > 0)
    ok = EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(text), static_cast<int>(length)) == 1;
  // The tag exists only after the final step, which itself adds no bytes in GCM.
  return ok && EVP_EncryptFinal_ex(ctx, o + length, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + length) == 1;
}

// Keeps what out already holds, such as a header, and puts text and tag after it; on failure out
// gets its old length back. The resize may move the buffer, so text must not point into *out.
bool GcmKey::SealAppend(uint64_t seq, const char* aad, size_t aadLen, const char* text, size_t length,
                        std::string* out) {
  const size_t at = out->size();
  out->resize(at + length + kTagSize);
  const bool ok = SealTo(seq, aad, aadLen, text, length, out->data() + at);
  if (!ok) out->resize(at);
  return ok;
}

// length includes the tag: a message of exactly kTagSize bytes is valid and opens to an empty
// text, a shorter one is refused. What out held before is replaced.
bool GcmKey::Open(uint64_t seq, const char* aad, size_t aadLen, const char* sealed, size_t length, std::string* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(open_);
  if (!ctx || length < kTagSize) return false;
  const size_t textLen = length - kTagSize;
  const std::string iv = Nonce12(salt_, seq);
  out->resize(textLen);
  auto* o = reinterpret_cast<unsigned char*>(out->data());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed);
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.data())) == 1;
  if (ok && aadLen > 0)
    ok = EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad), static_cast<int>(aadLen)) == 1;
  if (ok && textLen > 0) ok = EVP_DecryptUpdate(ctx, o, &n, in, static_cast<int>(textLen)) == 1;
  // The expected tag has to be set before the final step, because that step compares it. The cast
  // is there only because the control call takes a non-const pointer.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<unsigned char*>(in + textLen)) == 1 &&
       EVP_DecryptFinal_ex(ctx, o + textLen, &n) == 1;
  if (!ok) {
    // The text was deciphered into out before the tag was checked, so on a mismatch it is wiped
    // and no caller can use unauthenticated bytes.
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
  }
  return ok;
}

namespace {

// Sets up a key for this one message, which costs a key schedule per call; a GcmKey that is kept
// avoids that. Unlike SealAppend, it replaces what out held.
bool Gcm(bool seal, const unsigned char key[16], const unsigned char salt[4], uint64_t seq, const std::string& aad,
         const char* in, size_t length, std::string* out) {
  GcmKey k(key, salt);
  if (!seal) return k.Open(seq, aad.data(), aad.size(), in, length, out);
  out->clear();
  return k.SealAppend(seq, aad.data(), aad.size(), in, length, out);
}

}  // namespace

namespace {

// Both directions' keys and nonce salts of one purpose (label), from the sign-in's secret and nonces.
bool DeriveKeys(const char* label, const std::string& secret, const std::string& serverNonce,
                const std::string& clientNonce, const std::string& user, SessionKeys* keys) {
  unsigned char okm[40];
  // Splits 40 bytes into two 16-byte keys and two 4-byte salts. Both nonces enter, so each sign-in
  // gets new keys, and the label keeps the keys of one purpose apart from another's. On failure
  // *keys is left as it was.
  const bool ok = Hkdf(secret, serverNonce + clientNonce, std::string(label) + "|" + user, okm, sizeof okm);
  if (ok) {
    std::memcpy(keys->toService, okm, 16);
    std::memcpy(keys->toClient, okm + 16, 16);
    std::memcpy(keys->saltToService, okm + 32, 4);
    std::memcpy(keys->saltToClient, okm + 36, 4);
  }
  OPENSSL_cleanse(okm, sizeof okm);
  return ok;
}

}  // namespace

bool DeriveSessionKeys(const std::string& secret, const std::string& serverNonce, const std::string& clientNonce,
                       const std::string& user, SessionKeys* keys) {
  return DeriveKeys("oxtp data keys v1", secret, serverNonce, clientNonce, user, keys);
}

// A plain memset before the end of an object's life may be optimised away; OPENSSL_cleanse is not.
void WipeKeys(SessionKeys* keys) { OPENSSL_cleanse(keys, sizeof *keys); }

// Differs from DeriveSessionKeys only in the label. Data stream and control channel thus have
// separate keys and can use equal sequence numbers without repeating a nonce under one key.
bool DeriveControlKeys(const std::string& secret, const std::string& serverNonce, const std::string& clientNonce,
                       const std::string& user, SessionKeys* keys) {
  return DeriveKeys("oxtp control keys v1", secret, serverNonce, clientNonce, user, keys);
}

ChannelSeal::ChannelSeal(const unsigned char key[16], const unsigned char salt[4]) : keyed_(true) {
  std::memcpy(key_, key, 16);
  std::memcpy(salt_, salt, 4);
}

ChannelSeal::~ChannelSeal() { OPENSSL_cleanse(key_, sizeof key_); }

// The sequence number is not sent; the receiver counts along. A frame dropped, repeated or swapped
// on the way therefore fails to open. The type is associated data, so changing it makes the frame
// fail too. Without a key the body passes unchanged.
bool ChannelSeal::SealFrame(uint8_t type, const std::string& body, std::string* out) {
  if (!keyed_) return *out = body, true;
  const uint64_t seq = seq_++;
  return Seal(key_, salt_, seq, std::string(1, static_cast<char>(type)), body.data(), body.size(), out);
}

bool ChannelSeal::OpenFrame(uint8_t type, const std::string& payload, std::string* out) {
  if (!keyed_) return *out = payload, true;
  // A number is used up even when opening fails, so the two ends do not fall back into step after
  // a bad frame.
  const uint64_t seq = seq_++;
  return Open(key_, salt_, seq, std::string(1, static_cast<char>(type)), payload.data(), payload.size(), out);
}

bool Seal(const unsigned char key[16], const unsigned char salt[4], uint64_t seq, const std::string& aad,
          const char* text, size_t length, std::string* out) {
  return Gcm(true, key, salt, seq, aad, text, length, out);
}

bool Open(const unsigned char key[16], const unsigned char salt[4], uint64_t seq, const std::string& aad,
          const char* sealed, size_t length, std::string* out) {
  return Gcm(false, key, salt, seq, aad, sealed, length, out);
}

// The exact bytes that both ends prove or sign, so the order of the fields is part of the
// protocol. Length prefixes keep the boundaries fixed: "ab" and "c" do not read like "a" and "bc".
// Since the encrypt flag and the method are in it, altering them on the way spoils the proof.
std::string Transcript(const std::string& serverNonce, const std::string& clientNonce, const std::string& user,
                       const std::string& serverEphemeral, const std::string& clientEphemeral, bool encrypt,
                       uint8_t method) {
  return Writer().Str("oxtp sign-in v2").Str(serverNonce).Str(clientNonce).Str(user).Str(serverEphemeral)
      .Str(clientEphemeral).U8(encrypt ? 1 : 0).U8(method).Bytes();
}

std::string PasswordProof(const std::string& password, const char* role, const std::string& transcript,
                          const std::string& shared) {
  // The role makes the client's proof differ from the service's, so one cannot be sent back as the
  // other. The shared secret ties the proof to this one key exchange.
  std::string data = std::string(role) + '\0' + transcript + shared;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  OPENSSL_cleanse(data.data(), data.size());
  return std::string(reinterpret_cast<char*>(out), len);
}

bool SignWithKeyFile(const std::string& path, const std::string& text, std::string* signature) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return false;
  // Other key types are refused: the protocol has room for one signature form, of 64 bytes.
  bool ok = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 64;
  signature->assign(64, '\0');
  // Ed25519 hashes internally, so no digest is named and the whole text is signed in one call. len
  // goes in as the room available and comes back as the size written. On failure the content of
  // *signature has no meaning.
  ok = ok && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
       EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature->data()), &len,
                      reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool VerifySignature(const std::string& publicPem, const std::string& text, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  // The parsed key does not depend on the BIO, so this can be freed at once; freeing null is
  // allowed.
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A wrong key type, a wrong length and a wrong signature all give the same false.
  const bool ok = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 && ctx && signature.size() == 64 &&
                  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Makes a new key pair for each object, so a session's secret cannot be recomputed later from the
// password or the key file. key_ is set only once the public half has been read as well; Shared
// refuses without it.
Ephemeral::Ephemeral() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!key) return;
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != 32) {
    EVP_PKEY_free(key);
    return;
  }
  key_ = key;
  public_.assign(reinterpret_cast<char*>(pub), len);
}

Ephemeral::~Ephemeral() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool Ephemeral::Shared(const std::string& peerPublic, std::string* secret) const {
  // The size must be checked here, since the call below reads 32 bytes from the string whatever
  // its length.
  if (!key_ || peerPublic.size() != 32) return false;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(peerPublic.data()), 32);
  EVP_PKEY_CTX* ctx = peer ? EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr) : nullptr;
  size_t len = 32;
  secret->assign(32, '\0');
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret->data()), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) secret->clear();
  return ok;
}

// What one end calls out_ is in_ at the other, so client must be true at exactly one of them. Null
// keys leave the channel in the clear. The seals are replaced, so the counters begin anew and the
// keys have to be new as well.
void ControlChannel::Start(int sock, const SessionKeys* keys, bool client) {
  sock_ = sock;
  keyed_ = keys != nullptr;
  forged_ = false;
  if (keys) {
    out_ = client ? ChannelSeal(keys->toService, keys->saltToService) : ChannelSeal(keys->toClient, keys->saltToClient);
    in_ = client ? ChannelSeal(keys->toClient, keys->saltToClient) : ChannelSeal(keys->toService, keys->saltToService);
  } else {
    out_ = ChannelSeal();
    in_ = ChannelSeal();
  }
}

// Keyed, each frame shows only kSealed outside; its real type is the first byte of the sealed
// body. That byte and the tag count towards kMaxPayload. A failed send may already have used up a
// sequence number, so the channel should not be used after it.
bool ControlChannel::Send(uint8_t type, const std::string& payload) {
  if (!keyed_) return SendFrame(sock_, type, payload);
  std::string body;
  body.reserve(1 + payload.size());
  body.push_back(static_cast<char>(type));
  body += payload;
  std::string sealed;
  const bool ok = out_.SealFrame(kSealed, body, &sealed) && SendFrame(sock_, kSealed, sealed);
  OPENSSL_cleanse(body.data(), body.size());
  return ok;
}

bool ControlChannel::SendErr(uint32_t code, const std::string& text) {
  return Send(kErr, Writer().U32(code).Str(text).Bytes());
}

bool ControlChannel::Recv(Frame* frame) {
  Frame raw;
  return RecvFrame(sock_, &raw) && Open(raw, frame);
}

// Separate from Recv so that ClientSignIn can look at the raw frame first. forged_ tells a frame
// that failed authentication from a connection that merely ended. An empty body is refused because
// its first byte must be the type.
bool ControlChannel::Open(const Frame& raw, Frame* frame) {
  if (!keyed_) {
    *frame = raw;
    return true;
  }
  std::string body;
  if (raw.type != kSealed || !in_.OpenFrame(kSealed, raw.payload, &body) || body.empty()) {
    forged_ = true;
    return false;
  }
  frame->type = static_cast<uint8_t>(body[0]);
  frame->payload.assign(body, 1, std::string::npos);
  OPENSSL_cleanse(body.data(), body.size());
  return true;
}

// The steps depend on each other: the hello brings the nonce and public key that the transcript
// needs, the transcript goes into the proof, and the shared secret yields the keys before it is
// wiped. The result may be partly filled when this returns false.
bool ClientSignIn(int sock, const SignInRequest& request, ControlChannel* channel, SignInResult* result) {
  using Orvix::OxtpManager::kErrAuthFailure;
  using Orvix::OxtpManager::kErrSshConnect;
  auto fail = [&](uint32_t code, const std::string& text) {
    result->code = code;
    result->text = text;
    return false;
  };
  Frame hello;
  if (!RecvFrame(sock, &hello) || hello.type != kHello) return fail(kErrSshConnect, "no answer from the service");
  Reader r(hello.payload);
  const uint32_t version = r.U32();
  const std::string nonce = r.Str();
  const std::string serverEphemeral = r.Str();
  if (!r.ok() || version != kVersion || nonce.size() != kNonceSize)
    return fail(kErrSshConnect, "the service speaks another version");
  const bool byKey = !request.keyFile.empty();
  const uint8_t method = byKey ? 1 : 0;
  // A nonce of the client's own makes proof and keys new for each connection, even if the service
  // repeated its nonce.
  const std::string clientNonce = RandomBytes(kNonceSize);
  Ephemeral ephemeral;
  std::string shared;
  if (!ephemeral.ok() || !ephemeral.Shared(serverEphemeral, &shared)) return fail(kErrSshConnect, "no key exchange");
  const std::string transcript =
      Transcript(nonce, clientNonce, request.user, serverEphemeral, ephemeral.Public(), request.encrypt, method);
  Writer auth;
  auth.Str(request.user);
  if (byKey) {
    std::string signature;
    if (!SignWithKeyFile(request.keyFile, transcript, &signature)) {
      OPENSSL_cleanse(shared.data(), shared.size());
      return fail(kErrAuthFailure, "no Ed25519 private key in " + request.keyFile);
    }
    // The empty string holds the place of the password proof, so that the fields after it keep
    // their positions for both methods.
    auth.Str("").Str(clientNonce).U8(request.encrypt ? 1 : 0).U8(method).Str(ephemeral.Public()).Str(signature);
  } else {
    std::string proof = PasswordProof(request.password, "client", transcript, shared);
    auth.Str(proof).Str(clientNonce).U8(request.encrypt ? 1 : 0).U8(method).Str(ephemeral.Public());
    OPENSSL_cleanse(proof.data(), proof.size());
  }
  SessionKeys control{};
  // In the clear no keys are derived and dataKeys stays as the caller passed it.
  const bool derived = !request.encrypt || (DeriveSessionKeys(shared, nonce, clientNonce, request.user, &result->dataKeys) &&
                                            DeriveControlKeys(shared, nonce, clientNonce, request.user, &control));
  // Worked out now because it needs the shared secret, which the next line wipes.
  const std::string expected = byKey ? std::string() : PasswordProof(request.password, "service", transcript, shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!derived) return fail(kErrSshConnect, "cannot derive the session keys");
  // Ready before the answer comes, since that is the first sealed frame. The sign-in message
  // itself goes through SendFrame, unsealed.
  channel->Start(sock, request.encrypt ? &control : nullptr, true);
  WipeKeys(&control);
  Frame raw, answer;
  if (!SendFrame(sock, kAuth, auth.Bytes()) || !RecvFrame(sock, &raw)) return fail(kErrAuthFailure, "the service ended the sign-in");
  // A refusal comes as a plain frame. It has to be caught before Open, which on a keyed channel
  // would take it for a forged one.
  if (raw.type == kErr) {
    Reader e(raw.payload);
    const uint32_t code = e.U32();
    const std::string text = e.Str();
    // A refusal without a code, or too short to hold one, is reported as kErrAuthFailure.
    return fail(code ? code : uint32_t{kErrAuthFailure}, text);
  }
  if (!channel->Open(raw, &answer) || answer.type != kOk) return fail(kErrSshConnect, "an answer that fails authentication");
  Reader t(answer.payload);
  result->token = t.Str();
  const std::string proof = t.Str();
  if (!t.ok() || result->token.size() != kTokenSize) return fail(kErrSshConnect, "a broken answer");
  // Only a holder of the password could have made this: the connection leads to the service itself.
  if (!byKey && !EqualConstantTime(proof, expected)) return fail(kErrAuthFailure, "the service did not prove the password");
  return true;
}

// Hashes the first length bytes, not the whole file, so a file that has grown since can still
// match. One that ends earlier gives false and leaves *digest alone. A length of 0 gives the
// digest of empty input.
bool FileDigest(const std::string& path, uint64_t length, std::string* digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  uint64_t left = length;
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (n <= 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (ok) *digest = std::string(reinterpret_cast<char*>(out), len);
  return ok;
}

std::string Hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // unsigned char keeps the table index from going negative. 0x0f becomes "0f", always two digits.
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Goes on after a short write: of 10000 bytes at 4096, if the first call takes 6000, the next
// writes 4000 at 10096, and pos_ ends at 14096. On failure pos_ does not move, though some of the
// bytes may be on disk.
bool BlockWriter::WriteOut(const char* data, size_t length) {
  size_t off = 0;
  while (off < length) {
    const ssize_t n = ::pwrite(fd_, data + off, length - off, static_cast<off_t>(pos_ + off));
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so the caller would otherwise report a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  pos_ += length;
  return true;
}

// Gathers data into whole blocks. With a block of 4096, two writes of 3000 put out 4096 bytes and
// keep 1904. True may therefore mean only that the bytes are held, and an error may concern bytes
// from an earlier call. pending_ is always shorter than a block at the top of the loop, so each
// pass makes progress.
bool BlockWriter::Write(const char* data, size_t length) {
  if (block_ == 0) return WriteOut(data, length);
  while (length > 0) {
    const size_t take = std::min<size_t>(length, block_ - pending_.size());
    pending_.append(data, take);
    data += take;
    length -= take;
    if (pending_.size() == block_) {
      if (!WriteOut(pending_.data(), pending_.size())) return false;
      pending_.clear();
    }
  }
  return true;
}

// Needed after the last Write, or a final part shorter than a block never reaches the file. The
// held bytes are dropped even if writing them fails, so a second call does not try them again.
bool BlockWriter::Flush() {
  if (pending_.empty()) return true;
  const bool ok = WriteOut(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

int OpenRegularForReading(const std::string& path, bool noFollow) {
  // Non-blocking, so that a pipe without a writer cannot hold the open; a regular file ignores it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat st{};
  // Tests the open descriptor and not the path, so the file tested is the one returned even if the
  // path is replaced meanwhile. Folders also open for reading and are turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which could change errno itself.
    errno = EINVAL;
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

}  // namespace oxtpwire
