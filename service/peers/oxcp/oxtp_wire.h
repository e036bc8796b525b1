#pragma once
// The connection between oxcp and the service's OXTP endpoint. A TCP connection carries control and
// authentication as frames of [type: 1 byte][length: 4 bytes, big-endian][payload]; file data goes
// over a stream of the reliable-UDP engine on the endpoint's UDP port (see data_link.h), because a
// single TCP connection falls far below the line rate on long, lossy links.
//
//   service → oxcp  HELLO   version u32, nonce (32 random bytes), the service's ephemeral X25519 key
//   oxcp → service  AUTH    user, proof, client nonce (32 bytes), encrypt u8, method u8 (0 password,
//                           1 key), oxcp's ephemeral X25519 key [, method 1: an Ed25519 signature over
//                           the transcript]. Password: proof = HMAC-SHA256(password, "client" ||
//                           transcript || shared), shared being the X25519 secret of the two ephemeral
//                           keys; the password never travels, and without the shared secret a recorded
//                           handshake gives nothing to test a guess against.
//   service → oxcp  OK bind token (16 bytes), proof (password: HMAC(password, "service" || transcript ||
//                   shared); key: empty), so that oxcp knows it speaks to a holder of the password.
//                   | ERR (code u32, text), and the service closes the connection.
// The session keys come from the shared secret alone in every mode: whoever learns the password later
// deciphers nothing recorded. From OK on, an enciphered session sends every frame sealed (SEALED,
// ControlChannel): its type and payload travel as one AES-128-GCM message, so no path, size or time is
// seen. oxcp then opens the UDP stream and binds it with the token.
//   oxcp → service  STAT path                      → OK kind u8 (0 none, 1 file, 2 folder), size u64, mtime i64
//                   DIGEST path, length u64        → OK SHA-256 of the file's first length bytes
//                   LIST path                      → OK count u32, then per entry: relative path ("/"), kind, size, mtime
//                   MKDIR path                     → OK
//                   REMOVE path                    → OK (a file, or an empty folder)
//                   PUT path, offset u64, mtime i64, create-parents u8, inline u8 [, write block u32,
//                       owner flags u8 (1 uid, 2 gid), uid u32, gid u32 [, data follows u8]] → OK, then
//                       DATA* END(total u64) on the UDP stream (inline: on TCP) → OK size (TCP). With
//                       "data follows" (inline only) DATA and END come at once behind the PUT; a
//                       refused PUT's ERR then comes after its END has been read, and is the only answer.
//                   GET path, offset u64, inline u8, end u64 (0: the file's end) [, read block u32]
//                       → OK size u64 (where it ends), then DATA* END on the UDP stream (inline: TCP)
//                   LOGDIR path                    → OK: the endpoint logs this session's files in
//                                                    oxtp-endpoint.log there (-R), inside the storage
// STAT answers and LIST entries end in the owner's uid u32 and gid u32. Kind 3 is a special file (a
// device, pipe or socket): listed so that oxcp can skip or refuse it, never read or written.
// A file of up to kInlineMax bytes goes inline: a UDP stream costs the engine's start (the transport
// calibrates its clock for 100 ms when its library loads) and a round trip, far more than such a file
// takes, and a session of small files then never opens one.
// Remote paths are the service's own ("1000/1234/proj\\a", either separator), always inside the
// account's storage; error codes are those of the management messages (MgmtError).
#include <cstdint>
#include <string>
#include <vector>

namespace oxtpwire {

enum FrameType : uint8_t {
  kHello = 1, kAuth = 2, kOk = 3, kErr = 4, kSealed = 5,
  kStat = 10, kDigest = 11, kList = 12, kMkdir = 13, kPut = 14, kGet = 15, kRemove = 16, kLogDir = 17,
  kData = 20, kEnd = 21,
  // UDP stream only
  kBind = 30, kBound = 31, kRate = 32, kAck = 33, kProbe = 34, kProbeAck = 35
};

constexpr uint32_t kVersion = 2;
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr size_t kNonceSize = 32;
constexpr size_t kTokenSize = 16;
constexpr uint64_t kInlineMax = 256 * 1024;
// The most file data one DATA message on the UDP stream carries. Each message costs both ends a few
// hand-offs between threads and the receiver an acknowledgement back, and on a fast path those weigh
// more than the bytes: at a quarter of this the sender spent a tenth more processor time per byte on
// loopback.
constexpr size_t kMaxDataChunk = 1024 * 1024;
// The file data of the next DATA message at a rate (kilobits per second): about 50 ms of it, so that
// a pause or a new rate acts soon, from 4 KiB up to kMaxDataChunk; a read block (-g) that is set
// decides instead, up to kMaxDataChunk.
size_t DataChunk(uint64_t kbps, uint64_t readBlock);
constexpr uint32_t kMaxListEntries = 200000;

enum EntryKind : uint8_t { kNone = 0, kFile = 1, kFolder = 2, kSpecial = 3 };

class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Writer& Str(const std::string& s);
  const std::string& Bytes() const { return buf_; }

