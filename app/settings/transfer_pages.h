#pragma once
// Two small pages of the settings window. The transfer-path page chooses how the folder view forms the
// remote paths of its transfers (type 0 or 1), explains both with a text and a picture in the user's
// language, and on a confirmed change stores the type and hands it to the folder view at once. The task
// page holds whether the folder view asks its automatic-upload question for a dropped folder.
//
// Both read the configuration when they are built and write it only from Save, which the window's OK
// calls; the window then writes the stored values to the file.
#include <cstdint>
#include <string>

#include "uikit/controls/button.h"
#include "uikit/controls/combo.h"
#include "uikit/controls/image_controls.h"

class CTransferPathSetPage : public CWindowLessElement {
 public:
  // The site whose path type has a setting of its own.
  static constexpr int32_t kSecondTypeSite = 1003;

  explicit CTransferPathSetPage(CWindowLessContainer* container);
  void Draw(gfx::Graphics* graphics) override;

  // True when nothing changed or the change was confirmed and stored; false when the user declined.
  bool Save();
  void UpdateHelp();
  void OnPathTypeChanged(CWindowLessEvent* event);

  CComboElementEx* pathBox = nullptr;
  CWindowLessStatic* helpText = nullptr;
  CWindowLessBitmapControlCut* helpPicture = nullptr;
  int32_t pathTypeAtLoad = 0;
  std::wstring option0Text;
  std::wstring option1Text;

 private:
  void CreateControls(CWindowLessContainer* container);
  static const char* SettingName();
};

class CTransferTaskSetPage : public CWindowLessElement {
 public:
  explicit CTransferTaskSetPage(CWindowLessContainer* container);
  // Stores the box's state; asks nothing.
  void Save();

  CWindowLessCheckBox* autoUploadBox = nullptr;
};
