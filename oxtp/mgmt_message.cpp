/*
 * Converts between the wire text of a management message (a version line, "Name: value" lines, a
 * closing empty line) and a MgmtMessage record. The lenient path pulls bytes from a socket or a
 * memory text through ByteSource, gathers them in CollectLines and interprets them in ParseLines;
 * StrictParse works on a text already in memory and rejects much that the lenient path skips.
 * Output is built by as_mgmt_write_msg_buf, which MgmtSend uses before sending. Readers and writer
 * share the name tables, whose order must match the enums. Parsing keeps no state between calls:
 * record and read position belong to the caller.
 */
#include "oxtp/mgmt_message.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/orvixutil/orvix_util.h"

namespace Orvix::OxtpManager {
namespace {

// The index is the command number. "NOTIFICATION" stands at 12 and 15, so both numbers are written
// as the same word, while a search by name stops at 12.
const char* const kCommandNames[kMgmtCommandCount] = {
    "NOP",  "START", "QUERY",     "QUERYRSP", "STATS",        "STOP", "ERROR", "CANCEL",
    "DONE", "RATE",  "FILEERROR", "SESSION",  "NOTIFICATION", "INIT", "VLINK", "NOTIFICATION"};

// Indexed by MgmtField, so a new name goes in at the position of its enumerator. Too few names
// would still compile and leave null pointers, which FieldOf would hand to strlen.
const char* const kFieldNames[kMgmtFieldCount] = {
    "Type", "File", "Size", "Written", "Bytescont", "Rate", "Loss", "Query", "Code", "Password", "Progress",
    "Remaining", "Elapsed", "RexInfo", "BlockInfo", "DiskInfo", "RateInfo", "MinRate", "Description",
    "Elapsedusec", "ServiceLevel", "SessionId", "User", "Host", "Encryption", "Adaptive", "Direction",
    "Remote", "Port", "UserStr", "CommandId", "StartByte", "EndByte", "Token", "Cookie", "QueryResponse",
    "Source", "Destination", "BWMeasurement", "BWInfo", "PMTU", "TransferBytes", "FileBytes", "Operation",
    "Delay", "PreTransferFiles", "PreTransferDirs", "PreTransferSpecial", "PreTransferFailed",
    "PartialPreTransferBytes", "PreTransferBytes", "Priority", "Transport", "VlinkID", "VlinkOn",
    "VlinkCapIn", "VlinkCapOut", "ManifestFile", "ArgScansAttempted", "ArgScansCompleted",
    "PathScansAttempted", "PathScansFailed", "PathScansIrregular", "PathScansExcluded", "DirScansCompleted",
    "FileScansCompleted", "DirCreatesAttempted", "DirCreatesFailed", "DirCreatesPassed",
    "TransfersAttempted", "TransfersFailed", "TransfersPassed", "TransfersSkipped", "FallbackProtocol",
    "RetryTimeout", "PreTransferExcluded", "XferId", "XferRetry", "Tags", "OxtpFileArgIndex", "OxtpFileID",
    "RateCap", "MinRateCap", "PolicyCap", "PriorityCap", "RateLock", "MinRateLock", "PolicyLock",
    "FileChecksum"};

// The index is the error code. The reserved entries fill 9, 10, 29, 30 and 38, which have no
// enumerator, and keep the later texts in place.
const char* const kErrorTexts[kErrLast + 1] = {
    "No error",
    "OXTP error",
    "OXCP error",
    "Ambiguous target",
    "No such file or directory",
    "Insufficient permissions",
    "Target must be a directory",
    "Expected regular file",
    "Incorrect usage of Orvix cp command",
    "Reserved error 9",
    "Reserved error 10",
    "Internal error",
    "Error establishing SSH connection (check SSH port and firewall)",
    "Timeout establishing SSH connection (check SSH port and firewall)",
    "Error establishing UDP connection (check UDP port and firewall)",
    "Timeout establishing UDP connection (check UDP port and firewall)",
    "Connection lost",
    "Network failure (receiver can't send feedback)",
    "Network failure (receiver can't receive UDP data)",
    "Authentication failure",
    "Nothing to transfer",
    "Not a regular file",
    "File table overflow",
    "Too many files open",
    "File too big for filesystem",
    "No space left on disk",
    "Read only filesystem",
    "One or more files failed",
    "Cancelled by user",
    "Reserved error 29",
    "Reserved error 30",
    "Unable to set up socket",
    "Out of memory",
    "Unable to spawn thread",
    "Unauthorized",
    "Disk read error",
    "Disk write error",
    "Authorization failure",
    "Reserved error 38",
    "Peer aborted session",
    "Data transfer stalled, timed out",
    "File location is outside 'docroot' hierarchy",
    "File or directory already exists",
    "Cannot collect details about file or directory",
    "UDP session initiation fatal error",
    "Bandwidth measurement fatal error",
    "Virtual link error",
    "Error establishing HTTP connection (check HTTP port and firewall)",
    "File encryption/decryption error, e.g. corrupt file",
    "File decryption error, bad passphrase",
    "Invalid configuration"};

// Lengths are compared first, so the name may point into a longer text without a terminator, and
// "Rate" does not match "RateInfo". Case matters.
int FieldOf(const char* name, size_t len) {
  for (int i = 0; i < kMgmtFieldCount; ++i)
    if (std::strlen(kFieldNames[i]) == len && std::memcmp(kFieldNames[i], name, len) == 0) return i;
  return -1;
}

void ClearRecord(MgmtMessage* msg) {
  msg->version = 0;
  msg->command = 0;
  // Clearing the first byte is enough for Has and for C string readers; the other bytes of a field
  // keep their old content, so nothing may read past the terminator.
  for (auto& f : msg->fields) f[0] = '\0';
}

// A byte source for the lenient reader: the socket, one byte per receive, or a text in memory.
struct ByteSource {
  int sock = -1;
  const char* text = nullptr;
  size_t length = 0;
  // Owned by the caller and advanced as bytes are taken, so that a later call can go on behind the
  // message just read.
  size_t* pos = nullptr;
  // 1 a byte, 0 end of text (memory) or peer closed (socket), -1 receive error.
  int Next(char* c) {
    if (text) {
      if (*pos >= length) return 0;
      *c = text[(*pos)++];
      return 1;
    }
    // Receiving single bytes leaves whatever follows the closing empty line in the socket for the
    // next read. A larger receive would need a buffer that outlives the call.
    const ssize_t n = orvix::Recv(sock, c, 1);
    if (n == 1) return 1;
    return n == 0 ? 0 : -1;
  }
};

// Collects one message's lines. 0 ok; -1, -2, -3 as the reader's results.
int CollectLines(ByteSource& src, std::vector<std::string>* lines) {
  lines->clear();
  std::string line;
  // Counts the bytes kept, line feeds included and carriage returns not.
  size_t stored = 0;
  // Starts false, so a line feed at the very beginning is stored as an empty line instead of
  // ending the message. A second one then ends it with a single empty line, which ParseLines
  // reports as 1.
  bool prevLf = false;
  bool any = false;
  for (;;) {
    char c;
    const int r = src.Next(&c);
    if (r < 0) {
      orvix::LogError("OXTP management: error reading message (%u)", static_cast<unsigned>(errno));
      return -1;
    }
    if (r == 0) {
      if (src.text) {
        if (!any) {
          orvix::LogError("Protocol mismatch: empty message");
          return -3;
        }
        // In memory the end of the text may replace the closing empty line: "OXTPMGR 2\nType:
        // STOP" gives two lines. After a line feed there is no unfinished line left to add.
        if (!line.empty() || !prevLf) lines->push_back(line);
        return 0;
      }
      // A peer that closes in the middle of a message gives the same result as one that closes
      // between messages; the lines gathered so far are not parsed.
      return -2;
    }
    any = true;
    if (c == '\r') continue;
    if (c == '\n') {
      if (prevLf) return 0;
      lines->push_back(line);
      line.clear();
      prevLf = true;
      ++stored;
    } else {
      line.push_back(c);
      prevLf = false;
      ++stored;
    }
    // A message may store 10240 bytes; the 10241st rejects it. The line feed of the closing empty
    // line returns earlier and is not counted.
    if (stored >= kMgmtMaxMessage + 1) {
      orvix::LogError("MGMT Message too long.  Rejecting");
      return -3;
    }
  }
}

// Applies the lines of one message to the record. 0 a message; 1 an empty message to skip; -3 an error.
int ParseLines(const std::vector<std::string>& lines, MgmtMessage* msg) {
  size_t i = 0;
  bool header = false;
  // Looks for the version line and passes over lines that are not one. If none is found, no line
  // is left for the fields, Type stays empty and the command check below rejects the message.
  for (; i < lines.size() && !header; ++i) {
    const std::string& l = lines[i];
    if (l.empty()) {
      orvix::LogError("Protocol mismatch: empty message");
      if (lines.size() == 1) return 1;
      continue;
    }
    const auto blank = l.find(' ');
    if (blank != std::string::npos) {
      const std::string word = l.substr(0, blank);
      const std::string rest = l.substr(blank + 1);
      if (word == "OXTPMGR") {
        orvix::LogDebug(2, "Version: %s", rest.c_str());
        // Text that is not a number gives 0 and so version 2. The value is cut to 16 bits, so
        // 65536 also becomes 0 and ends as 2.
        const uint16_t v = static_cast<uint16_t>(std::strtoul(rest.c_str(), nullptr, 10));
        if (v == 0) {
          orvix::LogError("Invalid version: %s; Defaulting to 2.", rest.c_str());
          msg->version = 2;
        } else {
          msg->version = v;
        }
        header = true;
      } else {
        orvix::LogError("Protocol mismatch: %s != %s.  Checking next line", word.c_str(), "OXTPMGR");
      }
    } else if (l == "OXTPMGR") {
      orvix::LogError("Protocol mismatch: No version.  Defaulting to 2");
      msg->version = 2;
      header = true;
    } else {
      orvix::LogError("Protocol mismatch: No version header.  Checking next line");
    }
  }
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const auto colon = l.find(':');
    // A line without a colon ends the fields; the lines after it are ignored without an error.
    if (colon == std::string::npos) break;
    size_t v = colon + 1;
    // One blank is removed if present, so "Size: 5" and "Size:5" both store "5". Further blanks
    // stay in the value.
    if (v < l.size() && l[v] == ' ') {
      ++v;
    } else {
      orvix::LogError("Expected space after ':', instead of %c", v < l.size() ? l[v] : ' ');
    }
    const std::string name = l.substr(0, colon);
    const int field = FieldOf(name.data(), name.size());
    if (field < 0) {
      orvix::LogDebug(2, "Unknown field name: %s", name.c_str());
      // An unknown name costs only its own line here, whereas StrictParse refuses the whole
      // message.
      continue;
    }
    orvix::LogDebug(2, "Field name: %s", name.c_str());
    const size_t len = l.size() - v;
    // A value may have 4095 bytes, which leaves one for the terminator.
    if (len >= static_cast<size_t>(kMgmtFieldSize)) {
      orvix::LogError("MGMT Message field too long.  Rejecting message");
      return -3;
    }
    // When a name is repeated, the last value wins.
    std::memcpy(msg->fields[field], l.data() + v, len);
    msg->fields[field][len] = '\0';
  }
  // MgmtCommandOf gives 0 both for "NOP" and for no match, so this reader accepts neither.
  const int32_t cmd = MgmtCommandOf(msg->fields[kFType]);
  if (cmd == 0) {
    orvix::LogError("Unrecognized command %s", msg->fields[kFType]);
    return -3;
  }
  msg->command = cmd;
  return 0;
}

int ReadFrom(ByteSource& src, MgmtMessage* msg) {
  std::vector<std::string> lines;
  for (;;) {
    // Done for every attempt, so no field of an earlier message survives into the next one.
    ClearRecord(msg);
    const int rc = CollectLines(src, &lines);
    if (rc != 0) return rc;
    const int parsed = ParseLines(lines, msg);
    if (parsed == 1) {
      if (src.text && *src.pos >= src.length) {
        orvix::LogError("Protocol mismatch: empty message");
        return -3;
      }
      continue;  // a leading empty line: start over with the next message
    }
    return parsed;
  }
}

bool HasLineBreak(const char* v) { return std::strpbrk(v, "\r\n") != nullptr; }

// The strict parse of one message in [text, end). 0 ok, 1 protocol or command error, 2 bad field line.
int StrictParse(const char* text, const char* end, MgmtMessage* msg) {
  // Leading whitespace is skipped; a text with nothing else succeeds and leaves the record
  // untouched.
  const char* p = text;
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (p == end) return 0;
  const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  const size_t firstLen = eol ? static_cast<size_t>(eol - p) : static_cast<size_t>(end - p);
  // The version line must be exactly "OXTPMGR 2", with at most one carriage return before the line
  // feed. Other versions, which the lenient reader takes, are refused.
  const bool header = end - p >= 14 && eol &&
                      ((firstLen == 9 && std::memcmp(p, "OXTPMGR 2", 9) == 0) ||
                       (firstLen == 10 && std::memcmp(p, "OXTPMGR 2\r", 10) == 0));
  if (!header) {
    orvix::LogError("management command error, unknown protocol %.*s", static_cast<int>(firstLen), p);
    return 1;
  }
  // ClearRecord zeroes the version, so the caller's value is carried across it. The parsed text
  // does not set it, and the caller must have done so beforehand.
  const uint16_t version = msg->version;
  ClearRecord(msg);
  msg->version = version;
  p = eol + 1;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const size_t avail = static_cast<size_t>(end - p);
    // Each line needs its line feed, even the last; the closing empty line itself may be absent.
    if (!nl) {
      orvix::LogError("management argument error, bad argument spec %.*s", static_cast<int>(std::min<size_t>(avail, 40)), p);
      return 2;
    }
    size_t len = static_cast<size_t>(nl - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    if (len == 0) break;  // the empty line ends the message
    const char* sep = nullptr;
    // The first colon followed by a blank separates name and value, so "File: a: b" gives the
    // value "a: b". A colon without the blank does not count.
    for (size_t k = 0; k + 1 < len; ++k)
      if (p[k] == ':' && p[k + 1] == ' ') {
        sep = p + k;
        break;
      }
    if (!sep || len - static_cast<size_t>(sep - p) - 2 >= static_cast<size_t>(kMgmtFieldSize)) {
      orvix::LogError("management argument error, bad argument spec %.*s", static_cast<int>(std::min<size_t>(len, 40)), p);
      return 2;
    }
    const int field = FieldOf(p, static_cast<size_t>(sep - p));
    if (field < 0) {
      orvix::LogError("management command error, unknown argument name %.*s", static_cast<int>(sep - p), p);
      return 1;
    }
    const size_t vlen = len - static_cast<size_t>(sep - p) - 2;
    std::memcpy(msg->fields[field], sep + 2, vlen);
    msg->fields[field][vlen] = '\0';
    p = nl + 1;
  }
  if (!msg->Has(kFType)) {
    orvix::LogError("management command error, no \"Type:\" line");
    return 1;
  }
  // Searches the table itself because MgmtCommandOf could not tell "NOP", which is valid here,
  // from an unknown name.
  for (int c = 0; c < kMgmtCommandCount; ++c)
    if (std::strcmp(kCommandNames[c], msg->fields[kFType]) == 0) {
      msg->command = c;
      return 0;
    }
  orvix::LogError("management command error, unknown command %s", msg->fields[kFType]);
  return 1;
}

}  // namespace

