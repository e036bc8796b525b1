// The folder view page in a host window on the headless back end, with real file packets, task states,
// language texts and an unzip queue; the packets the page hands on are caught at its seams, the pickers
// are a fake at the dialogs' seam. Pictures of the page are saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/entry/tests/program_folder.h"
#include "app/folder_view/folder_view_page.h"
#include "app/folder_view/tests/fake_dialogs.h"
#include "app/tasks/task_list_box.h"
#include "core/login/allowed_projects.h"
#include "core/messages/window_messages.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_state.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/shell_ui.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "platform/ui/headless/headless.h"
#include "uikit/controls/message_box.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/test_window.h"

namespace hl = platform::ui::headless;
namespace fs = std::filesystem;

namespace {

const wchar_t kProjectListing[] =
    L"<packetall>"
    L"<folder foldername=\"C\" preview=\"p1\"/><folder foldername=\"D\"/><folder foldername=\"scenes\"/>"
    L"<folder foldername=\"Scripts\"/><folder foldername=\"secret\" projectid=\"77\"/>"
    L"<file filename=\"a.max\" info=\"1.5 GB\" date=\"2026-01-02\" type=\"MAX\"/>"
    L"<file filename=\"README\" info=\"100 B\"/><file filename=\"part.TUDX\"/>"
    L"<file filename=\"b.zip\" info=\"2 KB\" type=\"ZIP\"/>"
    L"</packetall>";

class FolderView : public ::testing::Test {
 protected:
  void SetUp() override {
    hl::Install();
    // The program folder with a configuration of this test's own.
    program_ = app_testing::MakeProgramFolder(CORVANE_TEST_DIST_DIR, dir_.path(), {}, {"config.dat"});
    setenv("CORVANE_PROGRAM_DIR", program_.c_str(), 1);
    setenv("CORVANE_DATA_DIR", (dir_.path() + "/data").c_str(), 1);
    ResetCachedFolders();
    CConfigDb::Instance()->BeepOn();
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
    CLanuageHelp::Instance()->SelectLanguage(0);
    previousDialogs_ = SetShellDialogs(&dialogs_);
    ClearAllowedProjectIds();
    AddAllowedProjectId("5");
    ASSERT_TRUE(win_.Create(0, 0, 960, 600));
    ShowWindow(win_.GetHwnd(), SW_SHOW);
    page_ = new CFolderViewPage(&win_);
    win_.AddChild(page_);
    page_->SetSize(956, 515);
    page_->sendPacket = [this](CFilePacket* p) { sent_.push_back(p); };
    page_->sendAutoPacket = [this](CFilePacket* p) { autoSent_.push_back(p); };
    page_->findTask = [this](const std::wstring& path, bool upload, bool& third) {
      third = false;
      queried_.push_back(path);
      return existing_ == path && upload == existingUpload_;
    };
  }
  void TearDown() override {
    DestroyWindow(win_.GetHwnd());
    hl::PumpPending();
    SetShellDialogs(previousDialogs_);
    CMessageBox::SetShownHook(nullptr);
    CTaskStateManager::Destroy();
    CFilePacketManager::Destroy();
    ClearAllowedProjectIds();
    CConfigDb::Destroy();
    unsetenv("CORVANE_DATA_DIR");
    ResetCachedFolders();
    CLanuageHelp::Destroy();
    FreeSkinImages();
    DeleteSkinHelp();
  }

  CFolderListbox* List() { return page_->folderCtrl->list; }
  // A user's folder with the folders the pickers choose: they must exist to be taken.
  std::wstring Home() const { return Utf8ToWide(dir_.path() + "/u"); }
  void MakeHomeFolders() {
    for (const char* f : {"/u/scenes", "/u/out"}) fs::create_directories(dir_.path() + f);
  }
  std::vector<std::wstring> Names() {
    std::vector<std::wstring> names;
    for (int i = 0; i < List()->Count(); ++i) names.push_back(List()->Row(i)->name);
    return names;
  }
  void ShowProject() { page_->ShowFileList(L"proj\\", 5, L"proj", kProjectListing); }
  void Select(std::initializer_list<std::wstring> names) {
    List()->ClearSelection();
    for (const std::wstring& n : names)
      for (int i = 0; i < List()->Count(); ++i)
        if (List()->Row(i)->name == n) List()->ToggleSelect(i), List()->currentIndex = i;
  }
  // The remote path of every listing request sent, in order.
  std::vector<std::wstring> Requests() {
    std::vector<std::wstring> paths;
    for (CFilePacket* p : sent_)
      if (p->kind == enGetFolder) paths.push_back(p->remotePath);
    return paths;
  }
  void Save(const char* name) {
    win_.Redraw(nullptr);
    EXPECT_TRUE(testing_support::SavePicture(win_.surface, std::string(CORVANE_TEST_OUTPUT_DIR "/") + name));
  }

