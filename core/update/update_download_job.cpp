/*
 * Runs one download on a pool thread and reports its end to the sink. Every path out of
 * DoThreadJob calls the sink once, if one is set: success directly, a refused address or failed
 * fetch through Fail, which first clears the target.
 */
#include "core/update/update_download_job.h"

#include <unistd.h>

#include <cwctype>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/system/system_util.h"

namespace {

bool IsHttpsAddress(const std::wstring& address) {
  static const std::wstring kScheme = L"https://";
  // The bare scheme with nothing after it is refused too.
  if (address.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (static_cast<wchar_t>(std::towlower(address[i])) != kScheme[i]) return false;
  return true;
}

void DeleteFile(const std::wstring& path) { ::unlink(WideToAnsi(path).c_str()); }

}  // namespace

void CUpdateDownloadJob::DoThreadJob() {
  // This comes before the address check, so even a refused address leaves no earlier file at the
  // target.
  DeleteFile(targetPath_);
  CreateDirectoryTree(GetTempDir(L"ClientUpdate"));
  request_.cancel.store(false);
  request_.reserved = 0;
  request_.received.store(0);
  request_.total.store(0);
  // The request borrows the job's own strings, so neither may be changed until fetch has returned.
  request_.address = address_.c_str();
  request_.target = targetPath_.c_str();
  // A program we are about to run comes only over verified TLS.
  if (!IsHttpsAddress(address_)) {
    LOG4("refused a setup address that is not https: %s", WideToUtf8(address_).c_str());
    Fail();
    return;
  }
  const PullkitFetchFn fetch = GetPullkitFetch();
  if (fetch != nullptr && fetch(&request_)) {
    if (sink_ != nullptr) sink_->DownloadFileOk();
    return;
  }
  Fail();
}

void CUpdateDownloadJob::Fail() {
  DeleteFile(targetPath_);
  failed_.store(true);
  if (sink_ != nullptr) sink_->DownloadFileError();
}

void CUpdateDownloadJob::Cancel() {
  stopRequested_.store(true);
  request_.cancel.store(true);
}
