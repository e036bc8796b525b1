/*
 * Carries an update check from the timer to the window's message. DoWork, on the check thread,
 * submits the information job; its answer arrives on a pool thread in RecvUpdateInfoOk, which vets
 * the description, stores its texts and, for a newer version not yet on disk, submits the download
 * job. DownloadFileOk then checks the digest before the window is told. The threads share the
 * fields guarded by lock_, which is released before a file is hashed or a job submitted.
 */
#include "core/update/update_manager.h"

#include <unistd.h>

#include "core/messages/window_messages.h"
#include "core/update/update_version.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/net/http_text.h"
#include "foundation/system/md5.h"
#include "foundation/system/system_util.h"
#include "foundation/xml/xml_document.h"

using platform::ScopedLock;

namespace {

std::string UpdateUrl() {
  CConfigDb* config = CConfigDb::Instance();
  return config ? config->GetMainValue("crurl") : std::string();
}

std::wstring RunningVersion() {
  CConfigDb* config = CConfigDb::Instance();
  return config ? Utf8ToWide(config->GetVersion()) : std::wstring();
}

bool IsHttpsUrl(const std::string& url) {
  std::string host;
  int32_t port = 0;
  bool secure = false;
  std::string directory, file;
  SplitUrl(url, host, port, secure, directory, file);
  return secure && !host.empty();
}

// Only a description the server answered with 200 is one.
bool IsOkAnswer(const std::string& answer) {
  int major = 0, minor = 0, status = 0;
  // All three numbers must be read: "HTTP/1.1 200 OK" gives 3 and status 200, while a text without
  // a status line stops short of 3.
  return std::sscanf(answer.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) == 3 && status == 200;
}

// The next child element of that name after the one found before: its text, entered and left.
bool ReadChildText(CXmlDocument& doc, const wchar_t* name, std::wstring& out) {
  if (!doc.FindChildElement(name)) return false;
  // Leaving again puts the document back at the level of the siblings, where the next search has
  // to go on.
  doc.EnterElement();
  out = doc.GetElementText();
  doc.LeaveElement();
  return true;
}

}  // namespace

CUpdateManager::CUpdateManager() = default;

// The jobs hold a plain pointer to this object and the thread calls its DoWork, so both must be
// gone before the members are destroyed.
CUpdateManager::~CUpdateManager() { BeepOff(); }

bool CUpdateManager::BeepOn() {
  if (!infoJob_) {
    infoJob_ = std::make_unique<CUpdatesEvent>(OwnerWindow());
    infoJob_->SetTiming(requestStepMs_, requestAllowanceMs_);
  }
  if (!downloadJob_) downloadJob_ = std::make_unique<CUpdateDownloadJob>();
  const std::string url = UpdateUrl();
  LOG4("Update Url=%s", url.c_str());
  {
    // When the thread already runs, DoWork may be reading these fields at this moment.
    ScopedLock lock(lock_);
    std::string directory, file;
    SplitUrl(url, updateHost_, updatePort_, useTls_, directory, file);
  }
  infoJob_->SetResultSink(this);
  downloadJob_->SetResultSink(this);
  // A repeated call has by now refreshed the address, and the running thread uses it at its next
  // check.
  if (IsStarted()) return true;
  return Start(checkInterval_.load());
}

// The order matters. The thread ends first so that DoWork cannot submit again, and the information
// job goes before the download job because its answer may still submit that one. The pool works
// with plain pointers, so each job is taken back before it is destroyed.
void CUpdateManager::BeepOff() {
  Stop();
  WaitForExit();
  CThreadPoolHelp* pool = CThreadPoolHelp::Exists() ? CThreadPoolHelp::Instance() : nullptr;
  if (infoJob_) {
    if (pool) pool->RemoveJob(infoJob_.get());
    infoJob_.reset();
  }
  if (downloadJob_) {
    if (pool) pool->RemoveJob(downloadJob_.get());
    downloadJob_.reset();
  }
}

void CUpdateManager::DoWork() {
  LOG4("Auto Check for Updates.");
  CThreadPoolHelp* pool = CThreadPoolHelp::Instance();
  if (!infoJob_ || !pool) return;
  std::string host;
  int32_t port = 0;
  bool tls = false;
  {
    ScopedLock lock(lock_);
    host = updateHost_;
    port = updatePort_;
    tls = useTls_;
  }
  if (!tls || host.empty()) {
    LOG4("refused an update address that is not https");
    // The refusal also counts as an ended check, so the window is not left waiting.
    Post(WM_UPDATE_CHECKED);
    return;
  }
  // A check still under way is not restarted beneath itself.
  if (pool->IsListed(infoJob_.get())) return;
  // The owner window changes after the login, so each submission takes the current one.
  infoJob_->SetWindow(OwnerWindow());
  infoJob_->SetServer(host, port, tls);
  pool->AddJob(infoJob_.get());
}