 private:
  std::string buf_;
};

// Reads a payload; every read past its end fails and leaves ok() false.
class Reader {
 public:
  explicit Reader(const std::string& payload) : p_(payload) {}
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  int64_t I64() { return static_cast<int64_t>(U64()); }
  std::string Str();
  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ == p_.size(); }

 private:
  bool Take(size_t n);
  const std::string& p_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

bool SendFrame(int sock, uint8_t type, const std::string& payload);
bool RecvFrame(int sock, Frame* frame);
bool SendErr(int sock, uint32_t code, const std::string& text);
// The control connection has ended (the peer gone), or, during a data phase, when nothing else may
// arrive on it, holds an unexpected word. Never blocks.
bool ControlGone(int sock);

bool EqualConstantTime(const std::string& a, const std::string& b);
std::string RandomBytes(size_t n);

// ---- sign-in ----
// What both ends have seen of a handshake: the nonces, the user, both ephemeral keys and the mode. Key
// sign-in signs it, so the signature is good for this session only.
std::string Transcript(const std::string& serverNonce, const std::string& clientNonce, const std::string& user,
                       const std::string& serverEphemeral, const std::string& clientEphemeral, bool encrypt,
                       uint8_t method);
// HMAC-SHA256(password, role || transcript || shared): role "client" or "service".
std::string PasswordProof(const std::string& password, const char* role, const std::string& transcript,
                          const std::string& shared);
// Signs with the Ed25519 private key in the PEM file at path; false when it cannot be read or is no Ed25519 key.
bool SignWithKeyFile(const std::string& path, const std::string& text, std::string* signature);
bool VerifySignature(const std::string& publicPem, const std::string& text, const std::string& signature);
// An ephemeral X25519 key pair; Shared derives the common secret with the peer's public key.
class Ephemeral {
 public:
  Ephemeral();
  ~Ephemeral();
  Ephemeral(const Ephemeral&) = delete;
  Ephemeral& operator=(const Ephemeral&) = delete;
  bool ok() const { return key_ != nullptr; }
  const std::string& Public() const { return public_; }
  bool Shared(const std::string& peerPublic, std::string* secret) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::string public_;
};

// Keys of one session's data stream, one per direction. They come from the handshake's shared secret
// through HKDF with both sides' nonces, so that a replayed session or a stream from another session
// cannot be opened.
struct SessionKeys {
  unsigned char toService[16];
  unsigned char toClient[16];
  unsigned char saltToService[4];
  unsigned char saltToClient[4];
};
bool DeriveSessionKeys(const std::string& secret, const std::string& serverNonce, const std::string& clientNonce,
                       const std::string& user, SessionKeys* keys);
void WipeKeys(SessionKeys* keys);

// AES-128-GCM of one message under a 96-bit nonce of salt || seq; the tag (16 bytes) follows the text.
// aad is authenticated with it. Open fails on any change of text, tag, aad or seq.
constexpr size_t kTagSize = 16;
bool Seal(const unsigned char key[16], const unsigned char salt[4], uint64_t seq, const std::string& aad,
          const char* text, size_t length, std::string* out);
bool Open(const unsigned char key[16], const unsigned char salt[4], uint64_t seq, const std::string& aad,
          const char* sealed, size_t length, std::string* out);

