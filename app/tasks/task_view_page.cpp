/*
 * Keeps task rows, their sub-tab counts and the packets behind them in step, in two directions. A
 * command from the list reaches an On handler, TargetRows turns it into row indexes, and the task
 * methods change the state and pass the packet on through Post; a restart on page 2 goes through
 * CAutoDownloadManager instead. In the other direction DispatchTaskUpdate picks the page by kind
 * and adds rows, sorts or moves counts. A task state and its packet point at each other and a row
 * refers to the task, so a row must go before its task is freed.
 */
#include "app/tasks/task_view_page.h"

#include <algorithm>

#include "core/autodownload/auto_download_manager.h"
#include "core/history/history_item.h"
#include "core/history/history_manager.h"
#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_manager.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "core/watch/auto_transfer_manager.h"
#include "foundation/base/transfer_msg.h"
#include "uikit/container.h"
#include "foundation/base/text_convert.h"

namespace {

// One sink shared by all pages. It starts empty, and Post then falls back to the transfer manager.
std::function<void(CTransferMsg*)>& Sink() {
  static std::function<void(CTransferMsg*)> sink;
  return sink;
}

// The restart, stop and cancel tests split the statuses without overlap: stopped and finished
// restart, waiting cancels, and the rest stop. A mixed selection can therefore take each command
// without touching the rows meant for another.
bool FitsRestart(int32_t s) { return s == enTaskStopped || s == enTaskFinished; }
bool FitsStop(int32_t s) { return s != enTaskWaiting && s != enTaskStopped && s != enTaskFinished; }
bool FitsCancel(int32_t s) { return s == enTaskWaiting; }
bool FitsAny(int32_t) { return true; }

}  // namespace

void CTaskViewPage::SetTransferSink(std::function<void(CTransferMsg*)> sink) { Sink() = std::move(sink); }

CTaskViewPage::CTaskViewPage(CWindowLessContainer* container, int32_t kind) : CWindowLessElement(container), pageKind(kind) {
  control = new CTaskCtrl(container, kind);
  AddChild(control);
  control->Bind(EVT_TASK_DELETE, this, &CTaskViewPage::OnDelete);
  control->Bind(EVT_TASK_STOP, this, &CTaskViewPage::OnStop);
  control->Bind(EVT_TASK_RESTART, this, &CTaskViewPage::OnRestart);
  control->Bind(EVT_TASK_CANCEL, this, &CTaskViewPage::OnCancel);
  control->Bind(EVT_TASK_PRECEDENCE, this, &CTaskViewPage::OnPrecedence);
  // The control's own count events are raised again from the page, so a listener bound to the page
  // hears them beside those the page fires itself.
  control->Bind(EVT_TASK_COUNT, this, [this](CWindowLessEvent* e) { FireEvent(EVT_TASK_COUNT, e->param1, e->param2); });
}

void CTaskViewPage::SetVisible(bool on) {
  // The list's tooltip is taken down first, since it would otherwise outlast the page it belongs
  // to.
  if (!on) control->HideListTip();
  visible = on;
  Invalidate();
}

void CTaskViewPage::Layout(int width, int height) {
  width = std::max(width, 0), height = std::max(height, 0);
  // The page sits at a fixed offset of 2, 55 in its container, while the control gets the bare
  // size. For 956 by 515 the rect is {2, 55, 958, 570}; a negative size is clamped to 0 and gives
  // an empty rect, not an inverted one.
  rect = RECT{2, 55, width + 2, height + 55};
  FireEvent(EVT_POSCHANGED, 0, 0);
  control->Layout(width, height);
}

// Pool messages are reused, so Reset clears the former content before the fields are set. Whoever
// receives the message takes it over and has to release it to the pool.
void CTaskViewPage::Post(int32_t type, CFilePacket* packet) {
  CTransferMsg* m = CTransferMsgPool::Instance()->GetItem();
  m->Reset();
  m->type = type;
  m->packet = packet;
  if (Sink()) Sink()(m);
  else CTransferManager::Instance()->PostTransferMsg(m);
}