  testing_support::TempDir dir_;
  std::string program_;
  CTransferUnzip queue_;  // outlives the page, which detaches from it
  CTestWindow win_;
  CFolderViewPage* page_ = nullptr;
  app_testing::FakeDialogs dialogs_;
  IShellDialogs* previousDialogs_ = nullptr;
  std::vector<CFilePacket*> sent_, autoSent_;
  std::vector<std::wstring> queried_;
  std::wstring existing_;
  bool existingUpload_ = true;
};

}  // namespace

TEST_F(FolderView, RootListingOffersNoParentNorSearch) {
  // The root is in the path bar from the start: set before the first layout, it shows from its start.
  EXPECT_EQ(page_->GetShownPath(), L"Remote:\\");
  EXPECT_EQ(page_->folderCtrl->pathEdit->edit->firstVisible, 0);
  page_->ShowFileList(L"", 0, L"", L"<packetall><folder foldername=\"proj\" projectid=\"5\"/>"
                                   L"<folder foldername=\"other\" projectid=\"9\"/><folder foldername=\"output\"/></packetall>");
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"proj", L"output"}));  // sorted by name, descending first
  EXPECT_EQ(page_->GetShownPath(), L"Remote:\\");
  EXPECT_TRUE(List()->rootFlag);
  EXPECT_FALSE(page_->folderCtrl->searchEdit->visible);
  EXPECT_FALSE(page_->statusLine->visible);
  // The root offers no menu.
  win_.Redraw(nullptr);
  EXPECT_TRUE(List()->BuildMenu(20, 5).empty());
  Save("folder_view_root.png");
}

TEST_F(FolderView, ProjectListingRowsKindsAndHeader) {
  ShowProject();
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"..", L"scenes", L"Scripts", L"D", L"C", L"b.zip", L"a.max", L"README"}));
  auto row = [&](const wchar_t* name) {
    for (int i = 0; i < List()->Count(); ++i)
      if (List()->Row(i)->name == name) return List()->Row(i);
    return static_cast<CFolderListboxitem*>(nullptr);
  };
  EXPECT_EQ(row(L"C")->kind, enEntryDrive);
  EXPECT_EQ(row(L"C")->type, GetUiText(101181));
  EXPECT_EQ(row(L"scenes")->kind, enEntryFolder);
  EXPECT_EQ(row(L"a.max")->type, L"max" + GetUiText(10117) + L" ");
  EXPECT_EQ(row(L"a.max")->type, L"max File ") << "the pack's text joins the type with a blank";
  EXPECT_EQ(row(L"a.max")->size, 1610612736u);
  EXPECT_EQ(row(L"README")->kind, enEntryBareFile);
  EXPECT_EQ(row(L"README")->type, GetUiText(10117));
  EXPECT_EQ(page_->folderCtrl->header->columns[0].textNumber, 101181);
  EXPECT_EQ(page_->GetShownPath(), L"Remote:\\proj\\");
  EXPECT_EQ(page_->currentPath, L"proj\\");
  EXPECT_TRUE(page_->folderCtrl->searchEdit->visible);
  // One level down the same one-letter folders are plain folders.
  page_->ShowFileList(L"proj\\sub\\", 5, L"proj", kProjectListing);
  EXPECT_EQ(row(L"C")->kind, enEntryFolder);
  EXPECT_EQ(page_->folderCtrl->header->columns[0].textNumber, 10064);
  // Names keep their whole length, in the row and in what the selection gives back.
  const std::wstring longName(300, L'x');
  page_->ShowFileList(L"proj\\", 5, L"proj", L"<packetall><file filename=\"" + longName + L".max\"/></packetall>");
  Select({longName + L".max"});
  _FolderListEntry entry;
  ASSERT_TRUE(List()->GetSelectedEntry(0, &entry));
  EXPECT_EQ(entry.name, longName + L".max");
  // A document that does not parse is an empty folder.
  page_->ShowFileList(L"proj\\sub\\", 5, L"proj", L"<packet");
  EXPECT_EQ(Names(), std::vector<std::wstring>{L".."});
}

