/*
 * Supplies the update check's own parts to the request driver: the request text, the test for a
 * whole answer, and what follows success or failure. Success hands the answer to the sink; failure
 * posts to the window directly.
 */
#include "core/update/updates_event.h"

#include <cstring>

#include "core/messages/window_messages.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"

std::string CUpdatesEvent::BuildRequest(const std::string& updateUrl) {
  const std::string url = updateUrl + "/update.xml";
  HttpRequestInfo info;
  bool secure = false;
  std::string directory, file;
  if (!SplitUrl(url, info.host, info.port, secure, directory, file)) return std::string();
  // The path as the address writes it, doubled slashes and all.
  const size_t scheme = url.find("://");
  info.path = url.substr(url.find('/', scheme == std::string::npos ? 0 : scheme + 3));
  return BuildGetRequest(info);
}

std::string CUpdatesEvent::MakeRequest() {
  CConfigDb* config = CConfigDb::Instance();
  return config ? BuildRequest(config->GetMainValue("crurl")) : std::string();
}

void CUpdatesEvent::DataRetOK() {
  // The copy ends at the first zero byte or at the answer's length, whichever comes first.
  lastAnswer_.assign(Answer(), ::strnlen(Answer(), static_cast<size_t>(AnswerLength())));
  if (sink_ != nullptr) sink_->RecvUpdateInfoOk(lastAnswer_);
}

void CUpdatesEvent::RetError(int32_t) {
  if (HWND window = window_.load()) PostMessageW(window, WM_UPDATE_CHECKED, 0, 0);
}

bool CUpdatesEvent::IsAnswerComplete(const char* data, int32_t length) const {
  const HttpAnswerState state = GetHttpAnswerState(data, static_cast<size_t>(length));
  // An overrun ends the reading too, as more bytes cannot mend it.
  return state == HttpAnswerState::kComplete || state == HttpAnswerState::kOverrun;
}
