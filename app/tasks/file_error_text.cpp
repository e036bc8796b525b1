#include "app/tasks/file_error_text.h"

#include <sys/stat.h>

#include <cwchar>

#include "foundation/base/text_convert.h"
#include "uikit/element.h"

namespace {

// The reliable-UDP engine's file errors as "Errcode:<n>" carries them, and the text each reads as.
enum EngineFileError : int {
  kNoPath = 1,        // the receiver has no folder for the file
  kCannotCreate = 2,  // the receiver cannot create the file
  kWriteFailed = 3,
  kReadFailed = 4,
  kSizeChanged = 5,
  kDamaged = 6,
  kBusy = 7,
  kBadData = 8,
};

int32_t EngineErrorText(int code) {
  switch (code) {
    case kNoPath: return 10320;
    case kCannotCreate: return 10321;
    case kWriteFailed: return 10322;
    case kReadFailed: return 10323;
    case kSizeChanged: return 10324;
    case kDamaged:
    case kBadData: return 10325;
    case kBusy: return 10326;
    default: return 0;
  }
}

bool Exists(const std::wstring& path) {
  struct stat st {};
  return stat(WideToAnsi(path).c_str(), &st) == 0;
}

// One line "path [cause]": its path and its cause (the whole line and no cause without brackets).
void SplitLine(const std::wstring& line, std::wstring& path, std::wstring& cause) {
  const size_t open = line.rfind(L" [");
  if (open == std::wstring::npos || line.empty() || line.back() != L']') {
    path = line;
    cause.clear();
    return;
  }
  path = line.substr(0, open);
  cause = line.substr(open + 2, line.size() - open - 3);
}

}  // namespace

std::wstring FileErrorCauseText(const std::wstring& reported, const std::wstring& path) {
  int32_t text = 0;
  int code = 0;
  wchar_t rest = 0;
  if (std::swscanf(reported.c_str(), L"Errcode:%d%lc", &code, &rest) == 1) text = EngineErrorText(code);
  else if (reported == L"SendFile Error.") text = Exists(path) ? 10323 : 10327;
  else if (reported == L"size mismatched") text = 10324;
  else if (reported == L"unknown project") text = 10328;
  return text != 0 ? GetUiText(text) : reported;
}

std::wstring DescribeErrorFiles(const std::wstring& errorFiles) {
  std::wstring out, path, cause;
  size_t from = 0;
  while (from < errorFiles.size()) {
    size_t end = errorFiles.find(L'\n', from);
    if (end == std::wstring::npos) end = errorFiles.size();
    SplitLine(errorFiles.substr(from, end - from), path, cause);
    if (!out.empty()) out += L'\n';
    out += cause.empty() ? path : FileErrorCauseText(cause, path) + L" " + path;
    from = end + 1;
  }
  return out;
}

std::wstring FirstErrorCause(const std::wstring& errorFiles) {
  return DescribeErrorFiles(errorFiles.substr(0, errorFiles.find(L'\n')));
}