TEST_F(FolderView, NavigationRequestsListings) {
  ShowProject();
  page_->ShowFileList(L"proj\\sub\\", 5, L"proj", kProjectListing);
  page_->OnGoUp(nullptr);
  ShowProject();
  page_->OnGoUp(nullptr);
  page_->ShowFileList(L"", 0, L"", L"<packetall/>");
  page_->OnGoUp(nullptr);  // nothing above the root
  for (const wchar_t* typed : {L"Remote:\\proj\\sub", L"proj\\sub\\", L"Remote:\\"}) {
    page_->folderCtrl->pathEdit->SetPath(typed);
    page_->folderCtrl->FireEvent(EVT_PATH_ENTERED, 0, 0);
  }
  EXPECT_EQ(Requests(), (std::vector<std::wstring>{L"proj\\", L"", L"proj\\sub\\", L"proj\\sub\\"}));
  EXPECT_TRUE(page_->statusLine->visible);
  EXPECT_EQ(page_->statusLine->text, GetUiText(10121) + L"proj\\sub\\...");
  // Opening: a file does nothing, a folder and ".." list.
  sent_.clear();
  ShowProject();
  for (const wchar_t* name : {L"a.max", L"scenes", L".."}) {
    Select({name});
    List()->FireEvent(EVT_ITEM_DBLCLICK, 0, 0);
  }
  EXPECT_EQ(Requests(), (std::vector<std::wstring>{L"proj\\scenes\\", L""}));
  page_->ShowListError(L"proj\\gone\\");
  EXPECT_EQ(page_->statusLine->text, GetUiText(10121) + L"proj\\gone\\ " + GetUiText(10133));
}

TEST_F(FolderView, SearchKeepsFoldersFoldersInAnyLanguage) {
  ShowProject();
  const std::wstring text = L"sc";
  page_->folderCtrl->FireEvent(EVT_SEARCH, 0, reinterpret_cast<intptr_t>(text.c_str()));
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"..", L"scenes"}));
  // After a language change the stored type texts are the old language's; the row is still a folder.
  CLanuageHelp::Instance()->SelectLanguage(1);
  page_->folderCtrl->FireEvent(EVT_SEARCH, 0, reinterpret_cast<intptr_t>(text.c_str()));
  Select({L"scenes"});
  List()->FireEvent(EVT_ITEM_DBLCLICK, 0, 0);
  EXPECT_EQ(Requests(), std::vector<std::wstring>{L"proj\\scenes\\"});
  const std::wstring all;
  page_->folderCtrl->FireEvent(EVT_SEARCH, 0, reinterpret_cast<intptr_t>(all.c_str()));
  EXPECT_EQ(Names().size(), 8u);
  Save("folder_view_search.png");
}

TEST_F(FolderView, ChosenFilesBecomeUploadsExceptThoseAlreadyQueued) {
  ShowProject();
  dialogs_.filesFolder = L"/home/u/scenes";
  dialogs_.files = {L"one.max", L"two.max", L"three.max"};
  existing_ = L"proj\\two.max";
  page_->folderCtrl->FireEvent(EVT_FOLDER_UPLOAD, 0, 0);
  ASSERT_EQ(sent_.size(), 2u);
  CFilePacket* first = sent_[0];
  EXPECT_EQ(first->kind, enUpload);
  EXPECT_EQ(first->localPath, L"/home/u/scenes/");
  EXPECT_EQ(first->remotePath, L"proj\\");
  EXPECT_EQ(first->fileList[0].name, L"/home/u/scenes/one.max");
  EXPECT_FALSE(first->fileList[0].isFolder);
  EXPECT_TRUE(first->fileFlag);
  EXPECT_EQ(first->selectedPath, L"/home/u/scenes/one.max");
  ASSERT_NE(first->taskState.load(), nullptr);
  EXPECT_EQ(first->taskState.load()->GetRemotePath(), L"proj\\");
  EXPECT_EQ(sent_[1]->fileList[0].name, L"/home/u/scenes/three.max");
  EXPECT_EQ(page_->statusLine->text, L"[two.max]" + GetUiText(10204));
  // Announced to the task pages before they are handed on.
  MSG msg;
  int announced = 0;
  while (PeekMessageW(&msg, win_.GetHwnd(), WM_TASK_UPDATE, WM_TASK_UPDATE, PM_REMOVE))
    if (msg.wParam == enTaskNewPacket) ++announced;
  EXPECT_EQ(announced, 2);
  // Mirrored under the project folder with transfer path type 1.
  sent_.clear();
  existing_.clear();
  page_->SetTransferPathType(1);
  dialogs_.files = {L"one.max"};
  page_->folderCtrl->FireEvent(EVT_FOLDER_UPLOAD, 0, 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]->remotePath, L"proj\\home\\u\\scenes\\");
}

