/*
 * Drives the transfer core as the program's main window and pages do, with a bare message target
 * in the window's place. SetUpFolders comes first, since it points the environment at the run's
 * own folders, then ConfigureSite, GlobalStartup and MainWindowBeepOn; shutdown runs the window
 * half before the global half. An upload or download fills a packet, ties it to a task state and
 * posts it to the transfer manager as a pooled message. The task calls at the end post further
 * messages for that same packet.
 */
#include "core/harness/harness_app.h"

#include <cstdlib>
#include <filesystem>

#include "core/history/history_manager.h"
#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/config/config_db.h"
#include "foundation/config/local_agent.h"
#include "foundation/system/system_util.h"

namespace fs = std::filesystem;

namespace core_harness {
namespace {

// Trailing slashes go first, so "/home/a/" gives "/home" and not "/home/a". "/a", "/" and a name
// without a slash all give "/".
std::wstring ParentOf(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  const auto cut = path.find_last_of(L'/');
  return cut == std::wstring::npos || cut == 0 ? std::wstring(L"/") : path.substr(0, cut);
}

}  // namespace

// Takes down whichever half the caller left running. The window half goes first because it still
// uses the thread pool that GlobalShutdown destroys.
CHarnessApp::~CHarnessApp() {
  if (mainOn_) MainWindowBeepOff();
  if (started_) GlobalShutdown();
}

bool CHarnessApp::SetUpFolders(const std::string& root, const std::string& configTemplate,
                               const std::string& oxcpProgram) {
  std::error_code ec;
  const fs::path program = fs::path(root) / "program";
  fs::create_directories(program / "module", ec);
  fs::create_directories(fs::path(root) / "data", ec);
  fs::create_directories(fs::path(root) / "temp", ec);
  if (!oxcpProgram.empty()) fs::create_symlink(oxcpProgram, program / "module" / "oxcp", ec);
  // Each call overwrites ec, so the test below judges this copy alone: a link to oxcp left by an
  // earlier run in the same root does not fail the setup.
  fs::copy_file(configTemplate, program / "config.dat", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // The history template is built beside the configuration's.
  const fs::path historyTemplate = fs::path(configTemplate).parent_path() / "history.dat";
  if (fs::exists(historyTemplate, ec)) fs::copy_file(historyTemplate, program / "history.dat", fs::copy_options::overwrite_existing, ec);
  setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
  setenv("CORVANE_DATA_DIR", (fs::path(root) / "data").c_str(), 1);
  setenv("CORVANE_TEMP_DIR", (fs::path(root) / "temp").c_str(), 1);
  // Must follow the setenv calls, so that the next lookup of a folder sees the new values.
  ResetCachedFolders();
  return true;
}

void CHarnessApp::ConfigureSite(const SiteSettings& site) {
  CConfigDb* config = CConfigDb::Instance();
  config->BeepOn();
  // The calls below refer to this entry both by its name "local" and by its number 1, so the two
  // must change together.
  config->AddOrUpdateSite(1, "local", "http://127.0.0.1:8886", false, 8888);
  config->SelectSite("local");
  config->SetSiteId(1);
  config->AddOrUpdateVarnelMsg(1, site.relayHost, site.relayMsgPort);
  if (site.oxtpPort > 0) {
    config->AddOrvixServer(L"local", site.oxtpHost, site.oxtpPort, site.oxtpPort);
    config->SetOrvixAccount(0, site.oxtpUser, site.oxtpPassword);
  }
  config->SetAspIndex(0);
  config->SetLoginUserId(std::to_string(site.userId));
  config->SetUserName(site.userName);
  config->SetMainInt("defaultengine", site.engine);
  // A limit of 0 or less only switches limiting off; maxsendspeed then keeps the value it had.
  // With 500, the switch becomes 1 and maxsendspeed 500.
  config->SetMainInt("limitsendspeed", site.sendLimitKb > 0 ? 1 : 0);
  if (site.sendLimitKb > 0) config->SetMainInt("maxsendspeed", site.sendLimitKb);
}

void CHarnessApp::GlobalStartup() {
  CLogger* logger = CLogger::Instance();
  logger->SetFileName("CorvaneSync.log");
  logger->Start(4);
  CThreadPoolHelp::Instance()->Init();
  // The results of these three calls are unused: they are made so that the pool and both
  // registries exist before any transfer thread asks for them.
  CTransferMsgPool::Instance();
  CFilePacketManager::Instance();
  CTaskStateManager::Instance();
  started_ = true;
}

bool CHarnessApp::MainWindowBeepOn() {
  target_ = std::make_unique<CMessageTarget>();
  SetMainWindowHandle(target_->Handle());
  // Set before the managers start, so that MainWindowBeepOff still cleans up when the transfer
  // manager's BeepOn returns false.
  mainOn_ = true;
  CHistoryManager* history = CHistoryManager::Instance();
  history->SetOwnerWindow(target_->Handle());
  history->BeepOn(CConfigDb::Instance()->GetUserName());
  const bool started = CTransferManager::Instance()->BeepOn();
  history->SetTransferManage(CTransferManager::Instance());
  return started;
}

void CHarnessApp::MainWindowBeepOff() {
  if (!mainOn_) return;
  // No request job may run while its owner goes.
  CThreadPoolHelp::Instance()->Uninit();
  if (CHistoryManager::Exists()) CHistoryManager::Instance()->SetTransferManage(nullptr);
  if (CTransferManager::Exists()) {
    CTransferManager::Instance()->BeepOff();
    CTransferManager::Destroy();
  }
  // After the transfers stopped, so that every task's last state is written before the history goes.
  if (CHistoryManager::Exists()) {
    CHistoryManager::Instance()->BeepOff();
    CHistoryManager::Destroy();
  }
  // The handle is withdrawn before the target is destroyed, so that nothing picks up the handle of
  // a window that is gone.
  SetMainWindowHandle(nullptr);
  target_.reset();
  mainOn_ = false;
}

void CHarnessApp::GlobalShutdown() {
  if (!started_) return;
  CTaskStateManager::Instance()->UpdateAllHistory();
  // What the task list still holds is freed with the registries, so that no run leaves memory behind.
  CTaskStateManager::Destroy();
  CFilePacketManager::Destroy();
  CThreadPoolHelp::Destroy();
  CTransferMsgPool::Destroy();
  CConfigDb::Destroy();
  ResetLocalAgentCache();
  // The logger goes last because the teardown before it may still write log lines.
  CLogger::Instance()->Stop();
  CLogger::Destroy();
  started_ = false;
}

// ---- folder view ------------------------------------------------------------------------------------

CFilePacket* CHarnessApp::NewPacket(int32_t kind) {
  CFilePacket* packet = CFilePacketManager::Instance()->CreateFilePacket();
  if (packet == nullptr) {
    LOG4("Create filepacket failed.");
    return nullptr;
  }
  packet->kind.store(kind);
  return packet;
}

CTaskState* CHarnessApp::AttachToTaskState(CFilePacket* packet) {
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  if (task == nullptr) {
    LOG4("Create task state failed.");
    return nullptr;
  }
  // Joins project and path with exactly one added backslash where needed: "proj" and "out" give
  // "proj\out", and so do "proj\" and "out". An empty project leaves the path as it is.
  std::wstring remote = packet->projectName;
  if (!remote.empty() && remote.back() != L'\\') remote += L'\\';
  remote += packet->remotePath;
  task->fileFlag.store(packet->fileFlag);
  task->SetTexts(packet->localPath, remote, packet->GetFirstFileName(), packet->GetFirstFileName());
  task->window.store(MainWindow());
  // Task and packet point at each other: the task calls below reach the packet through this
  // pointer, and the packet finds its task through taskState. Both links are set before the task
  // goes to AddHistory.
  task->packet.store(packet);
  task->kind.store(packet->kind.load());
  packet->taskState.store(task);
  CTaskStateManager::Instance()->AddHistory(task);
  return task;
}

// The message comes from a pool and may carry fields of an earlier use, hence the Reset before it
// is filled. When the pool gives none, the request is dropped.
void CHarnessApp::Post(int32_t type, CFilePacket* packet) {
  CTransferMsg* message = CTransferMsgPool::Instance()->GetItem();
  if (message == nullptr) return;
  message->Reset();
  message->type = type;
  message->packet = packet;
  CTransferManager::Instance()->PostTransferMsg(message);
}

CFilePacket* CHarnessApp::Upload(const std::vector<std::wstring>& chosen, const std::wstring& remotePath) {
  if (chosen.empty()) return nullptr;
  CFilePacket* packet = NewPacket(enUpload);
  if (packet == nullptr) return nullptr;
  bool files = true;
  for (const std::wstring& item : chosen) {
    // A trailing slash marks a folder, and a single folder makes the whole packet a folder packet:
    // "/a/x.max" with "/a/sub/" leaves files false.
    const bool folder = !item.empty() && item.back() == L'/';
    files = files && !folder;
    packet->AddFileName(item, folder);
  }
  packet->fileFlag = files;
  // Only the first item decides the local path, so all chosen items are expected to lie in one
  // folder.
  packet->SetLocalPath(ParentOf(chosen.front()));
  packet->SetRemotePath(remotePath);
  packet->SetSelectedPath(chosen.front());
  // A single choice is its own root, so "/a/sub/" gives "/a/sub"; several choices such as
  // "/a/x.max" and "/a/y.max" share the root "/a".
  std::wstring root = chosen.size() == 1 ? chosen.front() : packet->localPath;
  while (root.size() > 1 && root.back() == L'/') root.pop_back();
  packet->uploadRoot = root;
  AttachToTaskState(packet);
  PostMessageW(MainWindow(), WM_TASK_UPDATE, enTaskRepaint, 0);
  // Posted last: from here on the transfer threads may work on the packet, so its fields and its
  // task state must be complete.
  Post(enNewFilePacket, packet);
  return packet;
}

// One flag covers every name, so files and folders need separate calls.
CFilePacket* CHarnessApp::Download(const std::vector<std::wstring>& names, bool folders,
                                   const std::wstring& remotePath, const std::wstring& localFolder) {
  CFilePacket* packet = NewPacket(enDownload);
  if (packet == nullptr) return nullptr;
  for (const std::wstring& name : names) packet->AddFileName(name, folders);
  packet->fileFlag = !folders;
  packet->SetLocalPath(localFolder);
  packet->SetRemotePath(remotePath);
  packet->SetSelectedPath(localFolder);
  AttachToTaskState(packet);
  PostMessageW(MainWindow(), WM_TASK_UPDATE, enTaskRepaint, 0);
  Post(enNewFilePacket, packet);
  return packet;
}

// A listing gets no task state and therefore no history entry. The remote path serves both as the
// packet's path and as its one folder name.
CFilePacket* CHarnessApp::List(const std::wstring& remotePath) {
  CFilePacket* packet = NewPacket(enGetFolder);
  if (packet == nullptr) return nullptr;
  packet->SetRemotePath(remotePath);
  packet->AddFileName(remotePath, true);
  Post(enNewFilePacket, packet);
  return packet;
}

// ---- task pages -------------------------------------------------------------------------------------

void CHarnessApp::StopTask(CTaskState* task) {
  // As the task page does it: marked first, so that an answer of the transfer thread comes after.
  task->SetCurrentState(enTaskStopRequested);
  Post(enStopTask, task->packet.load());
}

// Unlike StopTask, this leaves the task's state untouched and only posts the request.
void CHarnessApp::CancelTask(CTaskState* task) { Post(enCancelTask, task->packet.load()); }

// The caller must not use the task afterwards. Without a packet it is freed at once; with one it
// lives on until the deletion is reported, though its history entry is removed right away.
void CHarnessApp::DeleteTask(CTaskState* task) {
  CTaskStateManager::Instance()->DeleteHistory(task);
  CFilePacket* packet = task->packet.load();
  if (packet == nullptr) {
    CTaskStateManager::Instance()->DeleteTaskState(task);
    return;
  }
  // The packet went to the transfer manager: the scheduler may hand it to a worker at any time, and the
  // worker uses the task state. Only the deletion's report (9022) frees both.
  Post(enDeleteTask, packet);
}

void CHarnessApp::MoveToHead(CTaskState* task) { Post(enSetPrecedence, task->packet.load()); }

void CHarnessApp::RestartTask(CTaskState* task) {
  CFilePacket* packet = task->packet.load();
  if (packet == nullptr) return;
  // Tested before the state becomes waiting, which would hide that the task had finished. Only a
  // finished task gets the reset flag; one that was stopped is queued again without it.
  if (task->status.load() == enTaskFinished) task->resetFlag.store(true);
  task->SetCurrentState(enTaskWaiting);
  packet->started.store(true);
  Post(enNewFilePacket, packet);
}

}  // namespace core_harness