// AES-128-GCM under one key and nonce salt, its key schedule made once: the data stream's messages each
// set only their nonce (salt || seq). Sealing appends the text and its tag to what the output already
// holds (a header), in one pass.
class GcmKey {
 public:
  GcmKey(const unsigned char key[16], const unsigned char salt[4]);
  ~GcmKey();
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;
  bool SealAppend(uint64_t seq, const char* aad, size_t aadLen, const char* text, size_t length, std::string* out);
  // Writes the sealed text and its tag (length + kTagSize bytes) at out, which may be text itself.
  bool SealTo(uint64_t seq, const char* aad, size_t aadLen, const char* text, size_t length, char* out);
  bool Open(uint64_t seq, const char* aad, size_t aadLen, const char* sealed, size_t length, std::string* out);

 private:
  void* seal_ = nullptr;  // EVP_CIPHER_CTX
  void* open_ = nullptr;
  unsigned char salt_[4] = {};
};

// The keys of the control connection after the handshake: apart from the stream's, so that no nonce is
// used twice under one key.
bool DeriveControlKeys(const std::string& secret, const std::string& serverNonce, const std::string& clientNonce,
                       const std::string& user, SessionKeys* keys);

// Seals or opens one direction's inline frames in order: the frame type and a running count are
// authenticated with each, so a changed, replayed or dropped frame fails to open. Without a key
// (the session is in the clear) it passes payloads through.
class ChannelSeal {
 public:
  ChannelSeal() = default;
  ChannelSeal(const unsigned char key[16], const unsigned char salt[4]);
  ~ChannelSeal();
  bool SealFrame(uint8_t type, const std::string& body, std::string* out);
  bool OpenFrame(uint8_t type, const std::string& payload, std::string* out);

 private:
  bool keyed_ = false;
  unsigned char key_[16] = {};
  unsigned char salt_[4] = {};
  uint64_t seq_ = 0;
};

// The control connection after the handshake. Enciphered, every frame goes as SEALED with its type
// inside, each direction under its own key and in order; in the clear (-T) frames go as they are.
class ControlChannel {
 public:
  ControlChannel() = default;
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  // keys null: the session is in the clear. client: this end is oxcp.
  void Start(int sock, const SessionKeys* keys, bool client);
  int sock() const { return sock_; }
  bool Send(uint8_t type, const std::string& payload);
  bool SendErr(uint32_t code, const std::string& text);
  // False when the connection ends or a frame fails to open (then Forged()).
  bool Recv(Frame* frame);
  // Opens a frame already read from the connection.
  bool Open(const Frame& raw, Frame* frame);
  bool Forged() const { return forged_; }

 private:
  int sock_ = -1;
  bool keyed_ = false;
  bool forged_ = false;
  ChannelSeal out_, in_;
};

// What oxcp signs in with.
struct SignInRequest {
  std::string user;
  std::string password;  // password sign-in
  std::string keyFile;   // key sign-in (-i): the Ed25519 private key in PEM; the password is unused then
  bool encrypt = true;
};

struct SignInResult {
  std::string token;
  SessionKeys dataKeys{};  // the UDP stream's (enciphered sessions)
  uint32_t code = 0;       // why it failed (a management error code) ...
  std::string text;        // ... and in words
};

// The client's side of the handshake on a connected socket; on success the channel is started, the
// stream's keys and the bind token are in *result.
bool ClientSignIn(int sock, const SignInRequest& request, ControlChannel* channel, SignInResult* result);

// Writes a file's data at its own offsets in blocks of a given size (-G): what arrives in pieces of
// any size is gathered until a block is full. Block 0 writes every piece as it comes.
constexpr uint32_t kMaxBlock = 16u << 20;  // a larger block size is taken as this
class BlockWriter {
 public:
  BlockWriter(int fd, uint64_t offset, uint32_t block) : fd_(fd), pos_(offset), block_(block) {}
  // False (errno set) when a write fails.
  bool Write(const char* data, size_t length);
  bool Flush();

 private:
  bool WriteOut(const char* data, size_t length);
  int fd_;
  uint64_t pos_;  // where the gathered bytes begin
  uint32_t block_;
  std::string pending_;
};

// Opens a regular file for reading without blocking on a special one (a pipe without a writer);
// -1 when it cannot be opened or is no regular file (errno EINVAL).
int OpenRegularForReading(const std::string& path, bool noFollow = false);

// SHA-256 of a file's first length bytes; false when the file is shorter or unreadable.
bool FileDigest(const std::string& path, uint64_t length, std::string* digest);
std::string Hex(const std::string& bytes);

}  // namespace oxtpwire