TEST_F(FolderView, FolderUploadsAndDrops) {
  ShowProject();
  MakeHomeFolders();
  dialogs_.folder = Home() + L"/scenes";
  page_->folderCtrl->list->FireEvent(EVT_FOLDER_UPLOAD_FOLDER, 1, 0);  // the automatic entry
  ASSERT_EQ(autoSent_.size(), 1u);
  EXPECT_EQ(sent_, autoSent_);  // it runs at once, and again each interval
  EXPECT_EQ(autoSent_[0]->kind, enAutoUpload);
  EXPECT_EQ(autoSent_[0]->fileList[0].name, Home() + L"/scenes/");
  EXPECT_TRUE(autoSent_[0]->fileList[0].isFolder);
  EXPECT_EQ(autoSent_[0]->localPath, Home() + L"/");
  EXPECT_EQ(autoSent_[0]->uploadRoot, Home() + L"/scenes");
  // A dropped folder asks about the automatic upload while "showautoupload" is set; ticking the box
  // stops the question.
  CConfigDb::Instance()->SetMainInt("showautoupload", 1);
  static int asked;
  asked = 0;
  CMessageBox::SetShownHook([](CMessageBox* box) {
    ++asked;
    box->checkBox->Toggle(nullptr);
    box->firstButton->FireEvent(EVT_CLICK, 0, 0);
  });
  page_->OnDrop(Home() + L"/drop", L"proj\\in\\", true);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(autoSent_.size(), 2u);
  EXPECT_EQ(autoSent_[1]->remotePath, L"proj\\in\\");
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("showautoupload"), 0);
  sent_.clear();
  page_->OnDrop(Home() + L"/drop2", L"proj\\in\\", true);
  page_->OnDrop(Home() + L"/a.txt", L"proj\\in\\", false);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(autoSent_.size(), 2u);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0]->kind, enUpload);
  EXPECT_EQ(sent_[1]->fileList[0].name, Home() + L"/a.txt");
  EXPECT_TRUE(sent_[1]->fileFlag);
}

TEST_F(FolderView, DownloadsKeepServiceNamesInsideTheChosenFolder) {
  ShowProject();
  MakeHomeFolders();
  _FolderListEntry evil;
  evil.name = L"../../.bashrc";
  evil.kind = enEntryFile;
  page_->folderCtrl->AddItem(&evil, -1);
  Select({L"a.max", L"scenes", L"..", L"../../.bashrc"});
  dialogs_.folder = Home() + L"/out";
  sent_.clear();
  page_->folderCtrl->FireEvent(EVT_FOLDER_DOWNLOAD_TO, 0, 0);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0]->kind, enDownload);
  EXPECT_EQ(sent_[0]->remotePath, L"proj\\");
  EXPECT_EQ(sent_[0]->localPath, Home() + L"/out/");
  EXPECT_EQ(sent_[0]->selectedPath, Home() + L"/out/a.max");
  EXPECT_TRUE(sent_[0]->fileFlag);
  EXPECT_EQ(sent_[1]->fileList[0].name, L"scenes");
  EXPECT_TRUE(sent_[1]->fileList[0].isFolder);
  EXPECT_FALSE(sent_[1]->fileFlag);
  // An automatic download takes only the folders, marked for the automatic page.
  page_->folderCtrl->FireEvent(EVT_FOLDER_AUTO_DOWNLOAD, 0, 0);
  ASSERT_EQ(autoSent_.size(), 1u);
  EXPECT_EQ(autoSent_[0]->kind, enAutoDownload);
  EXPECT_EQ(autoSent_[0]->fileList[0].name, L"scenes");
  EXPECT_TRUE(autoSent_[0]->taskState.load()->autoDownload.load());
  EXPECT_EQ(sent_.back(), autoSent_[0]);
  // A download already in the list is skipped with a notice.
  sent_.clear();
  existing_ = Home() + L"/out/a.max";
  existingUpload_ = false;
  Select({L"a.max"});
  page_->folderCtrl->FireEvent(EVT_FOLDER_DOWNLOAD_TO, 0, 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(page_->statusLine->text, L"[a.max]" + GetUiText(10205));
}