// Needs a packet already linked to its task state and returns -1 otherwise. toLeft only chooses
// which count rises; it does not decide where the row is shown. The count event carries 1 for a
// task that arrives and 0 for one that leaves.
int CTaskViewPage::AddPacket(CFilePacket* packet, bool toLeft) {
  if (packet == nullptr || packet->taskState.load() == nullptr) return -1;
  FireEvent(EVT_TASK_COUNT, pageKind, 1);
  const int index = control->list->AddTask(packet->taskState.load());
  if (toLeft) control->SetLeftCount(control->leftCount + 1);
  else control->SetRightCount(control->rightCount + 1);
  return index;
}

// Builds a task state from a stored item, without a packet; RestartTask creates one if the user
// starts it again. Returns the new row, or -1 when there is no item or no task state.
int CTaskViewPage::AddHistoryItem(const _HistoryItem* item, bool toLeft) {
  if (item == nullptr) return -1;
  CTaskState* task = CTaskStateManager::Instance()->CreateTaskState();
  if (task == nullptr) return -1;
  const std::wstring request = Utf8ToWide(item->request);
  task->SetTexts(Utf8ToWide(item->local), Utf8ToWide(item->remote), request, request);
  task->SetHistoryTexts(Utf8ToWide(item->currentFile), item->errorFiles);
  task->SetHistoryCounts(item->counts);
  task->fileFlag = item->bFile;
  task->errorCount = item->errors;
  task->window = container ? container->GetHwnd() : nullptr;
  task->kind = item->type;
  task->fromHistory = true;
  if (item->type == 2) task->autoDownload = true;
  // Only exactly 100 counts as finished; 99.9 becomes a stopped task that keeps its percentage. A
  // finished item without errors on page 0 or 1 raises no count event, and DeleteTask applies the
  // same condition when such a row goes.
  if (item->progress == 100.0f) {
    task->SetCurrentState(enTaskFinished);
    if (pageKind == 2 || item->errors > 0) FireEvent(EVT_TASK_COUNT, pageKind, 1);
  } else {
    task->SetProgressPercent(item->progress);
    task->SetCurrentState(enTaskStopped);
    FireEvent(EVT_TASK_COUNT, pageKind, 1);
  }
  const int row = control->list->AddRow();
  control->list->SetRowTask(row, task);
  control->list->Resort(false);
  if (toLeft) control->SetLeftCount(control->leftCount + 1);
  else control->SetRightCount(control->rightCount + 1);
  return row;
}

// One task moves from the left count to the right: 1 and 0 become 0 and 1. The row itself is not
// touched here.
void CTaskViewPage::OnPacketFinished() {
  control->SetLeftCount(control->leftCount - 1);
  control->SetRightCount(control->rightCount + 1);
  FireEvent(EVT_TASK_COUNT, pageKind, 0);
}

void CTaskViewPage::OnPrecedenceChanged(CFilePacket* packet) {
  if (packet == nullptr || packet->taskState.load() == nullptr) return;
  // The order keys count down from the task-state clock's tick: its current tick is above them all.
  packet->taskState.load()->orderKey = static_cast<int32_t>(CTaskState::Now());
  control->list->Resort(false);
}