bool MgmtMessage::Set(int field, const char* value) {
  const size_t len = std::strlen(value);
  if (len >= static_cast<size_t>(kMgmtFieldSize)) {
    fields[field][0] = '\0';
    return false;
  }
  std::memcpy(fields[field], value, len + 1);
  return true;
}

uint64_t MgmtMessage::GetU64(int field) const {
  const char* v = fields[field];
  // strtoull would accept blanks and a sign, turning "-1" into the largest 64-bit number; the
  // digit test makes that 0. "12ab" still gives 12, and a number too large gives the maximum.
  if (!std::isdigit(static_cast<unsigned char>(v[0]))) return 0;
  return std::strtoull(v, nullptr, 10);
}

std::unique_ptr<MgmtMessage> NewMgmtMessage() {
  auto msg = std::make_unique<MgmtMessage>();
  as_mgmt_init_args(msg.get());
  return msg;
}

int32_t MgmtCommandOf(const char* name) {
  for (int c = 0; c < kMgmtCommandCount; ++c)
    if (std::strcmp(kCommandNames[c], name) == 0) return c;
  return 0;
}

int MgmtSend(int sock, const MgmtMessage* msg) {
  // The writer also needs room for a terminator, so the longest message that can be sent has 10239
  // bytes.
  std::vector<char> buf(kMgmtMaxMessage);
  int len = kMgmtMaxMessage;
  const int rc = as_mgmt_write_msg_buf(buf.data(), &len, msg);
  if (rc != 0) return rc;
  const ssize_t sent = orvix::Send(sock, buf.data(), static_cast<size_t>(len));
  // A partial send counts as failure and the rest is not retried, so the peer may already hold the
  // start of the message.
  if (sent != len) {
    orvix::LogError("OXTP management error: can't send %d bytes (%d)", len, errno);
    return kMgmtTooLong;
  }
  orvix::LogDebug(2, "OXTP management sent %d bytes", len);
  return 0;
}

