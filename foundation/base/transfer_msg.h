#pragma once
// The pooled record in which the threads of the transfer core hand requests and results to each other.
#include <cstdint>
#include <string>

#include "foundation/base/pool.h"
#include "foundation/base/singleton.h"

class CFilePacket;

enum TransferMsgType : int32_t {
  enCreateFolderError = 9009,
  enCreateChannelError = 9010,
  enNoLimit = 9011,
  enNoProject = 9012,
  enProxyEmpty = 9013,
  enGuidError = 9014,
  enGuidUnlikeness = 9015,
  enFileMsg = 9016,
  enStopTask = 9019,
  enTaskStopOk = 9020,
  enDeleteTask = 9021,
  enTaskDeleteOk = 9022,
  enCancelTask = 9023,
  enSetTaskStopped = 9025,
  enFileList = 9027,
  enUnZip = 9028,
  enNewFilePacket = 9030,
  enSetPrecedence = 9032,
  enPrecedenceChanged = 9033,
};

// Subtypes of enFileMsg.
enum FileMsgSubtype : int32_t {
  enFileBegin = 0,
  enFileConnecting = 1,
  enFileConnected = 2,
  enFileConnectFailed = 3,
  enFileComplete = 4,
  enPacketComplete = 5,
  enFileContinue = 7,
  enFilePacketError = 8,
  enFileTaskState8 = 15,
  enFileTaskState9 = 16,
};

// Subtypes of enFileList.
enum FileListSubtype : int32_t {
  enListReceived = 4,
  enListEmpty = 9,
  enListTimeout = 10,
  enListConnected = 11,
  enListConnectFailed = 12,
  enListConnectBroken = 13,
};

// Subtypes of enUnZip.
enum UnZipSubtype : int32_t {
  enUnZipTimeout = 10,
  enUnZipReconnect = 14,
};

class CTransferMsg {
 public:
  CTransferMsg() { Reset(); }
  virtual ~CTransferMsg() = default;

  void Reset();
  std::wstring GetPath() const { return path; }

  int32_t type = 0;
  int32_t param1 = 0;
  int32_t param2 = 0;
  std::string text1;
  std::string text2;
  int32_t spare1 = 0;
  int32_t spare2 = 0;
  CFilePacket* packet = nullptr;  // not owned
  int32_t subtype = 0;
  std::wstring path;
  uint64_t value1 = 0;
  std::string text3;  // Reset leaves it
  uint64_t value2 = 0;
  std::wstring wtext2;  // Reset leaves it
};

class CTransferMsgPool : public TSingleton<CTransferMsgPool>, public TPool<CTransferMsg> {};
