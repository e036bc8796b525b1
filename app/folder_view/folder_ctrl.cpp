/*
 * Builds and lays out the folder view's controls, turns their events into events of this control,
 * and follows each unzip from request to end. A request starts from a list row, gets a record in
 * requests_ and goes to the queue under the record's id; answers come back by that id and change
 * the record, and a timer repaints the list while work is pending. Rows only borrow pointers to
 * records owned by the map, so a row must drop its pointer before its record is erased. The map is
 * shared with the core threads and is touched only under lock_.
 */
#include "app/folder_view/folder_ctrl.h"

#include <algorithm>

#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_center.h"
#include "platform/gfx/gfx.h"
#include "uikit/container.h"

namespace {

constexpr uint32_t kEditFill = 0x00505050;           // colour bytes 80, top byte 0
constexpr uint32_t kBorderUnfocused = 0xFE505050;    // ARGB (254, 80, 80, 80)
constexpr uint32_t kBorderFocused = 0xFE0DA0FD;      // ARGB (254, 13, 160, 253)

void StyleEdit(CRenameEdit* edit) {
  edit->textColor = RGB(250, 250, 250);
  edit->hasBackColor = true;
  edit->backColor = kEditFill;
  edit->SetBorderColor(kBorderUnfocused);
  edit->unfocusedBorderColor = kBorderUnfocused;
  edit->focusedBorderColor = kBorderFocused;
  edit->borderSwitching = true;
}

}  // namespace

CFolderCtrl::CFolderCtrl(CWindowLessContainer* container) : CWindowLessElement(container) {
  pathEdit = new CPathEdit(container);
  AddChild(pathEdit);
  StyleEdit(pathEdit->edit);
  pathEdit->Bind(EVT_EDIT_COMMIT, this, [this](CWindowLessEvent*) { FireEvent(EVT_PATH_ENTERED, 0, 0); });

  searchEdit = new CRenameEdit(container);
  AddChild(searchEdit);
  StyleEdit(searchEdit);
  // Leaving the search field must not start a search; a commit or the button does.
  searchEdit->commitOnKillFocus = false;
  searchEdit->hintText = GetUiText(10162);
  searchEdit->visible = false;
  searchEdit->Bind(EVT_EDIT_COMMIT, this, [this](CWindowLessEvent*) { FireSearch(); });

  searchButton = new CWindowLessButton(container);
  searchButton->image = L"search.png";
  searchButton->visible = false;
  AddChild(searchButton);
  searchButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { FireSearch(); });

  header = new CTitleControl(container);
  AddChild(header);
  header->AddItem(10064, 55, true, true);
  header->AddItem(10065, 20, false, true);
  header->AddItem(10066, 13, true, true);
  header->AddItem(10067, 12, false, true);
  header->Bind(EVT_SORT_CHANGED, this, [this](CWindowLessEvent* e) {
    // The selection is dropped before the rows change places.
    list->ClearSelection();
    list->Sort(static_cast<int>(e->param1), static_cast<int>(e->param2));
    if (!list->focused) list->RequestFocus();
  });

  list = new CFolderListbox(container);
  AddChild(list);
  header->SetListener(list);
  list->linkedElement = header;
  for (int32_t id : {EVT_ITEM_DBLCLICK, EVT_FOLDER_RENAME, EVT_FOLDER_NEW, EVT_FOLDER_REFRESH, EVT_FOLDER_DOWNLOAD_TO,
                     EVT_FOLDER_AUTO_DOWNLOAD, EVT_FOLDER_UPLOAD})
    list->Bind(id, this, [this, id](CWindowLessEvent*) { Pass(id); });
  list->Bind(EVT_FOLDER_UPLOAD_FOLDER, this,
             [this](CWindowLessEvent* e) { FireEvent(EVT_FOLDER_UPLOAD_FOLDER, e->param1 != 0 ? 1 : 0, 0); });
  // Going back from the list is reported as EVT_CLICK, the same event the back button raises, so
  // the page sees one signal for both.
  list->Bind(EVT_FOLDER_BACK, this, [this](CWindowLessEvent*) { FireEvent(EVT_CLICK, 0, 0); });
  list->Bind(EVT_FOLDER_UNZIP, this, &CFolderCtrl::OnListUnzip);

  backButton = new CWindowLessButton(container);
  backButton->image = L"back.png";
  AddChild(backButton);
  backButton->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { FireEvent(EVT_CLICK, 0, 0); });
}

