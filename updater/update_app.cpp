/*
 * Runs the updater process from its arguments to its exit. Run parses the arguments, takes the
 * instance lock, starts the shared services, opens the window and pumps messages until it is gone,
 * then tears down and gives the lock back. Arguments come first because the later steps read what
 * they set: start decides whether a running updater is told, language picks the texts, and mode
 * decides whether there is a window at all.
 */
#include "updater/update_app.h"

#include <cwctype>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/xml/xml_document.h"
#include "uikit/controls/image_controls.h"
#include "uikit/resources/skin_help.h"
#include "updater/update_mgr.h"
#include "updater/update_wnd.h"

namespace {

bool SameNoCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  // Both strings must end together, so "check" does not match "checks" or "che".
  return i == a.size() && b[i] == 0;
}

}  // namespace

std::wstring UpdaterLogPath() {
  const std::wstring folder = GetAppDataDir(L"Hestorn");
  CreateDirectoryTree(folder);
  return folder + L"/NbxLog.log";
}

int32_t ReadUpdaterLogLevel(const std::wstring& path) {
  int32_t level = 4;
  CXmlDocument doc;
  // A file that cannot be read or parsed leaves the level at 4, as does one without the element
  // log/loglevel.
  if (!CXmlDocument::ReadFileToText(path, doc.DocText(), &doc.resultLog, &doc.DocFlags()) || !doc.Parse()) return level;
  if (doc.FindElement(L"log") && doc.EnterElement() && doc.FindElement(L"loglevel"))
    level = LeadingInt(WideToUtf8(doc.GetElementText()));
  return level;
}

void CUpdateApp::ParseCommandLine(const std::vector<std::wstring>& arguments) {
  for (const std::wstring& a : arguments) {
    // Both "-update" and "/update" count. Only one sign is cut off, so "--update" leaves
    // "-update", which matches no name.
    if (a.empty() || (a[0] != L'-' && a[0] != L'/')) continue;
    const std::wstring name = a.substr(1);
    if (SameNoCase(name, L"start")) start = true;
    else if (SameNoCase(name, L"update")) mode = 1;
    else if (SameNoCase(name, L"check")) mode = 2;
    else if (SameNoCase(name, L"english")) language = 0;
  }
}

bool CUpdateApp::CheckInstance() {
  if (mutex_.TryAcquire() != platform::InstanceLock::Result::kHeldElsewhere) return true;
  // The running updater's window does not act on the notice; it is sent as it always was.
  if (!start) {
    HWND running = FindWindowW(CUpdateWnd::kClassName, nullptr);
    if (running != nullptr) PostMessageW(running, WM_UPDATER_ACTIVATE, 0x8000, 0);
  }
  return false;
}

void CUpdateApp::StartUp() {
  const int32_t level = ReadUpdaterLogLevel(GetModuleDir(L"log.xml"));
  CLogger* logger = CLogger::Instance();
  logger->SetLogPath(WideToAnsi(UpdaterLogPath()));
  logger->Start(level);
  SetToolkitFontFamily(L"宋体");
  LoadSkinImages();
  CLanuageHelp* texts = CLanuageHelp::Instance();
  texts->LoadLanguagePack();
  texts->SelectLanguage(language);
  // The update address: the user's configuration, else the template beside the program.
  // Neither is created when missing: the download then has no address and fails.
  const std::wstring user = CConfigDb::UserFilePath();
  const std::wstring config = GetPathType(user) == 2 ? user : CConfigDb::TemplateFilePath();
  if (GetPathType(config) == 2) CConfigDb::Instance()->InitConfig(config);
  CThreadPoolHelp::Instance()->Init();
}

// The pool goes before the update manager, whose destructor takes its job out of the pool only
// while that exists and is started. The logger is stopped last, so the steps before it can still
// write to the log.
void CUpdateApp::TearDown() {
  FreeSkinImages();
  DeleteSkinHelp();
  CThreadPoolHelp::Instance()->Uninit();
  CThreadPoolHelp::Destroy();
  CUpdateMgr::Destroy();
  CLanuageHelp::Destroy();
  CConfigDb::Instance()->Close();
  CConfigDb::Destroy();
  CLogger::Instance()->Stop();
  CLogger::Destroy();
}

void CUpdateApp::MessageLoop() {
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT, which the window posts when it is destroyed.
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

int CUpdateApp::Run(const std::vector<std::wstring>& arguments) {
  ParseCommandLine(arguments);
  // A second instance leaves here, before StartUp, so it has nothing to tear down.
  if (!CheckInstance()) return 0;
  StartUp();
  if (mode != 0) {
    auto* wnd = new CUpdateWnd();
    wnd->mode = mode;
    if (wnd->Create(mode == 1)) MessageLoop();
    delete wnd;
  }
  TearDown();
  // The lock is held through teardown, so the next updater cannot start while this one is still
  // shutting down.
  mutex_.Release();
  return 0;
}