// Both branches end with a row, a count and a linked packet, then share the last steps. A task
// that still has its packet goes through AddPacket; one without, such as a history task, gets its
// row here and a packet built from its texts.
void CTaskViewPage::AddAutoTask(CTaskState* task) {
  if (task == nullptr) return;
  task->SetCurrentState(enTaskWaiting);
  task->PostThrottledUpdate();
  CFilePacket* packet = task->packet.load();
  if (packet != nullptr) {
    AddPacket(packet, task->kind.load() == 3);
  } else {
    FireEvent(EVT_TASK_COUNT, pageKind, 1);
    const int row = control->list->AddRow();
    control->list->SetRowTask(row, task);
    control->list->Resort(false);
    if (task->kind.load() == 3) control->SetLeftCount(control->leftCount + 1);
    else control->SetRightCount(control->rightCount + 1);
    packet = CFilePacketManager::Instance()->CreateFilePacket();
    if (packet == nullptr) return;
    packet->SetLocalPath(task->GetLocalPath());
    packet->SetRemotePath(task->GetRemotePath());
    packet->fileFlag = task->fileFlag.load();
    packet->AddFileName(task->GetRequestName(), !task->fileFlag.load());
    task->packet = packet;
    packet->taskState = task;
  }
  packet->kind = task->kind.load();
  // Marks the packet so that a later cancel keeps the row instead of removing it.
  packet->restarted = true;
  CAutoDownloadManager::Instance()->AddFilePacket(packet);
}

