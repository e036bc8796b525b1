#pragma once
// The management messages between the OXTP job manager and oxcp: the record, the lenient socket reader,
// the writer, the strict parsers and the protocol's vocabulary. Plain functions under undecorated names,
// exported by the transfer library.
#include <cstddef>
#include <cstdint>
#include <memory>

#define ORVIX_MGMT_EXPORT __attribute__((visibility("default")))

namespace Orvix::OxtpManager {

constexpr int kMgmtFieldCount = 89;
constexpr int kMgmtFieldSize = 4096;
constexpr int kMgmtCommandCount = 16;
// The most a message may occupy on the wire after carriage returns are dropped.
constexpr int kMgmtMaxMessage = 10240;

enum MgmtCommand : int32_t {
  kCmdNop = 0, kCmdStart, kCmdQuery, kCmdQueryRsp, kCmdStats, kCmdStop, kCmdError, kCmdCancel, kCmdDone,
  kCmdRate, kCmdFileError, kCmdSession, kCmdNotification, kCmdInit, kCmdVlink, kCmdNotification2
};

enum MgmtField : int {
  kFType, kFFile, kFSize, kFWritten, kFBytescont, kFRate, kFLoss, kFQuery, kFCode, kFPassword, kFProgress,
  kFRemaining, kFElapsed, kFRexInfo, kFBlockInfo, kFDiskInfo, kFRateInfo, kFMinRate, kFDescription,
  kFElapsedusec, kFServiceLevel, kFSessionId, kFUser, kFHost, kFEncryption, kFAdaptive, kFDirection,
  kFRemote, kFPort, kFUserStr, kFCommandId, kFStartByte, kFEndByte, kFToken, kFCookie, kFQueryResponse,
  kFSource, kFDestination, kFBWMeasurement, kFBWInfo, kFPMTU, kFTransferBytes, kFFileBytes, kFOperation,
  kFDelay, kFPreTransferFiles, kFPreTransferDirs, kFPreTransferSpecial, kFPreTransferFailed,
  kFPartialPreTransferBytes, kFPreTransferBytes, kFPriority, kFTransport, kFVlinkID, kFVlinkOn,
  kFVlinkCapIn, kFVlinkCapOut, kFManifestFile, kFArgScansAttempted, kFArgScansCompleted,
  kFPathScansAttempted, kFPathScansFailed, kFPathScansIrregular, kFPathScansExcluded, kFDirScansCompleted,
  kFFileScansCompleted, kFDirCreatesAttempted, kFDirCreatesFailed, kFDirCreatesPassed,
  kFTransfersAttempted, kFTransfersFailed, kFTransfersPassed, kFTransfersSkipped, kFFallbackProtocol,
  kFRetryTimeout, kFPreTransferExcluded, kFXferId, kFXferRetry, kFTags, kFOxtpFileArgIndex, kFOxtpFileID,
  kFRateCap, kFMinRateCap, kFPolicyCap, kFPriorityCap, kFRateLock, kFMinRateLock, kFPolicyLock,
  kFFileChecksum
};
static_assert(kFFileChecksum == kMgmtFieldCount - 1);

// The management error codes; as_mgmt_err2str gives each its text.
enum MgmtError : int {
  kErrNone = 0,
  kErrOxtp = 1,
  kErrOxcp = 2,
  kErrAmbiguousTarget = 3,
  kErrNoSuchFile = 4,
  kErrPermission = 5,
  kErrTargetNotFolder = 6,
  kErrExpectedRegular = 7,
  kErrUsage = 8,
  kErrInternal = 11,
  kErrSshConnect = 12,
  kErrSshTimeout = 13,
  kErrUdpConnect = 14,
  kErrUdpTimeout = 15,
  kErrConnectionLost = 16,
  kErrNoFeedback = 17,
  kErrNoUdpData = 18,
  kErrAuthFailure = 19,
  kErrNothing = 20,
  kErrNotRegular = 21,
  kErrFileTable = 22,
  kErrTooManyOpen = 23,
  kErrFileTooBig = 24,
  kErrNoSpace = 25,
  kErrReadOnly = 26,
  kErrFilesFailed = 27,
  kErrCancelled = 28,
  kErrSocket = 31,
  kErrNoMemory = 32,
  kErrThread = 33,
  kErrUnauthorized = 34,
  kErrDiskRead = 35,
  kErrDiskWrite = 36,
  kErrAuthorization = 37,
  kErrPeerAborted = 39,
  kErrStalled = 40,
  kErrOutsideDocroot = 41,
  kErrExists = 42,
  kErrNoDetails = 43,
  kErrUdpSessionFatal = 44,
  kErrMeasurement = 45,
  kErrVlink = 46,
  kErrHttpConnect = 47,
  kErrFileCrypt = 48,
  kErrBadPassphrase = 49,
  kErrConfig = 50,
  kErrLast = kErrConfig
};

// One message. 356 KB: keep it on the heap (NewMgmtMessage).
struct MgmtMessage {
  uint16_t version;
  int32_t command;  // 0..15; -1 in a record for the writer: take the command from the Type field
  char fields[kMgmtFieldCount][kMgmtFieldSize];