MgmtReadFn g_mgmtRead = &as_mgmt_read_msg;
MgmtSendFn g_mgmtSend = &MgmtSend;

}  // namespace Orvix::OxtpManager

using namespace Orvix::OxtpManager;

extern "C" {

int as_mgmt_init_args(MgmtMessage* msg) {
  ClearRecord(msg);
  return 0;
}

int as_mgmt_read_msg(int sock, MgmtMessage* msg) {
  ByteSource src;
  src.sock = sock;
  return ReadFrom(src, msg);
}

int as_mgmt_read_msg_buf(const char* text, size_t length, MgmtMessage* msg) {
  size_t pos = 0;
  // The position is dropped afterwards, so text behind the first message is ignored.
  return as_mgmt_read_msg_buf_to(msg, text, length, &pos);
}

int as_mgmt_read_msg_buf_to(MgmtMessage* msg, const char* text, size_t length, size_t* pos) {
  ByteSource src;
  src.text = text;
  // Length 0 means that the text is terminated and gets measured. The length counts from the start
  // of the text, not from the position; calls repeated with the same position walk through the
  // messages and return -3 at the end.
  src.length = length ? length : std::strlen(text);
  src.pos = pos;
  return ReadFrom(src, msg);
}

// On entry length is the capacity, on success the bytes written without the terminator. Version 2
// with command 1 and no other field gives "OXTPMGR 2\nType: START\n\n", 23 bytes, and needs a
// capacity of 24. Overflow and line breaks set length to -1; a bad command leaves it alone.
int as_mgmt_write_msg_buf(char* out, int* length, const MgmtMessage* msg) {
  int32_t cmd = msg->command;
  if (cmd == -1) cmd = MgmtCommandOf(msg->fields[kFType]);
  if (cmd < 0 || cmd >= kMgmtCommandCount) {
    std::printf("Invalid command %d\n", cmd);
    return kMgmtBadCommand;
  }
  const int capacity = *length;
  std::string text = "OXTPMGR " + std::to_string(msg->version) + "\nType: " + kCommandNames[cmd] + "\n";
  if (static_cast<int>(text.size()) >= capacity) {
    orvix::LogError("OXTP management error: Overflow");
    *length = -1;
    return kMgmtTooLong;
  }
  // The command number decides what is written; a differing Type field is only logged.
  if (msg->Has(kFType) && MgmtCommandOf(msg->fields[kFType]) != cmd)
    orvix::LogError("Command type mismatch: %s != %s", msg->fields[kFType], kCommandNames[cmd]);
  // Starts at 1 because the Type line is already in the text.
  for (int f = 1; f < kMgmtFieldCount; ++f) {
    if (!msg->Has(f)) continue;
    // A line break in a value would add fields or whole messages on the wire.
    if (HasLineBreak(msg->fields[f])) {
      orvix::LogError("OXTP management error: line break in the value of %s", kFieldNames[f]);
      *length = -1;
      return kMgmtBadValue;
    }
    text += kFieldNames[f];
    text += ": ";
    text += msg->fields[f];
    text += '\n';
    if (static_cast<int>(text.size()) >= capacity) break;  // bounded by the buffer; fails below
  }
  text += '\n';
  if (static_cast<int>(text.size()) + 1 > capacity) {
    *length = -1;
    return kMgmtTooLong;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *length = static_cast<int>(text.size());
  return 0;
}

// Capacity is that of the whole buffer. The position moves by the length without the terminator,
// so the next message overwrites it and the texts join up: after 23 bytes the next starts at
// offset 23. On failure the position stays.
int as_mgmt_write_msg_buf_to(char* out, const MgmtMessage* msg, int capacity, int* pos) {
  const int at = pos ? *pos : 0;
  int len = capacity - at;
  const int rc = as_mgmt_write_msg_buf(out + at, &len, msg);
  if (rc == 0 && pos) *pos += len;
  return rc;
}

const char* as_mgmt_cmd2str(uint32_t command) {
  // The unsigned comparison also catches a command of -1, which arrives as a huge number.
  return command < static_cast<uint32_t>(kMgmtCommandCount) ? kCommandNames[command] : "Undefined";
}

const char* as_mgmt_field2str(uint32_t field) {
  return field < static_cast<uint32_t>(kMgmtFieldCount) ? kFieldNames[field] : "Undefined";
}

const char* as_mgmt_err2str(uint32_t code) { return code <= kErrLast ? kErrorTexts[code] : "Undefined"; }

// Returns "Type START | File a | " style text from strdup, which the caller must free, or null
// once the text reaches 10241 bytes.
char* as_mgmt_args2str(const MgmtMessage* msg) {
  std::string text;
  for (int f = 0; f < kMgmtFieldCount; ++f) {
    if (!msg->Has(f)) continue;
    text += kFieldNames[f];
    text += ' ';
    text += msg->fields[f];
    text += " | ";
    if (text.size() >= 10241) {
      orvix::LogError("OXTP management error: oversized message string (%d)", static_cast<int>(text.size()));
      return nullptr;
    }
  }
  return strdup(text.c_str());
}

// Codes not listed, unknown ones included, are not retryable. Authorization (37) is, but
// authentication failure (19) and unauthorized (34) are not.
int as_mgmt_err_is_retryable(uint32_t code) {
  switch (code) {
    case kErrSshConnect: case kErrSshTimeout: case kErrUdpConnect: case kErrUdpTimeout: case kErrConnectionLost:
    case kErrNoFeedback: case kErrNoUdpData: case kErrTooManyOpen: case kErrNoMemory: case kErrThread:
    case kErrDiskRead: case kErrDiskWrite: case kErrAuthorization: case kErrPeerAborted: case kErrStalled:
    case kErrUdpSessionFatal: case kErrMeasurement:
      return 1;
    default:
      return 0;
  }
}

int as_mgmt_err_is_resumable(uint32_t) { return 1; }

int as_mgmt_parse_host_msg(const char* text, const char* end, MgmtMessage* msg) {
  return StrictParse(text, end, msg);
}

// Splits the text at empty lines and passes each message that parses to the handler, if there is
// one. A failure in parsing or in the handler makes the result 22, but the remaining messages are
// still processed. The same record is reused for each message, so a handler must copy what it
// wants to keep.
int as_mgmt_process_host_msgs(const char* text, size_t length, MgmtMessage* msg,
                              int (*handler)(void* arg, MgmtMessage* msg), void* arg) {
  const char* p = text;
  const char* end = text + length;
  int result = 0;
  while (p < end) {
    // The message ends at the first empty line ("\n\n" or "\n\r\n").
    const char* stop = nullptr;
    for (const char* q = p; q < end; ++q) {
      if (*q != '\n') continue;
      const char* r = q + 1;
      if (r < end && *r == '\r') ++r;
      if (r < end && *r == '\n') {
        stop = r + 1;
        break;
      }
    }
    // The incomplete rest does not change the result, and its length is not reported.
    if (!stop) break;  // text after the last empty line is incomplete
    if (StrictParse(p, stop, msg) != 0 || (handler && handler(arg, msg) != 0)) result = 22;
    p = stop;
  }
  return result;
}

}  // extern "C"