void CUpdateManager::RecvUpdateInfoOk(std::string answer) {
  if (answer.empty()) return;
  const std::wstring running = RunningVersion();
  if (!IsOkAnswer(answer)) {
    LOG4("RecvRet=%s", answer.substr(0, answer.find('\r')).c_str());
    Post(WM_UPDATE_CHECKED);
    return;
  }
  CXmlDocument doc;
  // A description that does not read whole ends the check as failed.
  if (!doc.ParseString(Utf8ToWide(answer))) {
    LOG4("SetDoc Failed,strRet=%s", answer.c_str());
    Post(WM_UPDATE_CHECKED);
    return;
  }
  std::wstring version;
  if (!ReadChildText(doc, L"version", version)) {
    LOG4("can't find version info,strRet=%s", answer.c_str());
    Post(WM_UPDATE_CHECKED);
    return;
  }
  // The version names the setup file: nothing but four numbers may do so.
  if (!IsStrictVersionText(version)) {
    LOG4("refused the version text of the description: %s", WideToUtf8(version).c_str());
    Post(WM_UPDATE_CHECKED);
    return;
  }
  std::wstring md5;
  {
    // One lock spans all the texts, so IsForceUpdate, which reads two of them, cannot pair the
    // version of one description with the minimum of another.
    ScopedLock lock(lock_);
    version_ = version;
    ReadChildText(doc, L"miniversion", miniVersion_);
    ReadChildText(doc, L"log_EN", logEn_);
    ReadChildText(doc, L"log_CH", logCh_);
    ReadChildText(doc, L"md5", md5_);
    md5 = md5_;
  }
  CORVANE_LOGW(4, L"UpdateInfo Version:%ls, Md5=%ls", version.c_str(), md5.c_str());
  const bool available = IsVersionGreater(version, running);
  const std::string expected = WideToUtf8(md5);
  if (available && !md5.empty()) {
    const std::wstring path = SetupPathFor(version);
    CThreadPoolHelp* pool = CThreadPoolHelp::Instance();
    // A malformed digest stops here, before any hashing. A setup file already on disk with the
    // right digest is announced without a download; otherwise the job is submitted unless the pool
    // still lists it.
    if (!IsMd5Text(expected)) {
      LOG4("refused the md5 text of the description: %s", expected.c_str());
    } else if (SameMd5(MD5().GetFileMD5(path), expected)) {
      Post(WM_UPDATE_AVAILABLE);
    } else if (downloadJob_ && pool && !pool->IsListed(downloadJob_.get())) {
      const std::string url = UpdateUrl();
      // The setting was read afresh just above and may differ from the address BeepOn took, so it
      // is tested again.
      if (!IsHttpsUrl(url)) {
        LOG4("refused a setup address that is not https");
      } else {
        {
          // Stored before the job is submitted, because DownloadFileOk reads both on a pool thread
          // and may run at once.
          ScopedLock lock(lock_);
          downloadPath_ = path;
          downloadMd5_ = expected;
        }
        downloadJob_->SetTargetPath(path);
        downloadJob_->SetAddress(Utf8ToWide(url + kSetupFileName));
        pool->AddJob(downloadJob_.get());
      }
    }
  }
  // Reached with a download just submitted as well: the check has ended, and WM_UPDATE_AVAILABLE
  // follows later if the file proves right.
  Post(WM_UPDATE_CHECKED);
}

void CUpdateManager::RecvUpdateInfoError(std::string text) { LOG4("RecvRet=%s", text.c_str()); }

void CUpdateManager::DownloadFileOk() {
  std::wstring path;
  std::string md5;
  {
    // Copied out so that the windows' getters need not wait while the file is hashed.
    ScopedLock lock(lock_);
    path = downloadPath_;
    md5 = downloadMd5_;
  }
  if (!SetupMatches(path, md5)) {
    LOG4("the downloaded setup program does not have the digest %s; deleted", md5.c_str());
    DownloadFileError();
    return;
  }
  LOG4("Download latest update file ok!");
  Post(WM_UPDATE_AVAILABLE);
}

// No message is posted. With no matching file at the path, a later check that finds the same
// description submits the download again.
void CUpdateManager::DownloadFileError() { LOG4("Download latest update file error!"); }

std::wstring CUpdateManager::GetNewVersion() const {
  ScopedLock lock(lock_);
  return version_;
}

std::wstring CUpdateManager::GetUpdateLog() const {
  CConfigDb* config = CConfigDb::Instance();
  // Without a configuration the English log is chosen.
  const bool chinese = config && config->GetLanguage() == 1;
  ScopedLock lock(lock_);
  return chinese ? logCh_ : logEn_;
}

bool CUpdateManager::IsForceUpdate() const {
  std::wstring version, minimum;
  {
    ScopedLock lock(lock_);
    version = version_;
    minimum = miniVersion_;
  }
  if (!version.empty() && minimum.empty()) return true;
  return IsVersionGreater(minimum, RunningVersion());
}

// The version goes into the name as it stands, so callers pass one that IsStrictVersionText has
// accepted.
std::wstring CUpdateManager::SetupPathFor(const std::wstring& version) {
  return GetModuleDir(std::wstring(kSetupFolder) + L"/CorvaneSync" + version + L".exe");
}

bool CUpdateManager::SetupMatches(const std::wstring& path, const std::string& md5) {
  if (SameMd5(MD5().GetFileMD5(path), md5)) return true;
  ::unlink(WideToAnsi(path).c_str());
  return false;
}

void CUpdateManager::Post(UINT message) const {
  // Posting does not wait for the window, so pool threads and the check thread are not held up;
  // without a window the message is dropped.
  if (HWND window = OwnerWindow()) PostMessageW(window, message, 0, 0);
}