// The queue is detached first, so it no longer calls this object while its members are torn down.
CFolderCtrl::~CFolderCtrl() {
  DetachUnzipQueue();
  if (timerOn_ && container) container->KillTimer(this, kProgressTimer);
}

void CFolderCtrl::DetachUnzipQueue() {
  // The queue must not call a control that is gone, nor send what it asked for.
  if (queue_ == nullptr) return;
  // The callback is taken away before the requests are withdrawn. The records themselves stay in
  // the map, since rows may still point at them.
  queue_->SetCallback(nullptr);
  platform::ScopedLock hold(lock_);
  for (const auto& entry : requests_) queue_->RemoveRequest(entry.first);
  queue_ = nullptr;
  list->unzipReady = false;
}

void CFolderCtrl::Pass(int32_t id) { FireEvent(id, 0, 0); }

void CFolderCtrl::FireSearch() {
  // The event carries only the address of this local string, so a handler that needs the text
  // later has to copy it.
  const std::wstring text = searchEdit->GetText();
  FireEvent(EVT_SEARCH, 0, reinterpret_cast<intptr_t>(text.c_str()));
}

void CFolderCtrl::Draw(gfx::Graphics* g) {
  const RECT r = GetAbsoluteRect();
  g->FillRectangle(gfx::SolidBrush(kFill), gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
}

void CFolderCtrl::OnLanguageChanged() { searchEdit->hintText = GetUiText(10162); }

// The right-hand controls keep fixed widths and the path bar takes the rest. At a width of 1000
// the path bar gets 710, the back button spans 720 to 762, the search field 780 to 948 and its
// button 948 to 990. The list starts below the header, at 39 + 30 = 69.
void CFolderCtrl::LayoutAt(int width, int height) {
  SetPos(0, 0, std::max(width, 0), std::max(height, 0));
  const RECT abs = GetAbsoluteRect();
  const int W = abs.right - abs.left, H = abs.bottom - abs.top;
  pathEdit->LayoutAt(W - 290);
  backButton->SetPos(W - 280, 8, 42, 26);
  searchEdit->SetPos(W - 220, 8, 168, 26);
  searchButton->SetPos(W - 52, 8, 42, 26);
  header->SetPos(0, 39, W, 30);
  header->Layout();
  list->LayoutAt(W, H - 69);
}

int CFolderCtrl::AddItem(const _FolderListEntry* entry, int position) {
  if (entry == nullptr) return -1;
  CFolderListboxitem* row = nullptr;
  const int index = list->AddItem(entry, position, &row);
  const std::wstring path = currentFolder + entry->name;
  platform::ScopedLock hold(lock_);
  // A row added anew, as after a refresh, finds the record of an unzip already requested for it.
  // The project is compared as well, because two projects can hold the same path. Cancelled
  // records are passed over: they only wait for their end.
  for (const auto& [id, request] : requests_) {
    if (!request->cancelled && request->path == path && request->projectId == currentProjectId) {
      row->unzip = request.get();
      row->extraHeight = CFolderListbox::kUnzipLineHeight;
      break;
    }
  }
  return index;
}

size_t CFolderCtrl::UnzipRecordCount() {
  platform::ScopedLock hold(lock_);
  return requests_.size();
}

void CFolderCtrl::AttachUnzipQueue(CTransferUnzip* queue) {
  queue_ = queue != nullptr ? queue : &CTransferCenter::Instance()->Unzip();
  // Set before the callback is registered, because answers on core threads read it.
  // SetNotifyWindow therefore has to be called before this method.
  window_.store(notifyWindow_ != nullptr ? notifyWindow_ : (container ? container->GetHwnd() : nullptr));
  // A true result is taken to mean that the connection already stands, so the ready mark is set
  // here and not left to a later OnConnectOk.
  if (queue_->SetCallback(this)) OnConnectOk();
}

// ---- unzip requests (window thread) ---------------------------------------------------------------

void CFolderCtrl::OnListUnzip(CWindowLessEvent* event) {
  // param1 carries the row, and param2 chooses between starting (0) and cancelling.
  auto* row = reinterpret_cast<CFolderListboxitem*>(event->param1);
  if (row == nullptr) return;
  if (event->param2 == 0) StartUnzip(row);
  else CancelUnzip(row);
}

void CFolderCtrl::StartUnzip(CFolderListboxitem* row) {
  const std::wstring path = currentFolder + row->name;
  _UnzipRequest* request = nullptr;
  {
    platform::ScopedLock hold(lock_);
    // Asking again for the same archive reuses its record and id, so no second record arises for
    // one path and project.
    for (const auto& [id, r] : requests_)
      if (!r->cancelled && r->path == path && r->projectId == currentProjectId) request = r.get();
    if (request == nullptr) {
      auto made = std::make_unique<_UnzipRequest>();
      made->path = path;
      made->projectId = currentProjectId;
      // Ids count up and are not reused, so a late answer for an erased record cannot hit a newer
      // one.
      made->id = nextId_++;
      request = made.get();
      requests_[request->id] = std::move(made);
    }
    request->done = false;
  }
  row->unzip = request;
  row->extraHeight = CFolderListbox::kUnzipLineHeight;
  list->UpdateScrollInfo();
  // A refusal by the queue is marked as failed at once; no answer will come for it, and the timer
  // would otherwise keep running.
  if (queue_ != nullptr && !queue_->AddRequest(path, currentProjectId, request->id)) request->failed = true;
  // One timer serves all requests, so it is started only if it is not running yet.
  if (!timerOn_ && container) timerOn_ = container->SetTimer(this, kProgressTimer, kProgressPeriodMs) != 0;
}

void CFolderCtrl::CancelSelectedUnzips() {
  // Cancelling changes the row but not the selection, so the index stays valid through the loop.
  for (int n = 0; n < list->SelectedCount(); ++n)
    if (CFolderListboxitem* row = list->SelectedRow(n); row != nullptr && row->unzip != nullptr) CancelUnzip(row);
}

void CFolderCtrl::CancelUnzip(CFolderListboxitem* row) {
  _UnzipRequest* request = row->unzip;
  if (request == nullptr) return;
  // The row lets go of the record before it can be erased below, or a repaint could read freed
  // memory.
  row->unzip = nullptr;
  row->extraHeight = 0;
  const bool withdrawn = queue_ != nullptr && queue_->RemoveRequest(request->id);
  {
    platform::ScopedLock hold(lock_);
    // A request that was sent and has not ended yet still gets its end from the queue: free it then.
    if (!withdrawn && request->running.load()) request->cancelled = true;
    else requests_.erase(request->id);
  }
  list->UpdateScrollInfo();
}

// Repaints the progress and stops itself once each record is done or failed. A cancelled record
// that still runs counts as active until its end arrives.
void CFolderCtrl::OnTimer(int32_t id) {
  if (id != kProgressTimer) return;
  bool active = false;
  {
    platform::ScopedLock hold(lock_);
    for (const auto& entry : requests_)
      if (!entry.second->done.load() && !entry.second->failed.load()) active = true;
  }
  // The repaint comes before the stop, so the final state is still drawn.
  list->RepaintList();
  if (!active && container) {
    container->KillTimer(this, kProgressTimer);
    timerOn_ = false;
  }
}

// ---- the queue's answers (core threads) -----------------------------------------------------------

void CFolderCtrl::OnUnzipBegin(UnzipRequestId id) {
  platform::ScopedLock hold(lock_);
  if (auto it = requests_.find(id); it != requests_.end()) it->second->running = true;
}

// The caller must hold lock_. An unknown id is ignored, as the record may have been erased by a
// cancel.
void CFolderCtrl::EndRecordLocked(UnzipRequestId id, bool ok) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  _UnzipRequest& request = *it->second;
  request.running = false;
  if (ok) request.done = true;
  else request.failed = true;
  // Erasing comes last, because request refers into the record being freed.
  if (request.cancelled) requests_.erase(it);
}

void CFolderCtrl::OnUnzipProgress(UnzipRequestId id, std::wstring text, bool ok) {
  platform::ScopedLock hold(lock_);
  // A progress answer with ok false is the end of the request, not a step of it.
  if (!ok) {
    EndRecordLocked(id, false);
    return;
  }
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  int32_t percent = 0;
  // A text without a readable percentage leaves the last value standing.
  if (ParseUnzipPercent(text, &percent)) it->second->percent = percent;
}

void CFolderCtrl::OnUnzipFinished(UnzipRequestId id) {
  {
    // The lock covers only the record and is released before the message is posted. The refresh is
    // posted even if the record was cancelled or is gone.
    platform::ScopedLock hold(lock_);
    EndRecordLocked(id, true);
  }
  // The folder is listed again on the window's thread (the page's refresh).
  if (HWND window = window_.load()) {
    auto* item = new _UIMsgItem();
    item->kind = enFolderRefresh;
    PostUIMsgItem(window, WM_FOLDER_UPDATE, 0, item);
  }
}