TEST_F(FolderView, RenameSendsTheRenamedRowsOwnNames) {
  ShowProject();
  win_.Redraw(nullptr);
  // Two rows selected; the second is renamed in place.
  Select({L"a.max", L"b.zip"});
  List()->currentIndex = 5;  // b.zip
  ASSERT_EQ(List()->Row(5)->name, L"b.zip");
  List()->BeginRename();
  EXPECT_TRUE(List()->renameEdit->visible);
  List()->renameEdit->SetText(L"c.zip", false);
  sent_.clear();
  List()->renameEdit->OnKeyMessage(WM_CHAR, 13, 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]->kind, enRenameRemote);
  EXPECT_EQ(sent_[0]->remotePath, L"proj\\");
  EXPECT_EQ(sent_[0]->renameOldName, L"b.zip");
  EXPECT_EQ(sent_[0]->renameNewName, L"c.zip");
  EXPECT_EQ(sent_[0]->taskState.load(), nullptr);
  // Escape and an unchanged name send nothing; ".." is never renamed.
  for (const wchar_t* name : {L"a.max", L".."}) {
    List()->currentIndex = name[0] == L'.' ? 0 : 6;
    List()->BeginRename();
    List()->renameEdit->OnKeyMessage(WM_CHAR, name[0] == L'.' ? 13 : 27, 0);
  }
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(FolderView, NewFolderTakesThePathTyped) {
  ShowProject();
  CMessageBox::SetShownHook([](CMessageBox* box) { box->firstButton->FireEvent(EVT_CLICK, 0, 0); });
  sent_.clear();
  page_->folderCtrl->FireEvent(EVT_FOLDER_NEW, 0, 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]->kind, enCreateRemoteFolder);
  EXPECT_EQ(sent_[0]->remotePath, L"proj\\" + GetUiText(10159));
}

TEST_F(FolderView, WebRequests) {
  const std::string mounts = "/dev/sda1 / ext4 rw 0 0\n//srv/share /mnt/z cifs rw 0 0\n";
  page_->LoadDrives(&mounts);
  struct Case {
    int32_t command;
    const wchar_t *local, *remote;
    int32_t kind;
    const wchar_t *packetRemote, *packetLocal, *name;
    bool folder;
  };
  const Case cases[] = {
      {0, L"/home/u/shot1/a.max", L"proj/renders", 0, L"Project\\renders\\home\\u\\shot1\\", L"/home/u/shot1/",
       L"/home/u/shot1/a.max", false},
      {0, L"/mnt/z/s/a.max", L"proj/renders", 0, L"Project\\renders\\z(__srv_share)\\s\\", L"/mnt/z/s/", L"/mnt/z/s/a.max", false},
      {1, L"/home/scenes", L"output\\123", 0, L"Output\\123\\home\\", L"/home/", L"/home/scenes", true},
      {2, L"/home/dl", L"output\\123\\a.jpg", 1, L"Output\\123\\", L"/home/dl/", L"a.jpg", false},
      {3, L"/home/dl/", L"output\\123\\", 1, L"Output", L"/home/dl/", L"123", true},
      {2, L"/home/dl", L"scene", 1, L"", L"/home/dl/", L"Project", false},
  };
  for (const Case& c : cases) {
    sent_.clear();
    page_->OnWebRequest(c.command, c.local, c.remote);
    ASSERT_EQ(sent_.size(), 1u) << c.local;
    CFilePacket* p = sent_[0];
    EXPECT_EQ(p->kind, c.kind) << c.local;
    EXPECT_EQ(p->remotePath, c.packetRemote) << c.local;
    EXPECT_EQ(p->localPath, c.packetLocal) << c.local;
    ASSERT_EQ(p->fileList.size(), 1u);
    EXPECT_EQ(p->fileList[0].name, c.name) << c.local;
    EXPECT_EQ(p->fileList[0].isFolder, c.folder) << c.local;
    EXPECT_NE(p->taskState.load(), nullptr);
  }
  sent_.clear();
  page_->OnWebRequest(4, L"/a", L"b");
  EXPECT_TRUE(sent_.empty());
}

