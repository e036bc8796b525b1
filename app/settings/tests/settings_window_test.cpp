// The settings window opened from a real main window on a real X server with a window manager (openbox),
// driven by xdotool: its tabs and pages (each saved as a picture), the speed test's progress on the
// transfer-line page, a row that picks the line, OK with its questions answered by real clicks, the
// restart after a confirmed line change, and every way of closing while a speed test runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/entry/app_instance.h"
#include "app/entry/tests/text_fit.h"
#include "app/entry/tests/window_program.h"
#include "app/login/login_window.h"
#include "app/main_window/main_window.h"
#include "app/settings/config_set_wnd.h"
#include "app/update_check/update_check_wnd.h"
#include "core/messages/window_messages.h"
#include "core/speedtest/test_speed_manager.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/config/local_agent.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/sqlite_files.h"
#include "foundation/testing/temp_dir.h"
#include "platform/gfx/gfx.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/message_box.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"
#include "uikit/window_helpers.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

using testing_support::Capture;
using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

using testing_support::ClickAt;
using testing_support::ScreenCentre;

using testing_support::SavePicture;
using testing_support::QueryRows;

uint32_t PixelAt(const CMemoryDib& surface, int x, int y) {
  return reinterpret_cast<const uint32_t*>(surface.bits)[static_cast<size_t>(y) * surface.width + x];
}

// The progress bar's blue (13, 160, 253), give or take its alpha of 254.
bool IsBarBlue(uint32_t pixel) {
  const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  return std::abs(r - 13) <= 3 && std::abs(g - 160) <= 3 && std::abs(b - 253) <= 3;
}

// The message boxes that OK raises, answered one after another with a press and release on their first
// (OK) or second (Cancel) button, posted to the box so that its own loop takes them.
std::vector<bool> g_answers;
std::vector<std::wstring> g_asked;
void AnswerBox(CMessageBox* box) {
  g_asked.push_back(box->text);
  const bool ok = g_answers.empty() ? false : g_answers.front();
  if (!g_answers.empty()) g_answers.erase(g_answers.begin());
  CWindowLessButton* button = ok || box->secondButton == nullptr ? box->firstButton : box->secondButton;
  if (!ok && box->secondButton == nullptr) button = box->closeButton;
  const RECT r = button->GetAbsoluteRect();
  const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  PostMessageW(box->window, WM_MOUSEMOVE, 0, at);
  PostMessageW(box->window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(box->window, WM_LBUTTONUP, 0, at);
}

// A site list with the lines of site 1.
std::string SiteList(const std::vector<std::string>& names) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sitelist>\n <site id=\"1\" name=\"local\">\n  <agent>\n";
  int port = 1;
  for (const auto& name : names)
    doc += "   <server name=\"" + name + "\" host=\"127.0.0.1\" tport=\"" + std::to_string(port++) + "\"/>\n";
  return doc + "  </agent>\n </site>\n</sitelist>\n";
}

void PostProgress(HWND window, int code, const std::wstring& line, const std::wstring& speed, int number) {
  auto* item = new _UIMsgItem();
  item->text2 = line;
  item->text4 = speed;
  item->number = number;
  ASSERT_TRUE(PostUIMsgItem(window, WM_TESTSPEED_PROGRESS, static_cast<WPARAM>(code), item));
}

class SettingsWindowTest : public testing_support::WindowManagerSuite {
 protected:
  static void SetUpTestSuite() {
    WindowManagerSuite::SetUpTestSuite();
    InstallWindowHelpers();
  }

  void SetUp() override {
    ResetLocalAgentCache();
    const app_testing::WindowProgramPlan plan{"Main site", -1, [](CConfigDb* config) {
      config->SetMainInt("limitsendspeed", 0);
      config->SetMainValue("maxsendspeed", "1024");
    }};
    app_testing::StartWindowProgram(CORVANE_TEST_DIST_DIR, dir_.path(), plan);
    app::SetRestartFlag(false);
    g_answers.clear();
    g_asked.clear();
    CMessageBox::SetShownHook(AnswerBox);
  }
  void TearDown() override {
    CMessageBox::SetShownHook(nullptr);
    main_.reset();
    Settle(100);
    app_testing::StopWindowProgram();
    app::SetRestartFlag(true);
  }

