#pragma once
// The application's side of the core without windows: the process-wide start and stop, the main window's
// start and stop in the order the core relies on, a message target in the main window's place, and the
// commands of the folder view and the task pages as they create packets and task states and post them.
// Tests of the core (and the later core and application work) drive the real scheduler, workers and
// transfer library through it.
//
// Order of calls, as in the program:
//   SetUpFolders / ConfigureSite     program and data folders, the configuration database and its site
//   GlobalStartup                    logger, worker pool, the packet and task-state registries
//   MainWindowBeepOn                 the message target becomes the main window; the history starts
//                                    (its earlier tasks reach the target), then the transfer manager
//                                    (and with it the scheduler, its clients and ten workers)
//   ... commands ...
//   MainWindowBeepOff                worker pool first, then the transfer manager with the scheduler,
//                                    then the history, so that the tasks' last states are written
//   GlobalShutdown                   task states, packets, message pool, logger last
#include <memory>
#include <string>
#include <vector>

#include "core/harness/message_target.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"

namespace core_harness {

struct SiteSettings {
  std::string relayHost = "127.0.0.1";
  int relayMsgPort = 0;
  std::wstring oxtpHost = L"127.0.0.1";
  int oxtpPort = 0;
  std::wstring oxtpUser;
  std::wstring oxtpPassword;  // reaches the packets through the configuration only
  int userId = 1234;
  std::string userName = "tester";  // names the user's history folder
  int engine = 0;  // 0 UDP engine, 1 OXTP engine
  int sendLimitKb = 0;  // 0: no limit
};

class CHarnessApp {
 public:
  CHarnessApp() = default;
  ~CHarnessApp();
  CHarnessApp(const CHarnessApp&) = delete;
  CHarnessApp& operator=(const CHarnessApp&) = delete;

  // A program folder (the configuration template, module/oxcp) and a data folder under root; the
  // environment points the system at them.
  bool SetUpFolders(const std::string& root, const std::string& configTemplate, const std::string& oxcpProgram);
  // Loads the configuration and makes one site current with the service's servers and the signed-in user.
  void ConfigureSite(const SiteSettings& site);

  void GlobalStartup();
  bool MainWindowBeepOn();
  void MainWindowBeepOff();
  void GlobalShutdown();

  CMessageTarget& Target() { return *target_; }
  HWND MainWindow() const { return target_ ? target_->Handle() : nullptr; }

  // ---- folder view ----
  // An upload of the chosen local items (folders end with "/") into the remote folder.
  CFilePacket* Upload(const std::vector<std::wstring>& chosen, const std::wstring& remotePath);
  // A download of chosen remote names (folders end with "\") below remotePath into the local folder.
  CFilePacket* Download(const std::vector<std::wstring>& names, bool folders, const std::wstring& remotePath,
                        const std::wstring& localFolder);
  // A listing of a remote folder ("" is the remote root).
  CFilePacket* List(const std::wstring& remotePath);
  CFilePacket* NewPacket(int32_t kind);
  CTaskState* AttachToTaskState(CFilePacket* packet);
  void Post(int32_t type, CFilePacket* packet);

  // ---- task pages ----
  void StopTask(CTaskState* task);
  void CancelTask(CTaskState* task);
  void DeleteTask(CTaskState* task);
  void MoveToHead(CTaskState* task);
  void RestartTask(CTaskState* task);

 private:
  std::unique_ptr<CMessageTarget> target_;
  bool started_ = false;
  bool mainOn_ = false;
};

}  // namespace core_harness