// The unzip queue is real but has no connection: the records and the answers are driven as its threads
// would drive them.
TEST_F(FolderView, UnzipRecordsLiveUntilTheQueueIsDoneWithThem) {
  page_->AttachUnzipQueue(&queue_);
  ShowProject();
  CFolderCtrl* ctrl = page_->folderCtrl;
  ctrl->list->unzipReady = true;
  Select({L"b.zip"});
  win_.Redraw(nullptr);
  const RECT r = ctrl->list->Row(5)->rect;
  std::vector<uint32_t> commands;
  for (const auto& e : ctrl->list->BuildMenu(r.left + 40, r.top + 5)) commands.push_back(e.command);
  EXPECT_NE(std::find(commands.begin(), commands.end(), 8u), commands.end());  // unzip offered for an archive
  ctrl->list->RunCommand(8);
  ASSERT_EQ(ctrl->UnzipRecordCount(), 1u);
  CFolderListboxitem* row = ctrl->list->Row(5);
  ASSERT_NE(row->unzip, nullptr);
  EXPECT_EQ(row->extraHeight, 20);
  EXPECT_EQ(row->unzip->path, L"b.zip");  // the current folder below the project
  const UnzipRequestId id = row->unzip->id;
  // No connection: the queue refused it, and the line says it failed.
  EXPECT_TRUE(row->unzip->failed.load());
  ctrl->OnUnzipBegin(id);
  for (const auto& [text, percent] : std::vector<std::pair<std::wstring, int>>{
           {L"12.5%", 12}, {L"unzip 100.0%", 100}, {L"no sign", 100}, {L"%", 100}, {L"999%", 100}, {L"7 %", 7}}) {
    ctrl->OnUnzipProgress(id, text, true);
    EXPECT_EQ(row->unzip->percent.load(), percent) << std::string(text.begin(), text.end());
  }
  Save("folder_view_unzip.png");
  // Cancelled while running: the row lets go at once, the record waits for the queue's end.
  ctrl->CancelUnzip(row);
  EXPECT_EQ(row->unzip, nullptr);
  EXPECT_EQ(ctrl->UnzipRecordCount(), 1u);
  ctrl->OnUnzipFinished(id);
  EXPECT_EQ(ctrl->UnzipRecordCount(), 0u);
  ctrl->OnUnzipProgress(id, L"50%", true);  // a late answer finds nothing
  // The end lists the folder again through the window, on its thread.
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, win_.GetHwnd(), WM_FOLDER_UPDATE, WM_FOLDER_UPDATE, PM_REMOVE));
  auto* item = reinterpret_cast<_UIMsgItem*>(msg.lParam);
  EXPECT_EQ(item->kind, enFolderRefresh);
  delete item;
  // A listing of the same folder links a row to its record again.
  Select({L"b.zip"});
  ctrl->list->RunCommand(8);
  ctrl->OnUnzipBegin(ctrl->list->Row(5)->unzip->id);
  ShowProject();
  bool linked = false;
  for (int i = 0; i < ctrl->list->Count(); ++i) linked |= ctrl->list->Row(i)->unzip != nullptr;
  EXPECT_TRUE(linked);
}