// Tells whether a listed task already writes to this path. Finished tasks are passed over on pages
// 0 and 1 but still count on page 2. The comparison is exact, including case and separators.
bool CTaskViewPage::HasActiveTask(const std::wstring& path) {
  CTaskListBox* list = control->list;
  for (int i = 0; i < list->Count(); ++i) {
    CTaskState* t = list->RowTask(i);
    if (t == nullptr || (pageKind != 2 && t->status.load() == enTaskFinished)) continue;
    std::wstring target;
    if (t->kind.load() == 0 || t->kind.load() == 3) {
      // An upload's name is a local path ("/"); a web page's may use either separator.
      std::wstring name = t->GetDisplayName();
      if (!name.empty() && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
      const size_t cut = name.find_last_of(L"\\/");
      // For an upload, the remote path plus the last part of the name: "\proj\" and
      // "/home/user/shots/" give "\proj\shots". Without removing the trailing separator the last
      // part would be empty.
      target = t->GetRemotePath() + (cut == std::wstring::npos ? name : name.substr(cut + 1));
    } else {
      target = t->GetLocalPath() + t->GetRequestName();
    }
    if (target == path) return true;
  }
  return false;
}

void CTaskViewPage::RestartTask(CTaskState* task) {
  // The old status is kept before waiting replaces it, because OnCancel puts it back when a
  // selection is cancelled.
  task->sortStatus = task->status.load();
  task->PostThrottledUpdate();
  // Only a finished task starts from zero; a stopped one keeps the progress it had reached.
  if (task->status.load() == enTaskFinished) {
    task->ResetProgress();
    task->resetFlag = true;
  }
  task->SetCurrentState(enTaskWaiting);
  CFilePacket* packet = task->packet.load();
  if (packet == nullptr) {
    packet = CFilePacketManager::Instance()->CreateFilePacket();
    if (packet == nullptr) return;
    packet->kind = task->kind.load();
    packet->SetLocalPath(task->GetLocalPath());
    packet->SetRemotePath(task->GetRemotePath());
    packet->fileFlag = task->fileFlag.load();
    packet->AddFileName(task->GetRequestName(), !task->fileFlag.load());
    packet->SetSelectedPath(task->GetRequestName());
    task->window = container ? container->GetHwnd() : nullptr;
    task->packet = packet;
    packet->taskState = task;
    packet->restarted = true;
  }
  // The automatic page's tasks are queued again by the automatic-download manager when they fall due.
  if (pageKind == 2) CAutoDownloadManager::Instance()->AddFilePacket(packet);
  else Post(enNewFilePacket, packet);
}

void CTaskViewPage::StopTask(CTaskState* task) {
  CTaskStateManager::Instance()->UpdateHistory(task);
  // Marked before the stop is posted: the transfer thread may answer it at once, and its "stopped" must
  // not be overwritten by the request.
  task->SetCurrentState(enTaskStopRequested);
  Post(enStopTask, task->packet.load());
}

void CTaskViewPage::DeleteTask(CTaskState* task) {
  CTaskStateManager::Instance()->DeleteHistory(task);
  // Read before the switch, because the finished case frees the task and still needs the packet
  // afterwards.
  CFilePacket* packet = task->packet.load();
  // A folder watch ends only for a packet that asked for one and has completed. The remote folder
  // is derived from the task's path, so this must run while the task still exists.
  if (packet != nullptr && packet->watchAfterUpload && packet->completed.load())
    CAutoTransferManager::Instance()->UnwatchFolder(packet->GetFirstFileName(),
                                                    WatchedRemoteFolder(*packet, task->GetRemotePath()));
  switch (task->status.load()) {
    case enTaskFinished:
      if (pageKind == 2 || task->errorCount.load() > 0) FireEvent(EVT_TASK_COUNT, pageKind, 0);
      CTaskStateManager::Instance()->DeleteTaskState(task);
      if (packet != nullptr) {
        CAutoDownloadManager::Instance()->RemoveFilePacket(packet);
        CFilePacketManager::Instance()->DeleteFilePacket(packet);
      }
      break;
    case 0:
    case 1:
    case 5:
    case 10:
    case 11:
    case 12:
      // The transfer threads may still use the task and its packet: the transfer manager frees both
      // when the scheduler confirms the deletion (9022). Without a packet nothing else holds the task.
      // The automatic-download manager lets go of the packet first: it must not hand a freed one on.
      if (packet != nullptr) CAutoDownloadManager::Instance()->RemoveFilePacket(packet);
      if (packet != nullptr) Post(enDeleteTask, packet);
      else CTaskStateManager::Instance()->DeleteTaskState(task);
      FireEvent(EVT_TASK_COUNT, pageKind, 0);
      break;
    default:
      // Still connecting or stopping: stop it, so that no transfer runs on without a row.
      if (packet != nullptr) Post(enStopTask, packet);
      break;
  }
}

// A nonzero param1 names one task and skips the status test: the caller's button has already
// chosen the command. That pointer is only compared with the rows, so an unlisted task gives an
// empty result.
std::vector<int> CTaskViewPage::TargetRows(CWindowLessEvent* e, bool (*fits)(int32_t)) {
  CTaskListBox* list = control->list;
  std::vector<int> rows;
  if (e->param1 != 0) {
    auto* task = reinterpret_cast<CTaskState*>(e->param1);
    for (int i = 0; i < list->Count(); ++i)
      if (list->RowTask(i) == task) rows.push_back(i);
    return rows;
  }
  for (int index : std::vector<int32_t>(list->selection))
    if (CTaskState* t = list->RowTask(index); t != nullptr && fits(t->status.load())) rows.push_back(index);
  return rows;
}

void CTaskViewPage::OnRestart(CWindowLessEvent* e) {
  for (int i : TargetRows(e, FitsRestart)) RestartTask(control->list->RowTask(i));
  control->list->Invalidate();
}

void CTaskViewPage::OnStop(CWindowLessEvent* e) {
  for (int i : TargetRows(e, FitsStop)) StopTask(control->list->RowTask(i));
  control->list->Invalidate();
}

// The row is taken to belong to the selected sub-tab, whose count is lowered.
void CTaskViewPage::RemoveShownRow(int index) {
  control->list->RemoveRow(index);
  if (control->leftSelected) control->SetLeftCount(control->leftCount - 1);
  else control->SetRightCount(control->rightCount - 1);
}

void CTaskViewPage::OnDelete(CWindowLessEvent* e) {
  std::vector<int> rows = TargetRows(e, FitsAny);
  std::sort(rows.begin(), rows.end());
  // From the highest row down, because removing a row shifts those below it. With rows 1 and 4,
  // removing 1 first would leave the second task at row 3.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    CTaskState* task = control->list->RowTask(*it);
    RemoveShownRow(*it);  // the row goes first: the task state may be freed below
    DeleteTask(task);
  }
}

