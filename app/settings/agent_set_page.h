#pragma once
// The transfer-line page of the settings window: the transfer engine (the UDP relay engine, or the OXTP
// engine when the site has OXTP servers), the send and receive limits in KB/s, the transfer line of the
// chosen engine and the speed test over those lines, whose rows show each line's state and result.
//
// Save applies the limits to every transfer worker's connection at once and stores them; a changed
// engine or line is stored only once the user has confirmed it, and then needs a restart of the
// program, which the settings window carries out (the scheduler takes its line only when it starts).
// The speed test runs on the core's threads and reaches the page only through messages posted to the
// settings window, whose records the page frees.
#include <cstdint>
#include <string>
#include <vector>

#include "app/settings/speed_test_ctrl.h"
#include "foundation/config/agent.h"
#include "uikit/controls/button.h"
#include "uikit/controls/combo.h"
#include "uikit/controls/edit.h"
#include "uikit/controls/image_controls.h"

struct _UIMsgItem;

// A speed edit's text as KB/s: its leading decimal digits, 0 without any, saturated at the largest
// 32-bit value (the engines take the limit in 64-bit bytes per second).
int32_t ReadSpeedLimit(const std::wstring& text);

class CAgentSetPage : public CWindowLessElement {
 public:
  // What Save answers.
  static constexpr int32_t kUnchanged = 0, kRestart = 1, kDeclined = -1;

  explicit CAgentSetPage(CWindowLessContainer* container);
  ~CAgentSetPage() override;

  void Layout(int width, int height);
  int32_t Save();
  // Always frees the record.
  LRESULT OnTestSpeedProgress(WPARAM code, _UIMsgItem* item);
  void StartTest();
  void ReloadLines();
  void FillAgentList();
  void FillOrvixServerList();

  void OnEngineChanged(CWindowLessEvent* event);
  void OnLimitChecked(CWindowLessEvent* event);
  void OnTestClicked(CWindowLessEvent* event);
  void OnTestRowPicked(CWindowLessEvent* event);

  CWindowLessStatic* engineLabel = nullptr;
  CComboElementEx* engineBox = nullptr;
  CWindowLessStatic* lineLabel = nullptr;
  CComboElementEx* lineBox = nullptr;
  CWindowLessCheckBox* sendLimitBox = nullptr;
  CWindowLessCheckBox* recvLimitBox = nullptr;
  CWindowLessEditNumber* sendSpeedEdit = nullptr;
  CWindowLessEditNumber* recvSpeedEdit = nullptr;
  CWindowLessStatic* sendUnitLabel = nullptr;
  CWindowLessStatic* recvUnitLabel = nullptr;
  CWindowLessStatic* testingLabel = nullptr;
  CWindowLessStatic* resultCaption = nullptr;
  CWindowLessStatic* resultLabel = nullptr;
  CWindowLessButton* testButton = nullptr;
  CWindowLessButton* testingButton = nullptr;
  CTestSpeedCtrl* speedCtrl = nullptr;

  bool testing = false;
  int32_t currentRow = 0;
  std::vector<CAgent> lines;
  CAgent chosenAgent;
  int32_t storedLinePosition = 0;
  int32_t engineAtLoad = 0;

 private:
  void CreateControls(CWindowLessContainer* container);
  void EmptyLineBox();
  void SetCurrentRowState(int32_t state);
  void ShowEndLook();
  HWND Window();
};
