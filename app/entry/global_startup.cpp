#include "app/entry/global_startup.h"

#include "app/entry/logging.h"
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
}

void GlobalShutdown() {
  // A run that never opened the main window still has the pool's threads running: they stop here, once
  // no job of this run is left to take back.
  if (CThreadPoolHelp::Exists()) {
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
  }
  CIconHelp::Destroy();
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
