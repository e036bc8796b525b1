#pragma once
// The body of the folder view: a path bar (path edit, back button, search edit and button), the column
// header and the folder list, whose events it passes on to the page as its own. It also keeps one
// record per remote archive the user asked to unzip, hands the requests to the core's unzip queue and
// takes the queue's answers.
//
// The queue answers on core threads. So records are named towards the queue by ids of their own, kept
// in a map under a lock: an answer looks its record up there and writes only atomic fields, and one
// that comes for a record already gone finds nothing. A record is freed only once the queue will never
// name it again (withdrawn before it was sent, or ended). The end of an unzip lists the folder again;
// that is a window message posted to the window, so the page's refresh runs on the window's thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/folder_view/folder_listbox.h"
#include "app/folder_view/rename_edit.h"
#include "core/remote/transfer_unzip.h"
#include "platform/sync/critical_section.h"
#include "uikit/controls/button.h"
#include "uikit/listbox/title_control.h"

class CTransferUnzip;

struct _UnzipRequest {
  std::wstring path;  // current remote folder + archive name
  int32_t projectId = 0;
  UnzipRequestId id = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int32_t> percent{0};
  // Cancelled while the queue still owes its end: freed when that end comes.
  bool cancelled = false;
};

class CFolderCtrl : public CWindowLessElement, public IUnzipCallback {
 public:
  static constexpr uint32_t kFill = 0xFE454545;
  static constexpr int32_t kProgressTimer = 1;
  static constexpr int32_t kProgressPeriodMs = 300;

  explicit CFolderCtrl(CWindowLessContainer* container);
  ~CFolderCtrl() override;

  void Draw(gfx::Graphics* graphics) override;
  void OnLanguageChanged() override;
  void OnTimer(int32_t id) override;

  void LayoutAt(int width, int height);
  int AddItem(const _FolderListEntry* entry, int position);
  std::wstring GetPath() const { return pathEdit ? pathEdit->GetPath() : std::wstring(); }
  std::wstring GetOldName() { return list->GetOldName(); }
  std::wstring GetNewName() { return list->GetNewName(); }
  void CancelSelectedUnzips();
  void CancelUnzip(CFolderListboxitem* row);
  // Takes the scheduler's unzip queue (or the one given, for tests) as the place of its requests.
  void AttachUnzipQueue(CTransferUnzip* queue = nullptr);
  // Lets go of the queue before it goes (the scheduler that holds it stops before the window).
  void DetachUnzipQueue();
  // Where the end of an unzip is announced (the main window; null: the control's own window).
  void SetNotifyWindow(HWND window) { notifyWindow_ = window; }
  size_t UnzipRecordCount();

  // IUnzipCallback (core threads)
  void OnConnectOk() override { list->unzipReady = true; }
  void OnConnectError() override { list->unzipReady = false; }
  void OnConnectBroken() override { list->unzipReady = false; }
  void OnReserved3() override {}
  void OnUnzipBegin(UnzipRequestId id) override;
  void OnUnzipProgress(UnzipRequestId id, std::wstring text, bool ok) override;
  void OnUnzipFinished(UnzipRequestId id) override;

  CPathEdit* pathEdit = nullptr;
  CRenameEdit* searchEdit = nullptr;
  CWindowLessButton* searchButton = nullptr;
  CTitleControl* header = nullptr;
  CFolderListbox* list = nullptr;
  CWindowLessButton* backButton = nullptr;
  std::wstring currentFolder;  // the remote folder shown, as unzip paths begin
  int32_t currentProjectId = 0;

 private:
  void OnListUnzip(CWindowLessEvent* event);
  void StartUnzip(CFolderListboxitem* row);
  void Pass(int32_t id);
  void FireSearch();
  // Ends the record of an answer: frees it when it was cancelled meanwhile.
  void EndRecordLocked(UnzipRequestId id, bool ok);

  CTransferUnzip* queue_ = nullptr;
  HWND notifyWindow_ = nullptr;
  std::atomic<HWND> window_{nullptr};
  platform::CriticalSection lock_;
  std::map<UnzipRequestId, std::unique_ptr<_UnzipRequest>> requests_;
  UnzipRequestId nextId_ = 1;
  bool timerOn_ = false;
};
