/*
 * Fetches the setup program on a pool thread and keeps a checked copy for the window to run.
 * StartDownload derives the folder address from the configuration and queues the job; DoThreadJob
 * starts a ticker thread that posts progress and runs Fetch, and OnFinish posts the outcome.
 * Threads share the download's counters and the job's flags as atomics. The verified members are
 * filled only when Fetch succeeds, so they stay empty after a failure.
 */
#include "updater/update_mgr.h"

#include <unistd.h>

#include <cctype>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"
#include "foundation/system/md5.h"
#include "foundation/system/system_util.h"
#include "foundation/xml/xml_document.h"

namespace {

constexpr wchar_t kFolderPath[] = L"/client/newClient/sync/corvanesync/";
constexpr wchar_t kDescriptionName[] = L"update.xml";
constexpr wchar_t kSetupName[] = L"corvanesync_setup.exe";
constexpr size_t kMaxDescription = 64 * 1024;

bool IsDigestText(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads update/md5 from the description. Text that does not parse or lacks an element gives an
// empty string, which IsDigestText then rejects like a malformed digest.
std::string DescriptionDigest(const std::string& xml) {
  CXmlDocument doc;
  if (!doc.ParseString(Utf8ToWide(xml)) || !doc.FindElement(L"update") || !doc.EnterElement() ||
      !doc.FindElement(L"md5"))
    return std::string();
  return WideToUtf8(doc.GetElementText());
}

}  // namespace

std::wstring UpdateFolderUrl(const std::string& updateAddress) {
  std::string host, directory, file;
  int32_t port = 0;
  bool secure = false;
  SplitUrl(updateAddress, host, port, secure, directory, file);
  if (!secure || host.empty()) return std::wstring();
  std::wstring url = L"https://" + Utf8ToWide(host);
  if (port > 0 && port != 443) url += L":" + std::to_wstring(port);
  return url + kFolderPath;
}

std::wstring SetupFilePath() { return GetTempDir(L"ClientUpdate") + L"/CorvaneSync_Setup.exe"; }

bool SameDigest(const std::string& a, const std::string& b) {
  // Both sides must be well-formed digests first, so two empty strings do not count as equal.
  if (!IsDigestText(a) || !IsDigestText(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

CClientUpdateThreadJob::Ticker::~Ticker() {
  // The thread must end here, in the derived destructor: DoWork is virtual and uses job_, so it
  // may not run once this part of the object is gone.
  Stop();
  WaitForExit();
}

void CClientUpdateThreadJob::Ticker::DoWork() {
  PostMessageW(job_.window, WM_UPDATER_PROGRESS, static_cast<WPARAM>(job_.download.contentLength.load()),
               static_cast<LPARAM>(job_.download.downloaded.load()));
}

CClientUpdateThreadJob::CClientUpdateThreadJob(HWND w) : window(w) {}

CClientUpdateThreadJob::~CClientUpdateThreadJob() { StopTicker(); }

void CClientUpdateThreadJob::StopTicker() {
  ticker_.Stop();
  ticker_.WaitForExit();
}

void CClientUpdateThreadJob::Cancel() {
  // The flag is set before anything is stopped, so an OnFinish that comes later posts nothing to
  // the window.
  cancelled.store(true);
  download.cancel.store(true);
  StopTicker();
  CThreadJob::Cancel();
}

void CClientUpdateThreadJob::OnFinish() {
  // With the ticker ended first, no progress message of its own can follow the final one posted
  // below.
  StopTicker();
  if (!cancelled.load()) {
    // A last tick, so that the bar shows where the download ended.
    PostMessageW(window, WM_UPDATER_PROGRESS, static_cast<WPARAM>(download.contentLength.load()),
                 static_cast<LPARAM>(download.downloaded.load()));
    PostMessageW(window, failed.load() ? WM_UPDATER_FAILED : WM_UPDATER_DONE, 0, 0);
  }
  finished.store(true);
}

void CClientUpdateThreadJob::DoThreadJob() {
  CORVANE_LOG(6, "CClientUpdateThreadJob::DoThreadJob()");
  if (!ticker_.IsStarted()) ticker_.Start(kProgressPeriodMs);
  // The failure is only recorded here; OnFinish turns it into the message for the window.
  if (!Fetch()) failed.store(true);
}

bool CClientUpdateThreadJob::Fetch() {
  // Another account must not be able to swap the file between its check and its run: the folder is the
  // user's alone, and what is checked and run is a sealed copy.
  std::string refused;
  if (!MakePrivateTempDir(L"ClientUpdate", &refused)) {
    LOG4("the update folder is refused, nothing is downloaded: %s", refused.c_str());
    return false;
  }
  const std::wstring target = SetupFilePath();
  // The file of an earlier run is removed before the first download step, so a later failure does
  // not leave an old setup behind.
  const std::string targetPath = WideToUtf8(target);
  ::unlink(targetPath.c_str());
  if (folderUrl.empty()) {
    LOG4("no https address of the update service: nothing is downloaded");
    return false;
  }
  std::string description, error;
  if (!PullkitFetchText(folderUrl + kDescriptionName, kMaxDescription, &description, &error)) {
    LOG4("the update description was not read: %s", error.c_str());
    return false;
  }
  const std::string md5 = DescriptionDigest(description);
  // The digest is checked before the setup is fetched, because without one the download could not
  // be verified.
  if (!IsDigestText(md5)) {
    LOG4("the update description names no digest of the setup program");
    return false;
  }
  download.url = folderUrl + kSetupName;
  download.filePath = target;
  if (!download.PullkitFetch()) {
    LOG4("!download %s: %s", WideToUtf8(download.url).c_str(), download.error.c_str());
    return false;
  }
  platform::SealedFile setup = platform::SealedFile::CopyOf(targetPath, &error);
  if (!setup.IsOpen()) {
    LOG4("the setup program cannot be held: %s", error.c_str());
    ::unlink(targetPath.c_str());
    return false;
  }
  // The hash is taken of the sealed copy's path, not of the downloaded file, so the bytes checked
  // are the bytes kept in verifiedSetup.
  if (!SameDigest(MD5().GetFileMD5(Utf8ToWide(setup.Path())), md5)) {
    LOG4("the setup program does not have the digest %s; deleted", md5.c_str());
    ::unlink(targetPath.c_str());
    return false;
  }
  // OnBtnInstall starts nothing unless both members are set. They are filled before OnFinish posts
  // WM_UPDATER_DONE, so the window finds them ready when it offers Install.
  verifiedMd5 = md5;
  verifiedSetup = std::move(setup);
  LOG4("the setup program is whole: %s", targetPath.c_str());
  return true;
}

CUpdateMgr::~CUpdateMgr() {
  // The pool was given a raw pointer, so the job is taken out of it before the unique_ptr frees
  // it.
  if (job_ && CThreadPoolHelp::Exists() && CThreadPoolHelp::Instance()->IsStarted())
    CThreadPoolHelp::Instance()->RemoveJob(job_.get());
  job_.reset();
}

void CUpdateMgr::StartDownload(HWND window) {
  // A finished or failed job still counts, so there is one attempt for the life of the manager.
  if (job_) return;
  job_ = std::make_unique<CClientUpdateThreadJob>(window);
  CConfigDb* config = CConfigDb::Exists() ? CConfigDb::Instance() : nullptr;
  // Set before AddJob, since a worker may read it at once. Without a configuration the address is
  // empty, Fetch fails and the window shows the failure.
  job_->folderUrl = UpdateFolderUrl(config ? config->GetMainValue("crurl") : std::string());
  CThreadPoolHelp::Instance()->AddJob(job_.get());
}