  CMainWindow& OpenMain() {
    main_ = std::make_unique<CMainWindow>();
    EXPECT_TRUE(main_->Create());
    EXPECT_TRUE(RunUntil([&] { return IsWindowVisible(main_->window); }, testing_support::kLongWait));
    Settle(300);
    return *main_;
  }
  // The settings window through a real click on the main window's settings button.
  CConfigSetWnd& OpenSettings() {
    CMainWindow& w = main_ ? *main_ : OpenMain();
    ClickAt(w.window, w.settingsButton->GetAbsoluteRect());
    EXPECT_TRUE(RunUntil([&] { return w.configWnd != nullptr && w.configWnd->IsOpen() && IsWindowVisible(w.configWnd->window); },
                         5000));
    Settle(300);
    return *w.configWnd;
  }
  void Picture(CConfigSetWnd& s, const std::string& name) {
    s.Redraw(nullptr);
    ASSERT_TRUE(SavePicture(s.surface, std::string(CORVANE_TEST_OUTPUT_DIR "/") + name));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<CMainWindow> main_;
};

}  // namespace

TEST_F(SettingsWindowTest, OpensFromTheSettingsButtonWithThreePagesAndEscClosesIt) {
  CMainWindow& w = OpenMain();
  CConfigSetWnd& s = OpenSettings();
  RECT r{}, m{};
  GetWindowRect(s.window, &r);
  GetWindowRect(w.window, &m);
  EXPECT_EQ(r.right - r.left, 627);
  EXPECT_EQ(r.bottom - r.top, 420);
  // Centred over the main window.
  EXPECT_NEAR((r.left + r.right) / 2, (m.left + m.right) / 2, 2);
  EXPECT_NEAR((r.top + r.bottom) / 2, (m.top + m.bottom) / 2, 2);
  EXPECT_EQ(s.tabStrip->tabs[0]->text, GetUiText(10151));
  EXPECT_EQ(s.tabStrip->tabs[1]->text, GetUiText(10074));
  EXPECT_EQ(s.tabStrip->tabs[2]->text, GetUiText(10301));
  EXPECT_TRUE(s.tabStrip->tabs[0]->selected);
  EXPECT_TRUE(s.agentPage->visible);
  EXPECT_FALSE(s.taskPage->visible);
  EXPECT_FALSE(s.pathPage->visible);
  // The page's layout: the line label ends where the engine label's text ends.
  EXPECT_EQ(s.agentPage->rect.left, 137);
  EXPECT_EQ(s.agentPage->speedCtrl->rect.left, 20);
  EXPECT_EQ(s.agentPage->sendSpeedEdit->rect.left, s.agentPage->recvSpeedEdit->rect.left);
  EXPECT_EQ(s.agentPage->lineBox->GetText(), L"Direct");
  EXPECT_EQ(s.agentPage->sendSpeedEdit->GetText(), L"1024");
  EXPECT_FALSE(s.agentPage->sendSpeedEdit->enabled);
  Picture(s, "settings_line_page.png");

  ClickAt(s.window, s.tabStrip->tabs[1]->GetAbsoluteRect());
  EXPECT_TRUE(s.taskPage->visible);
  EXPECT_FALSE(s.agentPage->visible);
  EXPECT_EQ(s.tabStrip->tabs[1]->text, GetUiText(10074));
  Picture(s, "settings_task_page.png");
  // The selected tab stands out from the strip; the others show the strip's own colour. A corner pixel
  // of each face, away from the text.
  auto face = [&](int tab) {
    const RECT t = s.tabStrip->tabs[tab]->GetAbsoluteRect();
    return PixelAt(s.surface, t.left + 3, t.top + 3);
  };
  EXPECT_EQ(face(1), 0xFF3B7BC1u);
  EXPECT_EQ(face(0), 0xFF2C2C2Cu);
  EXPECT_EQ(face(2), 0xFF2C2C2Cu);
  ClickAt(s.window, s.tabStrip->tabs[2]->GetAbsoluteRect());
  EXPECT_TRUE(s.pathPage->visible);
  // Outside Chinese the English help picture, moved down.
  EXPECT_EQ(s.pathPage->helpPicture->imageName, L"help1_EN.png");
  EXPECT_EQ(s.pathPage->helpPicture->rect.top, 80);
  Picture(s, "settings_path_page.png");
  // A tab that is already selected shows its page again.
  ClickAt(s.window, s.tabStrip->tabs[2]->GetAbsoluteRect());
  EXPECT_TRUE(s.pathPage->visible);
  EXPECT_TRUE(s.tabStrip->tabs[2]->selected);
  EXPECT_FALSE(s.tabStrip->tabs[0]->selected);

  // Minimising the main window hides the settings window; restoring shows it again.
  SendMessageW(w.window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsWindowVisible(s.window));
  SendMessageW(w.window, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_TRUE(IsWindowVisible(s.window));
  Settle(300);  // mapped again once the window manager has let it go

  // Esc closes it without saving; the next click builds a new one.
  CConfigSetWnd* first = &s;
  const HWND firstWindow = s.window;
  CConfigDb::Instance()->SetMainInt("showautoupload", 0);
  ClickAt(s.window, s.pathPage->helpText->GetAbsoluteRect());
  ASSERT_EQ(Xdo({"key", "Escape"}), 0);
  ASSERT_TRUE(RunUntil([&] { return !IsWindow(firstWindow); }, testing_support::kLongWait));
  EXPECT_FALSE(first->IsOpen());
  CConfigSetWnd& again = OpenSettings();
  EXPECT_NE(again.window, firstWindow);
  EXPECT_TRUE(again.agentPage->visible);

  // A language change passed to it goes on to the main window, which opens a new settings window.
  const HWND secondWindow = again.window;
  SendMessageW(secondWindow, WM_LANGUAGE_CHANGE, 0, 0);
  ASSERT_TRUE(RunUntil([&] { return !IsWindow(secondWindow) && w.configWnd != nullptr && w.configWnd->IsOpen(); },
                       testing_support::kLongWait));
  EXPECT_NE(w.configWnd->window, secondWindow);
}

TEST_F(SettingsWindowTest, TheEngineBoxOffersTheOxtpEngineOnlyWhenTheSiteHasOxtpServers) {
  OpenMain();
  CConfigDb* config = CConfigDb::Instance();
  config->SetMainInt("defaultengine", 1);
  {
    CAgentSetPage& page = *OpenSettings().agentPage;
    EXPECT_EQ(page.engineBox->list->items, std::vector<std::wstring>{GetUiText(10152)});
    EXPECT_EQ(page.engineBox->currentIndex, 0) << "a stored OXTP engine without servers shows the UDP engine";
    main_->configWnd->OnCancel(nullptr);
    ASSERT_TRUE(RunUntil([&] { return main_->configWnd == nullptr || !main_->configWnd->IsOpen(); },
                         testing_support::kLongWait));
  }
  config->AddOrvixServer(L"Far OXTP", L"127.0.0.1", 1, 1);
  config->AddOrvixServer(L"Near OXTP", L"127.0.0.1", 2, 2);
  config->SetAspIndex(1);
  CAgentSetPage& page = *OpenSettings().agentPage;
  // The names the guide and the main window's engine label use.
  EXPECT_EQ(page.engineBox->list->items, (std::vector<std::wstring>{L"UDP engine", L"OXTP engine"}));
  EXPECT_EQ(page.engineBox->currentIndex, 1);
  EXPECT_EQ(page.lineBox->list->items, (std::vector<std::wstring>{L"Far OXTP", L"Near OXTP"}));
  EXPECT_EQ(page.lineBox->GetText(), L"Near OXTP");
}

TEST_F(SettingsWindowTest, SpeedTestProgressDrivesTheRowsAndADoubleClickedRowPicksTheLine) {
  OpenMain();
  // A name from the service longer than any row buffer stays whole.
  const std::string longName(600, 'x');
  CTestSpeedManager::Instance()->SetAgentList(SiteList({"one", "two", "three", longName}));
  CConfigSetWnd& s = OpenSettings();
  CAgentSetPage& page = *s.agentPage;
  ASSERT_EQ(page.speedCtrl->RowCount(), 4);
  ASSERT_EQ(page.lineBox->list->items.size(), 5u);  // "Direct", then the lines
  EXPECT_EQ(page.speedCtrl->list->Row(3)->name, std::wstring(600, L'x'));
  EXPECT_EQ(page.lineBox->list->items[4], std::wstring(600, L'x'));
  EXPECT_EQ(page.lineBox->currentIndex, 0);

  // What the speed test posts over three lines: the first and last measured, the middle one failed.
  page.testing = true;
  for (auto [code, number] : std::vector<std::pair<int, int>>{{2, 0}, {8, 40}, {3, 100}, {2, 0}, {7, 0}, {2, 0}})
    PostProgress(s.window, code, L"", code == 3 ? L"1.50MB/s" : L"", number);
  ASSERT_TRUE(RunUntil([&] { return page.currentRow == 2; }, testing_support::kLongWait));
  Settle(100);
  EXPECT_EQ(page.speedCtrl->list->Row(2)->state, enRowMeasuring);
  Picture(s, "settings_speed_test_running.png");
  PostProgress(s.window, 3, L"", L"900KB/s", 100);
  PostProgress(s.window, 4, L"three", L"", 0);
  ASSERT_TRUE(RunUntil([&] { return !page.testing; }, testing_support::kLongWait));
  CTestSpeedListbox& list = *page.speedCtrl->list;
  EXPECT_EQ(list.Row(0)->resultText, L"1.50MB/s");
  EXPECT_EQ(list.Row(0)->value, 100);
  EXPECT_EQ(list.Row(1)->state, enRowFailed);
  EXPECT_EQ(list.Row(1)->resultText, L"");
  EXPECT_EQ(list.Row(2)->resultText, L"900KB/s");
  EXPECT_EQ(list.Row(2)->value, 100);
  EXPECT_EQ(page.resultLabel->text, L"three");
  EXPECT_TRUE(page.resultLabel->visible);
  EXPECT_TRUE(page.testButton->visible);
  EXPECT_TRUE(page.testButton->enabled);
  EXPECT_FALSE(page.testingButton->visible);
  Settle(100);
  Picture(s, "settings_speed_test_done.png");

  // The bar of a measured row: 112 pixels at 100 %, none above 100 or below 1.
  page.speedCtrl->SetRowState(0, enRowMeasuring);
  page.speedCtrl->SetRowValue(0, 100);
  page.speedCtrl->SetRowState(1, enRowMeasuring);
  page.speedCtrl->SetRowValue(1, 150);
  s.Redraw(nullptr);
  const RECT listAbs = list.GetAbsoluteRect();
  auto barPixel = [&](int row, int dx) {
    const RECT cell = list.CellsOf(list.Row(row)->rect).status;
    const int x0 = cell.left + (cell.right - cell.left - 114) / 2;
    return PixelAt(s.surface, listAbs.left + x0 - 17 + dx, listAbs.top + cell.top + 10);
  };
  EXPECT_TRUE(IsBarBlue(barPixel(0, 1))) << std::hex << barPixel(0, 1);
  EXPECT_TRUE(IsBarBlue(barPixel(0, 111))) << std::hex << barPixel(0, 111);
  EXPECT_FALSE(IsBarBlue(barPixel(0, 113))) << std::hex << barPixel(0, 113);
  EXPECT_FALSE(IsBarBlue(barPixel(1, 50))) << std::hex << barPixel(1, 50);
  // Updates of rows that are not there change nothing.
  page.speedCtrl->SetRowResult(-1, L"x");
  page.speedCtrl->SetRowResult(3, L"x");
  page.speedCtrl->SetRowState(7, 1);

  // A double click on a row picks its line, one place further down the line box (after "Direct").
  ClickAt(s.window, RECT{listAbs.left + 20, listAbs.top + list.Row(1)->rect.top + 2, listAbs.left + 40,
                         listAbs.top + list.Row(1)->rect.bottom - 2},
          2);
  EXPECT_EQ(page.lineBox->currentIndex, 2);
  EXPECT_EQ(page.lineBox->GetText(), L"two");

  // A test's end without a best line names "Direct"; no line at all ends the test with the labels hidden.
  page.testing = true;
  PostProgress(s.window, 4, L"", L"", 0);
  ASSERT_TRUE(RunUntil([&] { return !page.testing; }, testing_support::kLongWait));
  EXPECT_EQ(page.resultLabel->text, L"Direct");
  page.testing = true;
  PostProgress(s.window, 12, L"", L"", 0);
  ASSERT_TRUE(RunUntil([&] { return !page.testing; }, testing_support::kLongWait));
  EXPECT_FALSE(page.resultLabel->visible);
  EXPECT_FALSE(page.testingLabel->visible);
}

TEST_F(SettingsWindowTest, OkStoresTypedLimitsAndAConfirmedLineChangeRestartsTheProgram) {
  CMainWindow& w = OpenMain();
  CTestSpeedManager::Instance()->SetAgentList(SiteList({"near", "far"}));
  CConfigSetWnd& s = OpenSettings();
  CAgentSetPage& page = *s.agentPage;
  // The send limit: checked and typed with real keys, longer than any 32-bit number.
  ClickAt(s.window, page.sendLimitBox->GetAbsoluteRect());
  EXPECT_EQ(page.sendLimitBox->state, 1);
  EXPECT_TRUE(page.sendSpeedEdit->enabled);
  ClickAt(s.window, page.sendSpeedEdit->GetAbsoluteRect());
  ASSERT_EQ(Xdo({"key", "End", "BackSpace", "BackSpace", "BackSpace", "BackSpace"}), 0);
  ASSERT_EQ(Xdo({"type", "--delay", "20", "99999999999"}), 0);
  Settle(200);
  EXPECT_EQ(page.sendSpeedEdit->GetText(), L"99999999999");
  // The line "far" through its drop-down list.
  ClickAt(s.window, page.lineBox->GetAbsoluteRect());
  ASSERT_TRUE(RunUntil([&] { return page.lineBox->list->IsShown(); }, testing_support::kLongWait));
  RECT listWindow{};
  GetWindowRect(page.lineBox->list->window, &listWindow);
  const RECT row = page.lineBox->list->RowRect(2);
  ASSERT_EQ(Xdo({"mousemove", std::to_string(listWindow.left + (row.left + row.right) / 2),
                 std::to_string(listWindow.top + (row.top + row.bottom) / 2)}), 0);
  Settle(100);
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  ASSERT_TRUE(RunUntil([&] { return page.lineBox->currentIndex == 2; }, testing_support::kLongWait));
  Picture(s, "settings_line_changed.png");

  g_answers = {true, true};  // the line question, then the restart notice
  ClickAt(s.window, s.okButton->GetAbsoluteRect());
  ASSERT_TRUE(RunUntil([&] { return !IsWindow(w.window); }, testing_support::kLongWait));
  ASSERT_EQ(g_asked.size(), 2u);
  EXPECT_EQ(g_asked[0], GetUiText(10143) + L"far?");
  EXPECT_EQ(g_asked[1], GetUiText(10180));
  EXPECT_TRUE(app::GetRestartFlag());
  EXPECT_FALSE(w.ServicesRunning());
  EXPECT_FALSE(s.IsOpen());
  CConfigDb* config = CConfigDb::Instance();
  EXPECT_EQ(config->GetMainInt("limitsendspeed"), 1);
  EXPECT_EQ(config->GetMainInt("maxsendspeed"), INT_MAX);
  EXPECT_EQ(LoadLocalAgent().name, "far");
  EXPECT_EQ(LoadLocalAgent().port, 2);
}

TEST_F(SettingsWindowTest, ADeclinedPathQuestionKeepsTheWindowOpenYetAConfirmedLineChangeStillRestarts) {
  CMainWindow& w = OpenMain();
  CTestSpeedManager::Instance()->SetAgentList(SiteList({"near"}));
  CConfigDb::Instance()->SetMainInt("transferpathtype", 0);
  CConfigDb::Instance()->SetMainInt("transferpathtype2", 0);
  CConfigSetWnd& s = OpenSettings();
  s.pathPage->pathBox->SelectAndNotify(1);
  EXPECT_EQ(s.pathPage->helpText->text, GetUiText(101880));
  s.agentPage->lineBox->SelectAndNotify(1);
  s.taskPage->autoUploadBox->state = 1;

  g_answers = {false, true, true};  // the path question declined, the line confirmed, the notice accepted
  s.OnOK(nullptr);
  EXPECT_EQ(g_asked.size(), 3u);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("transferpathtype"), 0);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("showautoupload"), 1);
  // The main window ended from inside the settings window's OK; the settings window closed with it and
  // is deleted only with the main window.
  EXPECT_FALSE(IsWindow(w.window));
  EXPECT_TRUE(app::GetRestartFlag());
  ASSERT_TRUE(RunUntil([&] { return s.window == nullptr; }, testing_support::kLongWait));
  EXPECT_EQ(LoadLocalAgent().name, "near");
}

