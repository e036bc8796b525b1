/*
 * Keeps the folder page to one grey label and a record of what it was asked to do. Listings and
 * their errors go to the log, refreshes are counted, and drops and web requests are appended to
 * lists in order of arrival.
 */
#include "app/main_window/pages.h"

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"

namespace {

CWindowLessStatic* AddPlaceholder(CWindowLessElement* page, CWindowLessContainer* container, const wchar_t* text) {
  auto* label = new CWindowLessStatic(container);
  label->staticTextColor = RGB(120, 120, 120);
  label->fontSize = 14;
  label->SetText(text);
  page->AddChild(label);
  return label;
}

}  // namespace

CFolderViewPage::CFolderViewPage(CWindowLessContainer* container) : CWindowLessElement(container) {
  placeholder = AddPlaceholder(this, container, kRemoteRoot);
}

// The label keeps 20 pixels free on both sides: a page 600 wide gives it 560.
void CFolderViewPage::SetSize(int width, int height) {
  SetPos(2, 57, width, height);
  placeholder->SetPos(20, 20, width - 40, 24);
}

void CFolderViewPage::ShowFileList(const std::wstring& request, int32_t, const std::wstring&, const std::wstring&) {
  LOG4("Listing of %s.", WideToUtf8(request).c_str());
}

void CFolderViewPage::ShowListError(const std::wstring& text) { LOG4("Listing failed: %s", WideToUtf8(text).c_str()); }

void CFolderViewPage::Refresh() { ++refreshCount; }

void CFolderViewPage::OnDrop(const std::wstring& localPath, const std::wstring& remoteFolder, bool folder) {
  drops.push_back(Drop{localPath, remoteFolder, folder});
}

// Only the command number is kept; both paths are ignored.
void CFolderViewPage::OnWebRequest(int32_t command, const std::wstring&, const std::wstring&) {
  webRequests.push_back(command);
}

void CFolderViewPage::ShowStatusText(int32_t textNumber) {
  statusText = textNumber;
  placeholder->SetText(GetUiText(textNumber).c_str());
}
