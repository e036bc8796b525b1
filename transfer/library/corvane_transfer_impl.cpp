/*
 * Collects the settings of the transfer library, starts and stops its process-wide engines and
 * makes the connections. The server addresses and the Orvix path are only stored by their setters;
 * Run hands them on, so they must be set before it. Agent calls go straight to the shared
 * CUdxTcpManager instead. Connections are kept in a list and not deleted here.
 */
#include "transfer/library/corvane_transfer_impl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "platform/os/paths.h"
#include "transfer/library/oxtp_settings.h"
#include "transfer/library/tlog.h"
#include "transfer/library/trans_connection.h"
#include "transfer/library/udx_tcp_manager.h"

// When memory for the object runs out the caller gets null, not an exception across the C
// interface.
extern "C" ICorvaneTransfer* CreateCorvaneTransfer() { return new (std::nothrow) CCorvaneTransfer(); }

// Names the log after the module that contains this code, up to the first dot:
// /opt/app/transfer.so.1 gives transfer.log. The fixed name steps in when nothing is left, as with
// a file name that begins with a dot.
std::string CCorvaneTransfer::LogFileName() {
  std::string path = platform::ModulePathOf(reinterpret_cast<const void*>(&CreateCorvaneTransfer));
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  if (name.empty()) name = "CorvaneTransfer";
  return name + ".log";
}

void CCorvaneTransfer::SetVarnelMsgServer(const char* address, int32_t port) {
  // A std::string must not be built from a null pointer, so null becomes empty.
  msgAddress_ = address ? address : "";
  msgPort_ = port;
}

void CCorvaneTransfer::SetOrvixPath(const char* path) { orvixPath_ = path ? path : ""; }

void CCorvaneTransfer::SetReserved(int32_t value) { reserved_ = value; }

void CCorvaneTransfer::SetSpecifiedVarnel(const char* address, int32_t port) {
  fixedAddress_ = address ? address : "";
  fixedPort_ = port;
  // From here on Run uses this address and ignores the one from SetVarnelMsgServer.
  useFixed_ = true;
}

bool CCorvaneTransfer::AnyFreePort() {
  const char* over = std::getenv("CORVANE_ENGINE_PORT");
  // Only the exact text 0 counts; any other value keeps the fixed port range.
  return over != nullptr && std::string(over) == "0";
}

void CCorvaneTransfer::Run() {
  CLogger* logger = CLogger::Instance();
  // The logger starts before the engines so that their start-up messages reach the file.
  logger->SetFileName(LogFileName());
  logger->Start(10);

  OrvixBeepOn();

  UdxBeepOn();
  TLOG("Init Ok");
}

void CCorvaneTransfer::OrvixBeepOn() {
  // The OXTP job manager itself is created by the first session a connection launches.
  SetOrvixProgramPath(orvixPath_);
  TLOG("OrvixPath:%s", orvixPath_.c_str());
}

void CCorvaneTransfer::UdxBeepOn() {
  CUdxTcpManager* manager = CUdxTcpManager::Instance();
  if (manager == nullptr) return;
  if (useFixed_) {
    manager->SetSpecifiedVarnel(fixedAddress_, fixedPort_);
  } else {
    manager->SetVarnelMsgServer(msgAddress_, msgPort_);
  }
  // Stays 0 when no port can be opened.
  enginePort_ = 0;
  // A run on free ports has no server on a fixed one: mode 1 goes to the relay data server's own port.
  manager->SetMode1Port(AnyFreePort() ? 0 : CUdxTcpManager::kMode1Port);
  if (AnyFreePort()) {
    if (manager->BeepOn(0)) {
      // The system chose the port, so it is read back from the engine's socket; an address that is
      // not IPv4 leaves 0.
      const sockaddr* local = manager->Engine() != nullptr ? manager->Engine()->GetLocalAddr() : nullptr;
      if (local != nullptr && local->sa_family == AF_INET)
        enginePort_ = ntohs(reinterpret_cast<const sockaddr_in*>(local)->sin_port);
      return;
    }
  } else {
    // Tries the ports in ascending order and keeps the first that opens, so one already taken just
    // moves the engine to the next.
    for (int32_t port = kFirstPort; port < kFirstPort + kPortCount; ++port) {
      if (manager->BeepOn(port)) {
        enginePort_ = port;
        return;
      }
    }
  }
  TLOGW(L"CUdxTcpManager Initialize Error:%d !", errno);
}

bool CCorvaneTransfer::Stop() {
  // The engine is shut down before its manager is destroyed, and the logger stops last so that
  // both can still write to it.
  if (CUdxTcpManager* manager = CUdxTcpManager::Instance()) manager->BeepOff();
  CUdxTcpManager::Destroy();
  CLogger::Instance()->Stop();
  return true;
}

ITransConnection* CCorvaneTransfer::CreateConnection(int32_t kind) {
  auto* connection = new (std::nothrow) CTransConnection();
  if (connection == nullptr) return nullptr;
  // Higher bits are dropped: kind 0x0201 gives mode 1.
  connection->Init(static_cast<uint8_t>(kind & 0xFF), L"");
  connections_.push_back(connection);
  return connection;
}

ITransConnection* CCorvaneTransfer::CreateDirectConnection(std::string address, int32_t port) {
  auto* connection = new (std::nothrow) CTransConnection();
  if (connection == nullptr) return nullptr;
  connection->InitDirect(address, port);
  connections_.push_back(connection);
  return connection;
}

ITransConnection* CCorvaneTransfer::CreateNamedConnection(std::wstring /*name*/) { return CreateConnection(0); }

void CCorvaneTransfer::GetAgentList(std::vector<CAgent>* agents) {
  if (agents == nullptr) return;
  // Without a manager the caller's list is left as it was.
  if (CUdxTcpManager* manager = CUdxTcpManager::Instance()) *agents = manager->GetAgentList();
}

void CCorvaneTransfer::SetAgent(std::wstring agentName) {
  if (CUdxTcpManager* manager = CUdxTcpManager::Instance()) manager->SetAgent(WideToUtf8(agentName));
}

void CCorvaneTransfer::SetAgentList(const std::vector<CAgent>* agents) {
  if (agents == nullptr) return;
  // No copy is kept here, so a list given while there is no manager is lost.
  if (CUdxTcpManager* manager = CUdxTcpManager::Instance()) manager->SetAgentList(*agents);
}