TEST_F(SettingsWindowTest, OkWithoutChangesAsksNothingAndAPathChangeIsConfirmedOnce) {
  CMainWindow& w = OpenMain();
  CConfigDb::Instance()->SetMainInt("transferpathtype", 0);
  CConfigSetWnd& s = OpenSettings();
  // Changed and changed back before OK: no question.
  s.pathPage->pathBox->SelectAndNotify(1);
  s.pathPage->pathBox->SelectAndNotify(0);
  s.OnOK(nullptr);
  EXPECT_TRUE(g_asked.empty());
  ASSERT_TRUE(RunUntil([&] { return !s.IsOpen() && w.configWnd->window == nullptr; }, testing_support::kLongWait));
  EXPECT_FALSE(app::GetRestartFlag());
  EXPECT_TRUE(IsWindow(w.window));

  CConfigSetWnd& again = OpenSettings();
  again.pathPage->pathBox->SelectAndNotify(1);
  g_answers = {true};
  again.OnOK(nullptr);
  ASSERT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("transferpathtype"), 1);
  // The folder view hears of the new type at once.
  ASSERT_TRUE(RunUntil([&] { return w.folderPage->transferPathType == 1; }, testing_support::kLongWait));
}

TEST_F(SettingsWindowTest, EveryWayOfClosingStopsARunningSpeedTest) {
  OpenMain();
  // Lines that never answer: the test stays on the first one until it is cancelled.
  CTestSpeedManager::Instance()->SetAgentList(SiteList({"mute", "quiet"}));
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    CConfigSetWnd& s = OpenSettings();
    ClickAt(s.window, s.agentPage->testButton->GetAbsoluteRect());
    ASSERT_TRUE(s.agentPage->testing);
    EXPECT_TRUE(s.agentPage->testingButton->visible);
    EXPECT_FALSE(s.agentPage->testButton->visible);
    ASSERT_TRUE(RunUntil([] { return CTestSpeedManager::Instance()->IsBusy(); }, testing_support::kLongWait));
    if (way == 0) Picture(s, "settings_speed_test_started.png");
    const HWND window = s.window;
    if (way == 0) {
      ASSERT_EQ(Xdo({"key", "Escape"}), 0);
    }
    if (way == 1) ClickAt(s.window, s.cancelButton->GetAbsoluteRect());
    if (way == 2) ClickAt(s.window, s.closeButton->GetAbsoluteRect());
    ASSERT_TRUE(RunUntil([&] { return !IsWindow(window); }, testing_support::kLongWait));
    ASSERT_TRUE(RunUntil([] { return !CTestSpeedManager::Instance()->IsBusy(); }, 10000));
  }
}

