/*
 * Shows remote folders in the folder control and turns the user's navigation into new listing
 * requests. RequestFileList sends a packet and leaves currentPath alone; when the answer arrives,
 * ShowFileList reads the document into listing, fills the control and only then moves currentPath.
 * Going up and opening a row build on currentPath, so they start from the folder last shown and
 * not from one still loading. OnSearch filters the kept listing without a new request.
 */
#include "app/folder_view/folder_view_page.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <sstream>

#include "core/login/allowed_projects.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/xml/xml_document.h"
#include "core/tasks/file_packet.h"
#include "uikit/container.h"

namespace {

constexpr int32_t kFolderText = 10118, kDriveText = 101181, kFileText = 10117, kNameText = 10064;

int BackslashCount(const std::wstring& s) { return static_cast<int>(std::count(s.begin(), s.end(), L'\\')); }

// Going back to the start lets each pass over the document see all entries under the root element,
// wherever the previous pass stopped.
bool EnterRoot(CXmlDocument& doc) {
  doc.ResetPos();
  return doc.FindElement(L"packetall") && doc.EnterElement();
}

_RemoteFileItem ParentRow() {
  _RemoteFileItem up;
  up.name = L"..";
  up.typeText = GetUiText(kFolderText);
  up.kind = enEntryFolder;
  up.position = 0;
  return up;
}

}  // namespace

// Folders and files are read in two passes, which puts folders first even when the document mixes
// them. A document without the "packetall" element gives no rows.
std::vector<_RemoteFileItem> ReadRemoteListing(const std::wstring& path, const std::wstring& document) {
  std::vector<_RemoteFileItem> rows;
  CXmlDocument doc;
  doc.ParseString(document);
  const bool depthOne = BackslashCount(path) == 1;
  if (EnterRoot(doc)) {
    while (doc.FindElement(L"folder")) {
      _RemoteFileItem row;
      row.name = doc.GetAttribute(L"foldername");
      row.preview = doc.GetAttribute(L"preview");
      const std::wstring project = doc.GetAttribute(L"projectid");
      // A folder without a project id is kept; only one that names a project which is not allowed
      // is left out.
      if (!project.empty() && !IsAllowedProjectId(project)) continue;
      // One letter directly below a top folder is a drive, so "C" in "Project\" is one while "CD"
      // there, or "C" a level deeper, is a plain folder. iswalpha may accept letters of other
      // alphabets, hence the limit to ASCII.
      const bool drive = depthOne && row.name.size() == 1 && std::iswalpha(row.name[0]) && row.name[0] < 0x80;
      row.typeText = GetUiText(drive ? kDriveText : kFolderText);
      row.kind = drive ? enEntryDrive : enEntryFolder;
      rows.push_back(row);
    }
  }
  if (EnterRoot(doc)) {
    while (doc.FindElement(L"file")) {
      _RemoteFileItem row;
      row.name = doc.GetAttribute(L"filename");
      if (IsTudxFile(row.name)) continue;
      row.sizeText = doc.GetAttribute(L"info");
      row.date = doc.GetAttribute(L"date");
      std::wstring type = doc.GetAttribute(L"type");
      for (wchar_t& c : type) c = static_cast<wchar_t>(std::towlower(c));
      // The dot in the name decides the kind, not the type attribute: "README" is a bare file with
      // the general text, while "a.PDF" gets its lower-cased type in front of it.
      if (row.name.find(L'.') == std::wstring::npos) {
        row.kind = enEntryBareFile;
        row.typeText = GetUiText(kFileText);
      } else {
        row.kind = enEntryFile;
        row.typeText = type + GetUiText(kFileText) + L" ";
      }
      rows.push_back(row);
    }
  }
  return rows;
}

