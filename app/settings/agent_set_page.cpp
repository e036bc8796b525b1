/*
 * Builds a settings page on which the user picks an engine and a line, limits the send and receive
 * speeds and runs a speed test over the lines. The engine combo drives the rest: a change refills
 * the line combo and the test table together, so that their rows correspond. Test progress arrives
 * as coded messages, which move currentRow down the table. Save applies the speed limits first,
 * then compares engine and line with the remembered values, and asks before it stores a new
 * choice.
 */
#include "app/settings/agent_set_page.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/messages/window_messages.h"
#include "core/scheduler/transfer_center.h"
#include "core/speedtest/test_speed_manager.h"
#include "core/worker/transfer_module.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/config/local_agent.h"
#include "uikit/controls/message_box.h"

namespace {

constexpr COLORREF kNoticeColor = RGB(13, 160, 253);

void Place(CWindowLessElement* e, int l, int t, int r, int b) { e->SetPos(l, t, r - l, b - t); }

template <typename T>
T* AddTo(CWindowLessElement* page, T* element) {
  page->AddChild(element);
  return element;
}

CWindowLessStatic* Label(CWindowLessElement* page, CWindowLessContainer* c, const std::wstring& text) {
  auto* label = AddTo(page, new CWindowLessStatic(c));
  label->SetText(text.c_str());
  return label;
}

// Starts hidden, because the test handlers decide when a notice shows. A null key is for a label
// whose text is only known at run time, as with resultLabel.
CWindowLessStatic* Notice(CWindowLessElement* page, CWindowLessContainer* c, const wchar_t* key) {
  auto* label = AddTo(page, new CWindowLessStatic(c));
  if (key != nullptr) label->SetAttribute(L"LanguageKey", key, 0);
  label->staticTextColor = kNoticeColor;
  label->visible = false;
  return label;
}

CWindowLessButton* TestButton(CWindowLessElement* page, CWindowLessContainer* c, const wchar_t* key) {
  auto* button = AddTo(page, new CWindowLessButton(c));
  button->image = L"CommonButton.png";
  button->SetAttribute(L"LanguageKey", key, 0);
  button->format = kFormatCenter | kFormatVCenter;
  button->Invalidate();
  return button;
}

CWindowLessEditNumber* SpeedEdit(CWindowLessElement* page, CWindowLessContainer* c, const char* setting) {
  auto* edit = AddTo(page, new CWindowLessEditNumber(c));
  edit->stripLeadingZeros = true;
  edit->SetPos(0, 0, 80, 16);
  edit->SetText(AnsiToWide(CConfigDb::Instance()->GetMainValue(setting)), false);
  edit->FireEvent(EVT_TEXTCHANGED, 0, 0);
  edit->Invalidate();
  return edit;
}

// An unticked box yields 0 whatever number the edit still holds; a ticked box with an empty edit
// yields 0 as well.
int32_t LimitOf(const CWindowLessCheckBox* box, const CWindowLessEditNumber* edit) {
  return box->state != 0 ? ReadSpeedLimit(edit->GetText()) : 0;
}

}  // namespace