TEST_F(SettingsWindowTest, ConfigQuitEndsTheMainWindowWithoutARestart) {
  CMainWindow& w = OpenMain();
  app::SetRestartFlag(true);
  CConfigSetWnd& s = OpenSettings();
  SendMessageW(s.window, WM_CONFIG_QUIT, 0, 0);
  EXPECT_TRUE(IsWindow(w.window));  // posted, not sent
  ASSERT_TRUE(RunUntil([&] { return !IsWindow(w.window); }, testing_support::kLongWait));
  EXPECT_FALSE(app::GetRestartFlag());
}

TEST_F(SettingsWindowTest, EachPathChoiceShowsItsOwnHelpAndEveryTextFitsItsBoxInBothLanguages) {
  CMainWindow& w = OpenMain();
  // The skin's help pictures: where a file of the tree lands on the remote side (its first file bar
  // stands level with the second local folder when the tree is kept, right below the top when laid flat).
  const auto keepsTree = [](CTransferPathSetPage* page) {
    gfx::Image* picture = GetSkinImage(page->helpPicture->imageName.c_str());
    EXPECT_NE(picture, nullptr);
    return picture != nullptr && (picture->GetPixel(340, 59) & 0xFFFFFFu) == 0xF2C14Eu;
  };
  struct Language {
    int number;
    std::wstring flat, kept;
  } languages[] = {
      {0, L"Files go straight into the remote folder, without their local folders.",
       L"Files keep the folder they were chosen from below the remote folder."},
      {1, L"文件直接上传到远程目录，不保留本地目录结构。", L"文件按所选位置的目录结构上传到远程目录下。"},
  };
  for (const Language& l : languages) {
    SCOPED_TRACE(l.number);
    CLanuageHelp::Instance()->SelectLanguage(l.number);
    CConfigDb::Instance()->SetMainInt("language", l.number);
    CConfigSetWnd s(&w);
    ASSERT_TRUE(s.Create());
    // Type 0 puts the files into the folder shown, type 1 keeps their local folders (the folder view's
    // rule): each choice's text and picture say so.
    s.pathPage->pathBox->SelectAndNotify(0);
    EXPECT_EQ(s.pathPage->helpText->text, l.flat);
    EXPECT_FALSE(keepsTree(s.pathPage));
    EXPECT_EQ(app_testing::CutTexts(&s), std::vector<std::string>{});
    s.pathPage->pathBox->SelectAndNotify(1);
    EXPECT_EQ(s.pathPage->helpText->text, l.kept);
    EXPECT_TRUE(keepsTree(s.pathPage));
    EXPECT_EQ(app_testing::CutTexts(&s), std::vector<std::string>{});
    s.tabStrip->tabs[2]->Click();
    Picture(s, "settings_path_page_" + std::to_string(l.number) + ".png");
    CUpdateCheckWnd check(w.window, nullptr);
    ASSERT_TRUE(check.Create());
    check.ShowUpdateInfo();
    EXPECT_EQ(app_testing::CutTexts(&check), std::vector<std::string>{});
    DestroyWindow(check.window);
    DestroyWindow(s.window);
    Settle(100);
  }
  CLanuageHelp::Instance()->SelectLanguage(0);
  CConfigDb::Instance()->SetMainInt("language", 0);
}