// Builds the children before anything uses them, then loads the path type and the mounts. The path
// field shows the root at once, but no listing is requested here; the first rows need a call to
// RequestFileList.
CFolderViewPage::CFolderViewPage(CWindowLessContainer* container) : CWindowLessElement(container) {
  folderCtrl = new CFolderCtrl(container);
  AddChild(folderCtrl);
  folderCtrl->Bind(EVT_FOLDER_RENAME, this, &CFolderViewPage::OnRename);
  folderCtrl->Bind(EVT_FOLDER_DOWNLOAD_TO, this, &CFolderViewPage::OnDownload);
  folderCtrl->Bind(EVT_FOLDER_AUTO_DOWNLOAD, this, &CFolderViewPage::OnAutoDownload);
  folderCtrl->Bind(EVT_CLICK, this, &CFolderViewPage::OnGoUp);
  folderCtrl->Bind(EVT_ITEM_DBLCLICK, this, &CFolderViewPage::OnOpenItem);
  folderCtrl->Bind(EVT_FOLDER_UPLOAD, this, &CFolderViewPage::OnUpload);
  folderCtrl->Bind(EVT_FOLDER_REFRESH, this, &CFolderViewPage::OnRefresh);
  folderCtrl->Bind(EVT_FOLDER_UPLOAD_FOLDER, this, &CFolderViewPage::OnUploadFolder);
  folderCtrl->Bind(EVT_FOLDER_NEW, this, &CFolderViewPage::OnCreateFolder);
  folderCtrl->Bind(EVT_PATH_ENTERED, this, &CFolderViewPage::OnPathEntered);
  folderCtrl->Bind(EVT_SEARCH, this, &CFolderViewPage::OnSearch);
  statusLine = new CWindowLessStatic(container);
  AddChild(statusLine);
  statusLine->staticTextColor = kStatusColor;
  bool found = false;
  transferPathType = CConfigDb::Instance()->GetMainInt("transferpathtype", found);
  LoadDrives();
  folderCtrl->pathEdit->SetPath(kRemoteRoot);
}

CFolderViewPage::~CFolderViewPage() = default;

HWND CFolderViewPage::Window() const { return container ? container->GetHwnd() : nullptr; }

// Negative sizes count as 0. The children are laid out from the rectangle read back after SetPos,
// so that call has to come first. Each layout also hides the status line until the next status
// text.
void CFolderViewPage::SetSize(int width, int height) {
  width = std::max(width, 0), height = std::max(height, 0);
  SetPos(2, 55, width, height);
  const RECT abs = GetAbsoluteRect();
  const int W = abs.right - abs.left, H = abs.bottom - abs.top;
  folderCtrl->LayoutAt(W, H);
  statusLine->SetPos(0, H - 22, W, 30);
  statusLine->visible = false;
}

// Replaces the whole list, so a mount added later is unknown until the next call. If the mounts
// file cannot be opened, the text is empty and so is the list.
void CFolderViewPage::LoadDrives(const std::string* mountsText) {
  if (mountsText != nullptr) {
    drives = ParseMounts(*mountsText);
    return;
  }
  std::ifstream file("/proc/self/mounts");
  std::stringstream text;
  text << file.rdbuf();
  drives = ParseMounts(text.str());
}

// ---- status line ----------------------------------------------------------------------------------

void CFolderViewPage::ShowStatusText(std::wstring text) {
  statusLine->SetText(text.c_str());
  statusLine->SetVisible(true);
}

void CFolderViewPage::ShowLoadingText(bool show, std::wstring path) {
  if (!show) {
    statusLine->SetVisible(false);
    return;
  }
  ShowStatusText(GetUiText(10121) + path + L"...");
}

void CFolderViewPage::ShowListError(std::wstring path) { ShowStatusText(GetUiText(10121) + path + L" " + GetUiText(10133)); }

void CFolderViewPage::EndLoading() {
  folderCtrl->enabled = true;
  folderCtrl->Invalidate();
  statusLine->SetVisible(false);
}

// ---- listing --------------------------------------------------------------------------------------

void CFolderViewPage::RequestFileList(std::wstring path) {
  CFilePacket* packet = NewPacket(enGetFolder);
  if (packet == nullptr) return;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  packet->SetRemotePath(path);
  packet->AddFileName(path, true);
  folderCtrl->enabled = true;
  folderCtrl->Invalidate();
  // The loading text is set before the packet leaves. A listing handled during Send would hide the
  // status line through EndLoading, and setting the text afterwards would leave it standing.
  ShowLoadingText(true, path);
  Send(packet);
}