// Reads the leading digits and stops at the first other character: "12a5" gives 12, while "" and
// "-5" give 0.
int32_t ReadSpeedLimit(const std::wstring& text) {
  int64_t value = 0;
  for (wchar_t ch : text) {
    if (ch < L'0' || ch > L'9') break;
    value = value * 10 + (ch - L'0');
    // Clamping inside the loop keeps value below the 32-bit maximum before each multiplication, so
    // the 64-bit sum can't overflow however long the text is. "99999999999" gives 2147483647.
    if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

// The order matters: ReloadLines fills the controls, so they must exist, and it looks for
// chosenAgent among the lines, so that must be loaded.
CAgentSetPage::CAgentSetPage(CWindowLessContainer* c) : CWindowLessElement(c) {
  hitTestable = false;
  CreateControls(c);
  chosenAgent = LoadLocalAgent();
  ReloadLines();
}

CAgentSetPage::~CAgentSetPage() = default;

HWND CAgentSetPage::Window() { return container ? container->GetHwnd() : nullptr; }

void CAgentSetPage::CreateControls(CWindowLessContainer* c) {
  CConfigDb* config = CConfigDb::Instance();
  engineLabel = Label(this, c, GetUiText(10189));

  engineBox = AddTo(this, new CComboElementEx(c));
  engineBox->Bind(EVT_SELCHANGE, this, &CAgentSetPage::OnEngineChanged);
  engineBox->list->AddString(GetUiText(10152));
  int32_t engine = 0;
  // The second engine is offered only if a first server name is configured. Without one, the
  // stored engine isn't even read and 0 stays selected.
  if (!config->GetOrvixServerName(0).empty()) {
    engineBox->list->AddString(GetUiText(10153));
    engine = config->GetMainInt("defaultengine");
    // A stored engine that names no entry shows the UDP engine, as a site without OXTP servers does.
    if (engine != 1) engine = 0;
  }
  // Remembers the engine after the correction above, so Save compares with what the user saw. A
  // stored 5 shows as 0 and doesn't count as a change.
  engineAtLoad = engine;
  engineBox->SetCurSel(engine);

  const int32_t limitSend = config->GetMainInt("limitsendspeed");
  const int32_t limitRecv = config->GetMainInt("limitrecvspeed");
  sendLimitBox = AddTo(this, new CWindowLessCheckBox(c));
  sendLimitBox->Bind(EVT_CHECKCHANGED, this, &CAgentSetPage::OnLimitChecked);
  sendLimitBox->SetText(GetUiText(10190).c_str());
  recvLimitBox = AddTo(this, new CWindowLessCheckBox(c));
  recvLimitBox->Bind(EVT_CHECKCHANGED, this, &CAgentSetPage::OnLimitChecked);
  recvLimitBox->SetText(GetUiText(10191).c_str());

  sendSpeedEdit = SpeedEdit(this, c, "maxsendspeed");
  recvSpeedEdit = SpeedEdit(this, c, "maxrecvspeed");

  // The check events are fired only now because OnLimitChecked touches both boxes and both edits.
  // The second event runs after both states are set, so it leaves both edits correctly enabled or
  // disabled.
  sendLimitBox->state = limitSend;
  sendLimitBox->Invalidate();
  sendLimitBox->FireEvent(EVT_CHECKCHANGED, limitSend == 1 ? 1 : 0, 0);
  recvLimitBox->state = limitRecv;
  recvLimitBox->Invalidate();
  recvLimitBox->FireEvent(EVT_CHECKCHANGED, limitRecv == 1 ? 1 : 0, 0);

  sendUnitLabel = Label(this, c, L"KB/s");
  recvUnitLabel = Label(this, c, L"KB/s");
  lineLabel = Label(this, c, GetUiText(10184));

  lineBox = AddTo(this, new CComboElementEx(c));
  // Picking a line has no immediate effect; Save reads the combo's index.
  lineBox->Bind(EVT_SELCHANGE, this, [](CWindowLessEvent*) {});

  testButton = TestButton(this, c, L"10102");
  testButton->Bind(EVT_CLICK, this, &CAgentSetPage::OnTestClicked);
  testingButton = TestButton(this, c, L"10109");
  testingButton->enabled = false;
  testingButton->Invalidate();
  testingButton->visible = false;

  speedCtrl = AddTo(this, new CTestSpeedCtrl(c));
  speedCtrl->Bind(EVT_ITEM_DBLCLICK, this, &CAgentSetPage::OnTestRowPicked);

  testingLabel = Notice(this, c, L"10107");
  resultCaption = Notice(this, c, L"10108");
  resultLabel = Notice(this, c, nullptr);
}

// Columns follow the measured text widths, so longer translations push the controls right. With A
// = 60 and B = 40 the engine box spans 85 to 285, and the line label starts at 40, so both label
// texts end at 80.
void CAgentSetPage::Layout(int w, int h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  SetPos(137, 47, w, h);
  const int A = engineLabel->MeasureText().cx;
  const int B = lineLabel->MeasureText().cx;
  const int C = recvLimitBox->MeasureText().cx;
  Place(engineLabel, 20, 10, 120, 32);
  Place(engineBox, A + 25, 10, A + 225, 32);
  Place(lineLabel, A - B + 20, 44, A - B + 100, 66);
  Place(lineBox, A + 25, 44, A + 135, 66);
  Place(testButton, A + 145, 40, A + 225, 70);
  // Shares its rectangle with testButton, as resultCaption does with testingLabel below; the test
  // handlers must keep at most one of each pair visible.
  Place(testingButton, A + 145, 40, A + 225, 70);
  speedCtrl->SetPos();
  Place(testingLabel, 20, 235, 420, 257);
  Place(resultCaption, 20, 235, 420, 257);
  Place(resultLabel, 195, 235, 595, 257);
  Place(sendLimitBox, 20, 263, C + 42, 285);
  Place(sendSpeedEdit, C + 42, 267, C + 122, 283);
  Place(sendUnitLabel, C + 124, 267, C + 174, 287);
  Place(recvLimitBox, 20, 290, C + 42, 312);
  Place(recvSpeedEdit, C + 42, 294, C + 122, 310);
  Place(recvUnitLabel, C + 124, 294, C + 174, 314);
}

void CAgentSetPage::OnLimitChecked(CWindowLessEvent*) {
  sendSpeedEdit->enabled = sendLimitBox->state != 0;
  recvSpeedEdit->enabled = recvLimitBox->state != 0;
  sendSpeedEdit->Invalidate();
  recvSpeedEdit->Invalidate();
}

// The event is ignored, which lets ReloadLines call this with null.
void CAgentSetPage::OnEngineChanged(CWindowLessEvent*) {
  if (engineBox->currentIndex == 0) FillAgentList();
  else FillOrvixServerList();
}

// Fetches the lines even when the other engine is selected, so that a later switch to engine 0 can
// fill its list from them.
void CAgentSetPage::ReloadLines() {
  lines.clear();
  CTestSpeedManager* speed = CTestSpeedManager::Instance();
  speed->SetTargetWindow(Window());
  lines = speed->Agents();
  OnEngineChanged(nullptr);
}

// Clearing the items alone would leave the selection, hover and scroll offset pointing at rows
// that are gone.
void CAgentSetPage::EmptyLineBox() {
  lineBox->list->items.clear();
  lineBox->list->hoverIndex = -1;
  lineBox->list->selectedIndex = -1;
  lineBox->list->rowOffset = 0;
  lineBox->list->UpdateScrollInfo();
  lineBox->currentIndex = -1;
}

// The combo starts with the direct entry, which the table lacks: lines[2] is table row 2 but combo
// position 3. Refilling also returns the selection to the stored line.
void CAgentSetPage::FillAgentList() {
  EmptyLineBox();
  lineBox->list->AddString(AnsiToWide(CAgent::kDirectName));
  lineBox->SetCurSel(0);
  speedCtrl->list->DeleteAllItems();
  storedLinePosition = 0;
  bool matched = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::wstring name = AnsiToWide(lines[i].name);
    lineBox->list->AddString(name);
    // Address and name must both match, and the first of several equal entries wins. With no match
    // the position stays 0, the direct entry.
    if (!matched && lines[i].address == chosenAgent.address && lines[i].name == chosenAgent.name) {
      storedLinePosition = static_cast<int32_t>(i + 1);
      matched = true;
    }
    _TestSpeedEntry entry;
    entry.name = name;
    speedCtrl->list->AddItem(&entry);
  }
  lineBox->SetCurSel(storedLinePosition);
}

// There is no direct entry here, so combo position and table row are equal. storedLinePosition is
// shared with FillAgentList and describes whichever engine was filled last.
void CAgentSetPage::FillOrvixServerList() {
  CConfigDb* config = CConfigDb::Instance();
  storedLinePosition = config->GetMainInt("aspindex");
  EmptyLineBox();
  speedCtrl->list->DeleteAllItems();
  int32_t count = 0;
  for (;; ++count) {
    const std::wstring name = config->GetOrvixServerName(count);
    // The first empty name ends the list, so names after a gap aren't reached.
    if (name.empty()) break;
    lineBox->list->AddString(name);
    _TestSpeedEntry entry;
    entry.name = name;
    speedCtrl->list->AddItem(&entry);
  }
  // With three servers, a stored 5 or -1 becomes 0.
  if (storedLinePosition < 0 || storedLinePosition >= count) storedLinePosition = 0;
  lineBox->SetCurSel(storedLinePosition);
}

void CAgentSetPage::OnTestClicked(CWindowLessEvent*) { StartTest(); }

void CAgentSetPage::StartTest() {
  testing = true;
  currentRow = 0;
  CTestSpeedManager* speed = CTestSpeedManager::Instance();
  speed->SetTargetWindow(Window());
  speed->RequestTestSpeed(engineBox->currentIndex);
  testButton->visible = false;
  testingButton->visible = true;
  speedCtrl->visible = true;
  // The first row waits until its begin message arrives; an empty table has no row to mark.
  if (speedCtrl->RowCount() > 0) speedCtrl->SetRowState(0, enRowWaiting);
  testingLabel->visible = true;
  resultCaption->visible = false;
  resultLabel->visible = false;
  testButton->enabled = false;
  testButton->Invalidate();
  Invalidate();
}

// The range check lets the message handler step currentRow past the last row: after the final
// line, marking the next one as waiting does nothing.
void CAgentSetPage::SetCurrentRowState(int32_t state) {
  if (speedCtrl != nullptr && currentRow >= 0 && currentRow < speedCtrl->RowCount())
    speedCtrl->SetRowState(currentRow, state);
}

// Restores the controls for a test that ended without a result, hence the hidden caption and
// result.
void CAgentSetPage::ShowEndLook() {
  testButton->enabled = true;
  testButton->Invalidate();
  testButton->visible = true;
  testingButton->visible = false;
  testingLabel->visible = false;
  resultCaption->visible = false;
  resultLabel->visible = false;
  testing = false;
}

LRESULT CAgentSetPage::OnTestSpeedProgress(WPARAM code, _UIMsgItem* item) {
  // Takes ownership, so the item is deleted on every path, ignored codes included. The sender must
  // allocate it with new and not use it after delivery.
  std::unique_ptr<_UIMsgItem> record(item);
  switch (code) {
    case 1: ReloadLines(); break;
    case enSpeedLineBegin:
      SetCurrentRowState(enRowMeasuring);
      speedCtrl->Invalidate();
      break;
    case enSpeedLineResult:
      // A missing record skips the figures, but the row still advances, keeping currentRow in step
      // with the messages.
      if (record) {
        speedCtrl->SetRowResult(currentRow, record->text4);
        speedCtrl->SetRowValue(currentRow, 100);
      }
      speedCtrl->Invalidate();
      ++currentRow;
      SetCurrentRowState(enRowWaiting);
      break;
    case enSpeedOver: {
      const std::wstring best = record ? record->text2 : L"";
      // An empty or missing name means that no line was reported as best, and the direct entry's
      // name is shown.
      resultLabel->SetText(best.empty() ? AnsiToWide(CAgent::kDirectName).c_str() : best.c_str());
      testButton->enabled = true;
      testButton->Invalidate();
      testButton->visible = true;
      testingButton->visible = false;
      testingLabel->visible = false;
      resultCaption->visible = true;
      resultLabel->visible = true;
      testing = false;
      Invalidate();
      break;
    }
    case 5:
    case 6:
      // These codes end the whole run, so currentRow stays on the failed row. The codes below fail
      // a single line and move on to the next.
      ShowEndLook();
      SetCurrentRowState(enRowFailed);
      Invalidate();
      break;
    case enSpeedLineFailed:
    case 11:
      SetCurrentRowState(enRowFailed);
      ++currentRow;
      SetCurrentRowState(enRowWaiting);
      Invalidate();
      break;
    case enSpeedProgress:
      if (record && currentRow >= 0 && currentRow < speedCtrl->RowCount())
        speedCtrl->SetRowValue(currentRow, record->number);
      break;
    case 9:
    case 10:
      // Only the notices are hidden; the buttons and the testing flag keep their state.
      testingLabel->visible = false;
      resultCaption->visible = false;
      resultLabel->visible = false;
      Invalidate();
      break;
    case enSpeedNoAgent:
      ShowEndLook();
      Invalidate();
      break;
    default: break;
  }
  return 0;
}

void CAgentSetPage::OnTestRowPicked(CWindowLessEvent*) {
  if (!speedCtrl->list->HasSelection()) return;
  int entry = speedCtrl->list->currentIndex;
  // Skips the combo's direct entry: table row 2 selects position 3 for engine 0, but position 2
  // for the other engine.
  if (engineBox->currentIndex == 0) entry += 1;
  lineBox->SelectAndNotify(entry);
}

// The limits reach the running connections and the configuration before any question is asked, so
// they hold even if the user then declines.
int32_t CAgentSetPage::Save() {
  const int32_t send = LimitOf(sendLimitBox, sendSpeedEdit);
  const int32_t recv = LimitOf(recvLimitBox, recvSpeedEdit);
  if (CTransferCenter::Exists()) {
    CTransferCenter* center = CTransferCenter::Instance();
    for (size_t i = 0; i < center->WorkerCount(); ++i) {
      CTransferModule* worker = center->Worker(i);
      if (ITransConnection* connection = worker ? worker->Connection() : nullptr) connection->SetSendSpeed(send);
    }
    for (size_t i = 0; i < center->WorkerCount(); ++i) {
      CTransferModule* worker = center->Worker(i);
      if (ITransConnection* connection = worker ? worker->Connection() : nullptr) connection->SetRecvSpeed(recv);
    }
  }
  CConfigDb* config = CConfigDb::Instance();
  // The tick and the number are stored separately, so an unticked limit keeps its number for the
  // next load.
  config->SetMainInt("limitsendspeed", sendLimitBox->state);
  config->SetMainInt("limitrecvspeed", recvLimitBox->state);
  config->SetMainInt("maxsendspeed", ReadSpeedLimit(sendSpeedEdit->GetText()));
  config->SetMainInt("maxrecvspeed", ReadSpeedLimit(recvSpeedEdit->GetText()));

  const std::wstring caption = GetUiText(10142);
  const int32_t engine = engineBox->currentIndex;
  const int32_t line = lineBox->currentIndex;
  // An engine change is asked about first, so changing engine and line together brings up one
  // question, not two.
  if (engine != engineAtLoad) {
    const std::wstring question = GetUiText(10154) + L" " + engineBox->GetText() + L" ?";
    // Any answer but 1 leaves before the engine or line is stored.
    if (CMessageBox::Show(Window(), question, caption, MBF_OKCANCEL) != 1) return kDeclined;
  } else if (line != storedLinePosition) {
    const std::wstring question =
        engine == 0 && line == 0 ? GetUiText(10179) : GetUiText(10143) + lineBox->GetText() + L"?";
    if (CMessageBox::Show(Window(), question, caption, MBF_OKCANCEL) != 1) return kDeclined;
  } else {
    return kUnchanged;
  }

  config->SetMainInt("defaultengine", engine);
  if (line != storedLinePosition) {
    if (engine == 0) {
      CAgent agent;
      // Undoes the shift made by the direct entry: position 3 stores lines[2], while position 0
      // stores a default CAgent.
      if (line > 0 && static_cast<size_t>(line - 1) < lines.size()) agent = lines[static_cast<size_t>(line - 1)];
      SaveLocalAgent(agent);
    } else {
      config->SetAspIndex(line);
    }
  }
  LOG4("engine %d, line %d stored; asking for the restart", engine, line);
  // The choice is already stored here, so refusing the restart doesn't undo it, although the
  // result is kDeclined as for a refused change.
  return CMessageBox::Show(Window(), GetUiText(10180), caption, 0, GetUiText(10182)) == 1 ? kRestart : kDeclined;
}