// Cancelling posts the message at once but puts row removal off until the loop is over, so that
// the indexes from TargetRows stay valid.
void CTaskViewPage::OnCancel(CWindowLessEvent* e) {
  CTaskListBox* list = control->list;
  std::vector<int> noted;
  const bool one = e->param1 != 0;
  for (int i : TargetRows(e, FitsCancel)) {
    CTaskState* task = list->RowTask(i);
    // A restarted task goes back to its earlier status: stopped, then waiting, is stopped again.
    if (!one) task->status = task->sortStatus.load();
    CFilePacket* packet = task->packet.load();
    if (packet == nullptr) continue;
    Post(enCancelTask, packet);
    if (!packet->restarted.load()) noted.push_back(i);
  }
  std::sort(noted.begin(), noted.end());
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    // The history entry goes first, since the task is reached through the row.
    CTaskStateManager::Instance()->DeleteHistory(list->RowTask(*it));
    list->RemoveRow(*it);
  }
}

void CTaskViewPage::OnPrecedence(CWindowLessEvent* e) {
  Post(enSetPrecedence, reinterpret_cast<CFilePacket*>(e->param1));
}

void DispatchTaskUpdate(CTaskViewPage* p0, CTaskViewPage* p1, CTaskViewPage* p2, WPARAM code, LPARAM lParam) {
  switch (code) {
    case enTaskRepaint:
      if (p0->visible) p0->control->list->Invalidate();
      else if (p1->visible) p1->control->list->Invalidate();
      break;
    case enTaskMadeAutomatic: p2->AddAutoTask(reinterpret_cast<CTaskState*>(lParam)); break;
    case enTaskNewPacket: {
      auto* packet = reinterpret_cast<CFilePacket*>(lParam);
      if (packet == nullptr) break;
      const int32_t kind = packet->kind.load();
      // Kinds 2 and 3 both belong to the automatic page, where 3 counts on the left and 2 on the
      // right.
      CTaskViewPage* page = kind == 0 ? p0 : kind == 1 ? p1 : p2;
      page->AddPacket(packet, kind == 0 || kind == 1 || kind == 3);
      page->control->list->ResortSoon();
      break;
    }
    case enTaskHistoryItem: {
      auto* item = reinterpret_cast<const _HistoryItem*>(lParam);
      if (item == nullptr) break;
      CTaskViewPage* page = item->type == 0 ? p0 : item->type == 1 ? p1 : p2;
      // On pages 0 and 1 the left side holds what still needs attention: 37.5 percent goes left,
      // 100 percent with two errors goes left, 100 percent without errors goes right.
      const bool toLeft = page == p2 ? item->type == 3 : (item->progress < 100.0f || item->errors > 0);
      page->AddHistoryItem(item, toLeft);
      break;
    }
    case 3: CHistoryManager::Instance()->PostHistoryItems(); break;
    case enTaskPrecedence: {
      auto* packet = reinterpret_cast<CFilePacket*>(lParam);
      if (packet != nullptr && packet->kind.load() == 0) p0->OnPrecedenceChanged(packet);
      if (packet != nullptr && packet->kind.load() == 1) p1->OnPrecedenceChanged(packet);
      p0->control->list->Resort(false);
      break;
    }
    case 8: p0->control->list->Resort(true); break;
    case enTaskHistoryBatchEnd:
      p0->control->list->Resort(true);
      // The next batch is asked for through the queue, so that the window answers between batches.
      if (lParam != 0 && p0->container != nullptr) PostMessageW(p0->container->GetHwnd(), WM_TASK_UPDATE, 3, 0);
      break;
    case enTaskPacketComplete: {
      auto* packet = reinterpret_cast<CFilePacket*>(lParam);
      if (packet == nullptr) break;
      // Only the first completion of a packet moves the counts.
      if (!packet->finishNoticePending.exchange(false)) break;
      if (packet->kind.load() == 0) p0->OnPacketFinished();
      if (packet->kind.load() == 1) p1->OnPacketFinished();
      break;
    }
    default: break;
  }
}