TEST_F(SettingsWindowTest, WhatOkConfirmsIsInTheFileAtOnce) {
  CMainWindow& w = OpenMain();
  CConfigDb::Instance()->SetMainInt("transferpathtype", 0);
  CConfigDb::Instance()->SetMainInt("showautoupload", 1);
  CConfigSetWnd& s = OpenSettings();
  CAgentSetPage& page = *s.agentPage;
  ClickAt(s.window, page.sendLimitBox->GetAbsoluteRect());
  ASSERT_EQ(page.sendLimitBox->state, 1);
  page.sendSpeedEdit->SetText(L"2048", false);
  s.pathPage->pathBox->SelectAndNotify(1);
  s.taskPage->autoUploadBox->state = 0;
  g_answers = {true};  // the path question
  ClickAt(s.window, s.okButton->GetAbsoluteRect());
  ASSERT_TRUE(RunUntil([&] { return !s.IsOpen(); }, testing_support::kLongWait));
  // Nothing else writes the file before the program ends: a program killed now keeps these.
  EXPECT_TRUE(IsWindow(w.window));
  const std::string file = WideToUtf8(CConfigDb::UserFilePath());
  EXPECT_EQ(QueryRows(file,
                      "select group_concat(name || '=' || value, ',') from (select name, value from main where name in "
                      "('limitsendspeed', 'maxsendspeed', 'transferpathtype', 'showautoupload') order by name)"),
            "limitsendspeed=1,maxsendspeed=2048,showautoupload=0,transferpathtype=1");
}