bool CFolderViewPage::ShowFileList(std::wstring path, int32_t projectId, std::wstring, std::wstring document) {
  CFolderListbox* list = folderCtrl->list;
  list->DeleteAllItems();
  folderCtrl->searchEdit->SetVisible(!path.empty());
  folderCtrl->searchButton->SetVisible(!path.empty());
  listing.clear();
  // Project id 0 shows the bare root whatever the path says. Otherwise the path is appended and
  // closed with a backslash, so an empty path still ends up equal to the root in the test further
  // down.
  std::wstring shown = kRemoteRoot;
  if (projectId != 0) {
    shown += path;
    if (shown.back() != L'\\') shown += L'\\';
  }
  const bool output = shown.find(L"Remote:\\output") != std::wstring::npos;
  const int depth = BackslashCount(path);
  folderCtrl->header->SetItemText(0, !output && depth == 1 ? kDriveText : kNameText);
  const size_t first = path.find(L'\\');
  // Drops the top folder: "Project\a\" gives "a\", and a path without a backslash is taken whole.
  folderCtrl->currentFolder = first == std::wstring::npos ? path : path.substr(first + 1);
  folderCtrl->currentProjectId = projectId;
  list->BeginBulkAdd();
  listing = ReadRemoteListing(path, document);
  for (const _RemoteFileItem& row : listing) AddListItem(row);
  currentPath = path;
  // The trailing backslash is a rule others rely on: OnOpenItem appends a name directly to
  // currentPath, and OnGoUp removes exactly one.
  if (!currentPath.empty() && currentPath.back() != L'\\') currentPath += L'\\';
  // Sorting comes before the parent row is added, so ".." is not sorted among the others and goes
  // in at position 0. It is not part of listing either, which is why OnSearch has to add it again.
  list->Sort(list->sortColumn, list->sortDirection);
  folderCtrl->pathEdit->SetPath(shown.c_str());
  if (shown == kRemoteRoot) {
    list->rootFlag = true;
  } else {
    list->rootFlag = false;
    AddListItem(ParentRow());
  }
  list->EndBulkAdd();
  EndLoading();
  return true;
}

int32_t CFolderViewPage::AddListItem(const _RemoteFileItem& item) {
  _FolderListEntry entry;
  entry.tag = item.tag;
  entry.preview = item.preview;
  entry.name = item.name;
  entry.date = item.date;
  entry.type = item.typeText;
  entry.sizeText = item.sizeText;
  // A negative size must become 0 before the cast, or -1 would turn into the largest unsigned
  // value. Folders have no size text and get 0 as well.
  entry.size = static_cast<uint64_t>(std::max<int64_t>(ParseSizeText(item.sizeText), 0));
  entry.kind = item.kind;
  return folderCtrl->AddItem(&entry, item.position);
}

// Matches part of the name, case included, and an empty or null text brings all rows back. The
// rows come from listing in document order, without a new sort. ShowFileList hides the search
// field when the path is empty.
void CFolderViewPage::OnSearch(CWindowLessEvent* event) {
  const wchar_t* raw = reinterpret_cast<const wchar_t*>(event->param2);
  const std::wstring text = raw ? raw : L"";
  CFolderListbox* list = folderCtrl->list;
  list->DeleteAllItems();
  list->BeginBulkAdd();
  for (const _RemoteFileItem& row : listing)
    if (text.empty() || row.name.find(text) != std::wstring::npos) AddListItem(row);
  AddListItem(ParentRow());
  list->EndBulkAdd();
}

// ---- navigation -----------------------------------------------------------------------------------

void CFolderViewPage::OnGoUp(CWindowLessEvent*) {
  std::wstring p = currentPath;
  if (p.empty()) return;
  if (p.back() == L'\\') p.pop_back();
  if (p.empty()) return;
  const size_t cut = p.rfind(L'\\');
  RequestFileList(cut == std::wstring::npos ? std::wstring() : p.substr(0, cut));
}

void CFolderViewPage::OnOpenItem(CWindowLessEvent* event) {
  CFolderListbox* list = folderCtrl->list;
  _FolderListEntry entry;
  if (!list->GetSelectedEntry(0, &entry)) return;
  // Whether a row is a folder is its kind: its type text changes with the language.
  if (!entry.IsFolder()) return;
  // The parent row is a folder by kind too, so it must be caught here; otherwise ".." would be
  // appended to currentPath as a folder name.
  if (entry.name == L"..") {
    OnGoUp(event);
    return;
  }
  RequestFileList(currentPath + entry.name);
}

// "Remote:\a\b\" becomes "a\b", and a text without the prefix is used as it stands, counted from
// the root and not from the folder shown. The bare prefix leaves nothing and sends no request.
void CFolderViewPage::OnPathEntered(CWindowLessEvent*) {
  std::wstring p = folderCtrl->GetPath();
  const size_t prefix = p.find(kRemoteRoot);
  if (prefix != std::wstring::npos) p = p.substr(prefix + std::wcslen(kRemoteRoot));
  if (p.empty()) return;
  if (p.back() == L'\\') p.pop_back();
  if (p.empty()) return;
  RequestFileList(p);
}
