#pragma once
// The one application object of the main program and the restart loop around it. One call of
// InitInstance is one life of the program: start-up, the hand-over to a running instance, the
// process-wide start, the update check, the login, the main window and the shutdown. The loop in
// wWinMain runs another life in the same process while the restart flag is set (a platform switch, a
// change of transfer line), with an empty command line, so a request is never carried out twice.
//
// Instances of one user meet through a lock file (the single-instance lock) and the user-private
// channel: a second instance hands its request to the running one, when that one says the same user is
// signed in there on the same site, or asks it to quit. A second lock,
// held until a life's shutdown has ended, lets an instance that asked the running one to quit wait for
// that shutdown before it reads the configuration, so the two never write settings at the same time.
#include <cstdint>
#include <functional>
#include <string>

#include "app/entry/channel_host.h"
#include "app/entry/command_line.h"
#include "platform/os/instance_lock.h"
#include "platform/ui/winuser.h"

namespace app {

bool GetRestartFlag();
void SetRestartFlag(bool restart);

// The registered messages of the program, registered before the entry runs: "TaskbarCreated" (the
// tray icons add themselves again) and "WM_COMMAND_TYPE_REGISTER" (handled by the main window).
UINT TaskbarCreatedMessage();
UINT CommandTypeRegisterMessage();

// The accelerator command that Alt with "?" or "/" becomes in every top-level window's loop.
constexpr WPARAM kAcceleratorCommand = 104;

// The window classes other processes look for.
constexpr wchar_t kMainWindowClass[] = L"CorvaneSync";
constexpr wchar_t kLoginWindowClass[] = L"CorvaneSyncLogin";
constexpr int32_t kWindowTitleText = 10016;

// The names of the locks and the channel in the user's private folder.
constexpr char kInstanceLockName[] = "CorvaneSync-{A46FCC95-3662-4BD8-98A6-6AB5CB0C6892}";
constexpr char kSessionLockName[] = "CorvaneSync-{A46FCC95-3662-4BD8-98A6-6AB5CB0C6892}-session";
constexpr char kChannelName[] = "CorvaneSync-{A46FCC95-3662-4BD8-98A6-6AB5CB0C6892}";

class CAppInstance;

// The windows of one life, each run with its own message loop. They live in their own areas; a window
// that is not set is skipped (its result 0).
struct AppWindows {
  std::function<int32_t(CAppInstance&)> updateCheck;  // its result: 2 when an update was accepted
  std::function<int32_t(CAppInstance&)> login;        // the login result: 1 when signed in
  std::function<void(CAppInstance&)> mainWindow;
};
void SetAppWindows(AppWindows windows);

// Seams of the hand-over, for tests.
struct HandOverTiming {
  uint32_t sendTimeoutMs = 5000;   // one request on the channel
  int lockTries = 200;             // the wait for the instance lock after a quit command (its owner stops
  uint32_t lockStepMs = 50;        // every service before it gives the lock up)
  int shutdownTries = 200;         // the wait for the old instance's shutdown
  uint32_t shutdownStepMs = 50;
};
void SetHandOverTiming(const HandOverTiming& timing);
// What ends the process where a second instance is done (default: the log stopped, then exit(0)).
void SetProcessExit(std::function<void(int)> exit);

class CAppInstance {
 public:
  static CAppInstance& Get();

  int InitInstance(HINSTANCE instance, wchar_t* commandLine);
  bool CheckPreInstance();
  void CloseInstance();
  void RunMessageLoop();
  bool CheckWebRequest(const std::wstring& commandLine);
  void GetStoredIdentity(std::wstring& platform, std::wstring& user, std::wstring& password,
                         std::wstring& userId) const;
  bool ReadFirstRun();

  HINSTANCE Instance() const { return instance_; }
  const WebRequest& Request() const { return request_; }
  bool IsWebRequest() const { return webRequest_; }
  bool IsFirstRun() const { return firstRun_; }
  bool IsBrowserRequest() const { return request_.browserForm && webRequest_; }
  bool HoldsInstanceLock() const { return lock_.IsHeld(); }

 private:
  CAppInstance();
  ~CAppInstance();
  // The second instance's part: the request handed to the running instance (this process ends), the
  // running one ended so that this one takes over, or neither (this process ends with an error).
  enum class HandOverResult { kHandedOver, kTakeOver, kFailed };
  HandOverResult HandOver();
  void StartChannel();

  HINSTANCE instance_ = nullptr;
  WebRequest request_;
  bool webRequest_ = false;
  bool firstRun_ = false;
  platform::InstanceLock lock_{kInstanceLockName};
  platform::InstanceLock session_{kSessionLockName};
  CInstanceChannelHost channel_;
};

// The program entry: runs lives while the restart flag is set; returns 0.
int wWinMain(HINSTANCE instance, HINSTANCE previous, wchar_t* commandLine, int show);

}  // namespace app