TEST_F(FolderView, ContextMenuFollowsTheRowsUnderIt) {
  ShowProject();
  _FolderListEntry extra;
  for (const wchar_t* name : {L"a.ZIP", L"b.rar", L"c.zip.txt"}) {
    extra.name = name;
    page_->folderCtrl->AddItem(&extra, -1);
  }
  win_.Redraw(nullptr);
  auto commands = [&](int x, int y) {
    std::vector<uint32_t> ids;
    for (const auto& e : List()->BuildMenu(x, y))
      if (e.text != 0) ids.push_back(e.command);
    return ids;
  };
  auto rowY = [&](const wchar_t* name) {
    for (int i = 0; i < List()->Count(); ++i)
      if (List()->Row(i)->name == name) return (List()->Row(i)->rect.top + List()->Row(i)->rect.bottom) / 2;
    return -1;
  };
  CFolderListbox::siteIdSource = [] { return 1; };
  // Empty space: refresh, new folder, the three uploads; the selection is cleared.
  Select({L"a.max"});
  EXPECT_EQ(commands(40, 400), (std::vector<uint32_t>{9, 10, 5, 6, 11}));
  EXPECT_EQ(List()->SelectedCount(), 0);
  // Archives by name in any case, selected together: the unzip entry (disabled until the queue is up).
  Select({L"a.ZIP", L"b.rar", L"c.zip.txt"});
  const auto archives = List()->BuildMenu(40, rowY(L"b.rar"));
  EXPECT_EQ(List()->SelectedCount(), 3);
  ASSERT_EQ(archives.back().command, 8u);
  EXPECT_FALSE(archives.back().enabled);
  // A folder: the automatic download, no unzip; a right click outside the selection selects the row.
  EXPECT_EQ(commands(40, rowY(L"scenes")), (std::vector<uint32_t>{9, 10, 1, 5, 6, 11, 4, 3}));
  EXPECT_EQ(List()->SelectedCount(), 1);
  // On the site without unzip there is none.
  CFolderListbox::siteIdSource = [] { return CFolderListbox::kNoUnzipSite; };
  EXPECT_EQ(commands(40, rowY(L"a.ZIP")), (std::vector<uint32_t>{9, 10, 1, 5, 6, 11, 4}));
  CFolderListbox::siteIdSource = nullptr;
  // Downloads disabled: the warning, no event.
  CFolderListbox::downloadDisableSource = [] { return 1; };
  static std::wstring warned;
  CMessageBox::SetShownHook([](CMessageBox* box) {
    warned = box->text;
    box->firstButton->FireEvent(EVT_CLICK, 0, 0);
  });
  dialogs_.folder = L"/home/u/out";
  sent_.clear();
  List()->RunCommand(4);
  EXPECT_EQ(warned, GetUiText(101831));
  EXPECT_TRUE(sent_.empty());
  CFolderListbox::downloadDisableSource = nullptr;
}

TEST_F(FolderView, SortingKeepsTheParentFirstAndFoldersBeforeFiles) {
  ShowProject();
  for (int direction : {1, 2}) {
    List()->Sort(3, direction);
    EXPECT_EQ(List()->Row(0)->name, L"..");
    bool filesStarted = false;
    for (int i = 1; i < List()->Count(); ++i) {
      if (!List()->Row(i)->IsFolder()) filesStarted = true;
      else EXPECT_FALSE(filesStarted) << i;
    }
  }
  List()->Sort(3, 1);
  EXPECT_EQ(List()->Row(List()->Count() - 1)->name, L"a.max");  // the largest file last
  List()->Sort(0, 1);
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"..", L"C", L"D", L"Scripts", L"scenes", L"README", L"a.max", L"b.zip"}));
}

TEST(RenameEdit, EnterCommitsEscapeCancelsNeitherIsTyped) {
  platform::ui::headless::Install();
  CTestWindow win;
  ASSERT_TRUE(win.Create(0, 0, 300, 100));
  auto* edit = new CRenameEdit(&win);
  win.AddChild(edit);
  edit->SetPos(10, 10, 200, 26);
  std::vector<int32_t> events;
  edit->Bind(EVT_EDIT_COMMIT, nullptr, [&](CWindowLessEvent*) { events.push_back(EVT_EDIT_COMMIT); });
  edit->Bind(EVT_EDIT_CANCEL, nullptr, [&](CWindowLessEvent*) { events.push_back(EVT_EDIT_CANCEL); });
  edit->SetText(L"ab", false);
  EXPECT_FALSE(edit->OnKeyMessage(WM_CHAR, 13, 0));
  EXPECT_FALSE(edit->OnKeyMessage(WM_CHAR, 27, 0));
  edit->OnKeyMessage(WM_CHAR, L'c', 0);
  EXPECT_EQ(edit->GetText(), L"abc");
  // Losing the focus commits once more; with that switched off (the path and search edits) it does not.
  edit->OnKillFocus();
  edit->commitOnKillFocus = false;
  edit->OnKillFocus();
  EXPECT_EQ(events, (std::vector<int32_t>{EVT_EDIT_COMMIT, EVT_EDIT_CANCEL, EVT_EDIT_COMMIT}));
  // The path bar keeps its text for an empty path.
  auto* path = new CPathEdit(&win);
  win.AddChild(path);
  path->SetPath(L"Remote:\\proj\\");
  path->SetPath(L"");
  path->SetPath(nullptr);
  EXPECT_EQ(path->GetPath(), L"Remote:\\proj\\");
  DestroyWindow(win.GetHwnd());
  platform::ui::headless::PumpPending();
}