  const char* Get(int field) const { return fields[field]; }
  bool Has(int field) const { return fields[field][0] != '\0'; }
  // Sets a field; false (field left empty) when the value does not fit.
  bool Set(int field, const char* value);
  uint64_t GetU64(int field) const;  // unsigned decimal; absent or not a number: 0
};

// Writer results beside 0: 1 command above 15, 2 a value holds a line break, 3 too long or not sent.
constexpr int kMgmtBadCommand = 1;
constexpr int kMgmtBadValue = 2;
constexpr int kMgmtTooLong = 3;

std::unique_ptr<MgmtMessage> NewMgmtMessage();

// Command number of a name: exact match, first wins; 0 when none matches.
int32_t MgmtCommandOf(const char* name);

// Writes the record to the socket in one send: 0, the writer's error, or 3 when fewer bytes went out.
int MgmtSend(int sock, const MgmtMessage* msg);

// The two operations through which the manager reads and sends; replaceable, start at the real ones.
using MgmtReadFn = int (*)(int sock, MgmtMessage* msg);
using MgmtSendFn = int (*)(int sock, const MgmtMessage* msg);
extern MgmtReadFn g_mgmtRead;
extern MgmtSendFn g_mgmtSend;

}  // namespace Orvix::OxtpManager

extern "C" {
using Orvix::OxtpManager::MgmtMessage;

ORVIX_MGMT_EXPORT int as_mgmt_init_args(MgmtMessage* msg);
ORVIX_MGMT_EXPORT int as_mgmt_read_msg(int sock, MgmtMessage* msg);
ORVIX_MGMT_EXPORT int as_mgmt_read_msg_buf(const char* text, size_t length, MgmtMessage* msg);
ORVIX_MGMT_EXPORT int as_mgmt_read_msg_buf_to(MgmtMessage* msg, const char* text, size_t length, size_t* pos);
ORVIX_MGMT_EXPORT int as_mgmt_write_msg_buf(char* out, int* length, const MgmtMessage* msg);
ORVIX_MGMT_EXPORT int as_mgmt_write_msg_buf_to(char* out, const MgmtMessage* msg, int capacity, int* pos);
ORVIX_MGMT_EXPORT const char* as_mgmt_cmd2str(uint32_t command);
ORVIX_MGMT_EXPORT const char* as_mgmt_field2str(uint32_t field);
ORVIX_MGMT_EXPORT const char* as_mgmt_err2str(uint32_t code);
ORVIX_MGMT_EXPORT char* as_mgmt_args2str(const MgmtMessage* msg);
ORVIX_MGMT_EXPORT int as_mgmt_err_is_retryable(uint32_t code);
ORVIX_MGMT_EXPORT int as_mgmt_err_is_resumable(uint32_t code);
ORVIX_MGMT_EXPORT int as_mgmt_parse_host_msg(const char* text, const char* end, MgmtMessage* msg);
ORVIX_MGMT_EXPORT int as_mgmt_process_host_msgs(const char* text, size_t length, MgmtMessage* msg,
                                                int (*handler)(void* arg, MgmtMessage* msg), void* arg);
}
