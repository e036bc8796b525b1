/*
 * Builds two settings pages whose controls are filled from the stored configuration. On the path
 * page the combo box drives the rest: a new selection goes through OnPathTypeChanged to
 * UpdateHelp, which swaps the text and picture, while nothing is stored yet. Save then compares
 * the shown choice with the one last loaded or stored, asks the user, writes the setting of the
 * current site and posts the new type to the main window. The task page copies one check box to
 * and from one integer setting.
 */
#include "app/settings/transfer_pages.h"

#include "core/messages/window_messages.h"
#include "foundation/config/config_db.h"
#include "uikit/controls/message_box.h"

namespace {

// Takes edges, while SetPos takes a size: 20, 10, 200, 32 becomes a box of 180 by 22 at (20, 10).
void Place(CWindowLessElement* e, int l, int t, int r, int b) { e->SetPos(l, t, r - l, b - t); }

// The main window, which hands the path type to its folder view; null while there is none.
HWND MainWindowHandle() { return GetMainWindowHandle(); }

}  // namespace

// ---- transfer path ----------------------------------------------------------------------------------

CTransferPathSetPage::CTransferPathSetPage(CWindowLessContainer* c) : CWindowLessElement(c) {
  hitTestable = false;
  CreateControls(c);
}

// Save makes the same site test to pick its setter, so the two must stay in step or a page would
// load one setting and store the other.
const char* CTransferPathSetPage::SettingName() {
  return CConfigDb::Instance()->GetCurrentSiteId() == kSecondTypeSite ? "transferpathtype2" : "transferpathtype";
}

void CTransferPathSetPage::CreateControls(CWindowLessContainer* c) {
  pathBox = new CComboElementEx(c);
  AddChild(pathBox);
  pathBox->Bind(EVT_SELCHANGE, this, &CTransferPathSetPage::OnPathTypeChanged);
  // Kept as members because Save recognises the choice by comparing the box's text with them. They
  // are added in the order of the type values, so list index 0 is type 0.
  option0Text = GetUiText(10302);
  option1Text = GetUiText(10303);
  pathBox->list->AddString(option0Text);
  pathBox->list->AddString(option1Text);

  pathTypeAtLoad = CConfigDb::Instance()->GetMainInt(SettingName());
  pathBox->SetCurSel(pathTypeAtLoad);
  // Wide enough for either choice's text in both languages beside the arrow.
  Place(pathBox, 20, 10, 200, 32);

  helpText = new CWindowLessStatic(c);
  Place(helpText, 20, 37, 470, 81);
  helpText->format = 0;
  helpText->singleLine = false;
  helpText->Invalidate();
  AddChild(helpText);

  helpPicture = new CWindowLessBitmapControlCut(c);
  helpPicture->hitTestable = false;
  Place(helpPicture, 15, 60, 480, 238);
  AddChild(helpPicture);

  // Comes last because it dereferences the box, the text and the picture.
  UpdateHelp();
}

void CTransferPathSetPage::Draw(gfx::Graphics* graphics) {
  // The box is drawn before the page's other children and once more as the first of them.
  if (pathBox != nullptr && pathBox->visible) pathBox->Draw(graphics);
}

void CTransferPathSetPage::UpdateHelp() {
  const bool first = pathBox->currentIndex == 0;
  helpText->SetText(GetUiText(first ? 10187 : 101880).c_str());
  if (CConfigDb::Instance()->GetMainInt("language") == 1) {
    helpPicture->imageName = first ? L"help1_CHS.png" : L"help2_CHS.png";
  } else {
    helpPicture->imageName = first ? L"help1_EN.png" : L"help2_EN.png";
    // Same size as in CreateControls, 465 by 178, but 20 lower, just about where the help text's
    // box ends at 81.
    Place(helpPicture, 15, 80, 480, 258);
  }
  helpPicture->Invalidate();
}

void CTransferPathSetPage::OnPathTypeChanged(CWindowLessEvent*) {
  UpdateHelp();
  Invalidate();
}

bool CTransferPathSetPage::Save() {
  const std::wstring shown = pathBox->GetText();
  // A text that matches neither option counts as type 0.
  const int32_t choice = shown == option0Text ? 0 : shown == option1Text ? 1 : 0;
  if (choice == pathTypeAtLoad) return true;
  const std::wstring question = GetUiText(10178) + L" " + shown + L" ?";
  if (CMessageBox::Show(container ? container->GetHwnd() : nullptr, question, GetUiText(10142), MBF_OKCANCEL) != 1)
    return false;
  // Moving the baseline keeps a second Save from asking about the same choice again. A declined
  // change leaves it alone, so the next Save asks once more.
  pathTypeAtLoad = choice;
  CConfigDb* config = CConfigDb::Instance();
  if (config->GetCurrentSiteId() == kSecondTypeSite) config->SetTransferPathType2(choice);
  else config->SetTransferPathType(choice);
  // Without a main window the setting is still stored and only the notice is skipped. The item
  // travels with the posted message and is not freed here.
  if (HWND main = MainWindowHandle()) {
    auto* item = new _UIMsgItem();
    item->kind = 7;
    item->value = choice;
    PostUIMsgItem(main, WM_FOLDER_UPDATE, 0, item);
  }
  return true;
}

// ---- tasks ------------------------------------------------------------------------------------------

CTransferTaskSetPage::CTransferTaskSetPage(CWindowLessContainer* c) : CWindowLessElement(c) {
  hitTestable = false;
  autoUploadBox = new CWindowLessCheckBox(c);
  autoUploadBox->SetAttribute(L"LanguageKey", L"10194", 0);
  Place(autoUploadBox, 20, 10, 420, 32);
  autoUploadBox->state = CConfigDb::Instance()->GetMainInt("showautoupload");
  autoUploadBox->Invalidate();
  // The state was assigned directly, so the change event is raised by hand.
  autoUploadBox->FireEvent(EVT_CHECKCHANGED, autoUploadBox->state == 1 ? 1 : 0, 0);
  AddChild(autoUploadBox);
}

void CTransferTaskSetPage::Save() { CConfigDb::Instance()->SetMainInt("showautoupload", autoUploadBox->state); }
