#include "app/entry/global_startup.h"

#include "app/entry/logging.h"
#include "core/autodownload/auto_download_manager.h"
#include "core/login/remote_control_mgr.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/update/pullkit_loader.h"
#include "foundation/base/thread_pool.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "uikit/resources/icon_help.h"
#include "uikit/resources/skin_help.h"

namespace app {

void GlobalStartup() {
  LoadSkinImages();
  CLanuageHelp* language = CLanuageHelp::Instance();
  language->LoadLanguagePack();
  language->SelectLanguage(CConfigDb::Instance()->GetMainInt("language"));
  // The socket layer needs no session start here.
  CThreadPoolHelp::Instance()->Init();
  CRemoteControlMgr::Instance();
  CFilePacketManager::Instance();
  CTaskStateManager::Instance();
  CAutoDownloadManager* autoDownload = CAutoDownloadManager::Instance();
  autoDownload->SetInterval(CAutoDownloadManager::kIntervalMs);
  autoDownload->Start(CAutoDownloadManager::kPeriodMs);
  LoadPullkitLibrary();
}

void GlobalShutdown() {
  // The automatic downloads hold packets: their thread ends before the tasks and packets go.
  if (CAutoDownloadManager::Exists()) {
    CAutoDownloadManager::Instance()->BeepOff();
    CAutoDownloadManager::Destroy();
  }
  // The services have stopped: what the registries still hold belongs to nobody and is freed, so that
  // no life of the restart loop leaves its tasks behind.
  CTaskStateManager::Instance()->UpdateAllHistory();
  CTaskStateManager::Destroy();
  CFilePacketManager::Destroy();
  // The login jobs are taken back from the pool (cancelled and waited for) before they and their
  // holder go.
  CRemoteControlMgr* remote = CRemoteControlMgr::Instance();
  for (CThreadJob* job : {static_cast<CThreadJob*>(remote->FramedJob()), static_cast<CThreadJob*>(remote->HttpJob())}) {
    if (job == nullptr) continue;
    if (CThreadPoolHelp::Exists()) CThreadPoolHelp::Instance()->RemoveJob(job);
    delete job;
  }
  CRemoteControlMgr::Destroy();
  // A run that never opened the main window still has the pool's threads running: they stop here, once
  // no job of this run is left to take back.
  if (CThreadPoolHelp::Exists()) {
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
  }
  CIconHelp::Destroy();
  FreePullkitLibrary();
  CTransferMsgPool::Destroy();
  CLanuageHelp::Instance()->Clear();
  CLanuageHelp::Destroy();
  CConfigDb::Instance()->SaveConfig();
  CConfigDb::Destroy();
  FreeSkinImages();
  DeleteSkinHelp();
  StopLogging();
}

}  // namespace app
