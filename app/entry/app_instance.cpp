#include "app/entry/app_instance.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <cwchar>

#include "app/entry/global_startup.h"
#include "app/entry/logging.h"
#include "core/update/update_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/system/system_util.h"
#include "platform/os/debug_output.h"
#include "platform/os/private_dir.h"
#include "platform/os/registry_file.h"
#include "platform/ui/shellapi.h"

namespace app {
namespace {

bool g_restart = true;
AppWindows g_windows;
HandOverTiming g_timing;
std::function<void(int)> g_exit;

void EndProcess(int code) {
  if (g_exit) {
    g_exit(code);
    return;
  }
  StopLogging();
  std::exit(code);
}

constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync";
constexpr char kUninstallKeyWow[] =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\CorvaneSync";
const UINT g_taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
const UINT g_commandTypeRegister = RegisterWindowMessageW(L"WM_COMMAND_TYPE_REGISTER");

platform::ChannelRequest WindowRequest(uint32_t op, const wchar_t* cls, const std::wstring& title) {
  platform::ChannelRequest request;
  request.op = op;
  request.windowClass = WideToUtf8(cls);
  request.windowTitle = WideToUtf8(title);
  return request;
}

bool SendCommand(const std::string& path, const wchar_t* cls, const std::wstring& title,
                 const platform::CopyDataCommand& command) {
  platform::ChannelRequest request = WindowRequest(platform::ChannelRequest::kCommand, cls, title);
  request.command = command;
  platform::ChannelReply reply;
  const auto result = platform::SendChannelRequest(path, request, &reply, g_timing.sendTimeoutMs);
  if (result != platform::ChannelSendResult::kOk || !reply.found) {
    LOG4("command %d not delivered (%d)", command.command, static_cast<int>(result));
    return false;
  }
  return true;
}

// What the running instance said of one of its windows.
enum class Presence { kShown, kAbsent, kUnanswered };

Presence FindWindowOf(const std::string& path, const wchar_t* cls, const std::wstring& title) {
  platform::ChannelReply reply;
  if (platform::SendChannelRequest(path, WindowRequest(platform::ChannelRequest::kFind, cls, title), &reply,
                                   g_timing.sendTimeoutMs) != platform::ChannelSendResult::kOk) {
    return Presence::kUnanswered;
  }
  return reply.found ? Presence::kShown : Presence::kAbsent;
}

// A second start that can neither hand its request over nor take over says why, and ends.
void SayHandOverFailed(const char* why) {
  LOG4("the request was not handed over: %s", why);
  platform::OutputDebugString(std::string("Corvane Sync is running already, and the request was not handed to it: ") +
                              why + "\n");
}

}  // namespace

bool GetRestartFlag() { return g_restart; }
UINT TaskbarCreatedMessage() { return g_taskbarCreated; }
UINT CommandTypeRegisterMessage() { return g_commandTypeRegister; }
void SetRestartFlag(bool restart) { g_restart = restart; }
void SetAppWindows(AppWindows windows) { g_windows = std::move(windows); }
void SetHandOverTiming(const HandOverTiming& timing) { g_timing = timing; }
void SetProcessExit(std::function<void(int)> exit) { g_exit = std::move(exit); }

CAppInstance& CAppInstance::Get() {
  static CAppInstance instance;
  return instance;
}

CAppInstance::CAppInstance() = default;
CAppInstance::~CAppInstance() = default;

int CAppInstance::InitInstance(HINSTANCE instance, wchar_t* commandLine) {
  instance_ = instance;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  StartLogging();
  if (!CConfigDb::Exists()) CConfigDb::Instance();
  CConfigDb::Instance()->BeepOn();
  ReadFirstRun();
  if (InstallCrashDumpFilter()) platform::OutputDebugString("InitDumpFile ok");

  const std::wstring line = commandLine ? std::wstring(commandLine) : std::wstring();
  const bool haveRequest = CheckWebRequest(line);
  // The line has been read: a password goes from it and from the argument memory at once, whether the
  // line was a request or not.
  WipePasswordFromLine(commandLine);
  WipePasswordFromArguments();
  if (haveRequest) {
    platform::OutputDebugString("CheckWebRequest true");
    const WebRequest& r = request_;
    if (r.browserForm) {
      if (r.userId.empty() || r.platform.empty() || r.source.empty() || r.destination.empty()) {
        platform::OutputDebugString("Chrome Paramater error");
        return 0;
      }
    } else if (r.user.empty() || r.password.empty() || r.source.empty() || r.destination.empty()) {
      platform::OutputDebugString("Paramater error");
      return 0;
    }
    webRequest_ = true;
  } else {
    webRequest_ = false;
  }

  if (!CheckPreInstance()) {
    LOG4("CheckPreInstance == false");
    const HandOverResult handOver = HandOver();
    if (handOver != HandOverResult::kTakeOver) {
      EndProcess(handOver == HandOverResult::kHandedOver ? 0 : 1);
      return 0;  // reached only where a test replaced the process exit
    }
  }
  if (lock_.IsHeld()) StartChannel();

  platform::OutputDebugString(" IsUACSystem ");
  if (IsVistaOrLater()) AllowWindowMessage(WM_CLOSE);

  GlobalStartup();

  const int32_t updateResult = g_windows.updateCheck ? g_windows.updateCheck(*this) : 0;
  if (updateResult == 2) {
    const bool english = CConfigDb::Instance()->GetMainInt("language") == 0;
    RunHidden(GetModuleDir(L"Update"), english ? L"/update /english" : L"/update", GetModuleDir());
    if (CUpdateManager::Exists()) CUpdateManager::Instance()->BeepOff();
    GlobalShutdown();
    channel_.Stop();
    lock_.Release();
    session_.Release();
    g_restart = false;
    return 0;
  }

  const int32_t loginResult = g_windows.login ? g_windows.login(*this) : 0;
  if (loginResult == 1 && g_windows.mainWindow) g_windows.mainWindow(*this);

  // A later life starts with a manager that has not checked.
  if (CUpdateManager::Exists()) {
    CUpdateManager::Instance()->BeepOff();
    CUpdateManager::Destroy();
  }
  GlobalShutdown();
  channel_.Stop();
  lock_.Release();
  // The shutdown is over: an instance that asked this one to quit may read the settings now.
  session_.Release();
  return 0;
}

void CAppInstance::StartChannel() {
  if (session_.TryAcquire() != platform::InstanceLock::Result::kAcquired) {
    LOG4("session lock not taken");
  }
  const std::string path = platform::ChannelPath(kChannelName);
  if (path.empty() || !channel_.Start(path)) LOG4("the channel between instances did not start");
}

bool CAppInstance::CheckPreInstance() {
  const auto result = lock_.TryAcquire();
  if (result == platform::InstanceLock::Result::kHeldElsewhere) {
    LOG4("CreateMutex false,Error=%d", 183);
    return false;
  }
  // Only another holder counts as another instance; without a usable lock the program runs alone, and
  // says why: a second start then runs beside this one instead of handing its request over.
  if (result == platform::InstanceLock::Result::kFailed) {
    std::string why;
    if (platform::PrivateTempFolder("", &why).empty()) {
      why = "the temporary folder is not usable: " + why;
    } else {
      why = "the lock file cannot be locked";
    }
    LOG4("no instance lock, this instance runs alone: %s", why.c_str());
    platform::OutputDebugString("Corvane Sync runs without its instance lock: " + why + "\n");
  }
  return true;
}

void CAppInstance::CloseInstance() {
  LOG4("Enter");
  // Requests are refused from now on; the listener itself ends with the run, since this may be called
  // while it serves the request that asked for it.
  channel_.Close();
  if (lock_.IsHeld()) {
    lock_.Release();
    LOG4("Close Ok");
  }
  LOG4("Out");
}

void CAppInstance::RunMessageLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    // The accelerator table: Alt with "?" or "/" becomes the command 104, which no window acts on.
    if (msg.message == WM_SYSCHAR && (msg.wParam == L'?' || msg.wParam == L'/')) {
      SendMessageW(msg.hwnd, WM_COMMAND, kAcceleratorCommand, 0);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool CAppInstance::CheckWebRequest(const std::wstring& commandLine) {
  WebRequest parsed = request_;
  parsed.browserForm = false;
  if (!ParseWebRequest(commandLine, &parsed)) {
    request_.browserForm = false;
    return false;
  }
  request_ = std::move(parsed);
  return true;
}

void CAppInstance::GetStoredIdentity(std::wstring& platform, std::wstring& user, std::wstring& password,
                                     std::wstring& userId) const {
  CConfigDb* config = CConfigDb::Instance();
  const SiteInfo* site = config->FindSiteById(config->GetSiteId());
  platform = site ? Utf8ToWide(site->name) : std::wstring();
  user = Utf8ToWide(config->GetUserName());
  password = Utf8ToWide(config->GetPassword());
  userId = Utf8ToWide(config->GetSavedUserId());
}

bool CAppInstance::ReadFirstRun() {
  // One text for both keys: a second key without the value compares the first key's text again.
  std::string text;
  for (const char* key : {kUninstallKey, kUninstallKeyWow}) {
    std::string value;
    const auto read = platform::ReadMachineRegistryString(key, "FirstRun", &value);
    if (read == platform::RegistryRead::kKeyMissing) continue;
    if (read == platform::RegistryRead::kOk) text = value;
    firstRun_ = text == "1";
  }
  return firstRun_;
}

CAppInstance::HandOverResult CAppInstance::HandOver() {
  CLanuageHelp* language = CLanuageHelp::Instance();
  language->LoadLanguagePack();
  language->SelectLanguage(CConfigDb::Instance()->GetLanguage());
  const std::wstring title = language->GetText(kWindowTitleText);
  const std::string path = platform::ChannelPath(kChannelName);
  if (path.empty()) LOG4("the channel to the running instance cannot be made: the temporary folder is not private");

  if (!webRequest_) {
    platform::OutputDebugString(" no WebRequest");
    platform::ChannelReply reply;
    if (platform::SendChannelRequest(path, WindowRequest(platform::ChannelRequest::kRestore, kMainWindowClass, title),
                                     &reply, g_timing.sendTimeoutMs) != platform::ChannelSendResult::kOk) {
      SayHandOverFailed("it did not answer");
      return HandOverResult::kFailed;
    }
    return HandOverResult::kHandedOver;
  }

  // Every decision below rests on an answer of the running instance: one that does not answer is neither
  // asked to quit nor run beside, since this process does not hold the instance lock.
  const Presence mainWindow = FindWindowOf(path, kMainWindowClass, title);
  const Presence loginWindow = FindWindowOf(path, kLoginWindowClass, title);
  if (mainWindow == Presence::kUnanswered || loginWindow == Presence::kUnanswered) {
    SayHandOverFailed("it did not answer");
    return HandOverResult::kFailed;
  }
  platform::CopyDataCommand quit;
  platform::MakeCopyDataCommand(platform::enCmdQuit, L"", L"", &quit);

  if (loginWindow == Presence::kShown) {
    LOG4("Find LoginWnd, Let it quit.");
    if (!SendCommand(path, kLoginWindowClass, title, quit)) {
      SayHandOverFailed("its login window did not take the quit command");
      return HandOverResult::kFailed;
    }
  } else if (mainWindow == Presence::kShown) {
    LOG4("Find MainWnd.");
    // The identity of the running program, asked of it: the settings file holds an earlier run's site
    // and user, and no site names at all. Without an answer the request is not handed to that session,
    // nor is that session ended.
    platform::ChannelReply identity;
    if (platform::SendChannelRequest(path, WindowRequest(platform::ChannelRequest::kIdentity, kMainWindowClass, title),
                                     &identity, g_timing.sendTimeoutMs) != platform::ChannelSendResult::kOk ||
        !identity.found) {
      SayHandOverFailed("it did not say who is signed in there");
      return HandOverResult::kFailed;
    }
    const std::wstring storedPlatform = Utf8ToWide(identity.platform);
    const std::wstring storedUser = Utf8ToWide(identity.user);
    const std::wstring storedUserId = Utf8ToWide(identity.userId);
    const bool same = request_.browserForm ? request_.platform == storedPlatform && request_.userId == storedUserId
                                           : request_.platform == storedPlatform && request_.user == storedUser;
    if (same) {
      if (request_.browserForm) {
        LOG4("chrome same user");
      } else {
        LOG4("same user");
      }
      platform::CopyDataCommand command;
      if (!platform::MakeCopyDataCommand(request_.transferKind, request_.source, request_.destination, &command)) {
        SayHandOverFailed("a path of the request is too long to hand over");
        return HandOverResult::kFailed;
      }
      if (!SendCommand(path, kMainWindowClass, title, command)) {
        SayHandOverFailed("its main window did not take the request");
        return HandOverResult::kFailed;
      }
      return HandOverResult::kHandedOver;
    }
    LOG4("unsame user");
    if (!SendCommand(path, kMainWindowClass, title, quit)) {
      SayHandOverFailed("its main window did not take the quit command");
      return HandOverResult::kFailed;
    }
  } else {
    // Neither window: the running instance is between two of its lives, or ending. It is waited for as
    // after a quit.
    LOG4("no window of the running instance");
  }

  // The running instance gives up its lock as it closes; its shutdown (settings saved, history closed)
  // ends later. Both waits are bounded: a stuck instance costs a delay and this start, never a hang.
  if (lock_.Acquire(g_timing.lockTries, g_timing.lockStepMs) != platform::InstanceLock::Result::kAcquired) {
    SayHandOverFailed("it did not end");
    return HandOverResult::kFailed;
  }
  if (session_.Acquire(g_timing.shutdownTries, g_timing.shutdownStepMs) == platform::InstanceLock::Result::kAcquired) {
    // What the old instance saved on its way out is what this life starts from.
    CConfigDb::Destroy();
    CConfigDb::Instance()->BeepOn();
  } else {
    LOG4("the running instance did not end its shutdown in time");
  }
  return HandOverResult::kTakeOver;
}

int wWinMain(HINSTANCE instance, HINSTANCE, wchar_t* commandLine, int) {
  DefWindowProcW(nullptr, 0, 0, 0);
  while (g_restart) {
    CAppInstance::Get().InitInstance(instance, commandLine);
    if (g_restart && commandLine) std::wmemset(commandLine, L'\0', std::wcslen(commandLine));
  }
  return 0;
}

}  // namespace app
