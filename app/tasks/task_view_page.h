#pragma once
// One task page of the main window (0 uploads, 1 downloads, 2 automatic transfers): its task control,
// and the user's commands on task rows turned into transfer messages for the transfer manager and into
// changes of rows and counts. The main window creates the page and routes every WM_TASK_UPDATE to
// HandleTaskUpdate; the page needs nothing else from it.
//
// A command on several selected rows is applied only to the rows whose status it fits, so that, say, a
// restart never re-queues a packet that is running.
#include <cstdint>
#include <functional>

#include "app/tasks/task_ctrl.h"

class CFilePacket;
class CTransferMsg;
struct _HistoryItem;

class CTaskViewPage : public CWindowLessElement {
 public:
  CTaskViewPage(CWindowLessContainer* container, int32_t pageKind);

  void SetVisible(bool visible) override;
  void Layout(int width, int height);

  int AddPacket(CFilePacket* packet, bool toLeft);
  int AddHistoryItem(const _HistoryItem* item, bool toLeft);
  void OnPacketFinished();
  void OnPrecedenceChanged(CFilePacket* packet);
  // A task the upload or download page made automatic; this is the automatic page.
  void AddAutoTask(CTaskState* task);
  bool HasActiveTask(const std::wstring& path);

  void RestartTask(CTaskState* task);
  void StopTask(CTaskState* task);
  void DeleteTask(CTaskState* task);

  // Where transfer messages go; the transfer manager unless a test says otherwise.
  static void SetTransferSink(std::function<void(CTransferMsg*)> sink);

  CTaskCtrl* control = nullptr;
  int32_t pageKind;

 private:
  void OnRestart(CWindowLessEvent* e);
  void OnStop(CWindowLessEvent* e);
  void OnDelete(CWindowLessEvent* e);
  void OnCancel(CWindowLessEvent* e);
  void OnPrecedence(CWindowLessEvent* e);
  // The event's task, or every selected row's task whose status fits the command.
  std::vector<int> TargetRows(CWindowLessEvent* e, bool (*fits)(int32_t status));
  void Post(int32_t type, CFilePacket* packet);
  void RemoveShownRow(int index);
};

// Routes one WM_TASK_UPDATE to the three pages as the main window does (p0 uploads, p1 downloads,
// p2 automatic); code 3 asks the history manager for its next batch.
void DispatchTaskUpdate(CTaskViewPage* p0, CTaskViewPage* p1, CTaskViewPage* p2, WPARAM code, LPARAM lParam);
