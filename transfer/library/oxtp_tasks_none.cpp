// Built in place of the OXTP tasks while the OXTP job manager is not part of the build: OXTP tasks
// never become ready and report nothing.
#include "transfer/library/oxtp_settings.h"
#include "transfer/library/tlog.h"
#include "transfer/library/trans_connection.h"

namespace ox = Orvix::OxtpManager;

void SetOrvixProgramPath(const std::string& /*path*/) {}

bool IUdxModule::IsOxtpReady(const TransferTask& /*task*/) {
  TLOG("OXTP engine not available");
  return false;
}
void IUdxModule::StopOxtpSessionFor(const std::string& /*session*/) {}
void IUdxModule::ReplaceOxtpSession(const std::string& /*session*/) {}
void IUdxModule::DetachOxtpJob(const std::string& /*session*/) {}
void IUdxModule::FailOxtpStart(const TransferTask&, const std::string&, const std::string&) {}
bool IUdxModule::RetryOrFailUntakenTask(const std::string& /*reason*/) { return false; }
void IUdxModule::OrvixGetSession(const TransferTask& /*task*/) {}
void IUdxModule::DoOxtpTask(const TransferTask& /*task*/) {}
int32_t IUdxModule::OrvixEventDispatch(int32_t, const ox::SessionRecord&, const ox::FileRecord&) { return 0; }
void IUdxModule::onOrvixCallback_SessionStart(const ox::SessionRecord&, const ox::FileRecord&) {}
void IUdxModule::onOrvixCallback_FileStop(const ox::SessionRecord&, const ox::FileRecord&) {}
void IUdxModule::onOrvixCallback_SessionError(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_BandwidthMeasurement(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_SessionConnecting(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_FileError(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_FileStart(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_FileStop(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_Progress(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_RateModified(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_SessionError(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_SessionStart(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::onOrvixCallback_SessionStop(const ox::SessionRecord&, const ox::FileRecord&) {}
void CTransConnection::StopOrvixSession() {}
void CTransConnection::CancelOrvixSession() {}
