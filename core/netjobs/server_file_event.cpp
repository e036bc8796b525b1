/*
 * Serves both protocols through the same hooks, with framed_ choosing between them: MakeRequest
 * supplies the bytes to send, IsAnswerComplete tells when the answer is all there, and DataRetOK
 * or RetError passes the outcome to the callback if one is set. The result outlives a run, so a
 * reused job whose framed answer has no body hands on the earlier text again.
 */
#include "core/netjobs/server_file_event.h"

#include "core/netjobs/frame.h"
#include "foundation/base/logger.h"
#include "foundation/net/http_text.h"

std::string CGetServerFileEvent::MakeRequest() {
  if (framed_) return requestBody_.empty() ? std::string() : BuildFrame(requestBody_, GetServiceKey());
  HttpRequestInfo info;
  std::string directory;
  std::string file;
  bool secure = false;
  SplitUrl(address_, info.host, info.port, secure, directory, file);
  info.path = directory + "/" + file;
  return BuildGetRequest(info);
}

bool CGetServerFileEvent::IsAnswerComplete(const char* data, int32_t length) const {
  if (framed_) return IsFrameComplete(data, static_cast<size_t>(length));
  // Without a length the answer ends when the peer closes.
  const HttpAnswerState state = GetHttpAnswerState(data, static_cast<size_t>(length));
  return state == HttpAnswerState::kComplete || state == HttpAnswerState::kOverrun;
}

bool CGetServerFileEvent::DecodeNettyRecvData() {
  if (AnswerLength() < 5) return true;  // no body: the result stays
  // With at least 5 bytes the header is there, so the length test in ReadFrame passes.
  const auto frame = ReadFrame(Answer(), static_cast<size_t>(AnswerLength()), GetServiceKey());
  LOG4("recv data length:%d, totalrecv:%d.", static_cast<int>(frame->body.size()), static_cast<int>(frame->announced));
  // Leaving before the assignment keeps the earlier result when the body was cut.
  if (!frame->whole) return false;
  result_ = ConvertUtf8ToAnsi(frame->body);
  return true;
}

void CGetServerFileEvent::DataRetOK() {
  if (framed_) {
    if (!DecodeNettyRecvData()) {
      if (callback_) callback_->RecvDataError();
      return;
    }
  } else {
    // The HTTP answer is handed on as it came, status line and headers included.
    result_.assign(Answer(), static_cast<size_t>(AnswerLength()));
  }
  if (callback_) callback_->RecvDataOk(result_);
}

void CGetServerFileEvent::RetError(int32_t /*code*/) {
  if (callback_) callback_->RecvDataError();
}
